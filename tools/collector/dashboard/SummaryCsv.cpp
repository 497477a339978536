/*
 * Builds the dashboard's summary tables as CSV text. summaryTableCsv() has tableCells() choose a
 * builder by the table's name; the builder runs one dashboard query and fills a CsvTable with
 * finished text cells, sortRows() reorders the rows, and only then are the lines written. Builders
 * share no state and differ mainly in the query they run and the columns they take from it. Header
 * and cells are tied together by position alone, so a column added to one must be added at the
 * same place in the other.
 */
#include "dashboard/SummaryCsv.h"

#include "dashboard/ChangeValues.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/ItemQueries.h"
#include "format/ExportFormats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace OrbelCollector {

namespace {

/** A table's cells before they are written, so that they can be sorted as on the page. */
struct CsvTable
{
    // sortRows() finds its column by these exact texts, so renaming one also changes the sort
    // value that selects it.
    std::vector<std::string> head;
    // Each row needs as many cells as the head, because sortRows() uses a position in the head to
    // index the rows unchecked.
    std::vector<std::vector<std::string>> rows;
};

// A percentage with four decimals: 1 of 8 gives "12.5000". With a denominator of 0 there is no
// rate, and the empty cell keeps that apart from a real 0 and sorts after the numbers.
std::string percent(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator == 0)
        return std::string();
    char text[48];
    std::snprintf(text, sizeof text, "%.4f",
                  100.0 * static_cast<double>(numerator) / static_cast<double>(denominator));
    return text;
}

// Plain digits without grouping, which sortNumber() can read back as a number.
std::string n(std::int64_t value)
{
    return std::to_string(value);
}

// Writes the counters, then the rates, then the reports. addCounts() has to follow the same order,
// as the two are called separately for the head and for the rows.
void addCountHeaders(std::vector<std::string>* cells)
{
    for (const Counter& counter : kProductCounters)
        cells->emplace_back(counter.label);
    for (const CounterRate& rate : kProductRates)
        cells->push_back(std::string(rate.label) + " (%)");
    cells->emplace_back("Reports");
}

// The values run parallel to kProductCounters, and a rate names its numerator and denominator by
// their indexes in them.
void addCounts(std::vector<std::string>* cells, const ProductCounts& counts)
{
    for (const std::int64_t value : counts.values)
        cells->push_back(n(value));
    for (const CounterRate& rate : kProductRates)
        cells->push_back(percent(counts.values[rate.numerator], counts.values[rate.denominator]));
    cells->push_back(n(counts.reports));
}

// The plain quotient, not a percentage: 3 opens in 2 reports give "1.5000". As in percent(), a
// denominator of 0 leaves the cell empty.
std::string ratio(std::int64_t numerator, std::int64_t denominator)
{
    if (denominator == 0)
        return std::string();
    char text[48];
    std::snprintf(text, sizeof text, "%.4f",
                  static_cast<double>(numerator) / static_cast<double>(denominator));
    return text;
}

/** A change column's cell: empty where the filter has no whole day to compare. */
std::string changeCell(const DashboardFilter& filter, double change)
{
    // The caller has computed the change by now in either case; without a comparison it is
    // dropped.
    return filter.hasComparison() ? changeCsvText(change) : std::string();
}

