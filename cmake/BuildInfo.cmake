# Writes the build-information unit (version, commit, build time) from its
# template, at every build, but only when the version, the commit or the
# template changed: the build time is that of the first build of a commit,
# and a build with nothing changed recompiles and relinks nothing.
#
#   cmake -DSOURCE_DIR=<checkout> -DTEMPLATE=<build_info.cpp.in>
#         -DOUTPUT=<build_info.cpp> -DVERSION=<x.y.z> -P BuildInfo.cmake

execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE QUENDRA_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR QUENDRA_COMMIT STREQUAL "")
  set(QUENDRA_COMMIT "0000000000000000000000000000000000000000")
endif()

# The first line of the unit names what it was made from.
file(SHA256 ${TEMPLATE} template_hash)
string(SHA256 QUENDRA_BUILD_KEY "${VERSION} ${QUENDRA_COMMIT} ${template_hash}")
set(current "")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} current LIMIT_COUNT 1)
endif()
if(NOT current STREQUAL "// build key ${QUENDRA_BUILD_KEY}")
  set(PROJECT_VERSION ${VERSION})
  string(TIMESTAMP QUENDRA_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
endif()
