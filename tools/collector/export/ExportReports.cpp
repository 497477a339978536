/*
 * Streams the stored reports to a file one at a time as CSV or JSON lines, stopping at the first
 * failed write.
 */
#include "export/ExportReports.h"

#include "format/ExportFormats.h"

namespace OrbelCollector {

bool exportReports(Store& store, const ExportOptions& options, std::FILE* out, std::string* error)
{
    const bool csv = options.format == ExportOptions::Format::Csv;
    if (csv)
        std::fputs(exportCsvHeader().c_str(), out);
    ReportQuery query;
    query.sinceMs = options.sinceMs;
    bool written = true;
    const bool read = store.forEachReport(
        query,
        [&](const StoredReport& report) {
            const std::string text = csv ? exportCsvRow(report) : exportJsonLine(report);
            written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
            return written;
        },
        error);
    // A failed read keeps the error it came with. The flush brings out write errors that buffering
    // has hidden until now.
    if (read && (!written || std::fflush(out) != 0)) {
        *error = "cannot write the export";
        return false;
    }
    return read;
}

} // namespace OrbelCollector
