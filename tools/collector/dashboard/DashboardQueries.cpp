/*
 * Answers the dashboard's questions from the daily roll-up tables, and from the stored reports
 * where single reports are needed. Most page queries read the range together with the one before
 * it in a single statement grouped by day, and the row callback sorts each day into the previous,
 * full or compared totals. Ranking, cutting to the table lengths and sorting days into periods
 * then happen in memory, in that order, because later steps store indexes into the lists already
 * cut. A failed statement makes the bool functions return false, perhaps with the data partly
 * filled.
 */
#include "dashboard/DashboardQueries.h"

#include "dashboard/ItemQueries.h"

#include <algorithm>
#include <map>

namespace OrbelCollector {

namespace {

/** A WHERE clause built from fixed fragments, with the values bound in the same order. */
struct Where
{
    std::string sql;
    std::vector<SqlValue> params;

    void add(const std::string& column, const std::string& op, SqlValue value)
    {
        // The value goes in first, so the size of params is its placeholder number: the first
        // condition ends in ?1 and the second in ?2. Callers that append a LIMIT value count on
        // the same numbering.
        params.push_back(std::move(value));
        sql += (sql.empty() ? " WHERE " : " AND ") + column + " " + op + " ?"
               + std::to_string(params.size());
    }
    void addIfSet(const std::string& column, const std::string& value)
    {
        // An empty filter text means "any", so it adds no condition.
        if (!value.empty())
            add(column, "=", value);
    }
};

/** The roll-up rows of the range, for the host filters (and the type on the overview). */
Where rollupWhere(const DashboardFilter& filter, const std::string& table)
{
    Where where;
    where.add(table + ".day", ">=", filter.fromDay);
    where.add(table + ".day", "<=", filter.toDay);
    where.addIfSet(table + ".host_id", filter.product);
    where.addIfSet(table + ".host_version", filter.version);
    // Conditions on a type, product or template are added by the caller and take the next
    // placeholder numbers.
    return where;
}

Where reportsWhere(const DashboardFilter& filter)
{
    // The end is exclusive because untilMs is the start of the day after toDay. The last day is
    // thus covered whole, even where a clock change makes it 23 or 25 hours long.
    Where where;
    where.add("received_at_ms", ">=", filter.fromMs());
    where.add("received_at_ms", "<", filter.untilMs());
    where.addIfSet("type", filter.type);
    where.addIfSet("product_id", filter.product);
    where.addIfSet("product_version", filter.version);
    return where;
}

/** The filter widened to the previous range as well, whose rows give the deltas. */
DashboardFilter withPrevious(const DashboardFilter& filter)
{
    // Only the start moves, so one statement covers both ranges and callers tell them apart by day
    // < filter.fromDay. For days 100 to 106 with today 106, six whole days are compared: the
    // widened range is 94 to 106, 94 to 99 is the previous range, 100 to 105 is compared with it,
    // and 106 counts in the range only.
    DashboardFilter widened = filter;
    widened.fromDay = filter.previousFromDay();
    return widened;
}

std::vector<std::int64_t> periodStarts(const DashboardFilter& filter)
{
    std::vector<std::int64_t> starts;
    // The first start can lie before fromDay when the range begins within a week or month. Each
    // day of the range belongs to one of the starts returned, which is what lets callers use at()
    // on the index without a check.
    for (std::int64_t start = periodStart(filter.fromDay, filter.grouping);
         start <= filter.toDay;) {
        starts.push_back(start);
        switch (filter.grouping) {
        case Grouping::Day:
            start += 1;
            break;
        case Grouping::Week:
            start += 7;
            break;
        case Grouping::Month:
            // From the first of a month, 32 days on falls in the next month whatever its length:
            // after a 31-day month on the 2nd, after a 28-day one on the 5th. Taking the period's
            // start again brings it back to the 1st.
            start = periodStart(start + 32, Grouping::Month);
            break;
        }
    }
    return starts;
}

std::map<std::int64_t, size_t> indexOfStarts(const std::vector<std::int64_t>& starts)
{
    std::map<std::int64_t, size_t> index;
    for (size_t i = 0; i < starts.size(); ++i)
        index[starts[i]] = i;
    return index;
}

void addCounts(ProductCounts* to, const ProductCounts& from)
{
    for (size_t i = 0; i < kProductCounterCount; ++i)
        to->values[i] += from.values[i];
    to->reports += from.reports;
}

/** ", SUM(table.column)" for each counter of @p counters, in their order. */
std::string counterSums(const std::string& table, const Counter* counters, size_t count)
{
    // The text starts with a comma because it follows the grouping columns of a SELECT. countsOf
    // reads the sums by position, so the order here and there must stay the same.
    std::string sql;
    for (size_t i = 0; i < count; ++i)
        sql += ", SUM(" + table + "." + counters[i].column + ")";
    return sql;
}

/** The counters' sums and then the reports' sum, from the columns from @p first on. */
ProductCounts countsOf(const SqlRow& row, int first)
{
    ProductCounts counts;
    // The queries here pass 2 for first, since columns 0 and 1 hold their grouping keys. The
    // reports' sum has to follow directly after the last counter.
    int column = first;
    for (std::int64_t& value : counts.values)
        value = row.integer(column++);
    counts.reports = row.integer(column);
    return counts;
}

/** The first few rows of a ranked list, and the picked row (@p picked < @p rows) after them. */
std::vector<size_t> trendSeries(size_t rows, size_t picked)
{
    std::vector<size_t> series;
    for (size_t i = 0; i < std::min(rows, kMaxTrendSeries); ++i)
        series.push_back(i);
    // A caller without a usable pick passes a position equal to rows, which fails the first test.
    // A pick already among the leading rows fails the second, so it is not drawn twice.
    if (picked < rows && picked >= kMaxTrendSeries)
        series.push_back(picked);
    return series;
}

/**
 * Each host version's "recommend" reports and the opens in them, over the range and the one
 * before, and per period for the versions with the most reports: opens per report compares
 * versions however many hosts run each.
 */
bool queryHostVersions(Database& db, const DashboardFilter& filter,
                       const std::map<std::int64_t, size_t>& periodIndex, ProductsData* data,
                       std::string* error)
{
    // Grouping by minor version folds "2.4.1" and "2.4.3" into "2.4". Several SQL rows can then
    // meet in one entry, which is why the callbacks add instead of assigning.
    const auto key = [&filter](const std::string& version) {
        return filter.versionsByMinor ? majorMinor(version) : version;
    };
    // day -> version -> (opens, reports)
    std::map<std::int64_t, std::map<std::string, std::pair<std::int64_t, std::int64_t>>> days;
    // Opens and reports come from different tables and are matched in days by day and version. A
    // version found in only one of them keeps 0 for the other number.
    const Where opensWhere = rollupWhere(withPrevious(filter), "daily_products");
    if (!db.query(
            "SELECT daily_products.day, daily_products.host_version, "
            "SUM(daily_products.opens) FROM daily_products"
                + opensWhere.sql + " GROUP BY daily_products.day, daily_products.host_version",
            opensWhere.params,
            [&](const SqlRow& row) {
                days[row.integer(0)][key(row.text(1))].first += row.integer(2);
            },
            error))
        return false;
    Where reportsWhere = rollupWhere(withPrevious(filter), "daily_reports");
    reportsWhere.add("daily_reports.type", "=", std::string(kRecommendType));
    if (!db.query(
            "SELECT daily_reports.day, daily_reports.host_version, "
            "SUM(daily_reports.reports) FROM daily_reports"
                + reportsWhere.sql + " GROUP BY daily_reports.day, daily_reports.host_version",
            reportsWhere.params,
            [&](const SqlRow& row) {
                days[row.integer(0)][key(row.text(1))].second += row.integer(2);
            },
            error))
        return false;
    std::map<std::string, ProductsData::HostVersion> versions;
    for (const auto& day : days) {
        for (const auto& version : day.second) {
            ProductsData::HostVersion& into = versions[version.first];
            into.version = version.first;
            // Days before the range go to the previous totals only; days in the range count in
            // full, and those up to comparedToDay count a second time in the compared totals.
            if (day.first < filter.fromDay) {
                into.previousOpens += version.second.first;
                into.previousReports += version.second.second;
            } else {
                into.opens += version.second.first;
                into.reports += version.second.second;
                if (day.first <= filter.comparedToDay()) {
                    into.comparedOpens += version.second.first;
                    into.comparedReports += version.second.second;
                }
            }
        }
    }
    for (auto& entry : versions) {
        // A version without reports in the range is dropped, even if it has opens or earlier
        // reports, so opens per report has a divisor for each version listed.
        if (entry.second.reports > 0)
            data->hostVersions.push_back(std::move(entry.second));
    }
    // The map delivers the versions in text order and the sort is stable, so versions with equally
    // many reports stay in that order.
    std::stable_sort(data->hostVersions.begin(), data->hostVersions.end(),
                     [](const auto& a, const auto& b) { return a.reports > b.reports; });
    if (data->hostVersions.size() > kMaxVersionRows) {
        data->hostVersions.resize(kMaxVersionRows);
        data->versionsCut = true;
    }
    // The trend lines are the first rows of the ranked list, so a series number is also the
    // version's row.
    data->trendVersions = std::min(data->hostVersions.size(), kMaxTrendSeries);
    std::map<std::string, size_t> series;
    for (size_t i = 0; i < data->trendVersions; ++i)
        series[data->hostVersions[i].version] = i;
    // There is one row per period, so data->periods must be filled before this function is called;
    // queryProducts does that and calls it last.
    data->versionPeriods.assign(
        data->periods.size(),
        std::vector<std::pair<std::int64_t, std::int64_t>>(data->trendVersions, {0, 0}));
    for (const auto& day : days) {
        // The widened statement brought in earlier days too. They belong to no period here, and
        // at() would throw for a day whose period is not in the index.
        if (day.first < filter.fromDay)
            continue;
        const size_t period = periodIndex.at(periodStart(day.first, filter.grouping));
        for (const auto& version : day.second) {
            const auto found = series.find(version.first);
            if (found == series.end())
                continue;
            data->versionPeriods[period][found->second].first += version.second.first;
            data->versionPeriods[period][found->second].second += version.second.second;
        }
    }
    return true;
}

/**
 * Each host version's "titleCredits" reports and their template uses, over the range and the
 * one before, and each listed template's uses under each version: uses per report compares
 * versions however many hosts run each.
 */
bool queryTemplateVersions(Database& db, const DashboardFilter& filter, TemplatesData* data,
                           std::string* error)
{
    const auto key = [&filter](const std::string& version) {
        return filter.versionsByMinor ? majorMinor(version) : version;
    };
    std::map<std::string, TemplatesData::HostVersion> versions;
    const Where where = rollupWhere(withPrevious(filter), "daily_title_credits");
    if (!db.query(
            "SELECT daily_title_credits.day, daily_title_credits.host_version, "
            "SUM(daily_title_credits.reports), SUM(daily_title_credits.uses) "
            "FROM daily_title_credits"
                + where.sql + " GROUP BY daily_title_credits.day, daily_title_credits.host_version",
            where.params,
            [&](const SqlRow& row) {
                TemplatesData::HostVersion& into = versions[key(row.text(1))];
                into.version = key(row.text(1));
                const std::int64_t day = row.integer(0);
                // An earlier day still creates an entry for its version, but with no reports in
                // the range that entry is left out of the list below.
                if (day < filter.fromDay) {
                    into.previousReports += row.integer(2);
                    into.previousUses += row.integer(3);
                    return;
                }
                into.reports += row.integer(2);
                into.uses += row.integer(3);
                if (day <= filter.comparedToDay()) {
                    into.comparedReports += row.integer(2);
                    into.comparedUses += row.integer(3);
                }
            },
            error))
        return false;
    for (auto& entry : versions) {
        if (entry.second.reports > 0)
            data->hostVersions.push_back(std::move(entry.second));
    }
    std::stable_sort(data->hostVersions.begin(), data->hostVersions.end(),
                     [](const auto& a, const auto& b) { return a.reports > b.reports; });
    if (data->hostVersions.size() > kMaxVersionRows) {
        data->hostVersions.resize(kMaxVersionRows);
        data->versionsCut = true;
    }
    // Built after the sort and the cut, so the indexes match the final rows and a version that was
    // cut is not found.
    std::map<std::string, size_t> versionIndex;
    for (size_t i = 0; i < data->hostVersions.size(); ++i)
        versionIndex[data->hostVersions[i].version] = i;
    // The rows built here store positions in data->templates, so that list must already be in its
    // final order and length. queryTemplates cuts it before calling.
    std::map<std::string, size_t> templateIndex;
    for (size_t i = 0; i < data->templates.size(); ++i)
        templateIndex[data->templates[i].name] = i;

    std::map<std::pair<size_t, size_t>, std::int64_t> uses; // (version, template) -> uses
    // This statement reads the range alone, because the rows per version and template carry no
    // previous numbers.
    const Where range = rollupWhere(filter, "daily_templates");
    if (!db.query(
            "SELECT daily_templates.host_version, daily_templates.template_name, "
            "SUM(daily_templates.uses) FROM daily_templates"
                + range.sql
                + " GROUP BY daily_templates.host_version, daily_templates.template_name",
            range.params,
            [&](const SqlRow& row) {
                const auto version = versionIndex.find(key(row.text(0)));
                const auto listed = templateIndex.find(row.text(1));
                // Uses of a version or template that is not listed are dropped. The sum is needed
                // because several exact versions can share one major.minor key.
                if (version != versionIndex.end() && listed != templateIndex.end())
                    uses[{version->second, listed->second}] += row.integer(2);
            },
            error))
        return false;
    for (const auto& entry : uses) {
        data->versions.push_back({entry.first.first, entry.first.second, entry.second});
    }
    // The version index is its rank by reports, so the rows run from the version with the most
    // reports to the one with the fewest, and within a version from the most used template down.
    std::stable_sort(
        data->versions.begin(), data->versions.end(), [](const auto& a, const auto& b) {
            return a.hostVersion != b.hostVersion ? a.hostVersion < b.hostVersion : a.uses > b.uses;
        });
    // After that order the cut removes rows of the versions with the fewest reports first. The
    // flag is the one the cut of the version list sets, so it stands for either.
    if (data->versions.size() > kMaxVersionRows) {
        data->versions.resize(kMaxVersionRows);
        data->versionsCut = true;
    }
    return true;
}

/** Whether @p a comes before @p b in the products' ranking. */
bool ranksBefore(const ProductCounts& a, const ProductCounts& b)
{
    // The first counter in which the two differ decides, so the order of kProductRanking is the
    // order of importance. When all of them are equal neither comes first, as a sort's comparison
    // requires, and the stable sort keeps the products in id order.
    for (const size_t counter : kProductRanking) {
        if (a.values[counter] != b.values[counter])
            return a.values[counter] > b.values[counter];
    }
    return false;
}

bool readReportRows(Database& db, const std::string& sql, const std::vector<SqlValue>& params,
                    std::vector<StoredReport>* rows, std::string* error)
{
    // Rows from an earlier call are discarded, so a second attempt replaces the first result
    // instead of adding to it.
    rows->clear();
    return db.query(
        sql, params,
        [rows](const SqlRow& row) {
            StoredReport report;
            report.id = row.integer(0);
            report.receivedAtMs = row.integer(1);
            report.type = row.text(2);
            report.productId = row.text(3);
            report.productVersion = row.text(4);
            // A report may have been stored without a key; the NULL becomes an empty text.
            report.idempotencyKey = row.isNull(5) ? std::string() : row.text(5);
            report.fieldsJson = row.text(6);
            rows->push_back(std::move(report));
        },
        error);
}

// readReportRows takes these columns by position, so a change to the list or its order has to be
// made there as well. Callers append their WHERE, ORDER BY and LIMIT.
const char* const kReportColumns
    = "SELECT id, received_at_ms, type, product_id, product_version, idempotency_key, "
      "fields_json FROM reports";

} // namespace

ServerCounters readServerCounters(Database& db, const DashboardFilter& filter)
{
    // A repeat or a 503 leaves no report behind: the ingesting server adds them up per minute.
    // Minutes rather than days, so the range's first and last day are cut where the reports are.
    ServerCounters counters;
    // A failure here does not fail the page: the error is dropped and the counters keep their
    // initial values.
    std::string ignored;
    // SUM over no rows is NULL, which COALESCE turns into 0. Without GROUP BY there is still one
    // result row, so recorded becomes true even for a range with no counts. Only the time bounds
    // apply; type, product and version do not narrow these numbers.
    db.query(
        "SELECT COALESCE(SUM(repeats), 0), COALESCE(SUM(unavailable), 0) FROM minute_counts "
        "WHERE minute_start_ms >= ?1 AND minute_start_ms < ?2",
        {filter.fromMs(), filter.untilMs()},
        [&counters](const SqlRow& row) {
            counters.recorded = true;
            counters.repeatsDropped = row.integer(0);
            counters.busyAnswers = row.integer(1);
        },
        &ignored);
    return counters;
}

bool queryOverview(Database& db, const DashboardFilter& filter, OverviewData* data,
                   std::string* error)
{
    *data = OverviewData();
    Where where = rollupWhere(withPrevious(filter), "daily_reports");
    where.addIfSet("daily_reports.type", filter.type);
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> byDayAndType;
    std::map<std::string, std::int64_t> byType;
    if (!db.query(
            "SELECT day, type, SUM(reports) FROM daily_reports" + where.sql + " GROUP BY day, type",
            where.params,
            [&](const SqlRow& row) {
                // Plain assignment is enough, because the grouping yields each day and type once.
                byDayAndType[{row.integer(0), row.text(1)}] = row.integer(2);
                // Only days of the range count for the ranking, so a type seen only in the
                // previous range gets no column.
                if (row.integer(0) >= filter.fromDay)
                    byType[row.text(1)] += row.integer(2);
            },
            error))
        return false;

    std::vector<std::pair<std::string, std::int64_t>> ranked(byType.begin(), byType.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::map<std::string, size_t> column;
    for (const auto& entry : ranked) {
        // The test comes before the type is added, so otherTypes is set only when at least one
        // type is really left over. Exactly kMaxTypeColumns types need no extra column.
        if (data->types.size() == kMaxTypeColumns) {
            data->otherTypes = true;
            break;
        }
        column[entry.first] = data->types.size();
        data->types.push_back(entry.first);
    }
    const size_t columns = data->types.size() + (data->otherTypes ? 1 : 0);
    std::map<std::int64_t, size_t> dayIndex;
    // Each day of the range gets a row, with zeros if nothing arrived, so the days follow one
    // another without gaps.
    for (std::int64_t day = filter.fromDay; day <= filter.toDay; ++day) {
        dayIndex[day] = data->days.size();
        OverviewData::Day row;
        row.day = day;
        row.counts.assign(columns, 0);
        data->days.push_back(row);
    }
    for (const auto& entry : byDayAndType) {
        if (entry.first.first < filter.fromDay) {
            data->reportsInPrevious += entry.second;
            continue;
        }
        OverviewData::Day& row = data->days[dayIndex[entry.first.first]];
        const auto found = column.find(entry.first.second);
        // A type without a column of its own goes into the last one. Such a type exists in the
        // range only if the ranking was cut, and then the extra column is there.
        row.counts[found == column.end() ? columns - 1 : found->second] += entry.second;
        row.total += entry.second;
        data->reportsInRange += entry.second;
        if (entry.first.first <= filter.comparedToDay())
            data->reportsCompared += entry.second;
    }

    // No filter applies here: this is the newest report of the whole store, so the page can show
    // it even when the range is empty.
    if (!db.query(
            "SELECT received_at_ms, type FROM reports ORDER BY received_at_ms DESC LIMIT 1", {},
            [data](const SqlRow& row) {
                data->anyReport = true;
                data->lastReceivedMs = row.integer(0);
                data->lastReceivedType = row.text(1);
            },
            error))
        return false;
    if (!db.query(
            "SELECT COUNT(*) FROM quarantine WHERE received_at_ms >= ?1 AND received_at_ms < ?2",
            {filter.fromMs(), filter.untilMs()},
            [data](const SqlRow& row) { data->quarantined = row.integer(0); }, error))
        return false;
    data->counters = readServerCounters(db, filter);
    return true;
}

bool queryProducts(Database& db, const DashboardFilter& filter, ProductsData* data,
                   std::string* error)
{
    *data = ProductsData();
    // The narrow clause serves the sums per version further down, which have no previous numbers;
    // the widened one serves the sums per day.
    const Where where = rollupWhere(filter, "daily_products");
    const Where widened = rollupWhere(withPrevious(filter), "daily_products");
    struct DayRow
    {
        std::int64_t day;
        std::string productId;
        ProductCounts counts;
    };
    // The days are kept because the trend can be filled only after the ranking has decided which
    // products are drawn. This saves a second pass over the table.
    std::vector<DayRow> dayRows;
    std::map<std::string, ProductsData::Product> products;
    std::map<std::string, ProductCounts> previous;
    const std::string sums = counterSums("daily_products", kProductCounters, kProductCounterCount)
                             + ", SUM(daily_products.reports)";
    if (!db.query(
            "SELECT daily_products.day, daily_products.product_id" + sums + " FROM daily_products"
                + widened.sql + " GROUP BY daily_products.day, daily_products.product_id",
            widened.params,
            [&](const SqlRow& row) {
                DayRow day{row.integer(0), row.text(1), countsOf(row, 2)};
                // An earlier day adds to the previous totals without creating a product, so
                // products seen only before the range are not listed.
                if (day.day < filter.fromDay) {
                    addCounts(&previous[day.productId], day.counts);
                    return;
                }
                ProductsData::Product& product = products[day.productId];
                product.productId = day.productId;
                addCounts(&product.counts, day.counts);
                if (day.day <= filter.comparedToDay())
                    addCounts(&product.compared, day.counts);
                dayRows.push_back(std::move(day));
            },
            error))
        return false;

    std::vector<ProductsData::Product> ranked;
    ranked.reserve(products.size());
    const size_t volume = productCounter("open");
    for (auto& entry : products) {
        // The least volume is checked against the opens of the whole range, today included. What
        // is left out is counted, so a page can say how many are missing.
        if (entry.second.counts.values[volume] < filter.minVolume) {
            ++data->belowMinVolume;
            continue;
        }
        const auto before = previous.find(entry.first);
        if (before != previous.end())
            entry.second.previous = before->second;
        ranked.push_back(std::move(entry.second));
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return ranksBefore(a.counts, b.counts); });
    if (ranked.size() > kMaxTableProducts) {
        ranked.resize(kMaxTableProducts);
        data->productsCut = true;
    }
    std::map<std::string, size_t> productIndex;
    // This runs after the cut, so there are at most kMaxTableProducts name lookups. A product
    // without a stored name keeps an empty one.
    for (size_t i = 0; i < ranked.size(); ++i) {
        productIndex[ranked[i].productId] = i;
        if (!db.query(
                "SELECT name FROM product_names WHERE product_id = ?1", {ranked[i].productId},
                [&](const SqlRow& row) { ranked[i].name = row.text(0); }, error))
            return false;
    }
    data->products = std::move(ranked);

    // The lambda is called on the spot to turn the picked id into its table row. An id that is not
    // listed gives the number of products, which trendSeries takes as no pick.
    data->trendProducts = trendSeries(data->products.size(), [&](const std::string& id) {
        const auto found = productIndex.find(id);
        return found == productIndex.end() ? data->products.size() : found->second;
    }(filter.pick));
    // Two steps lead from a report's product to its line in the trend: productIndex gives the
    // table row and this map gives the series. They differ for a pick from further down, such as
    // row 40 drawn as the last series.
    std::map<size_t, size_t> seriesOfProduct;
    for (size_t i = 0; i < data->trendProducts.size(); ++i)
        seriesOfProduct[data->trendProducts[i]] = i;
    const std::vector<std::int64_t> starts = periodStarts(filter);
    const std::map<std::int64_t, size_t> periodIndex = indexOfStarts(starts);
    for (std::int64_t start : starts)
        data->periods.push_back({start, std::vector<ProductCounts>(data->trendProducts.size())});
    // Products that were cut, filtered out or not drawn are skipped; the others add up within the
    // period their day falls in.
    for (const DayRow& day : dayRows) {
        const auto product = productIndex.find(day.productId);
        if (product == productIndex.end())
            continue;
        const auto series = seriesOfProduct.find(product->second);
        if (series == seriesOfProduct.end())
            continue;
        const size_t period = periodIndex.at(periodStart(day.day, filter.grouping));
        addCounts(&data->periods[period].counts[series->second], day.counts);
    }

    // Versions are summed here rather than grouped by SQL, so major.minor needs no SQL function.
    std::map<std::pair<std::string, size_t>, ProductCounts> byVersion;
    if (!db.query(
            "SELECT daily_products.host_version, daily_products.product_id" + sums
                + " FROM daily_products" + where.sql
                + " GROUP BY daily_products.host_version, daily_products.product_id",
            where.params,
            [&](const SqlRow& row) {
                const auto product = productIndex.find(row.text(1));
                // Only products still in the table get version rows, so the index stored with each
                // row is valid for data->products.
                if (product == productIndex.end())
                    return;
                const std::string version
                    = filter.versionsByMinor ? majorMinor(row.text(0)) : row.text(0);
                addCounts(&byVersion[{version, product->second}], countsOf(row, 2));
            },
            error))
        return false;
    // The map is ordered by version text and then by the product's rank, so a cut keeps the
    // versions that come first as text, not those with the most use. The flag is set only when a
    // row is left over.
    for (const auto& entry : byVersion) {
        if (data->versions.size() == kMaxVersionRows) {
            data->versionsCut = true;
            break;
        }
        data->versions.push_back({entry.first.first, entry.first.second, entry.second});
    }
    // It comes last because it needs data->periods in place and uses the same period index.
    return queryHostVersions(db, filter, periodIndex, data, error);
}

bool queryTemplates(Database& db, const DashboardFilter& filter, TemplatesData* data,
                    std::string* error)
{
    *data = TemplatesData();
    const Where where = rollupWhere(withPrevious(filter), "daily_templates");
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> dayRows;
    struct Uses
    {
        std::int64_t inRange = 0;
        std::int64_t compared = 0;
        std::int64_t before = 0;
    };
    std::map<std::string, Uses> uses;
    if (!db.query(
            "SELECT daily_templates.day, daily_templates.template_name, "
            "SUM(daily_templates.uses) FROM daily_templates"
                + where.sql + " GROUP BY daily_templates.day, daily_templates.template_name",
            where.params,
            [&](const SqlRow& row) {
                // The entry is created for earlier days too, so a template no longer used still
                // counts in the previous volume of all templates.
                Uses& of = uses[row.text(1)];
                if (row.integer(0) < filter.fromDay) {
                    of.before += row.integer(2);
                    return;
                }
                dayRows.emplace_back(row.integer(0), row.text(1), row.integer(2));
                of.inRange += row.integer(2);
                if (row.integer(0) <= filter.comparedToDay())
                    of.compared += row.integer(2);
            },
            error))
        return false;
    for (const auto& entry : uses) {
        if (entry.second.inRange == 0) // used before the range only
            continue;
        if (entry.second.inRange < filter.minVolume) {
            ++data->belowMinVolume;
            continue;
        }
        data->templates.push_back(
            {entry.first, entry.second.inRange, entry.second.compared, entry.second.before});
    }
    std::stable_sort(data->templates.begin(), data->templates.end(),
                     [](const auto& a, const auto& b) { return a.uses > b.uses; });
    // Risers and fallers are found among every template, before the table is cut to its length,
    // against the change of all of them, today (still being counted) left out.
    for (const auto& entry : uses) {
        // This adds up all the names read, including those below the least volume or without use
        // in the range. Each template's change is thus measured against the whole volume and not
        // just the listed part.
        data->allTemplates.now += entry.second.compared;
        data->allTemplates.before += entry.second.before;
    }
    std::vector<UseChange> changes;
    for (TemplatesData::Template& entry : data->templates) {
        // The changes stand in the same order as data->templates, so the positions the ranking
        // returns can be used in that list.
        changes.push_back({entry.comparedUses, entry.previousUses});
        entry.againstVolume = changeAgainstVolume(changes.back(), data->allTemplates);
    }
    VolumeRanking ranking;
    // A range of today alone has no whole day to compare, so the ranking stays empty and no risers
    // or fallers are shown.
    if (filter.hasComparison())
        ranking = rankAgainstVolume(changes, data->allTemplates, kMaxTrendSeries);
    // The names are taken while the list still has its full length. After the cut, a position
    // beyond the end would no longer refer to a row.
    std::vector<std::string> risingNames;
    for (size_t i : ranking.rising)
        risingNames.push_back(data->templates[i].name);
    std::vector<std::string> fallingNames;
    for (size_t i : ranking.falling)
        fallingNames.push_back(data->templates[i].name);
    if (data->templates.size() > kMaxTableTemplates) {
        data->templates.resize(kMaxTableTemplates);
        data->templatesCut = true;
    }
    std::map<std::string, size_t> rowOfName;
    for (size_t i = 0; i < data->templates.size(); ++i)
        rowOfName[data->templates[i].name] = i;
    // A pick that is not in the table gives the table's length, which trendSeries takes as no
    // pick.
    const auto found = rowOfName.find(filter.pick);
    data->trendTemplates = trendSeries(
        data->templates.size(), found == rowOfName.end() ? data->templates.size() : found->second);
    std::map<std::string, size_t> templateIndex;
    for (size_t i = 0; i < data->trendTemplates.size(); ++i)
        templateIndex[data->templates[data->trendTemplates[i]].name] = i;
    const auto listed
        = [&rowOfName](const std::vector<std::string>& names, std::vector<size_t>* rows,
                       std::map<std::string, size_t>* index) {
              for (const std::string& name : names) {
                  // The table holds the 200 most used; one below them (a few uses) is left out.
                  const auto row = rowOfName.find(name);
                  // A skipped name leaves no hole: the series number is the count of rows accepted
                  // so far, read before the new row is added.
                  if (row == rowOfName.end())
                      continue;
                  (*index)[name] = rows->size();
                  rows->push_back(row->second);
              }
          };
    std::map<std::string, size_t> risingIndex;
    listed(risingNames, &data->risingTemplates, &risingIndex);
    std::map<std::string, size_t> fallingIndex;
    listed(fallingNames, &data->fallingTemplates, &fallingIndex);
    const std::vector<std::int64_t> starts = periodStarts(filter);
    const std::map<std::int64_t, size_t> periodIndex = indexOfStarts(starts);
    // Each period gets a zero for each series of the three charts, so the loop below can add by
    // index and unused periods show as zero.
    for (std::int64_t start : starts) {
        TemplatesData::Period period;
        period.start = start;
        period.uses.assign(data->trendTemplates.size(), 0);
        data->periods.push_back(period);
        data->risingUses.emplace_back(data->risingTemplates.size(), 0);
        data->fallingUses.emplace_back(data->fallingTemplates.size(), 0);
    }
    // The three lookups are independent because a template can be among the most used and also be
    // rising or falling, and then it counts in each chart.
    for (const auto& row : dayRows) {
        const size_t period = periodIndex.at(periodStart(std::get<0>(row), filter.grouping));
        const auto trend = templateIndex.find(std::get<1>(row));
        if (trend != templateIndex.end())
            data->periods[period].uses[trend->second] += std::get<2>(row);
        const auto rising = risingIndex.find(std::get<1>(row));
        if (rising != risingIndex.end())
            data->risingUses[period][rising->second] += std::get<2>(row);
        const auto falling = fallingIndex.find(std::get<1>(row));
        if (falling != fallingIndex.end())
            data->fallingUses[period][falling->second] += std::get<2>(row);
    }

    // The call has to follow the cut of data->templates, as its rows point into that table.
    if (!queryTemplateVersions(db, filter, data, error))
        return false;
    // The totals come from the "titleCredits" counts and not from the template rows, so they also
    // cover templates that are not listed.
    const Where totalsWhere = rollupWhere(filter, "daily_title_credits");
    return db.query(
        "SELECT daily_title_credits.day, SUM(daily_title_credits.reports), "
        "SUM(daily_title_credits.uses)"
            + counterSums("daily_title_credits", kTextChangeCounters, kTextChangeCounterCount)
            + " FROM daily_title_credits" + totalsWhere.sql + " GROUP BY daily_title_credits.day",
        totalsWhere.params,
        [&](const SqlRow& row) {
            TemplatesData::Period& period
                = data->periods[periodIndex.at(periodStart(row.integer(0), filter.grouping))];
            // Each day is added to its period and to the total in one pass. The columns are the
            // day, the reports, the uses and then, from column 3 on, the counters in the order of
            // kTextChangeCounters.
            for (TemplatesData::Period* into : {&period, &data->total}) {
                into->reports += row.integer(1);
                into->allUses += row.integer(2);
                for (size_t i = 0; i < kTextChangeCounterCount; ++i)
                    into->changes[i] += row.integer(3 + static_cast<int>(i));
            }
        },
        error);
}

bool queryNewestReports(Database& db, const DashboardFilter& filter,
                        std::vector<StoredReport>* rows, std::string* error)
{
    // The daily counts say which days hold the newest matches, so the scan covers those days
    // only; a filter whose matches are rare would otherwise walk every row of a wide index. The
    // counts can only be too high (reports deleted for their age stay counted), never too low,
    // so a day they count nothing for holds nothing; when the days kept yield too few rows
    // because some were deleted, the whole range is read.
    Where days = rollupWhere(filter, "daily_reports");
    days.addIfSet("daily_reports.type", filter.type);
    std::vector<std::pair<std::int64_t, std::int64_t>> perDay;
    if (!db.query(
            "SELECT daily_reports.day, SUM(daily_reports.reports) FROM daily_reports" + days.sql
                + " GROUP BY daily_reports.day ORDER BY daily_reports.day DESC",
            days.params,
            [&perDay](const SqlRow& row) { perDay.emplace_back(row.integer(0), row.integer(1)); },
            error))
        return false;
    rows->clear();
    std::int64_t counted = 0;
    DashboardFilter narrowed = filter;
    // The days come newest first and are taken until their counts reach the limit. With a limit of
    // 50 and counts of 20, 25 and 40, the sum reaches 85 on the third day, which becomes the start
    // of the narrowed range.
    for (const auto& day : perDay) {
        counted += day.second;
        narrowed.fromDay = day.first;
        if (counted >= filter.limit)
            break;
    }
    // With nothing counted the reports table is not read at all. Past this point perDay has at
    // least one entry, which front() below needs.
    if (counted == 0)
        return true;
    narrowed.toDay = perDay.front().first;
    // The narrowed days are tried first and the full range second. The cast gives both list
    // elements the same pointer type.
    for (const DashboardFilter* range : {static_cast<const DashboardFilter*>(&narrowed), &filter}) {
        Where where = reportsWhere(*range);
        where.params.emplace_back(filter.limit);
        // Reports of the same millisecond are ordered by id, so the limit cuts them at the same
        // place on each load.
        if (!readReportRows(db,
                            kReportColumns + where.sql
                                + " ORDER BY received_at_ms DESC, id DESC LIMIT ?"
                                + std::to_string(where.params.size()),
                            where.params, rows, error))
            return false;
        // A count below the limit means that the loop above took in every counted day, so reading
        // the full range could add nothing. The second read happens only when enough were counted
        // but too few are still stored.
        if (rows->size() >= static_cast<size_t>(filter.limit) || counted < filter.limit)
            return true;
    }
    return true;
}

bool reportIdBounds(Database& db, const DashboardFilter& filter, std::int64_t* first,
                    std::int64_t* last, std::string* error)
{
    *first = 0;
    *last = -1;
    // Only the time bounds apply here, so the ids can span more than the reports that match the
    // type or host filters; queryReportsAfter applies those to each page.
    Where where;
    where.add("received_at_ms", ">=", filter.fromMs());
    where.add("received_at_ms", "<", filter.untilMs());
    // The range is read from the received_at_ms index, not found by walking the primary key.
    const std::string id = db.unindexed("id");
    return db.query(
        "SELECT MIN(" + id + "), MAX(" + id + ") FROM reports" + where.sql, where.params,
        [&](const SqlRow& row) {
            // MIN and MAX over no rows still give one row, with NULL in it. The bounds then stay
            // at 0 and -1, an empty span whose first id is above its last.
            if (!row.isNull(0)) {
                *first = row.integer(0);
                *last = row.integer(1);
            }
        },
        error);
}

// Reads one page of the range in id order. afterId is exclusive and lastId inclusive: for bounds
// 10 and 25 the first page starts with afterId 9, and passing the last id of a page as the next
// afterId continues without a repeat. A fixed lastId keeps reports that arrive in the meantime
// with higher ids out of the result.
bool queryReportsAfter(Database& db, const DashboardFilter& filter, std::int64_t afterId,
                       std::int64_t lastId, int limit, std::vector<StoredReport>* rows,
                       std::string* error)
{
    // Each page walks the primary key on from afterId. Read from the received_at_ms (or type)
    // index instead, as PostgreSQL chose to, every page fetched and sorted the whole range again.
    Where where;
    where.add(db.unindexed("received_at_ms"), ">=", filter.fromMs());
    where.add(db.unindexed("received_at_ms"), "<", filter.untilMs());
    if (!filter.type.empty())
        where.add("(type || '')", "=", filter.type); // no index answers it on either engine
    where.addIfSet("product_id", filter.product);
    where.addIfSet("product_version", filter.version);
    where.add("id", ">", afterId);
    where.add("id", "<=", lastId);
    where.params.emplace_back(limit);
    // The limit was appended to params last, so its placeholder number is the size of the list.
    // The order by id is what makes the last row's id usable as the next afterId.
    return readReportRows(db,
                          kReportColumns + where.sql + " ORDER BY id LIMIT ?"
                              + std::to_string(where.params.size()),
                          where.params, rows, error);
}

bool queryProduct(Database& db, const DashboardFilter& filter, ProductData* data,
                  std::string* error)
{
    *data = ProductData();
    data->productId = filter.pick;
    // The picked product narrows the widened clause, so the previous totals below are for this
    // product alone.
    Where where = rollupWhere(withPrevious(filter), "daily_products");
    where.add("daily_products.product_id", "=", filter.pick);
    const std::vector<std::int64_t> starts = periodStarts(filter);
    const std::map<std::int64_t, size_t> periodIndex = indexOfStarts(starts);
    for (std::int64_t start : starts)
        data->periods.push_back({start, ProductCounts()});
    std::map<std::string, ProductCounts> versions;
    if (!db.query(
            "SELECT daily_products.day, daily_products.host_version"
                + counterSums("daily_products", kProductCounters, kProductCounterCount)
                + ", SUM(daily_products.reports) FROM daily_products" + where.sql
                + " GROUP BY daily_products.day, daily_products.host_version",
            where.params,
            [&](const SqlRow& row) {
                // Any row sets this, also one from the previous range, so a product with nothing
                // in the range can be told from one that neither range knows.
                data->reported = true;
                const std::int64_t day = row.integer(0);
                const ProductCounts counts = countsOf(row, 2);
                if (day < filter.fromDay) {
                    addCounts(&data->previous, counts);
                    return;
                }
                addCounts(&data->counts, counts);
                if (day <= filter.comparedToDay())
                    addCounts(&data->compared, counts);
                addCounts(&data->periods[periodIndex.at(periodStart(day, filter.grouping))].counts,
                          counts);
                addCounts(&versions[filter.versionsByMinor ? majorMinor(row.text(1)) : row.text(1)],
                          counts);
            },
            error))
        return false;
    for (const auto& entry : versions)
        data->versions.push_back({entry.first, entry.second});
    // Versions with equally many reports stay in text order, because they come from a map and the
    // sort is stable.
    std::stable_sort(
        data->versions.begin(), data->versions.end(),
        [](const auto& a, const auto& b) { return a.counts.reports > b.counts.reports; });
    if (data->versions.size() > kMaxVersionRows)
        data->versions.resize(kMaxVersionRows);
    // Without a stored name no row arrives and the name stays empty, while the query still
    // succeeds.
    return db.query(
        "SELECT name FROM product_names WHERE product_id = ?1", {filter.pick},
        [data](const SqlRow& row) { data->name = row.text(0); }, error);
}

bool queryTemplate(Database& db, const DashboardFilter& filter, TemplateData* data,
                   std::string* error)
{
    *data = TemplateData();
    data->name = filter.pick;
    const auto key = [&filter](const std::string& version) {
        return filter.versionsByMinor ? majorMinor(version) : version;
    };
    const std::vector<std::int64_t> starts = periodStarts(filter);
    const std::map<std::int64_t, size_t> periodIndex = indexOfStarts(starts);
    for (std::int64_t start : starts)
        data->periods.push_back({start, 0, 0});
    std::map<std::string, TemplateData::VersionRow> versions;
    Where uses = rollupWhere(withPrevious(filter), "daily_templates");
    uses.add("daily_templates.template_name", "=", filter.pick);
    if (!db.query(
            "SELECT daily_templates.day, daily_templates.host_version, SUM(daily_templates.uses) "
            "FROM daily_templates"
                + uses.sql + " GROUP BY daily_templates.day, daily_templates.host_version",
            uses.params,
            [&](const SqlRow& row) {
                // A row from the previous range is enough, so a template that has only dropped out
                // of use still counts as reported.
                data->reported = true;
                const std::int64_t day = row.integer(0);
                if (day < filter.fromDay) {
                    data->previousUses += row.integer(2);
                    return;
                }
                data->uses += row.integer(2);
                if (day <= filter.comparedToDay())
                    data->comparedUses += row.integer(2);
                data->periods[periodIndex.at(periodStart(day, filter.grouping))].uses
                    += row.integer(2);
                versions[key(row.text(1))].uses += row.integer(2);
            },
            error))
        return false;
    // Per report of every "titleCredits" report, as the versions' uses per report are.
    const Where reports = rollupWhere(filter, "daily_title_credits");
    if (!db.query(
            "SELECT daily_title_credits.day, daily_title_credits.host_version, "
            "SUM(daily_title_credits.reports) FROM daily_title_credits"
                + reports.sql
                + " GROUP BY daily_title_credits.day, daily_title_credits.host_version",
            reports.params,
            [&](const SqlRow& row) {
                data->periods[periodIndex.at(periodStart(row.integer(0), filter.grouping))].reports
                    += row.integer(2);
                // find is used so that a version which sent reports but never used this template
                // is not added to the list. It therefore depends on the statement above having
                // filled versions first.
                const auto version = versions.find(key(row.text(1)));
                if (version != versions.end())
                    version->second.reports += row.integer(2);
            },
            error))
        return false;
    for (auto& entry : versions) {
        // The callbacks fill only the numbers; the version's name is the map's key and is copied
        // over here.
        entry.second.hostVersion = entry.first;
        data->versions.push_back(entry.second);
    }
    // The order goes by reports and not by uses, so the cut below keeps the versions with the most
    // reports behind their rate.
    std::stable_sort(data->versions.begin(), data->versions.end(),
                     [](const auto& a, const auto& b) { return a.reports > b.reports; });
    if (data->versions.size() > kMaxVersionRows)
        data->versions.resize(kMaxVersionRows);
    return true;
}

} // namespace OrbelCollector
