# Applies ORBELREPORT_SANITIZERS (for example "address;undefined" or "thread") to every target.
if(ORBELREPORT_SANITIZERS)
    list(JOIN ORBELREPORT_SANITIZERS "," _orbelreport_sanitizers)
    add_compile_options(-fsanitize=${_orbelreport_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_orbelreport_sanitizers})
endif()
