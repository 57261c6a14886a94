# Checks the build's test list against the conformance programs' process
# model: the instruction-set program in exactly ten entries, one process
# each, every one selecting one instance by its full name; the set-once,
# cache and global-scratchpad programs each in one whole-program entry; the
# stream-attribute program once more with the GPU engine kind. Run as
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<top build dir> -P process_model_check.cmake
cmake_minimum_required(VERSION 3.20)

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
# Programs run whole, with the argument lists of their entries; "-" stands
# for an entry without arguments.
set(whole_programs isa_iface_check primitive_cache_check
    global_scratchpad_check stream_attr_check)
set(expected_isa_iface_check "-")
set(expected_primitive_cache_check "-")
set(expected_global_scratchpad_check "-")
set(expected_stream_attr_check "-;--engine=gpu")
foreach(prog ${whole_programs})
    set(found_${prog} "")
endforeach()

foreach(i ${indices})
    string(JSON name GET "${listing}" tests ${i} name)
    string(JSON program ERROR_VARIABLE no_program
        GET "${listing}" tests ${i} command 0)
    if(NOT no_program)
        get_filename_component(program "${program}" NAME)
        if(program IN_LIST whole_programs)
            string(JSON nargs LENGTH "${listing}" tests ${i} command)
            set(args "")
            if(nargs GREATER 1)
                math(EXPR last_arg "${nargs} - 1")
                foreach(a RANGE 1 ${last_arg})
                    string(JSON arg GET "${listing}" tests ${i} command ${a})
                    string(APPEND args " ${arg}")
                endforeach()
                string(STRIP "${args}" args)
            else()
                set(args "-")
            endif()
            list(APPEND found_${program} "${args}")
            continue()
        endif()
    endif()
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

foreach(prog ${whole_programs})
    list(SORT found_${prog})
    if(NOT found_${prog} STREQUAL expected_${prog})
        message(FATAL_ERROR "${prog} entries found with arguments "
            "'${found_${prog}}', expected '${expected_${prog}}'")
    endif()
endforeach()
