# vyxmark_case(name status pattern args...): runs vyxmark with args as the
# ctest entry vyxmark_<name>, which passes when the exit status is status
# and the joined standard error and output match pattern ("\n" a newline).
function(vyxmark_case name status pattern)
    string(REPLACE ";" "|" args "${ARGN}")
    add_test(NAME vyxmark_${name}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vyxmark>
            "-DARGS=${args}" -DSTATUS=${status} "-DPATTERN=${pattern}"
            -P ${PROJECT_SOURCE_DIR}/tests/harness/run_expect.cmake)
endfunction()
