#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDFILTER_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDFILTER_H

#include "UtcTime.h"
#include "dashboard/Periods.h"

#include <cstdint>
#include <functional>
#include <string>

namespace OrbelCollector {

/**
 * The filters every page and API call takes from its query string: from and to (UTC days,
 * both inclusive, "YYYY-MM-DD"), type, product and version (the reporting host's productID and
 * productVersion; empty means any), group (day, week or month) and limit (rows of the reports
 * list).
 */
struct DashboardFilter
{
    std::int64_t fromDay = 0;
    std::int64_t toDay = 0;
    std::string type;
    std::string product;
    std::string version;
    Grouping grouping = Grouping::Day;
    int limit = 0;

    std::int64_t fromMs() const { return fromDay * kMsPerDay; }
    std::int64_t untilMs() const { return (toDay + 1) * kMsPerDay; } // exclusive

    /** The filter as a query string (without "?"), for links to the same view elsewhere. */
    std::string queryString() const;
};

constexpr int kDefaultRangeDays = 30;
constexpr int kMaxRangeDays = 1100; // three years of daily rows on one page
constexpr int kDefaultReportLimit = 50;
constexpr int kMaxReportLimit = 500;
constexpr size_t kMaxFilterTextBytes = 256;

/**
 * Reads the filter from @p param (the value of one query parameter, empty when absent).
 * Missing or unreadable values fall back to the defaults: the 30 days up to @p todayDay.
 * Returns false with @p problem set for values that cannot be meant (from after to).
 */
bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          std::int64_t todayDay, DashboardFilter* filter, std::string* problem);

const char* groupingName(Grouping grouping);

} // namespace OrbelCollector

#endif
