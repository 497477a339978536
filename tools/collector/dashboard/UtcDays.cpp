/*
 * Converts between milliseconds, day numbers counted from 1970-01-01 and their text forms, and
 * finds the start of a day's week or month. It is pure integer arithmetic without a time zone or
 * the C library's calendar, so equal input gives equal output on every machine. The formatting,
 * parsing and grouping functions rest on the two calendar conversions at the top, which must stay
 * exact inverses of each other.
 */
#include "dashboard/UtcDays.h"

#include <cstdio>

namespace OrbelCollector {

namespace {

// Howard Hinnant's civil-from-days and days-from-civil for the proleptic Gregorian calendar.
void civilFromDays(std::int64_t z, std::int64_t* year, int* month, int* dayOfMonth)
{
    // Moves the origin to a 1 March, so that the leap day comes last in a year. Day 0 then gives
    // era 4, yoe 369, doy 306 and mp 10, which is 1 January, and the final step adds one to 1969.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *dayOfMonth = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

std::int64_t daysFromCivil(std::int64_t year, int month, int dayOfMonth)
{
    // January and February count as the last months of the year before, matching civilFromDays.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + dayOfMonth - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    // C++ division rounds toward zero, so a negative, inexact quotient needs one less: for -1 ms
    // the quotient 0 becomes day -1.
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

} // namespace

std::int64_t utcDayOfMs(std::int64_t ms)
{
    return floorDiv(ms, kMsPerDay);
}

std::string dayText(std::int64_t day)
{
    std::int64_t year = 0;
    int month = 0;
    int dayOfMonth = 0;
    civilFromDays(day, &year, &month, &dayOfMonth);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(year), month,
                  dayOfMonth);
    return text;
}

bool parseDayText(const std::string& text, std::int64_t* day)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // Checking for digits first keeps std::stoi from throwing and refuses the signs and spaces it
    // would accept.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int dayOfMonth = std::stoi(text.substr(8, 2));
    if (month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > 31)
        return false;
    // An impossible date rolls over into the next month, 2026-02-30 into 2026-03-02, so its text
    // no longer equals the input.
    const std::int64_t candidate = daysFromCivil(year, month, dayOfMonth);
    if (dayText(candidate) != text) // 2026-02-30 and the like
        return false;
    *day = candidate;
    return true;
}

std::string utcTimeText(std::int64_t ms)
{
    const std::int64_t day = utcDayOfMs(ms);
    // The day was rounded down, so this is never negative: -1 ms gives 86399999, or 23:59:59.999
    // on 1969-12-31.
    const std::int64_t inDay = ms - day * kMsPerDay;
    char text[64];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", dayText(day).c_str(),
                  static_cast<int>(inDay / 3600000), static_cast<int>(inDay / 60000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
    return text;
}

std::int64_t periodStart(std::int64_t day, Grouping grouping)
{
    switch (grouping) {
    case Grouping::Day:
        return day;
    // The second remainder step turns a negative result into 0 for Monday to 6 for Sunday. Day 0
    // gives 3 and so goes back to Monday, day -3.
    case Grouping::Week:
        // Day 0 was a Thursday; weeks start on Monday.
        return day - ((day + 3) % 7 + 7) % 7;
    case Grouping::Month: {
        std::int64_t year = 0;
        int month = 0;
        int dayOfMonth = 0;
        civilFromDays(day, &year, &month, &dayOfMonth);
        return day - (dayOfMonth - 1);
    }
    }
    return day;
}

// Expects a start from periodStart; another day of the week would be named as if the week began
// there.
std::string periodLabel(std::int64_t start, Grouping grouping)
{
    switch (grouping) {
    case Grouping::Day:
        return dayText(start);
    case Grouping::Week:
        return "week of " + dayText(start);
    case Grouping::Month:
        return dayText(start).substr(0, 7);
    }
    return dayText(start);
}

} // namespace OrbelCollector