// One query serves three tables: host versions, products per host version, and, with both flags
// false, the totals per product. If both flags were set, hostVersions would win.
bool productsCsv(Database& db, bool versions, bool hostVersions, const DashboardFilter& filter,
                 CsvTable* csv, std::string* error)
{
    ProductsData data;
    if (!queryProducts(db, filter, &data, error))
        return false;
    if (hostVersions) {
        csv->head = {"Host version",
                     "Reports",
                     "Opens",
                     "Opens per report",
                     "Reports in the previous range",
                     "Opens in the previous range",
                     "Opens per report vs previous (%)"};
        for (const ProductsData::HostVersion& version : data.hostVersions) {
            // The change is worked out from the compared counts, not from the reports and opens in
            // this row's own columns, so it can differ from what a reader calculates from the
            // cells beside it.
            csv->rows.push_back(
                {version.version, n(version.reports), n(version.opens),
                 ratio(version.opens, version.reports), n(version.previousReports),
                 n(version.previousOpens),
                 changeCell(filter,
                            perReportChange(version.comparedOpens, version.comparedReports,
                                            version.previousOpens, version.previousReports))});
        }
        return true;
    }
    // The two remaining tables share these columns; the one per host version puts its version in
    // front of them.
    std::vector<std::string> head;
    if (versions)
        head.emplace_back("Host version");
    head.insert(head.end(), {"Product id", "Name"});
    addCountHeaders(&head);
    if (versions) {
        head.emplace_back("Opens per report");
        csv->head = head;
        const size_t opens = productCounter("open");
        for (const ProductsData::VersionRow& row : data.versions) {
            // A version row refers to its product by index in data.products, which supplies the id
            // and the name.
            const ProductsData::Product& product = data.products[row.product];
            std::vector<std::string> cells{row.hostVersion, product.productId, product.name};
            addCounts(&cells, row.counts);
            cells.push_back(ratio(row.counts.values[opens], row.counts.reports));
            csv->rows.push_back(cells);
        }
        return true;
    }
    // After the shared columns come three runs: the previous counts, the counters' changes in
    // percent, and the rates' changes in points. The row loop below adds its cells in the same
    // three runs.
    for (const Counter& counter : kProductCounters)
        head.push_back(std::string(counter.label) + " in the previous range");
    for (const Counter& counter : kProductCounters)
        head.push_back(std::string(counter.label) + " vs previous (%)");
    for (const CounterRate& rate : kProductRates)
        head.push_back(std::string(rate.label) + " vs previous (pt)");
    csv->head = head;
    for (const ProductsData::Product& product : data.products) {
        std::vector<std::string> cells{product.productId, product.name};
        addCounts(&cells, product.counts);
        for (const std::int64_t value : product.previous.values)
            cells.push_back(n(value));
        for (size_t i = 0; i < kProductCounterCount; ++i)
            cells.push_back(changeCell(
                filter, percentChange(product.compared.values[i], product.previous.values[i])));
        // Numerator and denominator of both ranges are passed on, because the change of a rate
        // can't be derived from the percentage changes of its two counters.
        for (const CounterRate& rate : kProductRates)
            cells.push_back(
                changeCell(filter, pointsChange(product.compared.values[rate.numerator],
                                                product.compared.values[rate.denominator],
                                                product.previous.values[rate.numerator],
                                                product.previous.values[rate.denominator])));
        csv->rows.push_back(cells);
    }
    return true;
}

// One query serves four tables. Three are picked by name, and what is left, "text-changes", is
// built at the end.
bool templatesCsv(Database& db, const std::string& table, const DashboardFilter& filter,
                  CsvTable* csv, std::string* error)
{
    TemplatesData data;
    if (!queryTemplates(db, filter, &data, error))
        return false;
    if (table == "template-ranking") {
        csv->head = {"Rank",
                     "Template",
                     "Uses",
                     "Uses in the previous range",
                     "Growth",
                     "Uses vs previous (%)",
                     "Uses vs all templates (%)"};
        for (size_t i = 0; i < data.templates.size(); ++i) {
            const TemplatesData::Template& entry = data.templates[i];
            const bool comparable = filter.hasComparison();
            // The rank is the row's place in the query's order, counted from 1. It is fixed before
            // sortRows() runs, so a row keeps its rank when the table is sorted on another column.
            // Growth is a difference in uses: 30 compared with 20 gives "10". The last column is a
            // fraction scaled to percent, so 0.25 is handed on as 25.
            csv->rows.push_back(
                {n(static_cast<std::int64_t>(i + 1)), entry.name, n(entry.uses),
                 n(entry.previousUses),
                 comparable ? n(entry.comparedUses - entry.previousUses) : std::string(),
                 changeCell(filter, percentChange(entry.comparedUses, entry.previousUses)),
                 changeCell(filter, 100.0 * entry.againstVolume)});
        }
        return true;
    }
    // Only the text change table at the end extends this head; the tables in between set their
    // own.
    std::vector<std::string> head{"Period start", "Reports", "Uses"};
    if (table == "template-host-versions") {
        csv->head = {"Host version",
                     "Reports",
                     "Uses",
                     "Uses per report",
                     "Reports in the previous range",
                     "Uses in the previous range",
                     "Uses per report vs previous (%)"};
        for (const TemplatesData::HostVersion& version : data.hostVersions)
            csv->rows.push_back(
                {version.version, n(version.reports), n(version.uses),
                 ratio(version.uses, version.reports), n(version.previousReports),
                 n(version.previousUses),
                 changeCell(filter,
                            perReportChange(version.comparedUses, version.comparedReports,
                                            version.previousUses, version.previousReports))});
        return true;
    }
    if (table == "template-versions") {
        csv->head = {"Host version", "Template", "Uses", "Uses per report"};
        for (const TemplatesData::VersionRow& row : data.versions) {
            const TemplatesData::HostVersion& version = data.hostVersions[row.hostVersion];
            // Both names are looked up by index. The uses are divided by all reports of the host
            // version, not only those that used the template, so the ratios of one version's
            // templates share a denominator and can be added up.
            csv->rows.push_back({version.version, data.templates[row.templateRow].name, n(row.uses),
                                 ratio(row.uses, version.reports)});
        }
        return true;
    }
    for (const Counter& counter : kTextChangeCounters)
        head.push_back(std::string(counter.label) + " changes per use (%)");
    csv->head = head;
    for (const TemplatesData::Period& period : data.periods) {
        std::vector<std::string> cells{dayText(period.start), n(period.reports), n(period.allUses)};
        // The changes run parallel to kTextChangeCounters, and each is divided by all uses in the
        // period. A period without uses gets empty cells instead of zeros.
        for (const std::int64_t value : period.changes)
            cells.push_back(percent(value, period.allUses));
        csv->rows.push_back(cells);
    }
    return true;
}

