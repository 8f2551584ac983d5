# Shared build rules: one library per source folder, warnings everywhere,
# sanitizers chosen once for the whole tree.

set(QUENDRA_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUENDRA_WARNINGS -Wshadow=local)  # clang (fuzz builds) spells it differently
endif()
if(QUENDRA_WERROR)
  list(APPEND QUENDRA_WARNINGS -Werror)
  # g++ 12 at -O2/-O3 reports a memcpy overlap inside libstdc++ for any
  # "literal" + std::string; it stays a warning there instead of failing
  # optimised builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND QUENDRA_WARNINGS -Wno-error=restrict)
  endif()
endif()

if(QUENDRA_FUZZ)
  # Every library gets the fuzzer's coverage hooks; only the fuzz targets
  # link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUENDRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUENDRA_SANITIZE STREQUAL "thread")
  # -Wno-tsan: g++ warns that Asio's atomic_thread_fence is not instrumented;
  # Asio is used across the tree, so the warning is silenced once here.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT QUENDRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUENDRA_SANITIZE must be '', 'address' or 'thread'")
endif()

# quendra_library(<name> SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# Creates target quendra_<name>; headers are included as "<folder>/<file>.h"
# relative to src/.
function(quendra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quendra_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quendra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quendra_${name} PRIVATE ${QUENDRA_WARNINGS})
  target_link_libraries(quendra_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quendra_executable(<name> SOURCES ... DEPS ...)
function(quendra_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# quendra_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENVIRONMENT ...]
#              [RESOURCE_LOCK ...])
# One gtest executable; every test case becomes its own ctest entry so that
# ctest -j spreads them over the cores, each in a home and XDG folders of its
# own (tests/support/private_home.cpp). Tests that bind the program's
# preferred port take RESOURCE_LOCK preferred_port so they never overlap.
function(quendra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDRA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quendra_test_home GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Discovered tests take one value per property (a list would be split
  # into several properties): one label, one lock, one environment entry.
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    set(extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND extra_properties ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABELS} TIMEOUT 120 ${extra_properties})
endfunction()
