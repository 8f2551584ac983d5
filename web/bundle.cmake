# Joins page scripts into the one file a page loads, in the order given,
# inside one function scope: the units name one another and nothing else.
#   -DOUTPUT=<file> -DINPUTS=<file>;<file>;...
set(body "// Built from web/ by bundle.cmake; do not edit.\n(function () {\n")
foreach(input ${INPUTS})
  file(READ ${input} text)
  string(APPEND body "${text}")
endforeach()
string(APPEND body "})();\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
