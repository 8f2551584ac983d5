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

# quendra_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...]
#                 [HEADERS ...] [PRIVATE_HEADERS ...])
# Creates target quendra_<name>, an interface library when it has no sources.
# Headers are included as "<folder>/<file>.h" relative to src/, yet no
# library sees all of src/: each one sees its own headers and the public
# headers of what it links (theirs too, through PUBLIC links), so including
# a header of a library that is not declared fails to build.
# The public headers are HEADERS (relative to the folder) when given, else
# every .h below the folder that another library of the same folder did not
# claim first, less PRIVATE_HEADERS, which only the library itself includes.
function(quendra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;HEADERS;PRIVATE_HEADERS" ${ARGN})
  set(target quendra_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE ${QUENDRA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    set(scope INTERFACE)
  endif()

  # A library outside src/ (app/) names its include folder itself.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder MATCHES "^\\.\\.")
    return()
  endif()
  if(ARG_HEADERS)
    set(public ${ARG_HEADERS})
  else()
    file(GLOB_RECURSE public CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    get_directory_property(claimed QUENDRA_CLAIMED_HEADERS)
    foreach(header ${claimed} ${ARG_PRIVATE_HEADERS})
      list(REMOVE_ITEM public ${header})
    endforeach()
  endif()
  set_property(DIRECTORY APPEND PROPERTY QUENDRA_CLAIMED_HEADERS ${public} ${ARG_PRIVATE_HEADERS})

  # Links in the build tree stand for the headers, so a library's include
  # folder holds nothing but what it may include.
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  _quendra_link_headers(${root}/public ${folder} ${public})
  target_include_directories(${target} ${scope} ${root}/public)
  if(ARG_PRIVATE_HEADERS)
    _quendra_link_headers(${root}/private ${folder} ${ARG_PRIVATE_HEADERS})
    target_include_directories(${target} PRIVATE ${root}/private)
  endif()
endfunction()

# Links <dir>/<folder>/<header> to src/<folder>/<header> for each header.
function(_quendra_link_headers dir folder)
  foreach(header ${ARGN})
    set(original ${PROJECT_SOURCE_DIR}/src/${folder}/${header})
    if(NOT EXISTS ${original})
      message(FATAL_ERROR "src/${folder}: no header ${header}")
    endif()
    set(link ${dir}/${folder}/${header})
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(RELATIVE_PATH relative ${link_dir} ${original})
    file(CREATE_LINK ${relative} ${link} SYMBOLIC)
  endforeach()
endfunction()

# quendra_executable(<name> SOURCES ... DEPS ...)
function(quendra_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# quendra_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENVIRONMENT ...]
#              [OWN_NETWORK] [TIMEOUT <seconds>])
# One gtest executable; every test case becomes its own ctest entry so that
# ctest -j spreads them over the cores, each in a home and XDG folders of its
# own (tests/support/private_home.cpp). With OWN_NETWORK each case runs in a
# network namespace of its own (tests/support/own_network.cpp), where the
# program's preferred port is free, or held, as the case makes it, whatever
# else runs on the machine; other tests take whatever port they get. TIMEOUT
# (120 s unless given) only stops a case that hangs: it must hold the case on
# a busy machine.
function(quendra_test name)
  cmake_parse_arguments(ARG "OWN_NETWORK" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUENDRA_WARNINGS})
  # Tests also reach the libraries' private headers: they test internals.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quendra_test_home GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Discovered tests take one value per property (a list would be split
  # into several properties): one label, one environment entry.
  set(extra_properties)
  if(ARG_ENVIRONMENT)
    list(APPEND extra_properties ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  if(ARG_OWN_NETWORK)
    # Test discovery runs the program through it too (it lists the tests
    # outside any namespace), so it is built first.
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/tests/own_network)
    add_dependencies(${name} own_network)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ${extra_properties})
endfunction()

# quendra_layering_test(<name> INCLUDES <header> REFUSES <header>)
# Compiles, with the include folders quendra_<name> is built with, a file
# that includes a header the library uses and then one of a library it must
# not reach: passes only when the first is found and the second is not.
function(quendra_layering_test name)
  cmake_parse_arguments(ARG "" "INCLUDES;REFUSES" "" ${ARGN})
  set(probe ${CMAKE_BINARY_DIR}/layering/${name}.cpp)
  file(CONFIGURE OUTPUT ${probe} CONTENT "#include \"${ARG_INCLUDES}\"\n#include \"${ARG_REFUSES}\"\n")
  # The folders the build tree gives it; the system ones the compiler knows.
  string(REPLACE "." "\\." binary_dir ${CMAKE_BINARY_DIR})
  set(dirs "$<FILTER:$<TARGET_PROPERTY:quendra_${name},INCLUDE_DIRECTORIES>,INCLUDE,^${binary_dir}/>")
  add_test(NAME layering.${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},;-I>>"
            ${probe}
    COMMAND_EXPAND_LISTS)
  string(REPLACE "." "\\." refused ${ARG_REFUSES})
  set_tests_properties(layering.${name} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "${refused}(: No such file or directory|' file not found)")
endfunction()