/** A product as a trend table names it: its name and id, or its id alone. */
std::string productLabel(const ProductsData::Product& product)
{
    return product.name.empty() ? product.productId : product.name + " (" + product.productId + ")";
}

// The zone is part of the column's name, so a sort on this column has to spell it the same way.
std::string periodColumn(const DashboardFilter& filter)
{
    return "Period start (" + filter.timeZoneName() + ")";
}

/** A product counter's trend (@p counter), or host versions' opens per report (none). */
bool productTrendCsv(Database& db, size_t counter, const DashboardFilter& filter, CsvTable* csv,
                     std::string* error)
{
    ProductsData data;
    if (!queryProducts(db, filter, &data, error))
        return false;
    std::vector<std::string> head{periodColumn(filter)};
    // The counters' indexes end just before kProductCounterCount, which leaves that value free to
    // ask for the host versions instead.
    const bool versions = counter == kProductCounterCount;
    if (versions) {
        // The trend covers the first trendVersions entries of hostVersions, so the pairs in
        // versionPeriods have to come in that order too.
        for (size_t i = 0; i < data.trendVersions; ++i)
            head.push_back(data.hostVersions[i].version);
    } else {
        for (size_t index : data.trendProducts)
            head.push_back(productLabel(data.products[index]));
    }
    csv->head = head;
    for (size_t i = 0; i < data.periods.size(); ++i) {
        std::vector<std::string> cells{dayText(data.periods[i].start)};
        if (versions) {
            for (const auto& opensAndReports : data.versionPeriods[i])
                cells.push_back(ratio(opensAndReports.first, opensAndReports.second));
        } else {
            // A period's counts run parallel to trendProducts, which gave the columns their names.
            for (const ProductCounts& counts : data.periods[i].counts)
                cells.push_back(n(counts.values[counter]));
        }
        csv->rows.push_back(cells);
    }
    return true;
}

/** Uses per period of the rising, falling or most used templates. */
bool templateTrendCsv(Database& db, const std::string& table, const DashboardFilter& filter,
                      CsvTable* csv, std::string* error)
{
    TemplatesData data;
    if (!queryTemplates(db, filter, &data, error))
        return false;
    // This choice names the columns and the one in the loop below supplies their values. Both have
    // to pick the same group for a name, or uses would appear under another template.
    const std::vector<size_t>& rows = table == "template-rising"    ? data.risingTemplates
                                      : table == "template-falling" ? data.fallingTemplates
                                                                    : data.trendTemplates;
    std::vector<std::string> head{periodColumn(filter)};
    for (size_t index : rows)
        head.push_back(data.templates[index].name);
    csv->head = head;
    for (size_t i = 0; i < data.periods.size(); ++i) {
        std::vector<std::string> cells{dayText(data.periods[i].start)};
        const std::vector<std::int64_t>& uses = table == "template-rising" ? data.risingUses[i]
                                                : table == "template-falling"
                                                    ? data.fallingUses[i]
                                                    : data.periods[i].uses;
        for (std::int64_t count : uses)
            cells.push_back(n(count));
        csv->rows.push_back(cells);
    }
    return true;
}

/** The product counter whose trend table is @p table ("product-opens-trend"), if it is one. */
size_t trendCounter(const std::string& table)
{
    // The names come from the counter table itself, so a counter added there gets a trend table
    // without a change here.
    for (size_t i = 0; i < kProductCounterCount; ++i) {
        if (table == std::string("product-") + kProductCounters[i].column + "-trend")
            return i;
    }
    // One more than kProductCounterCount, because productTrendCsv() takes that value itself to
    // mean the host versions. Callers test for a result below the count.
    return kProductCounterCount + 1;
}

