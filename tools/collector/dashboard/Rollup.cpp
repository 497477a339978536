#include "dashboard/Rollup.h"

#include "UtcTime.h"
#include "dashboard/ReportFields.h"
#include "ingest/Json.h"

#include <map>
#include <tuple>

namespace OrbelCollector {

namespace {

using HostDay = std::tuple<std::int64_t, std::string, std::string>; // day, host id, host version
using TypeDay = std::tuple<std::int64_t, std::string, std::string, std::string>;
using NamedHostDay = std::tuple<std::int64_t, std::string, std::string, std::string>;

struct ProductDelta
{
    ProductCounterValues counts{};
    std::int64_t reports = 0;
};

struct TitleCreditsDelta
{
    std::int64_t reports = 0;
    std::int64_t uses = 0;
    TextChangeValues changes{};
};

std::vector<std::string> columnsOf(const Counter* counters, size_t count)
{
    std::vector<std::string> columns;
    for (size_t i = 0; i < count; ++i)
        columns.emplace_back(counters[i].column);
    return columns;
}

template <size_t N>
void addValues(std::vector<SqlValue>* params, const std::array<std::int64_t, N>& values)
{
    params->insert(params->end(), values.begin(), values.end());
}

/** The sums of one batch, so each roll-up row is written once per batch. */
struct BatchDeltas
{
    std::map<TypeDay, std::int64_t> reports;
    std::map<NamedHostDay, ProductDelta> products;
    std::map<std::string, std::string> productNames;
    std::map<NamedHostDay, std::int64_t> templates;
    std::map<HostDay, TitleCreditsDelta> titleCredits;

    void add(std::int64_t day, const std::string& type, const std::string& hostId,
             const std::string& hostVersion, const std::string& fieldsJson)
    {
        reports[TypeDay(day, type, hostId, hostVersion)] += 1;
        if (type != kRecommendType && type != kTitleCreditsType)
            return;
        // A text that is not the collector's own JSON holds nothing to count.
        std::vector<FormItem> fields;
        decodeFieldsJson(fieldsJson, &fields);
        if (type == kRecommendType) {
            for (const ProductItem& item : productItems(fields)) {
                ProductDelta& delta
                    = products[NamedHostDay(day, hostId, hostVersion, item.productId)];
                for (size_t i = 0; i < kProductCounterCount; ++i)
                    delta.counts[i] += item.counts[i];
                delta.reports += 1;
                // Batches run in id order, so the newest report's name wins.
                productNames[item.productId] = item.name;
            }
            return;
        }
        TitleCreditsDelta& total = titleCredits[HostDay(day, hostId, hostVersion)];
        total.reports += 1;
        for (const TemplateUse& use : templateUses(fields)) {
            templates[NamedHostDay(day, hostId, hostVersion, use.name)] += use.uses;
            total.uses += use.uses;
        }
        const TextChangeValues changes = textChanges(fields);
        for (size_t i = 0; i < kTextChangeCounterCount; ++i)
            total.changes[i] += changes[i];
    }

