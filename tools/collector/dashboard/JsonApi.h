#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_JSONAPI_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_JSONAPI_H

#include "dashboard/DashboardFilter.h"
#include "dashboard/DashboardQueries.h"

#include <string>
#include <vector>

namespace OrbelCollector {

// The /api answers: the same structures the pages show, as compact JSON documents.

std::string overviewJson(const OverviewData& data, const DashboardFilter& filter);
std::string productsJson(const ProductsData& data, const DashboardFilter& filter);
std::string templatesJson(const TemplatesData& data, const DashboardFilter& filter);
std::string reportsJson(const std::vector<ReportRow>& rows, const DashboardFilter& filter);
std::string problemJson(const std::string& message);

/** One report as the JSON export and the reports answer write it. */
std::string reportJsonText(const ReportRow& row);

/** The CSV export's first line, and one report as a line of it (both end in CRLF). */
std::string csvHeaderLine();
std::string csvLine(const ReportRow& row);

} // namespace OrbelCollector

#endif
