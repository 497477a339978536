# Writes OUTPUT, a source file holding SCRIPT, STYLE and CHARTJS as character arrays.
function(embed_as_array path name out)
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(${out} "extern const char ${name}[] = {${bytes} 0};\n" PARENT_SCOPE)
endfunction()

embed_as_array("${SCRIPT}" kDashboardScript script)
embed_as_array("${STYLE}" kDashboardStyle style)
embed_as_array("${CHARTJS}" kChartJs chartjs)
file(WRITE "${OUTPUT}.tmp" "// Generated from static/ and Debian's chart.min.js by EmbedAssets.cmake.\n#include \"dashboard/StaticAssets.h\"\nnamespace OrbelCollector {\n${script}${style}${chartjs}}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
