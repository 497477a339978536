// The dashboard's calendar arithmetic and its reading of report fields.
#include "UtcTime.h"
#include "dashboard/DashboardFilter.h"
#include "dashboard/HtmlPages.h"
#include "dashboard/Periods.h"
#include "dashboard/ReportFields.h"
#include "dashboard/ReturnPath.h"
#include "ingest/Json.h"

#include <gtest/gtest.h>

#include <map>

using namespace OrbelCollector;

namespace {

std::vector<FormItem> fieldsOf(const char* json)
{
    std::vector<FormItem> items;
    EXPECT_TRUE(decodeFieldsJson(json, &items)) << json;
    return items;
}

size_t productCounter(const char* field)
{
    return OrbelCollector::productCounter(field);
}

TEST(UtcDays, DaysWeeksAndMonthsAroundTheEdges)
{
    struct Case
    {
        std::int64_t ms;
        const char* day;
        const char* week;
        const char* month;
    };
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
        EXPECT_EQ(periodLabel(periodStart(day, Grouping::Week), Grouping::Week), c.week) << c.ms;
        EXPECT_EQ(periodLabel(periodStart(day, Grouping::Month), Grouping::Month), c.month) << c.ms;
        std::int64_t parsed = 0;
        ASSERT_TRUE(parseDayText(c.day, &parsed));
        EXPECT_EQ(parsed, day);
    }
    EXPECT_EQ(formatUtc(1775030400123), "2026-04-01T08:00:00.123Z");
    for (const char* bad :
         {"2026-02-29", "2026-13-01", "2026-1-01", "20260101", "2026-01-01x", ""}) {
        std::int64_t parsed = 0;
        EXPECT_FALSE(parseDayText(bad, &parsed)) << bad;
    }
}

std::int64_t dayOf(const char* text)
{
    std::int64_t day = 0;
    EXPECT_TRUE(parseDayText(text, &day)) << text;
    return day;
}

