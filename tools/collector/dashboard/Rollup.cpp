#include "dashboard/Rollup.h"

#include "TimeZone.h"
#include "dashboard/ReportFields.h"
#include "format/Json.h"

#include <map>
#include <tuple>

namespace OrbelCollector {

namespace {

using HostDay = std::tuple<std::int64_t, std::string, std::string>; // day, host id, host version
using TypeDay = std::tuple<std::int64_t, std::string, std::string, std::string>;
using NamedHostDay = std::tuple<std::int64_t, std::string, std::string, std::string>;

// What one batch adds to a daily_products row. The reader caps each count at INT_MAX, so 64 bits
// have room for some four billion of them.
struct ProductDelta
{
    ProductCounterValues counts{};
    std::int64_t reports = 0;
};

// What one batch adds to a daily_title_credits row; uses is the total over all templates, which
// daily_templates holds one by one.
struct TitleCreditsDelta
{
    std::int64_t reports = 0;
    std::int64_t uses = 0;
    TextChangeValues changes{};
};

// Where the counters' sums are kept, one row per day, host and product or template use.
const char* const kProductDailyTable = "daily_products";
const char* const kTitleCreditsDailyTable = "daily_title_credits";

// Gives the columns in table order, the same order in which the value arrays are indexed. Rows are
// matched to columns by position alone, so the two must not be sorted apart.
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

// Rows per upsert statement: a batch's few hundred rows take a few statements, not one round
// trip each. The rest goes in halves (64, 32, ...), so each table has a handful of statements.
constexpr size_t kUpsertRows = 128;

/** Rows for one roll-up table, written with as few statements as their number allows. */
struct Upserts
{
    // Values of an existing row grow by the added columns and are overwritten by the replaced
    // ones. Each row passed to add must hold its values in the order keys, added, replaced.
    Upserts(std::string tableName, std::vector<std::string> keyColumns,
            std::vector<std::string> addedColumns, std::vector<std::string> replacedColumns = {})
        : table(std::move(tableName))
        , keys(std::move(keyColumns))
        , added(std::move(addedColumns))
        , replaced(std::move(replacedColumns))
    {
    }

    std::string table;
    std::vector<std::string> keys;
    std::vector<std::string> added;
    std::vector<std::string> replaced;
    std::vector<std::vector<SqlValue>> rows;

    void add(std::vector<SqlValue> row) { rows.push_back(std::move(row)); }

    // Must run inside the caller's transaction: when a statement fails, the chunks before it have
    // already been executed.
    bool write(Database& database, std::string* error) const
    {
        size_t next = 0;
        // With 300 rows this writes 128, 128, 32, 8 and 4. The chunk size ends at 1, so no row is
        // left over, and next never passes rows.size(), so the subtraction cannot wrap.
        for (size_t chunk = kUpsertRows; chunk > 0; chunk /= 2) {
            for (; rows.size() - next >= chunk; next += chunk) {
                std::vector<SqlValue> params;
                for (size_t row = next; row < next + chunk; ++row)
                    params.insert(params.end(), rows[row].begin(), rows[row].end());
                if (!database.execute(database.upsert(table, keys, added, replaced, chunk), params,
                                      error))
                    return false;
            }
        }
        return true;
    }
};

/** The sums of one batch, so each roll-up row is written once per batch. */
struct BatchDeltas
{
    std::map<TypeDay, std::int64_t> reports;
    std::map<NamedHostDay, ProductDelta> products;
    std::map<std::string, std::string> productNames;
    std::map<NamedHostDay, std::int64_t> templates;
    std::map<HostDay, TitleCreditsDelta> titleCredits;

