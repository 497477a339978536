#include "UtcTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace OrbelCollector {
namespace {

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

} // namespace

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string formatUtc(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

bool parseUtc(std::string_view text, std::int64_t* ms)
{
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!readNumber(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || text[7] != '-'
        || !readNumber(text, 5, 2, &month) || !readNumber(text, 8, 2, &day))
        return false;
    if (text.size() > 10) {
        const bool withMillis
            = text.size() == 24 && text[19] == '.' && readNumber(text, 20, 3, &millis);
        if ((text.size() != 20 && !withMillis) || text[10] != 'T' || text[13] != ':'
            || text[16] != ':' || text.back() != 'Z' || !readNumber(text, 11, 2, &hour)
            || !readNumber(text, 14, 2, &minute) || !readNumber(text, 17, 2, &second))
            return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    const std::time_t seconds = timegm(&parts);
    // timegm normalises 31 February into March; such a date is a typing error, not a date.
    std::tm back{};
    gmtime_r(&seconds, &back);
    if (back.tm_mday != day)
        return false;
    *ms = static_cast<std::int64_t>(seconds) * 1000 + millis;
    return true;
}

} // namespace OrbelCollector
