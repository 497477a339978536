// The dashboard's calendar arithmetic and its reading of report fields.
#include "UtcTime.h"
#include "dashboard/Periods.h"
#include "dashboard/ReportFields.h"
#include "ingest/Json.h"

#include <gtest/gtest.h>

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
