// The dashboard's calendar arithmetic and its reading of report fields.
#include "BasePath.h"
#include "TimeZone.h"
#include "UtcTime.h"
#include "dashboard/DashboardFilter.h"
#include "dashboard/HtmlPages.h"
#include "dashboard/Periods.h"
#include "dashboard/ReportFields.h"
#include "dashboard/ReturnPath.h"
#include "dashboard/VolumeChange.h"
#include "format/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

using namespace OrbelCollector;

namespace {

// Turns a JSON object literal into the field list a report arrives as. A decoding failure is
// recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
// value; the test then goes on with whatever was decoded.
std::vector<FormItem> fieldsOf(const char* json)
{
    std::vector<FormItem> items;
    EXPECT_TRUE(decodeFieldsJson(json, &items)) << json;
    return items;
}

// Gives the position of a product counter within an item's counts, so the tests below can index by
// field name and need not know the order of the table.
size_t productCounter(const char* field)
{
    // The qualification is needed: unqualified, the name would find this wrapper first and call
    // itself without end.
    return OrbelCollector::productCounter(field);
}

// Checks day numbers, which count from 1970-01-01 as 0, against their texts and the Monday weeks
// and calendar months they fall in. Instants before 1970 must round down: -1 ms belongs to day -1,
// whereas a division that truncates towards zero would put it on day 0.
TEST(UtcDays, DaysWeeksAndMonthsAroundTheEdges)
{
    struct Case
    {
        std::int64_t ms;
        const char* day;
        const char* week;
        const char* month;
    };
    // Worked pair: 1772409600000 / 86400000 is exactly 20514, Monday 2026-03-02, which starts its
    // own week. One millisecond less is day 20513, a Sunday, whose week began six days earlier on
    // 2026-02-23 although its month is already March. The first and last rows have weeks or months
    // that meet a year's edge.
    const Case cases[] = {
        {0, "1970-01-01", "week of 1969-12-29", "1970-01"},
        {-1, "1969-12-31", "week of 1969-12-29", "1969-12"},
        {1772409600000, "2026-03-02", "week of 2026-03-02", "2026-03"}, // a Monday, midnight
        {1772409599999, "2026-03-01", "week of 2026-02-23", "2026-03"}, // a Sunday, last ms
        {1709164800000, "2024-02-29", "week of 2024-02-26", "2024-02"},
        {1767225599999, "2025-12-31", "week of 2025-12-29", "2025-12"},
    };
    for (const Case& c : cases) {
        const std::int64_t day = utcDayOfMs(c.ms);
        EXPECT_EQ(dayText(day), c.day) << c.ms;
        // periodStart takes any day back to the first day of its week or month, and periodLabel
        // names the period by that day. Day 0 is a Thursday, so its week starts at day -3,
        // 1969-12-29.
        EXPECT_EQ(periodLabel(periodStart(day, Grouping::Week), Grouping::Week), c.week) << c.ms;
        EXPECT_EQ(periodLabel(periodStart(day, Grouping::Month), Grouping::Month), c.month) << c.ms;
        std::int64_t parsed = 0;
        // The way back: parsing the text must give the very day number it was written from, for
        // negative days as well.
        ASSERT_TRUE(parseDayText(c.day, &parsed));
        EXPECT_EQ(parsed, day);
    }
    // Milliseconds are kept as three digits; the texts compared in the zone tests below rely on
    // this fixed form.
    EXPECT_EQ(formatUtc(1775030400123), "2026-04-01T08:00:00.123Z");
    // In turn: no 29 February outside a leap year, no 13th month, two digits for a month, dashes
    // required, nothing after the day, and not empty.
    for (const char* bad :
         {"2026-02-29", "2026-13-01", "2026-1-01", "20260101", "2026-01-01x", ""}) {
        std::int64_t parsed = 0;
        EXPECT_FALSE(parseDayText(bad, &parsed)) << bad;
    }
}

// Day number of a yyyy-mm-dd text for the tables below. A text that does not parse is recorded as
// a failure of the test using it, and does not stop that test.
std::int64_t dayOf(const char* text)
{
    std::int64_t day = 0;
    EXPECT_TRUE(parseDayText(text, &day)) << text;
    return day;
}

// Milliseconds since 1970 of a UTC text, the counterpart of dayOf for instants.
std::int64_t msOf(const char* text)
{
    std::int64_t ms = 0;
    EXPECT_TRUE(parseUtc(text, &ms)) << text;
    return ms;
}

// Loads a zone by name and records the reason if that fails. The pointer is then null, so the
// loops that dereference it assert it first.
std::shared_ptr<const TimeZone> zoneNamed(const char* name)
{
    std::string error;
    std::shared_ptr<const TimeZone> zone = TimeZone::named(name, &error);
    EXPECT_TRUE(zone) << name << ": " << error;
    return zone;
}

// Instants on either side of local midnight on the days the clocks change, in a zone of each
// hemisphere and one west of Greenwich; the years after 2037 are past the files' transitions,
// where the zone's rule decides.
TEST(TimeZones, LocalDaysAroundDaylightSavingChanges)
{
    struct Case
    {
        const char* zone;
        const char* instant;
        const char* localDay;
    };
    // Rows come in pairs, the last millisecond of one local day and the first of the next. Berlin
    // is at UTC+1 when 2026-03-29 begins, at 23:00Z the evening before, and at UTC+2 when it ends,
    // at 22:00Z, so a fixed offset would get one of the two edges wrong. The 1969 row is a
    // negative instant that already belongs to local day 0.
    const Case cases[] = {
        {"Europe/Berlin", "2026-03-28T22:59:59.999Z", "2026-03-28"},
        {"Europe/Berlin", "2026-03-28T23:00:00.000Z", "2026-03-29"}, // 23 hours long
        {"Europe/Berlin", "2026-03-29T21:59:59.999Z", "2026-03-29"},
        {"Europe/Berlin", "2026-03-29T22:00:00.000Z", "2026-03-30"},
        {"Europe/Berlin", "2026-10-25T22:59:59.999Z", "2026-10-25"}, // 25 hours long
        {"Europe/Berlin", "2026-10-25T23:00:00.000Z", "2026-10-26"},
        {"Europe/Berlin", "2040-07-01T21:59:59.999Z", "2040-07-01"},
        {"Europe/Berlin", "2040-07-01T22:00:00.000Z", "2040-07-02"},
        {"Europe/Berlin", "1969-12-31T23:00:00.000Z", "1970-01-01"},
        {"America/New_York", "2026-03-08T04:59:59.999Z", "2026-03-07"},
        {"America/New_York", "2026-03-08T05:00:00.000Z", "2026-03-08"},
        {"America/New_York", "2026-03-09T03:59:59.999Z", "2026-03-08"},
        {"America/New_York", "2026-03-09T04:00:00.000Z", "2026-03-09"},
        {"America/New_York", "2026-11-01T03:59:59.999Z", "2026-10-31"},
        {"America/New_York", "2026-11-01T04:00:00.000Z", "2026-11-01"},
        {"America/New_York", "2026-11-02T04:59:59.999Z", "2026-11-01"},
        {"America/New_York", "2026-11-02T05:00:00.000Z", "2026-11-02"},
        {"America/New_York", "2045-11-05T03:59:59.999Z", "2045-11-04"},
        {"America/New_York", "2045-11-06T04:59:59.999Z", "2045-11-05"},
        {"Australia/Sydney", "2026-04-05T13:59:59.999Z", "2026-04-05"},
        {"Australia/Sydney", "2026-04-05T14:00:00.000Z", "2026-04-06"},
        {"Australia/Sydney", "2039-12-31T12:59:59.999Z", "2039-12-31"},
        {"Australia/Sydney", "2039-12-31T13:00:00.000Z", "2040-01-01"},
        {"UTC", "2026-03-28T23:59:59.999Z", "2026-03-28"},
        {"UTC", "2026-03-29T00:00:00.000Z", "2026-03-29"},
    };
    for (const Case& c : cases) {
        const auto zone = zoneNamed(c.zone);
        ASSERT_TRUE(zone);
        // The text is turned into an instant, the zone gives the local day number, and that is
        // written out as a date, so a failure shows a readable day.
        EXPECT_EQ(dayText(zone->dayOfMs(msOf(c.instant))), c.localDay)
            << c.zone << " " << c.instant;
    }

    // Where each local day starts, so a day's reports are those from its start to the next's.
    struct Start
    {
        const char* zone;
        const char* day;
        const char* firstInstant;
    };
    // The opposite direction to the table above. The gap between neighbouring rows is the length
    // of the local day: New York's 2026-03-08 runs from 05:00Z to 04:00Z, 23 hours, and its
    // 2026-11-01 from 04:00Z to 05:00Z the next day, 25 hours. Adding 24 hours to a start would
    // therefore miss the next one.
    const Start starts[] = {
        {"Europe/Berlin", "2026-03-29", "2026-03-28T23:00:00.000Z"},
        {"Europe/Berlin", "2026-03-30", "2026-03-29T22:00:00.000Z"},
        {"Europe/Berlin", "2026-10-25", "2026-10-24T22:00:00.000Z"},
        {"Europe/Berlin", "2026-10-26", "2026-10-25T23:00:00.000Z"},
        {"America/New_York", "2026-03-08", "2026-03-08T05:00:00.000Z"},
        {"America/New_York", "2026-03-09", "2026-03-09T04:00:00.000Z"},
        {"America/New_York", "2026-11-01", "2026-11-01T04:00:00.000Z"},
        {"America/New_York", "2026-11-02", "2026-11-02T05:00:00.000Z"},
        {"America/New_York", "2045-11-05", "2045-11-05T04:00:00.000Z"},
        {"America/New_York", "2045-11-06", "2045-11-06T05:00:00.000Z"},
        {"Australia/Sydney", "2026-04-05", "2026-04-04T13:00:00.000Z"},
        {"Australia/Sydney", "2026-04-06", "2026-04-05T14:00:00.000Z"},
        {"Australia/Sydney", "2040-10-07", "2040-10-06T14:00:00.000Z"},
        {"Australia/Sydney", "2040-10-08", "2040-10-07T13:00:00.000Z"},
        {"UTC", "2026-03-29", "2026-03-29T00:00:00.000Z"},
    };
    for (const Start& s : starts) {
        const auto zone = zoneNamed(s.zone);
        ASSERT_TRUE(zone);
        EXPECT_EQ(formatUtc(zone->dayStartMs(dayOf(s.day))), s.firstInstant)
            << s.zone << " " << s.day;
    }

    // A filter in a zone takes its range's reports from local midnight to local midnight.
    DashboardFilter filter;
    filter.zone = zoneNamed("Europe/Berlin");
    // Both ends of a range are inclusive days, so the same day twice is a range of one day, here
    // the short one of 23 hours.
    filter.fromDay = dayOf("2026-03-29");
    filter.toDay = dayOf("2026-03-29");
    EXPECT_EQ(formatUtc(filter.fromMs()), "2026-03-28T23:00:00.000Z");
    // The end is the start of the day after toDay, not the last millisecond of toDay.
    EXPECT_EQ(formatUtc(filter.untilMs()), "2026-03-29T22:00:00.000Z");
    EXPECT_EQ(filter.timeZoneName(), "Europe/Berlin");
}

// Today, and so every preset, is the local date at the instant the filter is read; the range's
// reports run between the local midnights at its ends.
TEST(TimeZones, TodayAndThePresetsAreTheZonesDays)
{
    // One row gives the zone, the instant of reading and the preset; the rest is what must follow
    // from them: today and the range as local dates, then the range's two ends as UTC instants.
    struct Case
    {
        const char* zone;
        const char* now;
        const char* range;
        const char* today;
        const char* from;
        const char* to;
        const char* fromInstant;
        const char* untilInstant;
    };
    // The same instant gives different months: 03:00Z on 1 March is 22:00 on 28 February in New
    // York, so this-month is February there and March in UTC. In Berlin 22:30Z on 31 March is
    // 00:30 on 1 April, which makes March the last month.
    const Case cases[] = {
        {"UTC", "2026-03-01T03:00:00Z", "this-month", "2026-03-01", "2026-03-01", "2026-03-01",
         "2026-03-01T00:00:00.000Z", "2026-03-02T00:00:00.000Z"},
        {"America/New_York", "2026-03-01T03:00:00Z", "this-month", "2026-02-28", "2026-02-01",
         "2026-02-28", "2026-02-01T05:00:00.000Z", "2026-03-01T05:00:00.000Z"},
        {"America/New_York", "2026-03-01T03:00:00Z", "7d", "2026-02-28", "2026-02-22", "2026-02-28",
         "2026-02-22T05:00:00.000Z", "2026-03-01T05:00:00.000Z"},
        // March in Berlin has 743 hours: it loses one to summer time.
        {"Europe/Berlin", "2026-03-31T22:30:00Z", "last-month", "2026-04-01", "2026-03-01",
         "2026-03-31", "2026-02-28T23:00:00.000Z", "2026-03-31T22:00:00.000Z"},
    };
    for (const Case& c : cases) {
        // Stands in for the request: the filter asks for its parameters by name, and an empty
        // string means the parameter was not given.
        const auto param = [&c](const char* name) {
            return std::string(name) == "range" ? std::string(c.range) : std::string();
        };
        std::int64_t now = 0;
        ASSERT_TRUE(parseUtc(c.now, &now));
        DashboardFilter filter;
        std::string problem;
        // This form takes a zone and an instant and works out today itself; the DashboardFilter
        // test below uses the form that is handed today as a day number.
        ASSERT_TRUE(parseDashboardFilter(param, zoneNamed(c.zone), now, &filter, &problem))
            << problem;
        EXPECT_EQ(dayText(filter.todayDay), c.today) << c.zone << " " << c.now;
        EXPECT_EQ(dayText(filter.fromDay), c.from) << c.zone << " " << c.range;
        EXPECT_EQ(dayText(filter.toDay), c.to) << c.zone << " " << c.range;
        EXPECT_EQ(formatUtc(filter.fromMs()), c.fromInstant) << c.zone << " " << c.range;
        EXPECT_EQ(formatUtc(filter.untilMs()), c.untilInstant) << c.zone << " " << c.range;
    }
}

TEST(TimeZones, OnlyZoneNamesBelowTheZoneDirectoryAreRead)
{
    // The first name is well formed but has no file. The others are refused for paths leading out
    // of the directory, a leading slash, a hidden segment, an empty segment or name, or a
    // character that zone names do not use.
    for (const char* bad :
         {"Europe/Berln", "../../etc/passwd", "/etc/localtime", "Europe/../../../etc/passwd",
          "Europe/.hidden", "", "Europe//Berlin", "Europe/Berlin;rm", "Europe/"}) {
        // Declared anew for each name, so a text found in it afterwards must come from this call.
        std::string error;
        EXPECT_FALSE(TimeZone::named(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    std::string error;
    // The two refusals read differently, so that a misspelt name can be told from something that
    // is no name at all. Reusing one string also shows that the second message replaces the first.
    EXPECT_FALSE(TimeZone::named("Europe/Berln", &error));
    EXPECT_EQ(error, "no time zone named \"Europe/Berln\" in /usr/share/zoneinfo");
    EXPECT_FALSE(TimeZone::named("../../etc/passwd", &error));
    EXPECT_EQ(error, "\"../../etc/passwd\" is not a time zone name (such as Europe/Berlin or UTC)");

    // Files that are not zone files, or are cut short, are refused rather than half read.
    for (const std::string& bytes :
         {std::string("not a zone file at all, but long enough to be "
                      "read as a header by mistake"),
          // A header that promises a local time type, and nothing after it.
          std::string("TZif2", 5) + std::string(31, '\0') + std::string("\0\0\0\x01\0\0\0\0", 8)}) {
        // The second content is built with explicit lengths because it contains zero bytes, at
        // which a string made from a plain literal would end. Its parts add up to 5 + 31 + 8 = 44
        // bytes, so the header is complete and only the data it announces is absent.
        EXPECT_FALSE(TimeZone::fromZoneFile("Broken/Zone", bytes, &error));
        // rfind with position 0 matches only at the start, so this checks the prefix naming the
        // zone and leaves the reason after it open.
        EXPECT_EQ(error.rfind("the zone file of Broken/Zone ", 0), 0u) << error;
    }
}

// Every range but yesterday and last month runs to today, so what a host has just sent is on
// the first screen; the changes then compare whole days only, like with like.
TEST(DashboardFilter, RangesRunToTodayAndCompareWholeDays)
{
    struct Case
    {
        const char* today;
        // Only the parameters a request would carry; the lambda below answers an empty string for
        // the others.
        std::map<std::string, std::string> params;
        const char* from;
        const char* to;
        const char* compared;     // the last day the changes count; "" for none
        const char* previousFrom; // the previous range, which ends the day before from
    };
    // The previous range has as many days as are compared, not as many as are shown. In the first
    // row 30 days are shown, 26 November to 25 December; today is left out, so 29 days count, and
    // the 29 before them run from 28 October to 25 November. Last month follows the same rule:
    // November's 30 days are set against 2 to 31 October, not against the calendar month of
    // October.
    const Case cases[] = {
        {"2026-12-25", {}, "2026-11-26", "2026-12-25", "2026-12-24", "2026-10-28"},
        {"2026-12-25", {{"range", "today"}}, "2026-12-25", "2026-12-25", "", ""},
        {"2026-12-25",
         {{"range", "yesterday"}},
         "2026-12-24",
         "2026-12-24",
         "2026-12-24",
         "2026-12-23"},
        {"2026-12-25", {{"range", "7d"}}, "2026-12-19", "2026-12-25", "2026-12-24", "2026-12-13"},
        {"2026-12-25", {{"range", "30d"}}, "2026-11-26", "2026-12-25", "2026-12-24", "2026-10-28"},
        {"2026-12-25", {{"range", "90d"}}, "2026-09-27", "2026-12-25", "2026-12-24", "2026-06-30"},
        // On the 2nd, this month is the 1st (whole) against the last day of the month before.
        {"2027-01-02",
         {{"range", "this-month"}},
         "2027-01-01",
         "2027-01-02",
         "2027-01-01",
         "2026-12-31"},
        {"2026-12-25",
         {{"range", "this-month"}},
         "2026-12-01",
         "2026-12-25",
         "2026-12-24",
         "2026-11-07"},
        {"2026-12-25",
         {{"range", "last-month"}},
         "2026-11-01",
         "2026-11-30",
         "2026-11-30",
         "2026-10-02"},
        // On the 1st, this month is today alone and last month is the whole month before.
        {"2026-03-01", {{"range", "this-month"}}, "2026-03-01", "2026-03-01", "", ""},
        {"2026-03-01",
         {{"range", "last-month"}},
         "2026-02-01",
         "2026-02-28",
         "2026-02-28",
         "2026-01-04"},
        {"2026-01-01",
         {{"range", "last-month"}},
         "2025-12-01",
         "2025-12-31",
         "2025-12-31",
         "2025-10-31"},
        // A preset wins over from and to; without one, to alone moves the 30 days.
        {"2026-12-25",
         {{"range", "7d"}, {"from", "2020-01-01"}},
         "2026-12-19",
         "2026-12-25",
         "2026-12-24",
         "2026-12-13"},
        {"2026-12-25",
         {{"to", "2026-06-30"}},
         "2026-06-01",
         "2026-06-30",
         "2026-06-30",
         "2026-05-02"},
        {"2026-12-25",
         {{"from", "2026-12-20"}},
         "2026-12-20",
         "2026-12-25",
         "2026-12-24",
         "2026-12-15"},
        // Days after today count in no comparison either.
        {"2026-12-25",
         {{"from", "2026-12-24"}, {"to", "2026-12-31"}},
         "2026-12-24",
         "2026-12-31",
         "2026-12-24",
         "2026-12-23"},
    };
    for (const Case& c : cases) {
        const auto param = [&c](const char* name) {
            const auto found = c.params.find(name);
            return found == c.params.end() ? std::string() : found->second;
        };
        DashboardFilter filter;
        std::string problem;
        ASSERT_TRUE(parseDashboardFilter(param, dayOf(c.today), &filter, &problem)) << problem;
        const std::string what = std::string(c.today) + " " + filter.queryString();
        EXPECT_EQ(dayText(filter.fromDay), c.from) << what;
        EXPECT_EQ(dayText(filter.toDay), c.to) << what;
        // An empty text in the table stands for no comparison, which is the case when the range
        // holds today alone and so no whole day.
        EXPECT_EQ(filter.hasComparison(), *c.compared != '\0') << what;
        // Without a comparison the table has no compared dates to check, so the remaining
        // expectations are skipped.
        if (!filter.hasComparison())
            continue;
        EXPECT_EQ(dayText(filter.comparedToDay()), c.compared) << what;
        EXPECT_EQ(dayText(filter.previousFromDay()), c.previousFrom) << what;
        // The two ranges touch: the previous one ends the day before fromDay, so no day is counted
        // twice or left between them.
        EXPECT_EQ(filter.previousToDay(), filter.fromDay - 1) << what;
        // The comparison is cut when days at the end of the range are left out of it: true for 7d,
        // whose last day is today, and false for yesterday, which is whole.
        EXPECT_EQ(filter.comparisonCut(), filter.toDay != filter.comparedToDay()) << what;
    }

    DashboardFilter filter;
    std::string problem;
    const auto preset = [](const char* name) {
        return std::string(name) == "range" ? std::string("7d")
               : std::string(name) == "min" ? std::string("25")
                                            : std::string();
    };
    ASSERT_TRUE(parseDashboardFilter(preset, dayOf("2026-12-25"), &filter, &problem));
    EXPECT_EQ(filter.queryString(), "range=7d&min=25"); // a link keeps the preset, not its days
    // Preset names must match exactly, including case. An unknown one is an error and does not
    // fall back to the default 30 days.
    for (const char* bad : {"week", "7", "7D", "Today"}) {
        const auto param = [bad](const char* name) {
            return std::string(name) == "range" ? std::string(bad) : std::string();
        };
        EXPECT_FALSE(parseDashboardFilter(param, 0, &filter, &problem)) << bad;
    }
    // A minimum must be a plain non-negative whole number: a sign, letters and an exponent are
    // refused, and so is a number of twenty digits that does not fit in 64 bits.
    for (const char* bad : {"-1", "x", "1e3", "99999999999999999999"}) {
        const auto param = [bad](const char* name) {
            return std::string(name) == "min" ? std::string(bad) : std::string();
        };
        EXPECT_FALSE(parseDashboardFilter(param, 0, &filter, &problem)) << bad;
    }
}

// A template that grew only as much as all of them did has not risen; one that grew or shrank
// far beyond chance has; a few uses say nothing either way.
TEST(VolumeChange, RisesAndFallsAreAgainstTheWholesChange)
{
    // Each row is uses now, then uses before. The indexes in the expected rankings below are
    // positions in this list.
    const std::vector<UseChange> rows = {
        {150, 100}, // Steady: +50% while all grow by 46%
        {80, 20},   // Rising
        {30, 60},   // Fading
        {5, 2},     // Tiny: +150%, but 7 uses
        {25, 0},    // New
        {0, 30},    // Gone
    };
    // The sums of the two columns. The whole grew by 290 / 212, about 1.37, so a row with 100 uses
    // before is expected to have about 137 now. Steady's 150 is only some 10% above that, while
    // Rising has 80 against an expected 27 and Fading 30 against 82.
    const UseChange total{290, 212};
    const VolumeRanking ranking = rankAgainstVolume(rows, total, 8);
    // The order counts too: New, with nothing before, comes ahead of Rising, and in the other list
    // Gone comes ahead of Fading. Steady and Tiny appear in neither.
    EXPECT_EQ(ranking.rising, (std::vector<size_t>{4, 1}));
    EXPECT_EQ(ranking.falling, (std::vector<size_t>{5, 2}));
    // The last argument limits the length of a list; with 1 only the first entry stays.
    EXPECT_EQ(rankAgainstVolume(rows, total, 1).rising, (std::vector<size_t>{4}));
    // The change is uses now divided by the uses expected from the whole's growth, minus 1. Thus 0
    // means moving with the whole, -1 means gone, and a row with no uses before gives infinity.
    EXPECT_NEAR(changeAgainstVolume(rows[0], total), 150.0 / (100 * 290.0 / 212) - 1, 1e-12);
    EXPECT_NEAR(changeAgainstVolume(rows[5], total), -1.0, 1e-12);
    EXPECT_TRUE(std::isinf(changeAgainstVolume(rows[4], total)));
    // Nothing before (or nothing now) is nothing to compare with.
    EXPECT_TRUE(std::isnan(changeAgainstVolume(rows[0], {290, 0})));
    // With no meaningful growth of the whole, a ranking comes back empty instead of listing rows
    // by an undefined change.
    EXPECT_TRUE(rankAgainstVolume(rows, {0, 212}, 8).rising.empty());
    EXPECT_TRUE(rankAgainstVolume(rows, {290, 0}, 8).falling.empty());
}

TEST(DashboardText, NumbersInGroupsOfThreeAndRatesInPercent)
{
    // 999 and 1000 are either side of the first comma. The sign is not a digit, so -100 must not
    // become \"-,100\", and the largest 64-bit value must pass through whole.
    const std::pair<std::int64_t, const char*> numbers[] = {
        {0, "0"},          {999, "999"},
        {1000, "1,000"},   {50000, "50,000"},
        {-1234, "-1,234"}, {1234567, "1,234,567"},
        {-100, "-100"},    {9223372036854775807LL, "9,223,372,036,854,775,807"},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(groupedNumber(n.first), n.second);
    EXPECT_EQ(percentText(7, 100), "7.0%");
    // One decimal, rounded: 4 / 13 is 30.77%, shown as 30.8%.
    EXPECT_EQ(percentText(4, 13), "30.8%");
    // A rate of nothing is shown as a dash, not as 0% and not as a division by zero.
    EXPECT_EQ(percentText(1, 0), "-");
}

TEST(ReturnPath, OnlyPathsOfThisSite)
{
    // The path is used after a redirect, so it must start with a single slash and stay on this
    // host. Browsers read // as the start of another host, treat a backslash like a slash and drop
    // tabs, so those forms would lead elsewhere; a line break could begin a header of its own.
    // Returning to /login would only show the login page again. Whatever is refused becomes the
    // start page.
    const std::pair<const char*, const char*> cases[] = {
        {"/products?range=7d&min=100", "/products?range=7d&min=100"},
        {"/", "/"},
        {"", "/"},
        {"//evil.example/", "/"},
        {"/\\evil.example/", "/"},
        {"/\tevil", "/"},
        {"https://evil.example/", "/"},
        {"javascript:alert(1)", "/"},
        {"products", "/"},
        {"/a\\b", "/"},
        {"/x\r\nSet-Cookie: a=b", "/"},
        {"/login?next=/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeReturnPath(c.first), c.second) << c.first;
    // A path can also be refused for its length alone: this one has 3001 otherwise plain
    // characters.
    EXPECT_EQ(safeReturnPath("/" + std::string(3000, 'a')), "/");
}

// --base-path: what may stand unescaped in a page, a Location and a cookie's Path.
TEST(BasePath, OnlyPlainSegmentsUnderTheRoot)
{
    // A trailing slash is dropped and the root becomes the empty string, so the base can be put
    // directly in front of a path that begins with a slash.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"/orbel", "/orbel"},
             {"/orbel/", "/orbel"},
             {"/tools/orbel-1.0_x~y", "/tools/orbel-1.0_x~y"},
             {"/", ""},
             {"//", ""}}) {
        // A value that is none of the expected results, so that an empty base proves the call
        // wrote it.
        std::string base = "unset";
        std::string error;
        EXPECT_TRUE(readBasePath(c.first, &base, &error)) << c.first << ": " << error;
        EXPECT_EQ(base, c.second) << c.first;
    }
    // Each has a flaw of its own: no leading slash, an empty or dot segment, or a character with a
    // meaning in a URL, in HTML or in a cookie, where a semicolon would end the Path attribute.
    // Percent escapes are refused as well, not decoded.
    for (const char* refused : {"orbel", "/orbel//x", "/a/../b", "/.", "/or bel", "/orbel?x=1",
                                "/orbel#x", "/%2e%2e", "/orbel\\x", "/\"x\"", "/<b>", "/orbel;x"}) {
        std::string base = "unset";
        std::string error;
        EXPECT_FALSE(readBasePath(refused, &base, &error)) << refused;
        EXPECT_EQ(error.rfind("bad value for --base-path: ", 0), 0u) << error;
    }
    // The start page keeps its slash under the base; a query string is carried along unchanged,
    // and an empty base changes nothing.
    EXPECT_EQ(underBasePath("/orbel", "/"), "/orbel/");
    EXPECT_EQ(underBasePath("/orbel", "/api/table.csv?table=x"), "/orbel/api/table.csv?table=x");
    EXPECT_EQ(underBasePath("", "/login"), "/login");
    EXPECT_EQ(cookiePathOf("/orbel"), "/orbel");
    // An empty base needs a real slash here: with an empty Path a browser would derive one from
    // the address of the request.
    EXPECT_EQ(cookiePathOf(""), "/");
}

TEST(ReportFields, ProductItemsAsTheLibraryNumbersThem)
{
    // Index 10 sorts before 2 in the body; the products still come in index order.
    const auto items = productItems(fieldsOf(R"({
        "product[10][productID]": "p10", "product[10][name]": "Ten", "product[10][open]": "3",
        "product[10][downloaded]": "1", "product[10][buynow]": "2",
        "product[2][productID]": "p2", "product[2][name]": "Two", "product[2][open]": "5",
        "product[3][name]": "no id", "product[3][open]": "9",
        "productID": "host", "type": "recommend"})"));
    // Fatal, because the lines below index both items. Product 3 is dropped for want of a
    // productID, although it has a count, and the unbracketed productID and type belong to the
    // report itself and make no item.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].productId, "p2");
    EXPECT_EQ(items[0].counts[productCounter("open")], 5);
    EXPECT_EQ(items[0].counts[productCounter("downloaded")], 0); // missing counts nothing
    EXPECT_EQ(items[1].productId, "p10");
    EXPECT_EQ(items[1].name, "Ten");
    EXPECT_EQ(items[1].counts[productCounter("downloaded")], 1);
    EXPECT_EQ(items[1].counts[productCounter("buynow")], 2);
}

TEST(ReportFields, TemplateUsesAndCountersOfHostileReports)
{
    // A template's name is everything up to the closing bracket at the very end of the key, so
    // brackets within it are kept. The key with an empty name is dropped in spite of its 7 uses,
    // and templateX has no bracket and is no template.
    const std::vector<FormItem> fields = fieldsOf(R"({
        "template[A001]": "4", "template[Grand [Gala]]": "2", "template[]": "7",
        "mainTitle": "-3", "author": "99999999999", "dateTime": " 2", "creditsThanks": "1",
        "templateX": "5"})");
    const auto uses = templateUses(fields);
    // Fatal for the same reason as above: both entries are read by index next.
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].name, "A001");
    EXPECT_EQ(uses[0].uses, 4);
    EXPECT_EQ(uses[1].name, "Grand [Gala]");
    // In table order: mainTitle, author, dateTime, creditsThanks.
    const TextChangeValues changes = textChanges(fields);
    // An unusable number counts as 0 in its own place only; the other counters of the same report
    // keep their values. The author value, 99999999999, is above 2147483647, the most a 32-bit int
    // holds.
    EXPECT_EQ(changes[0], 0); // negative
    EXPECT_EQ(changes[1], 0); // beyond what an int counter can hold
    EXPECT_EQ(changes[2], 2); // QString::toInt allows surrounding spaces
    EXPECT_EQ(changes[3], 1);
}

} // namespace
