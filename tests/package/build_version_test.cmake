# cmake -P build_version_test.cmake: the build version read from git describe's output.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildVersion.cmake)
cmake_minimum_required(VERSION 3.25)

set(failures 0)
foreach(case IN ITEMS
        "v1.0.0-0-g196c5aa|1.0.0|1.0.0"
        "v1.0.0-12-g196c5aa|1.0.0|1.0.0+12.g196c5aa"
        "v1.0.0-3-g196c5aa0d1|1.0.0|1.0.0+3.g196c5aa0d1"
        "v1.0.0-12-g196c5aa|1.1.0|1.1.0"
        "|1.0.0|1.0.0"
        "1.0.0-12-g196c5aa|1.0.0|1.0.0"
        "v1.0.0-rc1-2-g196c5aa|1.0.0|1.0.0"
        "v1.0.0-12-g196c5aa-dirty|1.0.0|1.0.0")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 describe)
    list(GET fields 1 release)
    list(GET fields 2 expected)
    orbelreport_version_from_describe("${describe}" ${release} version)
    if(NOT version STREQUAL expected)
        message(SEND_ERROR "describe '${describe}', release ${release}: ${version}, not ${expected}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} build version case(s) failed")
endif()
