# Writes OUTPUT, a source file holding SCRIPT and STYLE as character arrays.
function(embed_as_array path name out)
    file(READ "${path}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(${out} "extern const char ${name}[] = {${bytes} 0};\n" PARENT_SCOPE)
endfunction()

embed_as_array("${SCRIPT}" kDashboardScript script)
embed_as_array("${STYLE}" kDashboardStyle style)
file(WRITE "${OUTPUT}.tmp" "// Generated from static/ by EmbedAssets.cmake.\n#include \"dashboard/StaticAssets.h\"\nnamespace OrbelCollector {\n${script}${style}}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
