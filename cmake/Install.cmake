# Installs the library the way Qt and KDE libraries are consumed: the header, the versioned
# shared library, an exported CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(ORBELREPORT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrbelReport)

# Components "library" (what a host ships) and "dev" (what a build needs) are the two packages.
install(TARGETS OrbelReport EXPORT OrbelReportTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
install(FILES ${PROJECT_SOURCE_DIR}/include/OrbelReport.h ${PROJECT_BINARY_DIR}/include/OrbelReportVersion.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The stand-in is installed beside the reporter, which loads it, with its header in a folder of
# its own, so that a generic Log.h does not land loose in a shared include folder. A host that
# ships its own Utility leaves these files out of its package and ships its library instead.
install(TARGETS Utility EXPORT OrbelReportTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
)
install(FILES ${PROJECT_SOURCE_DIR}/platform/utility/Log.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbelreport-utility COMPONENT dev)

install(EXPORT OrbelReportTargets
    NAMESPACE OrbelReport::
    DESTINATION ${ORBELREPORT_CMAKE_DIR}
    COMPONENT dev
)

set(ORBELREPORT_RUNTIME_DLL_NAMES "")
if(WIN32)
    include(InstallWindowsRuntime)
endif()

# A shared reporter carries libcurl inside; only a static one hands it on to the host's link.
get_target_property(ORBELREPORT_LIBRARY_TYPE OrbelReport TYPE)
if(ORBELREPORT_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
    set(ORBELREPORT_FIND_PRIVATE_DEPENDENCIES "find_dependency(CURL)")
    set(ORBELREPORT_PC_REQUIRES_PRIVATE "Requires.private: libcurl")
else()
    set(ORBELREPORT_FIND_PRIVATE_DEPENDENCIES "")
    set(ORBELREPORT_PC_REQUIRES_PRIVATE "")
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrbelReportConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OrbelReportConfig.cmake
    INSTALL_DESTINATION ${ORBELREPORT_CMAKE_DIR}
)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrbelReportConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/OrbelReportConfig.cmake
    ${PROJECT_BINARY_DIR}/OrbelReportConfigVersion.cmake
    DESTINATION ${ORBELREPORT_CMAKE_DIR}
    COMPONENT dev
)

# The prefix is found relative to the .pc file, so one build can be installed to any prefix.
file(RELATIVE_PATH ORBELREPORT_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ORBELREPORT_PC_TO_PREFIX "${ORBELREPORT_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbelreport.pc.in ${PROJECT_BINARY_DIR}/orbelreport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orbelreport.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbelreport-utility.pc.in
    ${PROJECT_BINARY_DIR}/orbelreport-utility.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orbelreport-utility.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
