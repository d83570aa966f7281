# Copies SRC to DST, points the Ca_bundle and Publisher_ca entries of configure.xml at CA (when
# given: the development CA issues both the dev servers' and the dev publisher's certificates),
# zips DST to OUT.
file(REMOVE_RECURSE ${DST})
file(COPY ${SRC}/ DESTINATION ${DST})
if(CA)
  file(READ ${DST}/configure/configure.xml xml)
  string(REGEX REPLACE "(name=\"Ca_bundle\" text=\")[^\"]*\"" "\\1${CA}\"" xml "${xml}")
  string(REGEX REPLACE "(name=\"Publisher_ca\" text=\")[^\"]*\"" "\\1${CA}\"" xml "${xml}")
  file(WRITE ${DST}/configure/configure.xml "${xml}")
endif()
file(REMOVE ${OUT})
execute_process(COMMAND ${ZIP} -q -X -D -r ${OUT} . WORKING_DIRECTORY ${DST} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip failed: ${rc}")
endif()