TEST(DashboardFilter, PresetsEndYesterdayAndThisMonthRunsToToday)
{
    struct Case
    {
        const char* today;
        std::map<std::string, std::string> params;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"2026-12-25", {}, "2026-11-25", "2026-12-24"},
        {"2026-12-25", {{"range", "7d"}}, "2026-12-18", "2026-12-24"},
        {"2026-12-25", {{"range", "30d"}}, "2026-11-25", "2026-12-24"},
        {"2026-12-25", {{"range", "90d"}}, "2026-09-26", "2026-12-24"},
        {"2026-12-25", {{"range", "this-month"}}, "2026-12-01", "2026-12-25"},
        {"2026-12-25", {{"range", "last-month"}}, "2026-11-01", "2026-11-30"},
        // On the 1st, this month is today alone and last month is the whole month before.
        {"2026-03-01", {{"range", "this-month"}}, "2026-03-01", "2026-03-01"},
        {"2026-03-01", {{"range", "last-month"}}, "2026-02-01", "2026-02-28"},
        {"2026-01-01", {{"range", "last-month"}}, "2025-12-01", "2025-12-31"},
        // A preset wins over from and to; without one, to alone moves the 30 days.
        {"2026-12-25", {{"range", "7d"}, {"from", "2020-01-01"}}, "2026-12-18", "2026-12-24"},
        {"2026-12-25", {{"to", "2026-06-30"}}, "2026-06-01", "2026-06-30"},
        {"2026-12-25", {{"from", "2026-12-20"}}, "2026-12-20", "2026-12-24"},
    };
    for (const Case& c : cases) {
        const auto param = [&c](const char* name) {
            const auto found = c.params.find(name);
            return found == c.params.end() ? std::string() : found->second;
        };
        DashboardFilter filter;
        std::string problem;
        ASSERT_TRUE(parseDashboardFilter(param, dayOf(c.today), &filter, &problem)) << problem;
        EXPECT_EQ(dayText(filter.fromDay), c.from) << c.today;
        EXPECT_EQ(dayText(filter.toDay), c.to) << c.today;
        // The previous range has the same length and ends the day before.
        EXPECT_EQ(filter.previousToDay(), filter.fromDay - 1);
        EXPECT_EQ(filter.previousToDay() - filter.previousFromDay(), filter.toDay - filter.fromDay);
    }

    DashboardFilter filter;
    std::string problem;
    // The report list shows today's reports by default; a preset still ends yesterday.
    const auto none = [](const char*) { return std::string(); };
    ASSERT_TRUE(parseDashboardFilter(none, dayOf("2026-12-25"), &filter, &problem, true));
    EXPECT_EQ(dayText(filter.fromDay) + " " + dayText(filter.toDay), "2026-11-26 2026-12-25");
    const auto week = [](const char* name) {
        return std::string(name) == "range" ? std::string("7d") : std::string();
    };
    ASSERT_TRUE(parseDashboardFilter(week, dayOf("2026-12-25"), &filter, &problem, true));
    EXPECT_EQ(dayText(filter.toDay), "2026-12-24");
    const auto preset = [](const char* name) {
        return std::string(name) == "range" ? std::string("7d")
               : std::string(name) == "min" ? std::string("25")
                                            : std::string();
    };
    ASSERT_TRUE(parseDashboardFilter(preset, dayOf("2026-12-25"), &filter, &problem));
    EXPECT_EQ(filter.queryString(), "range=7d&min=25"); // a link keeps the preset, not its days
    for (const char* bad : {"week", "7", "7D"}) {
        const auto param = [bad](const char* name) {
            return std::string(name) == "range" ? std::string(bad) : std::string();
        };
        EXPECT_FALSE(parseDashboardFilter(param, 0, &filter, &problem)) << bad;
    }
    for (const char* bad : {"-1", "x", "1e3", "99999999999999999999"}) {
        const auto param = [bad](const char* name) {
            return std::string(name) == "min" ? std::string(bad) : std::string();
        };
        EXPECT_FALSE(parseDashboardFilter(param, 0, &filter, &problem)) << bad;
    }
}

TEST(DashboardText, NumbersInGroupsOfThreeAndRatesInPercent)
{
    const std::pair<std::int64_t, const char*> numbers[] = {
        {0, "0"},          {999, "999"},
        {1000, "1,000"},   {50000, "50,000"},
        {-1234, "-1,234"}, {1234567, "1,234,567"},
        {-100, "-100"},    {9223372036854775807LL, "9,223,372,036,854,775,807"},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(groupedNumber(n.first), n.second);
    EXPECT_EQ(percentText(7, 100), "7.0%");
    EXPECT_EQ(percentText(4, 13), "30.8%");
    EXPECT_EQ(percentText(1, 0), "-");
}

TEST(ReturnPath, OnlyPathsOfThisSite)
{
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
    EXPECT_EQ(safeReturnPath("/" + std::string(3000, 'a')), "/");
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
    const std::vector<FormItem> fields = fieldsOf(R"({
        "template[A001]": "4", "template[Grand [Gala]]": "2", "template[]": "7",
        "mainTitle": "-3", "author": "99999999999", "dateTime": " 2", "creditsThanks": "1",
        "templateX": "5"})");
    const auto uses = templateUses(fields);
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].name, "A001");
    EXPECT_EQ(uses[0].uses, 4);
    EXPECT_EQ(uses[1].name, "Grand [Gala]");
    // In table order: mainTitle, author, dateTime, creditsThanks.
    const TextChangeValues changes = textChanges(fields);
    EXPECT_EQ(changes[0], 0); // negative
    EXPECT_EQ(changes[1], 0); // beyond what an int counter can hold
    EXPECT_EQ(changes[2], 2); // QString::toInt allows surrounding spaces
    EXPECT_EQ(changes[3], 1);
}

} // namespace
