#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDFILTER_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDFILTER_H

#include "TimeZone.h"
#include "UtcTime.h"
#include "dashboard/Periods.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace OrbelCollector {

/** The named ranges a page offers; a preset, when given, sets from and to. */
enum class RangePreset { None, Last7Days, Last30Days, Last90Days, ThisMonth, LastMonth };

/**
 * The filters every page and API call takes from its query string: range (a preset: 7d, 30d,
 * 90d, this-month, last-month) or from and to (days in the roll-ups' time zone, both inclusive,
 * "YYYY-MM-DD"), type,
 * product and version (the reporting host's productID and productVersion; empty means any),
 * group (day, week or month), limit (rows of the reports list), min (the least volume a rate's
 * row needs to be listed) and pick (a product id or template name whose trend is drawn as well).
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
    RangePreset preset = RangePreset::None;
    std::int64_t minVolume = 0;
    std::string pick;
    bool versionsByMinor = false;         // host versions grouped by major.minor ("2.4.1" as "2.4")
    std::int64_t todayDay = 0;            // the day the filter was read on, so a page can mark it
    std::shared_ptr<const TimeZone> zone; // whose local days these are; none: UTC days

    /** The range of the same length just before this one, for the deltas beside each total. */
    std::int64_t previousFromDay() const { return fromDay - (toDay - fromDay + 1); }
    std::int64_t previousToDay() const { return fromDay - 1; }
    bool includesToday() const { return fromDay <= todayDay && todayDay <= toDay; }

    /** The first millisecond of @p day: its local midnight, or the first instant after it. */
    std::int64_t dayStartMs(std::int64_t day) const
    {
        return zone ? zone->dayStartMs(day) : day * kMsPerDay;
    }
    std::int64_t fromMs() const { return dayStartMs(fromDay); }
    std::int64_t untilMs() const { return dayStartMs(toDay + 1); } // exclusive
    std::string timeZoneName() const { return zone ? zone->name() : std::string(kUtcZoneName); }

    /** The filter as a query string (without "?"), for links to the same view elsewhere. */
    std::string queryString() const;
};

constexpr int kDefaultRangeDays = 30;
constexpr int kMaxRangeDays = 1100; // three years of daily rows on one page
constexpr int kDefaultReportLimit = 50;
constexpr int kMaxReportLimit = 500;
constexpr size_t kMaxFilterTextBytes = 256;
constexpr std::int64_t kMaxMinVolume = 1000000000000;

/**
 * Reads the filter from @p param (the value of one query parameter, empty when absent).
 * Missing values fall back to the defaults: the 30 whole days that end yesterday, since today
 * is still being counted and would always look like a drop. With @p listing (the report list
 * and the exports, which show reports rather than sums) the default 30 days end today.
 * Returns false with @p problem set for values that cannot be meant (from after to).
 */
bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          std::int64_t todayDay, DashboardFilter* filter, std::string* problem,
                          bool listing = false);

/** The same, with the days (today's too, at @p nowMs) those of @p zone. */
bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          const std::shared_ptr<const TimeZone>& zone, std::int64_t nowMs,
                          DashboardFilter* filter, std::string* problem, bool listing = false);

const char* groupingName(Grouping grouping);

/** "2.4" for "2.4.1" and "2.4"; a version without a second dot is itself. */
std::string majorMinor(const std::string& version);

/** The query-string name of @p preset ("7d", "this-month", ...); empty for None. */
const char* presetName(RangePreset preset);

/** The days @p preset covers on @p todayDay: the day ranges end yesterday, this month today. */
void presetRange(RangePreset preset, std::int64_t todayDay, std::int64_t* fromDay,
                 std::int64_t* toDay);

/** The presets a page offers, in their order, with their labels. */
struct PresetChoice
{
    RangePreset preset;
    const char* label;
};
extern const PresetChoice kPresetChoices[5];

} // namespace OrbelCollector

#endif
