# Checks that the library defines every flat function of the export table
# (read from export_probe.c), vyxl_status2str and the named C++ internals,
# that it exports no other name, that the table is in ascending byte order,
# and that export_probe does not need the C++ runtime.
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
# Every name of the table, vyxl_status2str and the named C++ internals must
# be defined, and nothing else may be exported: a stray name (a library
# internal, a C++ runtime instantiation) could clash with the programs' own.
set(allowed_cxx
    "_ZN4vyxl4impl6mallocEmi"
    "_ZN4vyxl4impl4freeEPv"
    "_ZN4vyxl4impl10bfloat16_taSEf"
    "_ZNK4vyxl4impl10bfloat16_tcvfEv"
    "_ZN4vyxl4impl24get_primitive_cache_sizeEPi"
    "_ZN4vyxl4impl17set_rnn_test_modeEP19vyxl_primitive_attrPKfif"
    "_ZN4vyxl4impl3cpu3x6420get_max_cpu_isa_maskEb")
set(missing "")
foreach(name ${names} vyxl_status2str ${allowed_cxx})
    if(NOT symbols MATCHES " T ${name}\n")
        list(APPEND missing ${name})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not defined by ${LIB}: ${missing}")
endif()

string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(unexpected "")
foreach(line ${lines})
    string(REGEX REPLACE "^.* " "" sym "${line}")
    list(FIND names "${sym}" in_table)
    list(FIND allowed_cxx "${sym}" in_cxx)
    if(in_table LESS 0 AND in_cxx LESS 0 AND NOT sym STREQUAL "vyxl_status2str")
        list(APPEND unexpected "${sym}")
    endif()
endforeach()
list(LENGTH lines exported)
if(unexpected)
    message(FATAL_ERROR "exported beyond the allowed list: ${unexpected}")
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
message(STATUS "${exported} names exported: ${count} table names, vyxl_status2str and the C++ internals")
