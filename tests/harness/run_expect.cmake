# Runs PROGRAM with ARGS (joined by "|") and checks its exit status (any
# when STATUS is ANY) and that its standard output and error, joined, match
# PATTERN.
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT STATUS STREQUAL "ANY" AND NOT "${status}" STREQUAL "${STATUS}")
    message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
string(REPLACE "\\n" "\n" pattern "${PATTERN}")
if(NOT "${err}${out}" MATCHES "${pattern}")
    message(FATAL_ERROR "output does not match '${PATTERN}'\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED FORBID AND "${err}${out}" MATCHES "${FORBID}")
    message(FATAL_ERROR "output matches '${FORBID}'\nstdout:\n${out}\nstderr:\n${err}")
endif()
