#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUP_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUP_H

#include "store/Database.h"

namespace OrbelCollector {

/**
 * Adds every report stored since the last call to the daily roll-up tables. Each batch of
 * reports is added together with the new watermark in one transaction, so a report is counted
 * exactly once even if this process dies half-way or another one catches up at the same time.
 * Cheap when nothing is new: two indexed look-ups. @p rolledUp (when set) counts the reports
 * added. @p maxBatches bounds the work of one call (0: until every report stored before the call
 * is in); each batch holds up to kRollupBatchReports reports.
 */
bool catchUpRollups(Database& database, std::string* error, std::int64_t* rolledUp = nullptr,
                    int maxBatches = 0);

// Large enough that a million reports take a few hundred transactions, small enough that the
// write lock is never held for long against the ingesting writer (about 20 ms).
constexpr int kRollupBatchReports = 2000;

} // namespace OrbelCollector

#endif
