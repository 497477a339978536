# The changelog.gz of a native Debian package: one entry for the build's version, dated by the
# commit it was built from (SOURCE_DATE_EPOCH or now for a tarball), pointing at CHANGELOG.md
# for what changed.
function(orbelreport_debian_changelog package version maintainer directory)
    set(date "")
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(epoch $ENV{SOURCE_DATE_EPOCH})
    else()
        set(epoch "")
        find_package(Git QUIET)
        if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
            execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
    endif()
    if(epoch MATCHES "^[0-9]+$")
        execute_process(COMMAND date -u -R -d @${epoch} OUTPUT_VARIABLE date
            OUTPUT_STRIP_TRAILING_WHITESPACE)
    else()
        execute_process(COMMAND date -u -R OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    file(MAKE_DIRECTORY ${directory})
    file(WRITE ${directory}/changelog "${package} (${version}) unstable; urgency=medium

  * OrbelReport ${version}. What changed is in CHANGELOG.md of the source tree.

 -- ${maintainer}  ${date}
")
    execute_process(COMMAND ${ORBELREPORT_GZIP} -9nf ${directory}/changelog
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot compress ${directory}/changelog")
    endif()
endfunction()
