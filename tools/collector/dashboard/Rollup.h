#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUP_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUP_H

#include "dashboard/DashboardDatabase.h"

namespace OrbelCollector {

/**
 * Adds every report stored since the last call to the daily roll-up tables. Each batch of
 * reports is added together with the new watermark in one transaction, so a report is counted
 * exactly once even if this process dies half-way or another one catches up at the same time.
 * Cheap when nothing is new: one indexed look-up. @p rolledUp (when set) counts the reports added.
 */
bool catchUpRollups(DashboardDatabase& database, std::string* error,
                    std::int64_t* rolledUp = nullptr);

} // namespace OrbelCollector

#endif
