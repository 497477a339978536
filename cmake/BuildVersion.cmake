# The version a build calls itself, in --version, the packages, pkg-config and
# OrbelReportVersion.h: project(VERSION) at a release tag vMAJOR.MINOR.PATCH, and
# VERSION+N.gHASH for a build N commits past it (git describe), which dpkg sorts after the
# release and before the next one. A tarball, a clone without tags, or a tag of another version
# than project(VERSION) (the next release is declared before it is tagged) builds as
# project(VERSION). The version is read at configure time.

# Turns the output of git describe --tags --long --match "v[0-9]*" into the build version, or
# @p release when it names no tag of that release.
function(orbelreport_version_from_describe describe release out)
    set(version ${release})
    if(describe MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g([0-9a-f]+)$"
       AND CMAKE_MATCH_1 STREQUAL release)
        if(CMAKE_MATCH_2 STREQUAL "0")
            set(version ${release})
        else()
            set(version "${release}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
        endif()
    endif()
    set(${out} ${version} PARENT_SCOPE)
endfunction()

function(orbelreport_build_version release out)
    set(describe "")
    find_package(Git QUIET)
    if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
        execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --match "v[0-9]*"
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE describe ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    orbelreport_version_from_describe("${describe}" ${release} version)
    if(describe MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-" AND NOT CMAKE_MATCH_1 STREQUAL release)
        message(STATUS "OrbelReport: the newest tag is v${CMAKE_MATCH_1}, project(VERSION) "
                       "${release}: building as ${release}")
    endif()
    set(${out} ${version} PARENT_SCOPE)
endfunction()
