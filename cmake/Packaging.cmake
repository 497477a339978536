# Debian packages with CPack: liborbelreport1 (the shared libraries), liborbelreport-dev
# (headers, CMake package, pkg-config files) and orbel-collector (the server, its systemd unit
# and its system user), each with a -dbgsym package of its debug symbols. One version for all:
# the build version (cmake/BuildVersion.cmake). make packages builds with dpkg-buildflags'
# hardening flags.
#   cmake -S . -B build-packages -DCMAKE_INSTALL_PREFIX=/usr ... && cpack -G DEB
# make packages does this.

# The collector is a Linux server: a Windows build has none, nor its unit and settings.
if(ORBELREPORT_BUILD_EXAMPLES AND NOT WIN32)
    set(ORBELREPORT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
    install(FILES ${ORBELREPORT_PACKAGING_DIR}/orbel-collector.service
        DESTINATION lib/systemd/system COMPONENT collector)
    install(FILES ${ORBELREPORT_PACKAGING_DIR}/orbel-collector.sysusers
        DESTINATION lib/sysusers.d RENAME orbel-collector.conf COMPONENT collector)
    # A /usr install (the packages) puts its settings in /etc; any other prefix keeps them under
    # itself, so that cmake --install --prefix DIR writes nothing outside DIR.
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(ORBELREPORT_DEFAULTS_DIR /etc/default)
    else()
        set(ORBELREPORT_DEFAULTS_DIR ${CMAKE_INSTALL_SYSCONFDIR}/default)
    endif()
    install(FILES ${ORBELREPORT_PACKAGING_DIR}/orbel-collector.default
        DESTINATION ${ORBELREPORT_DEFAULTS_DIR} RENAME orbel-collector COMPONENT collector)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/operating.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orbel-collector COMPONENT collector)
    # The manual page is the collector's --help, so it is written by the collector just built.
    if(TARGET orbel-collector AND NOT CMAKE_CROSSCOMPILING)
        find_program(ORBELREPORT_GZIP gzip REQUIRED)
        set(ORBELREPORT_MAN_PAGE ${PROJECT_BINARY_DIR}/man/orbel-collector.1)
        string(TIMESTAMP ORBELREPORT_MAN_DATE "%Y-%m-%d" UTC)
        add_custom_command(OUTPUT ${ORBELREPORT_MAN_PAGE}.gz
            COMMAND ${CMAKE_COMMAND} -DCOLLECTOR=$<TARGET_FILE:orbel-collector>
                    -DOUTPUT=${ORBELREPORT_MAN_PAGE} -DDATE=${ORBELREPORT_MAN_DATE}
                    -P ${ORBELREPORT_PACKAGING_DIR}/ManPage.cmake
            COMMAND ${ORBELREPORT_GZIP} -9nf ${ORBELREPORT_MAN_PAGE}
            DEPENDS orbel-collector ${ORBELREPORT_PACKAGING_DIR}/ManPage.cmake
            COMMENT "Writing the manual page of orbel-collector")
        add_custom_target(orbel_collector_man_page ALL DEPENDS ${ORBELREPORT_MAN_PAGE}.gz)
        install(FILES ${ORBELREPORT_MAN_PAGE}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT collector)
    endif()
endif()
set(ORBELREPORT_PACKAGE_MAINTAINER "OrbelReport maintainers <maintainers@orbelreport.invalid>"
    CACHE STRING "The packages' Maintainer field and changelog signature")

# Debian keeps a package's licence in /usr/share/doc/PACKAGE/copyright and, for a native
# package, its changelog in changelog.gz beside it, compressed without a time stamp (a Windows
# install has its own licence file, cmake/InstallWindowsRuntime.cmake).
if(NOT WIN32)
    find_program(ORBELREPORT_GZIP gzip REQUIRED)
    include(${PROJECT_SOURCE_DIR}/packaging/DebianChangelog.cmake)
    foreach(package IN ITEMS library:liborbelreport1 dev:liborbelreport-dev collector:orbel-collector)
        string(REPLACE ":" ";" pair ${package})
        list(GET pair 0 component)
        list(GET pair 1 name)
        install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name}
            RENAME copyright COMPONENT ${component})
        orbelreport_debian_changelog(${name} ${ORBELREPORT_BUILD_VERSION}
            "${ORBELREPORT_PACKAGE_MAINTAINER}" ${PROJECT_BINARY_DIR}/changelog/${name})
        install(FILES ${PROJECT_BINARY_DIR}/changelog/${name}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME orbelreport)
set(CPACK_PACKAGE_VENDOR "the OrbelReport authors")
set(CPACK_PACKAGE_CONTACT "${ORBELREPORT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${ORBELREPORT_BUILD_VERSION})
# Each package's summary is the first line of its description: one set here (CPack takes
# project(DESCRIPTION) by default) would come before it in every package.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library dev)
if(ORBELREPORT_BUILD_EXAMPLES)
    list(APPEND CPACK_COMPONENTS_ALL collector)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform/utility)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped binaries, their symbols in PACKAGE-dbgsym_VERSION_ARCH.ddeb.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_DEV_DEBUGINFO_PACKAGE OFF)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME liborbelreport1)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "usage statistics for Qt hosts (shared libraries)
OrbelReport counts what a Qt application's user does and posts the counts as
reports, each spooled to a file first and sent in the background. Licence: MIT.")
# ldconfig runs from a trigger, once per dpkg run after every library is unpacked (given scripts
# of its own, CPack writes none that call ldconfig themselves).
set(ORBELREPORT_LIBRARY_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/library)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${ORBELREPORT_LIBRARY_PACKAGING_DIR}/triggers
    ${ORBELREPORT_LIBRARY_PACKAGING_DIR}/postinst ${ORBELREPORT_LIBRARY_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborbelreport-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "usage statistics for Qt hosts (development files)
The headers of OrbelReport (with OrbelReportVersion.h), its CMake package and
its pkg-config files. Licence: MIT.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "liborbelreport1 (= ${ORBELREPORT_BUILD_VERSION}), qtbase5-dev")

set(CPACK_DEBIAN_COLLECTOR_PACKAGE_NAME orbel-collector)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COLLECTOR_DESCRIPTION "OrbelReport's report server and dashboard
orbel-collector stores the reports OrbelReport hosts post, in SQLite or
PostgreSQL, answering 2xx only after the commit, and serves a dashboard of
them. A systemd unit runs it as its own user. Licence: MIT.")
# --time-zone reads the system's zone files; UTC, the default, needs none.
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_RECOMMENDS tzdata)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_CONTROL_EXTRA
    ${ORBELREPORT_PACKAGING_DIR}/postinst ${ORBELREPORT_PACKAGING_DIR}/prerm
    ${ORBELREPORT_PACKAGING_DIR}/postrm ${ORBELREPORT_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
