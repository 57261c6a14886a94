cmake_minimum_required(VERSION 3.20)
# Runs PROGRAM with ARGS (joined by "|") and checks its exit status against
# STATUS and its standard output and standard error each on its own: OUT and
# ERR give the whole text, OUT_MATCH and ERR_MATCH a regular expression it
# must match, FORBID one that neither may match. In the expected texts "\n"
# and "\t" stand for a line end and a tab, and "<argv0>" for the program
# as started (its argv[0]). An undefined ERR and ERR_MATCH means standard
# error must stay empty.
if(DEFINED ARGS)
    string(REPLACE "|" ";" args "${ARGS}")
endif()
execute_process(COMMAND ${PROGRAM} ${args}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)

set(report "\nstdout:\n${out}\nstderr:\n${err}")
if(NOT "${status}" STREQUAL "${STATUS}")
    message(FATAL_ERROR "exit status ${status}, expected ${STATUS}${report}")
endif()

function(expected_text var)
    string(REPLACE "\\n" "\n" text "${${var}}")
    string(REPLACE "\\t" "\t" text "${text}")
    string(REPLACE "<argv0>" "${PROGRAM}" text "${text}")
    set(${var} "${text}" PARENT_SCOPE)
endfunction()

foreach(stream out err)
    string(TOUPPER ${stream} key)
    set(actual "${${stream}}")
    if(DEFINED ${key})
        expected_text(${key})
        if(NOT "${actual}" STREQUAL "${${key}}")
            message(FATAL_ERROR
                "std${stream} differs; expected:\n${${key}}${report}")
        endif()
    endif()
    if(DEFINED ${key}_MATCH)
        expected_text(${key}_MATCH)
        if(NOT "${actual}" MATCHES "${${key}_MATCH}")
            message(FATAL_ERROR
                "std${stream} does not match '${${key}_MATCH}'${report}")
        endif()
    endif()
    if(stream STREQUAL "err" AND NOT DEFINED ERR AND NOT DEFINED ERR_MATCH
            AND NOT "${err}" STREQUAL "")
        message(FATAL_ERROR "unexpected standard error${report}")
    endif()
endforeach()

if(DEFINED FORBID AND "${err}${out}" MATCHES "${FORBID}")
    message(FATAL_ERROR "output matches '${FORBID}'${report}")
endif()
