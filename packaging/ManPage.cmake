# cmake -DCOLLECTOR=... -DOUTPUT=... -DDATE=YYYY-MM-DD -P ManPage.cmake: orbel-collector.1 from
# the collector's own --help and --version, so that the page never lags behind its flags.
execute_process(COMMAND ${COLLECTOR} --help OUTPUT_VARIABLE help RESULT_VARIABLE helpStatus)
execute_process(COMMAND ${COLLECTOR} --version OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE versionStatus)
if(NOT helpStatus EQUAL 0 OR NOT versionStatus EQUAL 0)
    message(FATAL_ERROR "${COLLECTOR} --help or --version failed")
endif()

# roff reads a backslash as an escape, a hyphen as a hyphen, and a line starting with . or '
# as a request.
function(roff_escape text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help's first paragraph is the usage, then the description, then the flags.
string(FIND "${help}" "\n\n" usageEnd)
string(SUBSTRING "${help}" 0 ${usageEnd} synopsis)
math(EXPR restBegin "${usageEnd} + 2")
string(SUBSTRING "${help}" ${restBegin} -1 rest)
string(FIND "${rest}" "\n\n" descriptionEnd)
string(SUBSTRING "${rest}" 0 ${descriptionEnd} description)
math(EXPR flagsBegin "${descriptionEnd} + 2")
string(SUBSTRING "${rest}" ${flagsBegin} -1 flags)
string(REGEX REPLACE "^usage: " "" synopsis "${synopsis}")
string(REGEX REPLACE "[^\n]*/orbel-collector" "orbel-collector" synopsis "${synopsis}")
string(REPLACE "\n" " " description "${description}")
roff_escape("${synopsis}" synopsis)
roff_escape("${description}" description)
roff_escape("${flags}" flags)
string(REGEX REPLACE "^orbel-collector " "" versionNumber "${version}")
roff_escape("${versionNumber}" versionNumber)

file(WRITE ${OUTPUT} ".TH ORBEL\\-COLLECTOR 1 ${DATE} \"orbel\\-collector ${versionNumber}\" \"User Commands\"
.SH NAME
orbel\\-collector \\- store usage reports and serve their dashboard
.SH SYNOPSIS
.nf
${synopsis}
.fi
.SH DESCRIPTION
${description}
.SH OPTIONS
.nf
${flags}.fi
.SH FILES
.TP
.I /etc/default/orbel\\-collector
flags the systemd unit adds to the command line (ORBEL_COLLECTOR_FLAGS)
.TP
.I /etc/orbel\\-collector/
certificate, key and dashboard token, root:orbel\\-collector 0750
.TP
.I /var/lib/orbel\\-collector/reports.db
the reports database of the packaged service
.SH SEE ALSO
/usr/share/doc/orbel\\-collector/operating.md
")
