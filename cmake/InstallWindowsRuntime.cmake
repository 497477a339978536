# A Windows install carries the DLLs the library needs at run time beside OrbelReport.dll in
# bin/: Qt Core, libcurl and the compiler's runtime. A host copies bin/ beside its executable
# (Windows finds DLLs there) or takes OrbelReport_RUNTIME_DLLS from the CMake package. Which
# ones a build links is checked against their import tables by tools/windows-zip.sh.

# The file an imported target of the build's configuration loads.
function(orbelreport_imported_dll target out)
    foreach(property IN ITEMS IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION)
        get_target_property(location ${target} ${property})
        if(location)
            set(${out} ${location} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "cannot tell the DLL of ${target}")
endfunction()

set(ORBELREPORT_RUNTIME_DLLS "")
orbelreport_imported_dll(Qt${ORBELREPORT_QT_MAJOR}::Core qt_dll)
orbelreport_imported_dll(CURL::libcurl curl_dll)
list(APPEND ORBELREPORT_RUNTIME_DLLS ${qt_dll} ${curl_dll})

# The compiler's runtime: the C++ library, libgcc (its unwinder's flavour names it: dw2 for
# 32-bit, seh for 64-bit) and winpthreads, as the compiler itself finds them.
foreach(name IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
        OUTPUT_VARIABLE runtime_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
    # An unknown name comes back as itself, without a folder.
    if(IS_ABSOLUTE "${runtime_dll}" AND EXISTS "${runtime_dll}")
        list(APPEND ORBELREPORT_RUNTIME_DLLS ${runtime_dll})
    endif()
endforeach()

install(FILES ${ORBELREPORT_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)

# Their names, for the package's OrbelReport_RUNTIME_DLLS.
set(ORBELREPORT_RUNTIME_DLL_NAMES "")
foreach(dll IN LISTS ORBELREPORT_RUNTIME_DLLS)
    get_filename_component(name ${dll} NAME)
    list(APPEND ORBELREPORT_RUNTIME_DLL_NAMES ${name})
endforeach()

# The library's own licence, under the name Windows users open.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/OrbelReport
    RENAME LICENSE.txt COMPONENT library)
