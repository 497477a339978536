#ifndef ORBELREPORT_COLLECTOR_TIMEZONE_H
#define ORBELREPORT_COLLECTOR_TIMEZONE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrbelCollector {

// Where the system keeps its zone files (Debian's tzdata).
constexpr const char* kZoneDirectory = "/usr/share/zoneinfo";
constexpr const char* kUtcZoneName = "UTC";

/**
 * The rules of one IANA time zone ("Europe/Berlin"), read from the system's compiled zone file,
 * so that the dashboard's days begin at local midnight on either engine, daylight saving
 * included. The process's TZ is never touched: a zone is an object, and any number of them can
 * be used at once. Days are numbered as UtcTime.h numbers them, but count local dates.
 */
class TimeZone
{
public:
    /**
     * The zone named @p name, read once per process and then shared; "UTC" needs no file.
     * Null with @p error set when there is no such zone or its file cannot be read.
     */
    static std::shared_ptr<const TimeZone> named(const std::string& name, std::string* error);

    /** Reads a zone from the bytes of a zone file (RFC 8536); null with @p error on a fault. */
    static std::shared_ptr<const TimeZone>
    fromZoneFile(const std::string& name, const std::string& bytes, std::string* error);

    const std::string& name() const { return m_name; }

    /** Seconds east of UTC in effect at @p utcSeconds since the epoch. */
    int offsetAt(std::int64_t utcSeconds) const;

    /** The local day of @p ms milliseconds since the epoch. */
    std::int64_t dayOfMs(std::int64_t ms) const;

    /**
     * The first millisecond of local day @p day. Days are not all 24 hours long: the one that
     * springs forward has 23, the one that falls back 25.
     */
    std::int64_t dayStartMs(std::int64_t day) const;

    /** The POSIX rule that holds after the file's last transition ("CET-1CEST,M3.5.0,M10.5.0/3").
     */
    struct Rule
    {
        int standardOffset = 0; // seconds east of UTC
        int daylightOffset = 0;
        bool hasDaylight = false;
        // Each change: the kind of date (Julian without leap day, zero-based with it, or
        // month.week.weekday), its numbers, and the local time of day it happens at.
        struct Change
        {
            char kind = 'M'; // 'J', 'D' or 'M'
            int number = 0;  // J: 1-365, D: 0-365, M: the month
            int week = 0;
            int weekday = 0;
            int seconds = 7200;
        };
        Change toDaylight;
        Change toStandard;
    };

private:
    TimeZone() = default;
    int offsetByRule(std::int64_t utcSeconds) const;

    std::string m_name;
    std::vector<std::int64_t> m_transitions; // UTC seconds, ascending
    std::vector<int> m_offsetAfter;          // the offset from each transition on
    int m_offsetBefore = 0;                  // before the first transition
    bool m_hasRule = false;
    Rule m_rule;
};

/** Whether @p name has the form of a zone name: letters, digits and "/_+-", no "." parts. */
bool plausibleZoneName(const std::string& name);

} // namespace OrbelCollector

#endif