    // Takes one report into the sums. Every type counts in daily_reports; only the two types with
    // counters have their fields decoded.
    void add(std::int64_t day, const std::string& type, const std::string& hostId,
             const std::string& hostVersion, const std::string& fieldsJson)
    {
        // A new map entry starts at 0, so the first report of a key needs no special case.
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
                // Batches run in commit order, so the newest report's name wins.
                productNames[item.productId] = item.name;
            }
            return;
        }
        // The row is made even when the report lists no template, so its text changes and the
        // report itself still count.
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
        Upserts reportRows{
            "daily_reports", {"day", "type", "host_id", "host_version"}, {"reports"}};
        for (const auto& entry : reports)
            reportRows.add({std::get<0>(entry.first), std::get<1>(entry.first),
                            std::get<2>(entry.first), std::get<3>(entry.first), entry.second});
        std::vector<std::string> productColumns = columnsOf(kProductCounters, kProductCounterCount);
        productColumns.emplace_back("reports");
        Upserts productRows{
            kProductDailyTable, {"day", "host_id", "host_version", "product_id"}, productColumns};
        for (const auto& entry : products) {
            std::vector<SqlValue> params = {std::get<0>(entry.first), std::get<1>(entry.first),
                                            std::get<2>(entry.first), std::get<3>(entry.first)};
            addValues(&params, entry.second.counts);
            params.emplace_back(entry.second.reports);
            productRows.add(std::move(params));
        }
        Upserts nameRows{"product_names", {"product_id"}, {}, {"name"}};
        for (const auto& entry : productNames)
            nameRows.add({entry.first, entry.second});
        Upserts templateRows{
            "daily_templates", {"day", "host_id", "host_version", "template_name"}, {"uses"}};
        for (const auto& entry : templates)
            templateRows.add({std::get<0>(entry.first), std::get<1>(entry.first),
                              std::get<2>(entry.first), std::get<3>(entry.first), entry.second});
        std::vector<std::string> titleCreditsColumns = {"reports", "uses"};
        for (const std::string& column : columnsOf(kTextChangeCounters, kTextChangeCounterCount))
            titleCreditsColumns.push_back(column);
        Upserts titleCreditsRows{
            kTitleCreditsDailyTable, {"day", "host_id", "host_version"}, titleCreditsColumns};
        for (const auto& entry : titleCredits) {
            std::vector<SqlValue> params
                = {std::get<0>(entry.first), std::get<1>(entry.first), std::get<2>(entry.first),
                   entry.second.reports, entry.second.uses};
            addValues(&params, entry.second.changes);
            titleCreditsRows.add(std::move(params));
        }
        for (const Upserts* rows :
             {&reportRows, &productRows, &nameRows, &templateRows, &titleCreditsRows}) {
            if (!rows->write(database, error))
                return false;
        }
        return true;
    }
};

// The single row of rollup_state. Commit order and report id together mark the last report
// counted.
struct RollupState
{
    std::int64_t commitOrder = 0;
    std::int64_t reportId = 0;
    std::int64_t counted = 0;
    std::string timeZone;

    // Tells whether sums made from one state may still be written on top of another. The zone has
    // to be compared as well: before the first report is counted the position is 0 in any zone, so
    // a change of zone would not show in it.
    bool samePlace(const RollupState& other) const
    {
        return commitOrder == other.commitOrder && reportId == other.reportId
               && timeZone == other.timeZone;
    }
};

// readState picks these columns by their position, so the order here and there must stay the same.
const char* const kStateQuery = "SELECT last_commit_order, last_report_id, rolled_up_reports, "
                                "time_zone FROM rollup_state WHERE id = 1";

// Takes the statement as a parameter so that the same reading serves both the plain query and its
// locking form. A missing row is an error, as there would be no position to start from.
bool readState(Database& database, const std::string& sql, RollupState* state, std::string* error)
{
    bool found = false;
    if (!database.query(
            sql, {},
            [&](const SqlRow& row) {
                found = true;
                state->commitOrder = row.integer(0);
                state->reportId = row.integer(1);
                state->counted = row.integer(2);
                state->timeZone = row.text(3);
            },
            error))
        return false;
    if (!found)
        *error = "rollup_state has no row";
    return found;
}

/**
 * Within the caller's write transaction, drops the daily rows and puts the position back before
 * the first report, with @p timeZone as the roll-ups' zone.
 */
bool countAgainFromTheFirst(Database& database, const std::string& timeZone, std::string* error)
{
    // The product names do not depend on the day, so they stay.
    for (const char* table :
         {"daily_reports", "daily_products", "daily_templates", "daily_title_credits"}) {
        if (!database.execute(std::string("DELETE FROM ") + table, {}, error))
            return false;
    }
    // The position goes back before the first report, bound as every position is.
    const RollupState first;
    return database.execute("UPDATE rollup_state SET time_zone = ?1, last_commit_order = ?2, "
                            "last_report_id = ?3, rolled_up_reports = 0 WHERE id = 1",
                            {timeZone, first.commitOrder, first.reportId}, error);
}

// The counters' columns follow the tables of ReportTypes.h, so a new counter needs no migration:
// its column is added here, before the first batch a connection counts. A store that had
// counted reports counts them again in the same transaction, so the reports already stored with
// the new key are counted, and a crash leaves either both changes or neither.
bool addCounterColumns(Database& database, std::string* error)
{
    WriteTransaction transaction(database);
    if (!transaction.begin(error))
        return false;
    RollupState now;
    if (!readState(database, database.lockingRead(kStateQuery), &now, error))
        return false;
    bool productsAdded = false;
    bool textChangesAdded = false;
    if (!database.addMissingCounterColumns(kProductDailyTable,
                                           columnsOf(kProductCounters, kProductCounterCount),
                                           &productsAdded, error)
        || !database.addMissingCounterColumns(
            kTitleCreditsDailyTable, columnsOf(kTextChangeCounters, kTextChangeCounterCount),
            &textChangesAdded, error))
        return false;
    const RollupState first;
    const bool counted = now.commitOrder != first.commitOrder || now.reportId != first.reportId
                         || now.counted != 0;
    if ((productsAdded || textChangesAdded) && counted
        && !countAgainFromTheFirst(database, now.timeZone, error))
        return false;
    if (!transaction.commit(error))
        return false;
    database.setRollupColumnsChecked();
    return true;
}

} // namespace