/** The tables of one product's page (the filter's pick). */
bool productPageCsv(Database& db, bool versions, const DashboardFilter& filter, CsvTable* csv,
                    std::string* error)
{
    ProductData data;
    if (!queryProduct(db, filter, &data, error))
        return false;
    if (versions) {
        csv->head = {"Host version"};
        addCountHeaders(&csv->head);
        csv->head.emplace_back("Opens per report");
        for (const ProductData::VersionRow& row : data.versions) {
            std::vector<std::string> cells{row.hostVersion};
            addCounts(&cells, row.counts);
            // Opens are found by the counter's name, so the order of the counters may change
            // without affecting this column.
            cells.push_back(ratio(row.counts.values[productCounter("open")], row.counts.reports));
            csv->rows.push_back(cells);
        }
        return true;
    }
    // Reports come second here, while addCountHeaders() and addCounts() put them last, so this
    // table writes its columns itself.
    csv->head = {periodColumn(filter), "Reports"};
    for (const Counter& counter : kProductCounters)
        csv->head.emplace_back(counter.label);
    for (const CounterRate& rate : kProductRates)
        csv->head.push_back(std::string(rate.label) + " (%)");
    for (const ProductData::Period& period : data.periods) {
        std::vector<std::string> cells{dayText(period.start), n(period.counts.reports)};
        for (const std::int64_t value : period.counts.values)
            cells.push_back(n(value));
        for (const CounterRate& rate : kProductRates)
            cells.push_back(percent(period.counts.values[rate.numerator],
                                    period.counts.values[rate.denominator]));
        csv->rows.push_back(cells);
    }
    return true;
}

/** The tables of one template's page (the filter's pick). */
bool templatePageCsv(Database& db, bool versions, const DashboardFilter& filter, CsvTable* csv,
                     std::string* error)
{
    TemplateData data;
    if (!queryTemplate(db, filter, &data, error))
        return false;
    // The two tables differ only in their first column and in the rows they read.
    csv->head = {versions ? std::string("Host version") : periodColumn(filter), "Reports", "Uses",
                 "Uses per report"};
    if (versions) {
        for (const TemplateData::VersionRow& row : data.versions)
            csv->rows.push_back(
                {row.hostVersion, n(row.reports), n(row.uses), ratio(row.uses, row.reports)});
        return true;
    }
    for (const TemplateData::Period& period : data.periods)
        csv->rows.push_back({dayText(period.start), n(period.reports), n(period.uses),
                             ratio(period.uses, period.reports)});
    return true;
}

bool overviewCsv(Database& db, const DashboardFilter& filter, CsvTable* csv, std::string* error)
{
    OverviewData data;
    if (!queryOverview(db, filter, &data, error))
        return false;
    std::vector<std::string> head{"Day (" + filter.timeZoneName() + ")"};
    // A day's counts follow these columns: one for each type, then one for the rest when
    // otherTypes is set. With three types and a rest, a row has the day, four counts and the
    // total, six cells in all.
    head.insert(head.end(), data.types.begin(), data.types.end());
    if (data.otherTypes)
        head.emplace_back("other types");
    head.emplace_back("Total");
    csv->head = head;
    for (const OverviewData::Day& day : data.days) {
        std::vector<std::string> cells{dayText(day.day)};
        for (const std::int64_t count : day.counts)
            cells.push_back(n(count));
        cells.push_back(n(day.total));
        csv->rows.push_back(cells);
    }
    return true;
}

} // namespace

// Tells whether a name belongs to a table that tableCells() can build. A new table has to be
// entered in both places, except a counter's trend, which trendCounter() recognises in both.
bool isSummaryTable(const std::string& table)
{
    for (const char* known :
         {"product-totals", "product-versions", "host-versions", "version-opens-per-report",
          "template-ranking", "text-changes", "template-rising", "template-falling",
          "template-trend", "template-host-versions", "template-versions", "reports-per-day",
          "product-series", "product-host-versions", "template-series", "template-host-uses"}) {
        if (table == known)
            return true;
    }
    return trendCounter(table) < kProductCounterCount;
}

