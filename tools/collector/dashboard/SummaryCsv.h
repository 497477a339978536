#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_SUMMARYCSV_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_SUMMARYCSV_H

#include "dashboard/DashboardFilter.h"
#include "store/Database.h"

#include <string>

namespace OrbelCollector {

/** Whether @p table names a summary table that summaryTableCsv writes. */
bool isSummaryTable(const std::string& table);

/**
 * The rows of one page's summary table (its id on the page: "product-totals",
 * "product-versions", "host-versions", "template-ranking", "text-changes", "reports-per-day") as
 * CSV, from the same query the page shows, with plain numbers and rates in percent.
 */
bool summaryTableCsv(Database& db, const std::string& table, const DashboardFilter& filter,
                     std::string* csv, std::string* error);

} // namespace OrbelCollector

#endif
