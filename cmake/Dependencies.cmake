# The third-party libraries, as the targets the project links: PkgConfig::CURL, ::JSONCPP,
# ::TINYXML2, ::LIBZIP, ::GTK3, OpenSSL::SSL and OpenSSL::Crypto.
# A development build takes the distribution's shared libraries. A portable build takes static
# ones from KV_DEPS_PREFIX (each with the libraries it needs itself, so the link order holds),
# libstdc++ and libgcc statically too, and keeps only the shared libraries a program really calls.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

if(NOT KV_PORTABLE)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
  pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  find_package(OpenSSL 3 REQUIRED)
  return()
endif()

if(NOT KV_DEPS_PREFIX OR NOT EXISTS ${KV_DEPS_PREFIX}/lib/libcurl.a)
  message(FATAL_ERROR "KV_PORTABLE needs KV_DEPS_PREFIX: the prefix of the static libraries (scripts/build-release.sh makes it)")
endif()

# kv_static_dependency(TARGET ARCHIVE [LINKS ...] [DEFINES ...])
function(kv_static_dependency target archive)
  cmake_parse_arguments(D "" "" "LINKS;DEFINES" ${ARGN})
  set(path ${KV_DEPS_PREFIX}/lib/${archive})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "missing static library ${path}")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${path}
    INTERFACE_INCLUDE_DIRECTORIES ${KV_DEPS_PREFIX}/include
    INTERFACE_LINK_LIBRARIES "${D_LINKS}" INTERFACE_COMPILE_DEFINITIONS "${D_DEFINES}")
endfunction()

kv_static_dependency(kv_dep_zlib libz.a)
kv_static_dependency(OpenSSL::Crypto libcrypto.a LINKS ${CMAKE_DL_LIBS} Threads::Threads)
kv_static_dependency(OpenSSL::SSL libssl.a LINKS OpenSSL::Crypto)
kv_static_dependency(PkgConfig::CURL libcurl.a LINKS OpenSSL::SSL kv_dep_zlib DEFINES CURL_STATICLIB)
kv_static_dependency(PkgConfig::JSONCPP libjsoncpp.a)
kv_static_dependency(PkgConfig::TINYXML2 libtinyxml2.a)
kv_static_dependency(PkgConfig::LIBZIP libzip.a LINKS kv_dep_zlib)

# Sections and functions the linker can drop, a stripped file, no absolute build paths.
add_compile_options(-ffunction-sections -fdata-sections -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,--gc-sections -Wl,-O1 -s)
