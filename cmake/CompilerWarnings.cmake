# Warnings for the project's own targets; ORBELREPORT_WERROR turns them into errors.
function(orbelreport_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
    if(ORBELREPORT_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Catches implicit conversions between QString and 8-bit text, a common source of encoding bugs.
set(ORBELREPORT_STRICT_QT_DEFINES QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_USE_QSTRINGBUILDER)