namespace {

// Names are compared whole, so the order of the tests doesn't matter. The flags passed on tell a
// builder which of its tables is meant.
bool tableCells(Database& db, const std::string& table, const DashboardFilter& filter,
                CsvTable* csv, std::string* error)
{
    if (table == "product-totals" || table == "product-versions" || table == "host-versions")
        return productsCsv(db, table == "product-versions", table == "host-versions", filter, csv,
                           error);
    if (table == "product-series" || table == "product-host-versions")
        return productPageCsv(db, table == "product-host-versions", filter, csv, error);
    if (table == "template-series" || table == "template-host-uses")
        return templatePageCsv(db, table == "template-host-uses", filter, csv, error);
    if (table == "version-opens-per-report")
        return productTrendCsv(db, kProductCounterCount, filter, csv, error);
    if (trendCounter(table) < kProductCounterCount)
        return productTrendCsv(db, trendCounter(table), filter, csv, error);
    if (table == "template-rising" || table == "template-falling" || table == "template-trend")
        return templateTrendCsv(db, table, filter, csv, error);
    if (table == "template-ranking" || table == "text-changes" || table == "template-host-versions"
        || table == "template-versions")
        return templatesCsv(db, table, filter, csv, error);
    // "reports-per-day" has no test of its own and ends here. So would an unknown name, which
    // gives this table instead of an error; isSummaryTable() is what tells them apart.
    return overviewCsv(db, filter, csv, error);
}

/** A cell as the page's sort reads it: a number ("new" the greatest), or none (empty). */
bool sortNumber(const std::string& text, double* value)
{
    // Infinity puts "new" after every finite number when ascending and before them when
    // descending, while it still counts as having a number.
    if (text == "new") {
        *value = std::numeric_limits<double>::infinity();
        return true;
    }
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // The whole cell has to be a number. strtod() stops at the first character it can't use, so
    // "12 x" leaves end at the space and is refused. An empty text needs its own test, as end
    // would then point at the terminator.
    return !text.empty() && *end == '\0';
}

/**
 * Sorts the rows as the page sorts its table on @p sort ("Opens:desc", a CSV column's name and
 * asc or desc): by number when the column holds numbers, rows without one last either way, by
 * text otherwise; ties keep the server's order. Anything else leaves the order alone.
 */
void sortRows(CsvTable* table, const std::string& sort)
{
    // The last colon separates the direction, so a column name may contain colons itself.
    const size_t colon = sort.rfind(':');
    if (colon == std::string::npos)
        return;
    const std::string direction = sort.substr(colon + 1);
    if (direction != "asc" && direction != "desc")
        return;
    // The match is exact, including case and any unit such as " (%)". If two columns had the same
    // name, the first would be used.
    const auto found = std::find(table->head.begin(), table->head.end(), sort.substr(0, colon));
    if (found == table->head.end())
        return;
    const size_t column = static_cast<size_t>(found - table->head.begin());
    const bool ascending = direction == "asc";
    // The page sorts these as text, "1.10" after "1.9" as well.
    static const char* const kTextColumns[] = {"Product id", "Name", "Host version", "Template"};
    // The column's name decides how to compare, not its cells, so a template called "12" is still
    // sorted as text.
    const bool numeric = std::none_of(std::begin(kTextColumns), std::end(kTextColumns),
                                      [&](const char* name) { return *found == name; });
    // For descending order the operands change places. Negating the result would make equal rows
    // each come before the other, which std::stable_sort doesn't allow, and ties would lose the
    // query's order.
    std::stable_sort(table->rows.begin(), table->rows.end(), [&](const auto& a, const auto& b) {
        const std::string& x = a[column];
        const std::string& y = b[column];
        if (!numeric)
            return ascending ? x < y : y < x;
        double p = 0;
        double q = 0;
        const bool hasP = sortNumber(x, &p);
        const bool hasQ = sortNumber(y, &q);
        // This test ignores the direction, which keeps rows without a number at the end: 3, empty,
        // 7 becomes 7, 3, empty when descending. Two such rows count as equal and stay in the
        // order they had.
        if (!hasP || !hasQ)
            return hasP && !hasQ;
        return ascending ? p < q : q < p;
    });
}

} // namespace

// When the query fails, this returns false and leaves *csv as it was. A sort that names no column
// or direction is no failure; the rows then keep the query's order.
bool summaryTableCsv(Database& db, const std::string& table, const DashboardFilter& filter,
                     const std::string& sort, std::string* csv, std::string* error)
{
    CsvTable cells;
    if (!tableCells(db, table, filter, &cells, error))
        return false;
    // Sorting has to come before writing, while each cell can still be reached by its column.
    sortRows(&cells, sort);
    *csv = csvLine(cells.head);
    // Nothing is put between the lines here; ending each one is left to csvLine().
    for (const std::vector<std::string>& row : cells.rows)
        *csv += csvLine(row);
    return true;
}

} // namespace OrbelCollector
