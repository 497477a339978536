#ifndef ORBELREPORT_COLLECTOR_UTCTIME_H
#define ORBELREPORT_COLLECTOR_UTCTIME_H

#include <cstdint>
#include <string>
#include <string_view>

namespace OrbelCollector {

// The collector's one clock and calendar: UTC milliseconds since the epoch, and days counted
// from 1970-01-01 in UTC. Days are computed here rather than by the database, so both engines
// group the same report into the same day.

constexpr std::int64_t kMsPerDay = 86400000;

/** Now, in UTC milliseconds since the epoch. */
std::int64_t nowMs();

/** @p ms as "2026-12-23T10:41:07.123Z". */
std::string formatUtc(std::int64_t ms);

/** Reads "2026-12-23", "2026-12-23T10:41:07Z" or "2026-12-23T10:41:07.123Z" (UTC). */
bool parseUtc(std::string_view text, std::int64_t* ms);

/** The UTC day of @p ms milliseconds since the epoch (negative times round down). */
std::int64_t utcDayOfMs(std::int64_t ms);

/** "YYYY-MM-DD" for @p day. */
std::string dayText(std::int64_t day);

/** The day of a "YYYY-MM-DD" text; false when it is not a real date. */
bool parseDayText(std::string_view text, std::int64_t* day);

struct CivilDate
{
    std::int64_t year = 1970;
    int month = 1; // 1 to 12
    int day = 1;   // 1 to 31
};

/** The proleptic Gregorian date of @p day. */
CivilDate civilDate(std::int64_t day);

/** The day of @p year, @p month (1 to 12) and @p dayOfMonth; no check that the date exists. */
std::int64_t dayOfCivil(std::int64_t year, int month, int dayOfMonth);

/** @p a divided by @p b, rounded down (towards minus infinity, not zero). */
std::int64_t floorDiv(std::int64_t a, std::int64_t b);

} // namespace OrbelCollector

#endif
