# Runs the compiler on SOURCE: once with no case (must compile), then once
# per case (each must fail, for a reason in the writer, not a typo).
set(flags -std=c++20 -fsyntax-only -I${INCLUDE_DIR})
execute_process(COMMAND ${CXX} ${flags} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "control build failed:\n${err}")
endif()
foreach(n RANGE 1 6)
  execute_process(COMMAND ${CXX} ${flags} -DCASE_${n} ${SOURCE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "CASE_${n} compiled: computed text reached the output unescaped")
  endif()
  if(NOT err MATCHES "no match for[^\n]*operator<<|not a constant expression|not usable in a constant expression|call to consteval function")
    message(FATAL_ERROR "CASE_${n} failed for an unexpected reason:\n${err}")
  endif()
  message(STATUS "CASE_${n} rejected as expected")
endforeach()
