#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_SUMMARYCSV_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_SUMMARYCSV_H

#include "dashboard/DashboardFilter.h"
#include "store/Database.h"

#include <string>

namespace OrbelCollector {

/** Whether @p table names a summary table that summaryTableCsv writes. */
bool isSummaryTable(const std::string& table);

/**
 * The rows of one page's table (its id on the page: "product-totals", "product-opens-trend",
 * "template-rising", ...) as CSV, from the same query the page shows, with plain numbers and
 * rates in percent; a sortable table's changes as columns of their own ("Opens vs previous
 * (%)"). With @p sort ("Opens:desc", a column's name and asc or desc) in the order the page
 * shows when its table is sorted so; otherwise in the page's own order.
 */
bool summaryTableCsv(Database& db, const std::string& table, const DashboardFilter& filter,
                     const std::string& sort, std::string* csv, std::string* error);

} // namespace OrbelCollector

#endif
