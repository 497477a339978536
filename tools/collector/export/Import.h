#ifndef ORBELREPORT_COLLECTOR_IMPORT_H
#define ORBELREPORT_COLLECTOR_IMPORT_H

#include "store/Store.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace OrbelCollector {

// `orbel-collector import` reads what `export --format jsonl` wrote back into a store, so that a
// store restored from an older backup gets the reports stored after it: each report keeps its
// key and its time of receipt, and one the store already holds is skipped.

struct ImportCounts
{
    std::int64_t imported = 0;
    std::int64_t repeats = 0; // already in the store: by key, or (unkeyed) by time and fields
};

/**
 * One line of the JSON-lines export as the record it was stored as: key, time, type, product,
 * version and fields as they were; the body, which the export does not hold, rebuilt from the
 * fields as a form. False with @p error for a line that is no such report.
 */
bool importedRecord(std::string_view line, ReportRecord* record, std::string* error);

/**
 * Stores the reports of the export read from @p in, in batches of their own transactions.
 * A report without a key is a repeat when the store holds one received in the same millisecond
 * with the same fields. False with @p error (naming the line) at the first line that is not a
 * report or a failed write; the lines before it are stored, and a second run skips them.
 */
bool importReports(Store& store, std::FILE* in, ImportCounts* counts, std::string* error);

} // namespace OrbelCollector

#endif
