#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_PERIODS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_PERIODS_H

#include <cstdint>
#include <string>

namespace OrbelCollector {

/** How the pages group UTC days (days as UtcTime.h counts them). */
enum class Grouping { Day, Week, Month };

/** The first day of the period holding @p day: itself, its Monday, or the 1st of its month. */
std::int64_t periodStart(std::int64_t day, Grouping grouping);

/** How a period is named on a page: "2026-12-23", "week of 2026-12-21", "2026-12". */
std::string periodLabel(std::int64_t start, Grouping grouping);

} // namespace OrbelCollector

#endif
