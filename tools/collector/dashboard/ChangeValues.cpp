/*
 * Reduces counts of two periods to one double, with infinity and NaN standing for changes that
 * have no finite figure, which changeCsvText() turns back into text.
 */
#include "dashboard/ChangeValues.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace OrbelCollector {

double percentChange(std::int64_t now, std::int64_t before)
{
    if (before == 0)
        return now == 0 ? 0.0 : std::numeric_limits<double>::infinity();
    // From 80 to 90 this is 100 * 10 / 80 = 12.5.
    return 100.0 * static_cast<double>(now - before) / static_cast<double>(before);
}

double pointsChange(std::int64_t numerator, std::int64_t denominator,
                    std::int64_t previousNumerator, std::int64_t previousDenominator)
{
    if (denominator == 0 || previousDenominator == 0)
        return std::numeric_limits<double>::quiet_NaN();
    // 30 of 40 after 50 of 100 gives 75 - 50 = 25 points.
    return 100.0 * static_cast<double>(numerator) / static_cast<double>(denominator)
           - 100.0 * static_cast<double>(previousNumerator)
                 / static_cast<double>(previousDenominator);
}

double perReportChange(std::int64_t count, std::int64_t reports, std::int64_t previousCount,
                       std::int64_t previousReports)
{
    // An earlier count of zero would be the divisor below; unlike percentChange(), growth from it
    // is not a number here.
    if (reports == 0 || previousReports == 0 || previousCount == 0)
        return std::numeric_limits<double>::quiet_NaN();
    // Scaled to a common number of reports, the change is that of the two counts.
    const double now = static_cast<double>(count) / static_cast<double>(reports);
    const double before = static_cast<double>(previousCount) / static_cast<double>(previousReports);
    // 30 in 10 reports after 40 in 20 is 3 against 2 per report: up 50 percent, though the count
    // fell.
    return 100.0 * (now - before) / before;
}

std::string changeCsvText(double change)
{
    if (std::isnan(change))
        return std::string();
    if (std::isinf(change))
        return "new";
    char text[48];
    std::snprintf(text, sizeof text, "%.4f", change);
    return text;
}

} // namespace OrbelCollector
