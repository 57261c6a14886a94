# Checks that the library defines every flat function of the export table
# (read from export_probe.c) plus vyxl_status2str, that the table is in
# ascending byte order, that the only C++ names it exports are the named
# internals (its own internals would clash with the programs'), and that
# export_probe does not need the C++ runtime.
# Arguments: -DLIB=<libvyxl.so> -DSRC=<export_probe.c> -DPROBE=<export_probe>
#            -DNM=<nm> -DREADELF=<readelf>
file(READ ${SRC} source)
string(REGEX MATCHALL "F\\(vyxl_[a-z0-9_]+\\)" entries "${source}")
set(names "")
foreach(entry ${entries})
    string(REGEX REPLACE "F\\((vyxl_[a-z0-9_]+)\\)" "\\1" name "${entry}")
    list(APPEND names ${name})
endforeach()
list(LENGTH names count)
if(NOT count EQUAL 139)
    message(FATAL_ERROR "export table holds ${count} names, expected 139")
endif()
set(sorted ${names})
list(SORT sorted)
if(NOT sorted STREQUAL names)
    message(FATAL_ERROR "export table is not in ascending byte order")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
set(missing "")
foreach(name ${names} vyxl_status2str)
    if(NOT symbols MATCHES " T ${name}\n")
        list(APPEND missing ${name})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not defined by ${LIB}: ${missing}")
endif()

set(allowed_cxx
    "_ZN4vyxl4impl6mallocEmi"
    "_ZN4vyxl4impl4freeEPv"
    "_ZN4vyxl4impl10bfloat16_taSEf"
    "_ZNK4vyxl4impl10bfloat16_tcvfEv"
    "_ZN4vyxl4impl24get_primitive_cache_sizeEPi"
    "_ZN4vyxl4impl17set_rnn_test_mode"
    "_ZN4vyxl4impl3cpu3x6420get_max_cpu_isa_maskEb")
string(REGEX MATCHALL "_Z[^\n ]*4vyxl[^\n]*" cxx_symbols "${symbols}")
set(unexpected "")
foreach(sym ${cxx_symbols})
    set(ok FALSE)
    foreach(prefix ${allowed_cxx})
        string(FIND "${sym}" "${prefix}" at)
        if(at EQUAL 0)
            set(ok TRUE)
        endif()
    endforeach()
    if(NOT ok)
        list(APPEND unexpected ${sym})
    endif()
endforeach()
if(unexpected)
    message(FATAL_ERROR "library internals exported: ${unexpected}")
endif()

execute_process(COMMAND ${READELF} -d ${PROBE}
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${PROBE}")
endif()
if(dynamic MATCHES "libstdc\\+\\+")
    message(FATAL_ERROR "export_probe needs the C++ runtime")
endif()
if(NOT dynamic MATCHES "libvyxl")
    message(FATAL_ERROR "export_probe does not need libvyxl")
endif()
message(STATUS "${count} table names and vyxl_status2str exported")
