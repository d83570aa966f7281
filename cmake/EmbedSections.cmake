# Sections that the build adds to our ELF files after linking:
#   .kvversion  the version note (file version, product name, ...), read like a version resource
#   .zipres     the product's resource archive (setup only)
# Both are non-loaded sections, so the packer can swap them with objcopy --update-section.

set(KV_VERSION_NOTE ${CMAKE_BINARY_DIR}/version-note.txt)
file(WRITE ${KV_VERSION_NOTE}
"FileVersion=${PROJECT_VERSION}
ProductName=Molvix Setup
ProductVersion=${PROJECT_VERSION}
LegalCopyright=Copyright (C) Molvix
FileDescription=Molvix web installer
")

function(kv_add_version_note target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OBJCOPY} --remove-section .kvversion $<TARGET_FILE:${target}>
    COMMAND ${OBJCOPY} --add-section .kvversion=${KV_VERSION_NOTE}
            --set-section-flags .kvversion=noload,readonly $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# The resource archive: resources/ staged with the rendered skin art (dev builds point Ca_bundle
# at the dev CA) and zipped.
set(KV_RESOURCE_ZIP ${CMAKE_BINARY_DIR}/resources.zip)
file(GLOB_RECURSE KV_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
if(KV_DEV_PKI)
  set(KV_STAGE_CA ${KV_PKI_DIR}/ca.pem)
  # The demo package is signed by the dev publisher: its subject, in the one-line form the
  # signature check compares, is the publisher the dev build accepts.
  execute_process(COMMAND ${OPENSSL_CLI} x509 -in ${KV_PKI_DIR}/publisher.pem -noout -subject -nameopt compat
                  OUTPUT_VARIABLE KV_STAGE_SIGNER OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE subject_rc)
  string(REGEX REPLACE "^subject= *" "" KV_STAGE_SIGNER "${KV_STAGE_SIGNER}")
  if(NOT subject_rc EQUAL 0 OR NOT KV_STAGE_SIGNER MATCHES "^/")
    message(FATAL_ERROR "cannot read the subject of ${KV_PKI_DIR}/publisher.pem")
  endif()
else()
  set(KV_STAGE_CA "")
  set(KV_STAGE_SIGNER "")
endif()
# Skin art is kept as SVG (art/skin/NAME.svg, art/skin/FOLDER/NAME.svg) and rendered here to the
# picture the layouts name (skin/NAME.png, skin/FOLDER/NAME.png in the archive); each picture
# depends on its source, so edits re-render.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(KV_SKIN_ART_DIR ${CMAKE_BINARY_DIR}/skin-art)
file(GLOB_RECURSE KV_SKIN_SVGS RELATIVE ${CMAKE_SOURCE_DIR}/art/skin CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/art/skin/*.svg)
set(KV_SKIN_PNGS "")
foreach(svg IN LISTS KV_SKIN_SVGS)
  string(REGEX REPLACE "\\.svg$" ".png" art_name ${svg})
  set(png ${KV_SKIN_ART_DIR}/${art_name})
  get_filename_component(png_dir ${png} DIRECTORY)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${png_dir}
    COMMAND ${RSVG_CONVERT} --format=png --output=${png} ${CMAKE_SOURCE_DIR}/art/skin/${svg}
    DEPENDS ${CMAKE_SOURCE_DIR}/art/skin/${svg}
    COMMENT "Rendering skin/${art_name}"
    VERBATIM)
  list(APPEND KV_SKIN_PNGS ${png})
endforeach()
# The 21 frames of the launch overlay's waiting animation (skin/gif/bg00.png ... bg20.png) come
# from one template, art/skin/gif/bg.svg.in: frame N gets @ANGLE@ = N/21 of a full turn.
set(KV_GIF_TEMPLATE ${CMAKE_SOURCE_DIR}/art/skin/gif/bg.svg.in)
foreach(frame RANGE 0 20)
  math(EXPR tenths "${frame} * 3600 / 21")
  math(EXPR whole "${tenths} / 10")
  math(EXPR tenth "${tenths} % 10")
  set(ANGLE "${whole}.${tenth}")
  string(LENGTH "${frame}" digits)
  if(digits EQUAL 1)
    set(frame "0${frame}")
  endif()
  set(svg ${CMAKE_BINARY_DIR}/skin-src/gif/bg${frame}.svg)
  set(png ${KV_SKIN_ART_DIR}/gif/bg${frame}.png)
  configure_file(${KV_GIF_TEMPLATE} ${svg} @ONLY)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_SKIN_ART_DIR}/gif
    COMMAND ${RSVG_CONVERT} --format=png --output=${png} ${svg}
    DEPENDS ${svg}
    COMMENT "Rendering skin/gif/bg${frame}.png"
    VERBATIM)
  list(APPEND KV_SKIN_PNGS ${png})
endforeach()
add_custom_command(OUTPUT ${KV_RESOURCE_ZIP}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/resources -DDST=${CMAKE_BINARY_DIR}/resources-staged
          "-DART=${KV_SKIN_PNGS}" -DART_DIR=${KV_SKIN_ART_DIR}
          -DCA=${KV_STAGE_CA} "-DSIGNER=${KV_STAGE_SIGNER}" -DZIP=${ZIP} -DOUT=${KV_RESOURCE_ZIP}
          -P ${CMAKE_SOURCE_DIR}/cmake/StageResources.cmake
  DEPENDS ${KV_RESOURCE_FILES} ${KV_SKIN_PNGS} ${CMAKE_SOURCE_DIR}/cmake/StageResources.cmake
  COMMENT "Packing the resource archive"
  VERBATIM)
add_custom_target(kv_resource_zip DEPENDS ${KV_RESOURCE_ZIP})

function(kv_embed_resources target)
  add_dependencies(${target} kv_resource_zip)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KV_RESOURCE_ZIP})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OBJCOPY} --remove-section .zipres $<TARGET_FILE:${target}>
    COMMAND ${OBJCOPY} --add-section .zipres=${KV_RESOURCE_ZIP}
            --set-section-flags .zipres=noload,readonly $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
