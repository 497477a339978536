#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDFILTER_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDFILTER_H

#include "TimeZone.h"
#include "UtcTime.h"
#include "dashboard/Periods.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace OrbelCollector {

/** The named ranges a page offers; a preset, when given, sets from and to. */
enum class RangePreset {
    None,
    Today,
    Yesterday,
    Last7Days,
    Last30Days,
    Last90Days,
    ThisMonth,
    LastMonth
};

/**
 * The filters every page and API call takes from its query string: range (a preset: today,
 * yesterday, 7d, 30d, 90d, this-month, last-month) or from and to (days in the roll-ups' time zone,
 * both inclusive, "YYYY-MM-DD"), type, product and version (the reporting host's productID and
 * productVersion; empty means any), group (day, week or month), limit (rows of the reports list),
 * min (the least volume a rate's row needs to be listed) and pick (a product id or template name
 * whose trend is drawn as well; on the pages of one product or template, the one they show).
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

    bool includesToday() const { return fromDay <= todayDay && todayDay <= toDay; }

    /**
     * Changes compare like with like: the range's whole days (today, still being counted, and
     * any day after it left out) with the same number of days just before the range. A range
     * of today alone has nothing to compare yet.
     */
    std::int64_t comparedToDay() const { return std::min(toDay, todayDay - 1); }
    bool hasComparison() const { return comparedToDay() >= fromDay; }
    /** Today (or a later day) is in the range but not in its comparison. */
    bool comparisonCut() const { return hasComparison() && comparedToDay() < toDay; }
    std::int64_t previousFromDay() const
    {
        return fromDay - (std::max(comparedToDay(), fromDay) - fromDay + 1);
    }
    std::int64_t previousToDay() const { return fromDay - 1; }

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
 * Missing values fall back to the defaults: the 30 days that end today, so what a host has just
 * sent is on the first screen; the pages mark today as still being counted, and the changes
 * beside each total leave it out (see DashboardFilter::comparedToDay).
 * Returns false with @p problem set for values that cannot be meant (from after to).
 */
bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          std::int64_t todayDay, DashboardFilter* filter, std::string* problem);

/** The same, with the days (today's too, at @p nowMs) those of @p zone. */
bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          const std::shared_ptr<const TimeZone>& zone, std::int64_t nowMs,
                          DashboardFilter* filter, std::string* problem);

const char* groupingName(Grouping grouping);

/** "2.4" for "2.4.1" and "2.4"; a version without a second dot is itself. */
std::string majorMinor(const std::string& version);

/** The query-string name of @p preset ("7d", "this-month", ...); empty for None. */
const char* presetName(RangePreset preset);

/** The days @p preset covers on @p todayDay: each ends today, but yesterday and last month. */
void presetRange(RangePreset preset, std::int64_t todayDay, std::int64_t* fromDay,
                 std::int64_t* toDay);

/** The presets a page offers, in their order, with their labels. */
struct PresetChoice
{
    RangePreset preset;
    const char* label;
};
extern const PresetChoice kPresetChoices[7];

} // namespace OrbelCollector

#endif
