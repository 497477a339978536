#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_CHANGEVALUES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_CHANGEVALUES_H

#include <cstdint>
#include <string>

namespace OrbelCollector {

// The changes beside the totals as numbers, so that a page's cells (and their sort) and a
// table's CSV hold the same values.

/** From @p before to @p now in percent: +infinity when new, 0 when both are 0. */
double percentChange(std::int64_t now, std::int64_t before);

/** Of a rate, in percentage points; not a number when either has nothing to divide by. */
double pointsChange(std::int64_t numerator, std::int64_t denominator,
                    std::int64_t previousNumerator, std::int64_t previousDenominator);

/** Of a per-report figure, in percent; not a number without reports or an earlier count. */
double perReportChange(std::int64_t count, std::int64_t reports, std::int64_t previousCount,
                       std::int64_t previousReports);

/** A change in a CSV cell: "12.5000", "new" for +infinity, empty for not a number. */
std::string changeCsvText(double change);

} // namespace OrbelCollector

#endif
