# Checks the build's test list against the process model of the
# instruction-set program: exactly ten entries, one process each, every one
# selecting one instance by its full name. Run as
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<top build dir> -P process_model_check.cmake
execute_process(COMMAND ${CTEST} --show-only=json-v1
    WORKING_DIRECTORY ${BUILD_DIR}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not list the tests: ${rc}")
endif()

string(JSON ntests LENGTH "${listing}" tests)
set(seen "")
set(indices "")
if(ntests GREATER 0)
    math(EXPR last "${ntests} - 1")
    foreach(i RANGE ${last})
        list(APPEND indices ${i})
    endforeach()
endif()
foreach(i ${indices})
    string(JSON name GET "${listing}" tests ${i} name)
    string(JSON command ERROR_VARIABLE no_command
        GET "${listing}" tests ${i} command)
    if(no_command OR NOT command MATCHES "isa_mask_check\"")
        continue()
    endif()
    if(NOT name MATCHES "^isa_mask_check_([0-9]+)$")
        message(FATAL_ERROR "unexpected entry '${name}' runs isa_mask_check")
    endif()
    set(n ${CMAKE_MATCH_1})
    string(JSON nargs LENGTH "${command}")
    string(JSON filter GET "${command}" 1)
    if(NOT nargs EQUAL 2 OR NOT filter STREQUAL
            "--gtest_filter=TestISACompatibility/isa_test.TestISA/${n}")
        message(FATAL_ERROR "entry '${name}' does not select instance ${n} "
            "alone: ${command}")
    endif()
    list(APPEND seen ${n})
endforeach()

list(SORT seen COMPARE NATURAL)
if(NOT seen STREQUAL "0;1;2;3;4;5;6;7;8;9")
    message(FATAL_ERROR "isa_mask_check entries found: '${seen}', "
        "expected instances 0 to 9 once each")
endif()
