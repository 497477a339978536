/*
 * Converts between epoch milliseconds, day numbers counted from 1970-01-01, and text, in integer
 * arithmetic and without the C library's time zone. Milliseconds become a day by floorDiv, and
 * civilDate turns that day into a year, month and day for printing. Parsing runs the other way:
 * digits are read at fixed positions, realDay checks the date, and the time of day is added. The
 * functions share no state, so they can be called in any order.
 */
#include "UtcTime.h"

#include <chrono>
#include <cstdio>

namespace OrbelCollector {
namespace {

// Takes digits only, so signs and blanks fail. After a failure *value may hold the digits read so
// far, so use it only when the result is true.
bool readNumber(std::string_view text, size_t at, size_t digits, int* value)
{
    if (at + digits > text.size())
        return false;
    *value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

// Howard Hinnant's days-from-civil for the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int dayOfMonth)
{
    // The year is counted from March, which puts the leap day last: 2024-02-29 becomes year 2023
    // with doy 365, and the result is day 19782.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + dayOfMonth - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/** The day of a year, month and day of month that exist (not 2026-02-30); false otherwise. */
bool realDay(int year, int month, int dayOfMonth, std::int64_t* day)
{
    if (month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > 31)
        return false;
    const std::int64_t candidate = daysFromCivil(year, month, dayOfMonth);
    // An impossible date converts to a later real one, so converting back exposes it: 2026-02-30
    // comes back as 2026-03-02.
    const CivilDate back = civilDate(candidate);
    if (back.month != month || back.day != dayOfMonth)
        return false;
    *day = candidate;
    return true;
}

} // namespace

std::int64_t dayOfCivil(std::int64_t year, int month, int dayOfMonth)
{
    return daysFromCivil(year, month, dayOfMonth);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    // Division in C++ truncates towards zero, so -1 / 86400000 is 0; the correction makes it -1. b
    // must not be zero.
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Howard Hinnant's civil-from-days.
CivilDate civilDate(std::int64_t day)
{
    const std::int64_t z = day + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1
    // = 145999, which gives year 399 and not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Month 0 is March, so 10 and 11 are January and February, which belong to the next calendar
    // year.
    date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t utcDayOfMs(std::int64_t ms)
{
    return floorDiv(ms, kMsPerDay);
}

std::string dayText(std::int64_t day)
{
    const CivilDate date = civilDate(day);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(date.year),
                  date.month, date.day);
    return text;
}

bool parseDayText(std::string_view text, std::int64_t* day)
{
    int year = 0, month = 0, dayOfMonth = 0;
    // The length is tested first, so that the indexing stays in range.
    return text.size() == 10 && text[4] == '-' && text[7] == '-' && readNumber(text, 0, 4, &year)
           && readNumber(text, 5, 2, &month) && readNumber(text, 8, 2, &dayOfMonth)
           && realDay(year, month, dayOfMonth, day);
}

std::string formatUtc(std::int64_t ms)
{
    const std::int64_t day = utcDayOfMs(ms);
    // Never negative, because the day is rounded down: -1 ms is day -1 with 86399999 left, printed
    // as 1969-12-31T23:59:59.999Z.
    const std::int64_t inDay = ms - day * kMsPerDay;
    char text[64];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", dayText(day).c_str(),
                  static_cast<int>(inDay / 3600000), static_cast<int>(inDay / 60000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
    return text;
}

bool parseUtc(std::string_view text, std::int64_t* ms)
{
    int year = 0, month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!readNumber(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || text[7] != '-'
        || !readNumber(text, 5, 2, &month) || !readNumber(text, 8, 2, &dayOfMonth))
        return false;
    if (text.size() > 10) {
        const bool withMillis
            = text.size() == 24 && text[19] == '.' && readNumber(text, 20, 3, &millis);
        if ((text.size() != 20 && !withMillis) || text[10] != 'T' || text[13] != ':'
            || text[16] != ':' || text.back() != 'Z' || !readNumber(text, 11, 2, &hour)
            || !readNumber(text, 14, 2, &minute) || !readNumber(text, 17, 2, &second))
            return false;
    }
    // A leap second (:60) is read as the first second of the next minute.
    std::int64_t day = 0;
    // A date alone leaves the time fields at zero and so means midnight. *ms is written only on
    // success.
    if (hour > 23 || minute > 59 || second > 60 || !realDay(year, month, dayOfMonth, &day))
        return false;
    *ms = day * kMsPerDay + ((hour * 60LL + minute) * 60 + second) * 1000 + millis;
    return true;
}

} // namespace OrbelCollector
