# cmake -DSRC=<src folder> -P CheckIncludes.cmake
# Fails when a file under src/ names a quoted header other than as
# "<folder>/<file>": a bare or relative name is found beside the including
# file, before the include folders that keep each library to its layer.
file(GLOB_RECURSE files ${SRC}/*.h ${SRC}/*.cpp)
set(bad "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX MATCH "\"([^\"]*)\"" quoted "${line}")
    set(header "${CMAKE_MATCH_1}")
    if(NOT header MATCHES "^[a-z_]+/" OR header MATCHES "(^|/)\\.\\.?/")
      file(RELATIVE_PATH name ${SRC} ${file})
      string(APPEND bad "\n  src/${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Include headers by their folder under src/:${bad}")
endif()
list(LENGTH files count)
message(STATUS "${count} files include by folder")
