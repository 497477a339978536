/*
 * Writes a dashboard page's summary table as CSV. summaryTableCsv picks a writer by table name;
 * the writer runs one page query, starts the output with a header line and appends one line for
 * each row. The output is first assigned after the query has succeeded, so a failed query leaves
 * the caller's string as it was. Headers and cells are built in separate loops, so a column added
 * to one must be added at the same place in the other.
 */
#include "dashboard/SummaryCsv.h"

#include "dashboard/DashboardQueries.h"
#include "export/Export.h"

#include <cstdio>

namespace OrbelCollector {

namespace {

std::string percent(std::int64_t numerator, std::int64_t denominator)
{
    // A rate over nothing is left blank, which keeps it apart from a real 0.0000. As an example, 1
    // out of 8 gives 12.5000.
    if (denominator == 0)
        return std::string();
    char text[48];
    std::snprintf(text, sizeof text, "%.4f",
                  100.0 * static_cast<double>(numerator) / static_cast<double>(denominator));
    return text;
}

std::string n(std::int64_t value)
{
    return std::to_string(value);
}

// The order here is counters, rates, then reports, and addCounts has to follow it cell by cell.
// Header cells come from kProductCounters while the values come from ProductCounts, so both must
// list the counters in the same order.
void addCountHeaders(std::vector<std::string>* cells)
{
    for (const Counter& counter : kProductCounters)
        cells->emplace_back(counter.label);
    for (const CounterRate& rate : kProductRates)
        cells->push_back(std::string(rate.label) + " (%)");
    cells->emplace_back("Reports");
}

void addCounts(std::vector<std::string>* cells, const ProductCounts& counts)
{
    for (const std::int64_t value : counts.values)
        cells->push_back(n(value));
    // A rate holds no number itself: its numerator and denominator are positions in counts.values.
    for (const CounterRate& rate : kProductRates)
        cells->push_back(percent(counts.values[rate.numerator], counts.values[rate.denominator]));
    cells->push_back(n(counts.reports));
}

// At most one of the two flags is set by summaryTableCsv; with neither, the result is the product
// totals. All three tables come from the same query result.
bool productsCsv(Database& db, bool versions, bool hostVersions, const DashboardFilter& filter,
                 std::string* csv, std::string* error)
{
    ProductsData data;
    if (!queryProducts(db, filter, &data, error))
        return false;
    std::vector<std::string> head;
    if (versions)
        head.emplace_back("Host version");
    head.insert(head.end(), {"Product id", "Name"});
    addCountHeaders(&head);
    // Only the totals table compares with the previous range, so only its header gets these
    // columns; the matching cells are added in the last loop below.
    if (!versions) {
        for (const Counter& counter : kProductCounters)
            head.push_back(std::string(counter.label) + " in the previous range");
    }
    *csv = csvLine(head);
    // This table shares no columns with the product tables, so its header replaces the one just
    // written instead of following it.
    if (hostVersions) {
        *csv = csvLine({"Host version", "Reports", "Opens", "Opens per report",
                        "Reports in the previous range", "Opens in the previous range"});
        for (const ProductsData::HostVersion& version : data.hostVersions) {
            // Stays empty for a version without reports, which avoids a division by zero and
            // leaves the cell blank. With 3 opens in 2 reports it becomes 1.5000.
            char perReport[48] = "";
            if (version.reports > 0)
                std::snprintf(perReport, sizeof perReport, "%.4f",
                              static_cast<double>(version.opens)
                                  / static_cast<double>(version.reports));
            *csv += csvLine({version.version, n(version.reports), n(version.opens), perReport,
                             n(version.previousReports), n(version.previousOpens)});
        }
        return true;
    }
    if (versions) {
        for (const ProductsData::VersionRow& row : data.versions) {
            // row.product is a position in data.products and is used unchecked, so rows and
            // products must come from the same query result.
            const ProductsData::Product& product = data.products[row.product];
            std::vector<std::string> cells{row.hostVersion, product.productId, product.name};
            addCounts(&cells, row.counts);
            *csv += csvLine(cells);
        }
        return true;
    }
    for (const ProductsData::Product& product : data.products) {
        std::vector<std::string> cells{product.productId, product.name};
        addCounts(&cells, product.counts);
        // These values must keep the order of kProductCounters, which the header used for its
        // previous range columns.
        for (const std::int64_t value : product.previous.values)
            cells.push_back(n(value));
        *csv += csvLine(cells);
    }
    return true;
}

bool templatesCsv(Database& db, bool changes, const DashboardFilter& filter, std::string* csv,
                  std::string* error)
{
    TemplatesData data;
    if (!queryTemplates(db, filter, &data, error))
        return false;
    if (!changes) {
        *csv = csvLine({"Rank", "Template", "Uses", "Uses in the previous range", "Growth"});
        // The rank is simply the place in the order the query returned, counted from 1, so entries
        // with equal uses still get different ranks. Growth is a difference and not a percentage:
        // 45 uses after 30 give 15.
        for (size_t i = 0; i < data.templates.size(); ++i) {
            const TemplatesData::Template& entry = data.templates[i];
            *csv += csvLine({n(static_cast<std::int64_t>(i + 1)), entry.name, n(entry.uses),
                             n(entry.previousUses), n(entry.uses - entry.previousUses)});
        }
        return true;
    }
    std::vector<std::string> head{"Period start", "Reports", "Uses"};
    for (const Counter& counter : kTextChangeCounters)
        head.push_back(std::string(counter.label) + " changes per use (%)");
    *csv = csvLine(head);
    for (const TemplatesData::Period& period : data.periods) {
        std::vector<std::string> cells{dayText(period.start), n(period.reports), n(period.allUses)};
        // Changes are divided by the uses in the same period, so a result can exceed 100: 3
        // changes in 2 uses give 150.0000. A period without uses gets blank cells.
        for (const std::int64_t value : period.changes)
            cells.push_back(percent(value, period.allUses));
        *csv += csvLine(cells);
    }
    return true;
}

bool overviewCsv(Database& db, const DashboardFilter& filter, std::string* csv, std::string* error)
{
    OverviewData data;
    if (!queryOverview(db, filter, &data, error))
        return false;
    std::vector<std::string> head{"Day (" + filter.timeZoneName() + ")"};
    head.insert(head.end(), data.types.begin(), data.types.end());
    // Only the header tests otherTypes. Each day's counts must therefore already hold one value
    // per type plus one for this column when it is present, or the total would land under the
    // wrong heading.
    if (data.otherTypes)
        head.emplace_back("other types");
    head.emplace_back("Total");
    *csv = csvLine(head);
    for (const OverviewData::Day& day : data.days) {
        std::vector<std::string> cells{dayText(day.day)};
        for (const std::int64_t count : day.counts)
            cells.push_back(n(count));
        cells.push_back(n(day.total));
        *csv += csvLine(cells);
    }
    return true;
}

} // namespace

bool isSummaryTable(const std::string& table)
{
    // These names must match the ones summaryTableCsv compares with; a table added there stays
    // unknown to callers until it is listed here too.
    for (const char* known : {"product-totals", "product-versions", "host-versions",
                              "template-ranking", "text-changes", "reports-per-day"}) {
        if (table == known)
            return true;
    }
    return false;
}

bool summaryTableCsv(Database& db, const std::string& table, const DashboardFilter& filter,
                     std::string* csv, std::string* error)
{
    if (table == "product-totals" || table == "product-versions" || table == "host-versions")
        return productsCsv(db, table == "product-versions", table == "host-versions", filter, csv,
                           error);
    if (table == "template-ranking" || table == "text-changes")
        return templatesCsv(db, table == "text-changes", filter, csv, error);
    // Whatever matched no name above ends up here, not just "reports-per-day", so a caller has to
    // check the name with isSummaryTable first.
    return overviewCsv(db, filter, csv, error);
}

} // namespace OrbelCollector
