#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_UTCDAYS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_UTCDAYS_H

#include <cstdint>
#include <string>

namespace OrbelCollector {

// Days are counted from 1970-01-01 in UTC and computed here rather than by the database, so
// both engines group the same report into the same day.

constexpr std::int64_t kMsPerDay = 86400000;

/** The UTC day of @p ms milliseconds since the epoch (negative times round down). */
std::int64_t utcDayOfMs(std::int64_t ms);

/** "YYYY-MM-DD" for @p day. */
std::string dayText(std::int64_t day);

/** The day of a "YYYY-MM-DD" text; false when it is not a real date. */
bool parseDayText(const std::string& text, std::int64_t* day);

/** "YYYY-MM-DDTHH:MM:SS.mmmZ" for @p ms. */
std::string utcTimeText(std::int64_t ms);

enum class Grouping { Day, Week, Month };

/** The first day of the period holding @p day: itself, its Monday, or the 1st of its month. */
std::int64_t periodStart(std::int64_t day, Grouping grouping);

/** How a period is named on a page: "2026-12-23", "week of 2026-12-21", "2026-12". */
std::string periodLabel(std::int64_t start, Grouping grouping);

} // namespace OrbelCollector

#endif
