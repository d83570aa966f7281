# Copies SRC to DST, adds the rendered skin pictures ART (a list of PNG files under ART_DIR) to
# DST/skin at the same place they have under ART_DIR,
# points the Ca_bundle and Publisher_ca entries of configure.xml at CA (when given: the
# development CA issues both the dev servers' and the dev publisher's certificates) and sets
# Publisher_signer to SIGNER (the dev publisher's subject), zips DST to OUT.
file(REMOVE_RECURSE ${DST})
file(COPY ${SRC}/ DESTINATION ${DST})
# A picture has one source: its SVG. A PNG of the same name under resources/skin would be
# silently replaced, so it stops the build instead.
foreach(png IN LISTS ART)
  file(RELATIVE_PATH png_name ${ART_DIR} ${png})
  if(EXISTS ${SRC}/skin/${png_name})
    message(FATAL_ERROR "skin/${png_name} is rendered from art/skin; remove resources/skin/${png_name}")
  endif()
  get_filename_component(png_folder ${DST}/skin/${png_name} DIRECTORY)
  file(COPY ${png} DESTINATION ${png_folder})
endforeach()
if(CA)
  file(READ ${DST}/configure/configure.xml xml)
  string(REGEX REPLACE "(name=\"Ca_bundle\" text=\")[^\"]*\"" "\\1${CA}\"" xml "${xml}")
  string(REGEX REPLACE "(name=\"Publisher_ca\" text=\")[^\"]*\"" "\\1${CA}\"" xml "${xml}")
  if(SIGNER)
    string(REGEX REPLACE "(name=\"Publisher_signer\" text=\")[^\"]*\"" "\\1${SIGNER}\"" xml "${xml}")
  endif()
  file(WRITE ${DST}/configure/configure.xml "${xml}")
endif()
# The same sources give the same archive: one time stamp and mode for every entry (the release
# sets SOURCE_DATE_EPOCH and TZ), entries in sorted order.
set(stamp "$ENV{SOURCE_DATE_EPOCH}")
if(NOT stamp)
  set(stamp 1577836800)
endif()
execute_process(COMMAND find . -type f -exec chmod 0644 {} + -exec touch -h -d @${stamp} {} +
                WORKING_DIRECTORY ${DST} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot set the staged files' time stamps: ${rc}")
endif()
file(GLOB_RECURSE entries RELATIVE ${DST} ${DST}/*)
list(SORT entries)
file(REMOVE ${OUT})
execute_process(COMMAND ${ZIP} -q -X -D ${OUT} ${entries} WORKING_DIRECTORY ${DST} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip failed: ${rc}")
endif()
