#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_REPORTTYPES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_REPORTTYPES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace OrbelCollector {

// What the two status reports of the library hold, declared once: the roll-up, the queries, the
// pages and the API are written from these tables. A new counter is a row here and nothing else:
// the roll-up adds its column to a store that lacks it and then counts every report again.

/** One counter a report carries, and where the dashboard keeps and shows its sums. */
struct Counter
{
    const char* field;  // its key (or last key part) in the report; also its name in the API
    const char* column; // its column in the roll-up table: [a-z_][a-z0-9_]*
    const char* label;  // how a page names it
};

/** A rate the pages and the API show beside the counters: one counter's sum per another's. */
struct CounterRate
{
    const char* name;  // in the API
    const char* label; // on a page
    size_t numerator;  // indexes into the counters
    size_t denominator;
};

constexpr size_t counterIndex(const Counter* counters, size_t count, std::string_view field)
{
    for (size_t i = 0; i < count; ++i) {
        if (field == counters[i].field)
            return i;
    }
    return count;
}

// "recommend": for each product i, product[i][productID], product[i][name] and the counters.
constexpr const char* kRecommendType = "recommend";
constexpr const char* kProductItemPrefix = "product[";
constexpr const char* kProductIdField = "productID";
constexpr const char* kProductNameField = "name";
constexpr Counter kProductCounters[] = {
    {"downloaded", "downloaded", "Installs"},
    {"open", "opens", "Opens"},
    {"buynow", "buynow", "Buy-now clicks"},
};
constexpr size_t kProductCounterCount = std::size(kProductCounters);
constexpr size_t productCounter(std::string_view field)
{
    return counterIndex(kProductCounters, kProductCounterCount, field);
}
constexpr CounterRate kProductRates[] = {
    {"buynowPerOpen", "Buy-now per open", productCounter("buynow"), productCounter("open")},
};
/** Products are listed by these counters, the first deciding (the most opened first). */
constexpr size_t kProductRanking[] = {productCounter("open"), productCounter("downloaded")};
using ProductCounterValues = std::array<std::int64_t, kProductCounterCount>;

// "titleCredits": the four text-change counters and, for each template used, template[NAME].
constexpr const char* kTitleCreditsType = "titleCredits";
constexpr const char* kTemplateItemPrefix = "template[";
constexpr Counter kTextChangeCounters[] = {
    {"mainTitle", "main_title_changes", "Main title"},
    {"author", "author_changes", "Author"},
    {"dateTime", "date_time_changes", "Date-time"},
    {"creditsThanks", "credits_thanks_changes", "Credits"},
};
constexpr size_t kTextChangeCounterCount = std::size(kTextChangeCounters);
using TextChangeValues = std::array<std::int64_t, kTextChangeCounterCount>;

static_assert(productCounter("open") < kProductCounterCount
                  && productCounter("buynow") < kProductCounterCount
                  && productCounter("downloaded") < kProductCounterCount,
              "a rate or the ranking names a counter that is not in the table");

} // namespace OrbelCollector

#endif