bool rollUpBatch(Database& database, int maxReports, RollupBatch* batch, std::string* error)
{
    *batch = RollupBatch();
    if (!database.rollupColumnsChecked() && !addCounterColumns(database, error))
        return false;
    RollupState start;
    if (!readState(database, kStateQuery, &start, error))
        return false;
    const std::shared_ptr<const TimeZone> zone = TimeZone::named(start.timeZone, error);
    if (!zone) {
        *error = "the roll-ups' time zone: " + *error;
        return false;
    }
    // The reports are read and summed outside the write transaction: the write lock is then held
    // only for the few upserts of the sums, never for the reading and decoding.
    BatchDeltas deltas;
    RollupState next = start;
    std::int64_t read = 0;
    if (!database.query(
            database.rollupBatchQuery(), {start.commitOrder, start.reportId, maxReports},
            [&](const SqlRow& row) {
                next.commitOrder = row.integer(0);
                next.reportId = row.integer(1);
                deltas.add(zone->dayOfMs(row.integer(2)), row.text(3), row.text(4), row.text(5),
                           row.text(6));
                ++read;
            },
            error))
        return false;
    batch->full = read == maxReports;
    if (read == 0)
        return true;
    WriteTransaction transaction(database);
    if (!transaction.begin(error))
        return false;
    // A second roller waits here; if it finds the position (or the zone) moved, its sums are
    // stale and it leaves them for its next batch.
    RollupState now;
    bool ok = readState(database, database.lockingRead(kStateQuery), &now, error);
    if (ok && !now.samePlace(start)) {
        batch->full = true;
        return true;
    }
    ok = ok && deltas.write(database, error)
         && database.execute("UPDATE rollup_state SET last_commit_order = ?1, last_report_id = ?2, "
                             "rolled_up_reports = rolled_up_reports + ?3 WHERE id = 1",
                             {next.commitOrder, next.reportId, read}, error);
    if (!ok || !transaction.commit(error))
        return false;
    batch->added = read;
    return true;
}

// On failure the batches committed before it stay, and rolledUp holds their reports, so a later
// call carries on from there.
bool catchUpRollups(Database& database, std::string* error, std::int64_t* rolledUp, int maxBatches)
{
    if (rolledUp)
        *rolledUp = 0;
    // A batch that is not full reached the newest settled report, so one call always ends.
    RollupBatch batch;
    // Lets the loop run its first batch; from then on rollUpBatch sets the value.
    batch.full = true;
    // A batch that lost the race to another roller uses up one of maxBatches too, although it
    // added nothing.
    for (int count = 0; batch.full && (maxBatches == 0 || count < maxBatches); ++count) {
        if (!rollUpBatch(database, kRollupBatchReports, &batch, error))
            return false;
        if (rolledUp)
            *rolledUp += batch.added;
    }
    return true;
}

bool readRollupProgress(Database& database, RollupProgress* progress, std::string* error)
{
    RollupState state;
    if (!readState(database, kStateQuery, &state, error))
        return false;
    progress->counted = state.counted;
    progress->pending = 0;
    progress->timeZone = state.timeZone;
    // The query is given the position just read, so pending and counted refer to the same place
    // even when another roller commits between the two reads. It starts at 0 in case no row comes
    // back.
    return database.query(
        database.rollupPendingQuery(), {state.commitOrder, state.reportId},
        [progress](const SqlRow& row) { progress->pending = row.integer(0); }, error);
}

// For callers that do not need the pending count, whose cost grows with the backlog. The outputs
// are left alone when reading fails.
bool readRolledUpCount(Database& database, std::int64_t* counted, std::string* error,
                       std::string* timeZone)
{
    RollupState state;
    if (!readState(database, kStateQuery, &state, error))
        return false;
    *counted = state.counted;
    if (timeZone)
        *timeZone = state.timeZone;
    return true;
}

bool setRollupTimeZone(Database& database, const std::string& timeZone, bool* changed,
                       std::string* error)
{
    *changed = false;
    WriteTransaction transaction(database);
    if (!transaction.begin(error))
        return false;
    RollupState now;
    if (!readState(database, database.lockingRead(kStateQuery), &now, error))
        return false;
    if (now.timeZone == timeZone)
        return true;
    if (!countAgainFromTheFirst(database, timeZone, error) || !transaction.commit(error))
        return false;
    *changed = true;
    return true;
}

} // namespace OrbelCollector