    bool write(Database& database, std::string* error) const
    {
        const std::string addReports = database.upsert(
            "daily_reports", {"day", "type", "host_id", "host_version"}, {"reports"});
        for (const auto& entry : reports) {
            if (!database.execute(addReports,
                                  {std::get<0>(entry.first), std::get<1>(entry.first),
                                   std::get<2>(entry.first), std::get<3>(entry.first),
                                   entry.second},
                                  error))
                return false;
        }
        std::vector<std::string> productColumns = columnsOf(kProductCounters, kProductCounterCount);
        productColumns.emplace_back("reports");
        const std::string addProducts = database.upsert(
            "daily_products", {"day", "host_id", "host_version", "product_id"}, productColumns);
        for (const auto& entry : products) {
            std::vector<SqlValue> params = {std::get<0>(entry.first), std::get<1>(entry.first),
                                            std::get<2>(entry.first), std::get<3>(entry.first)};
            addValues(&params, entry.second.counts);
            params.emplace_back(entry.second.reports);
            if (!database.execute(addProducts, params, error))
                return false;
        }
        const std::string nameProducts
            = database.upsert("product_names", {"product_id"}, {}, {"name"});
        for (const auto& entry : productNames) {
            if (!database.execute(nameProducts, {entry.first, entry.second}, error))
                return false;
        }
        const std::string addTemplates = database.upsert(
            "daily_templates", {"day", "host_id", "host_version", "template_name"}, {"uses"});
        for (const auto& entry : templates) {
            if (!database.execute(addTemplates,
                                  {std::get<0>(entry.first), std::get<1>(entry.first),
                                   std::get<2>(entry.first), std::get<3>(entry.first),
                                   entry.second},
                                  error))
                return false;
        }
        std::vector<std::string> titleCreditsColumns = {"reports", "uses"};
        for (const std::string& column : columnsOf(kTextChangeCounters, kTextChangeCounterCount))
            titleCreditsColumns.push_back(column);
        const std::string addTitleCredits = database.upsert(
            "daily_title_credits", {"day", "host_id", "host_version"}, titleCreditsColumns);
        for (const auto& entry : titleCredits) {
            std::vector<SqlValue> params
                = {std::get<0>(entry.first), std::get<1>(entry.first), std::get<2>(entry.first),
                   entry.second.reports, entry.second.uses};
            addValues(&params, entry.second.changes);
            if (!database.execute(addTitleCredits, params, error))
                return false;
        }
        return true;
    }
};

std::int64_t newestReportId(Database& database, std::string* error, bool* ok)
{
    std::int64_t newest = 0;
    *ok = database.query(
        "SELECT MAX(id) FROM reports", {},
        [&newest](const SqlRow& row) {
            if (!row.isNull(0))
                newest = row.integer(0);
        },
        error);
    return newest;
}

/** One batch in one transaction; @p added is 0 when nothing was left to roll up. */
bool rollUpBatch(Database& database, std::int64_t* added, std::string* error)
{
    *added = 0;
    if (!database.beginWrite(error))
        return false;
    // A second roller waits here and then sees our watermark.
    const std::string watermarkQuery
        = database.lockingRead("SELECT last_report_id FROM rollup_state WHERE id = 1");
    std::int64_t watermark = -1;
    bool ok = database.query(
        watermarkQuery, {}, [&watermark](const SqlRow& row) { watermark = row.integer(0); }, error);
    if (ok && watermark < 0) {
        *error = "rollup_state has no row";
        ok = false;
    }
    BatchDeltas deltas;
    std::int64_t last = watermark;
    if (ok) {
        ok = database.query(
            "SELECT id, received_at_ms, type, product_id, product_version, fields_json "
            "FROM reports WHERE id > ?1 ORDER BY id LIMIT ?2",
            {watermark, kRollupBatchReports},
            [&](const SqlRow& row) {
                last = row.integer(0);
                deltas.add(utcDayOfMs(row.integer(1)), row.text(2), row.text(3), row.text(4),
                           row.text(5));
                ++*added;
            },
            error);
    }
    if (ok && *added > 0) {
        ok = deltas.write(database, error)
             && database.execute("UPDATE rollup_state SET last_report_id = ?1 WHERE id = 1", {last},
                                 error);
    }
    if (!ok) {
        database.rollback();
        *added = 0;
        return false;
    }
    return database.commit(error);
}

} // namespace

bool catchUpRollups(Database& database, std::string* error, std::int64_t* rolledUp, int maxBatches)
{
    if (rolledUp)
        *rolledUp = 0;
    bool ok = false;
    const std::int64_t target = newestReportId(database, error, &ok);
    if (!ok)
        return false;
    // Reports stored while we catch up wait for the next call, so one call always ends.
    std::int64_t watermark = -1;
    if (!database.query(
            "SELECT last_report_id FROM rollup_state WHERE id = 1", {},
            [&watermark](const SqlRow& row) { watermark = row.integer(0); }, error))
        return false;
    for (int batch = 0; watermark < target && (maxBatches == 0 || batch < maxBatches); ++batch) {
        std::int64_t added = 0;
        if (!rollUpBatch(database, &added, error))
            return false;
        if (added == 0)
            break;
        if (rolledUp)
            *rolledUp += added;
        if (!database.query(
                "SELECT last_report_id FROM rollup_state WHERE id = 1", {},
                [&watermark](const SqlRow& row) { watermark = row.integer(0); }, error))
            return false;
    }
    return true;
}

} // namespace OrbelCollector
