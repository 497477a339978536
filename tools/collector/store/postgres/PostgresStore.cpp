/*
 * Stores batches of reports and quarantined bodies, and per-minute counts, in PostgreSQL, and
 * reads reports back page by page. Opening a store first brings the schema up to date, because the
 * other statements name the tables that this creates. A batch travels as column arrays in one
 * pipeline, and the places that come back are mapped to one outcome per report. The other writes
 * run step by step inside a PgTransaction, so an early return undoes them. Reads go through one
 * helper that may replace a dead session. All of them share one connection, so each operation has
 * to end its transaction before the next begins.
 */
#include "store/postgres/PostgresStore.h"

#include "store/Migrations.h"
#include "store/postgres/PgArray.h"
#include "store/postgres/PgConnection.h"
#include "store/postgres/PgTransaction.h"
#include "store/postgres/PostgresMigrations.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace OrbelCollector {

namespace {

// Rows fetched per round trip when reading: memory stays flat however large the table is.
constexpr int kReadPageRows = 500;

// PgStatement keeps a pointer to its SQL string, so the text has to be an object that outlives the
// pipeline, which a temporary made from a literal would not.
const std::string kBegin = "BEGIN";
const std::string kCommit = "COMMIT";

// A whole batch in one statement, its columns as arrays. Ids are taken in the batch's order
// (the function scan yields its rows in order); keys are claimed in one global order, so two
// collectors whose batches share keys wait for each other instead of deadlocking. A key that is
// already there claims nothing, so its report row is never written; a concurrent writer holding
// the same key makes this wait for its commit. The places (from 1) of the stored reports come
// back.
const std::string kInsertReports = R"sql(
WITH batch AS (
    SELECT b.*, nextval('reports_id_seq') AS id
    FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::bytea[],
                $7::text[])
        WITH ORDINALITY AS b(idempotency_key, received_at_ms, type, product_id, product_version,
                             body, fields_json, place)),
claimed AS (
    INSERT INTO idempotency_keys (idempotency_key, report_id, received_at_ms)
    SELECT idempotency_key, id, received_at_ms FROM batch
    WHERE idempotency_key IS NOT NULL
    ORDER BY idempotency_key
    ON CONFLICT (idempotency_key) DO NOTHING
    RETURNING report_id),
stored AS (
    INSERT INTO reports (id, idempotency_key, received_at_ms, type, product_id, product_version,
                         body, fields_json)
    SELECT id, idempotency_key, received_at_ms, type, product_id, product_version, body,
           fields_json
    FROM batch
    WHERE idempotency_key IS NULL OR id IN (SELECT report_id FROM claimed)
    ORDER BY id
    RETURNING id)
SELECT place FROM batch WHERE id IN (SELECT id FROM stored))sql";

// A body without a key is always inserted; one whose key is already in quarantine is skipped.
// Sorting by place hands out the ids in the batch's order.
const std::string kInsertQuarantined = R"sql(
INSERT INTO quarantine (idempotency_key, received_at_ms, reason, body)
SELECT q.idempotency_key, q.received_at_ms, q.reason, q.body
FROM unnest($1::text[], $2::bigint[], $3::text[], $4::bytea[]) WITH ORDINALITY
    AS q(idempotency_key, received_at_ms, reason, body, place)
WHERE q.idempotency_key IS NULL
   OR NOT EXISTS (SELECT 1 FROM quarantine WHERE quarantine.idempotency_key = q.idempotency_key)
ORDER BY q.place)sql";

// The comparison is strict, so a row received exactly at the cutoff stays. A key row carries the
// same time as its report, so both fall to the same cutoff; once they are gone, a report sent with
// that key counts as new.
const std::string kDeleteKeysBefore
    = "DELETE FROM idempotency_keys WHERE received_at_ms < $1::bigint";
const std::string kDeleteReportsBefore = "DELETE FROM reports WHERE received_at_ms < $1::bigint";
const std::string kDeleteQuarantinedBefore
    = "DELETE FROM quarantine WHERE received_at_ms < $1::bigint";

// Several collectors add to one minute's row; the upsert makes their sums meet there.
const std::string kAddMinuteCounts = R"sql(
INSERT INTO minute_counts (minute_start_ms, stored, repeats, unkeyed, quarantined, unavailable)
VALUES ($1::bigint, $2::bigint, $3::bigint, $4::bigint, $5::bigint, $6::bigint)
ON CONFLICT (minute_start_ms) DO UPDATE SET
    stored = minute_counts.stored + excluded.stored,
    repeats = minute_counts.repeats + excluded.repeats,
    unkeyed = minute_counts.unkeyed + excluded.unkeyed,
    quarantined = minute_counts.quarantined + excluded.quarantined,
    unavailable = minute_counts.unavailable + excluded.unavailable)sql";

// The version column is the primary key, so recording the same step twice fails instead of passing
// unnoticed.
const std::string kRecordVersion = "INSERT INTO schema_version (version) VALUES ($1::int)";

/** The statement that reads one page of @p query; only which filters apply shapes its text. */
std::string pageStatement(const ReportQuery& query)
{
    // Values never enter the text, so there are at most 32 different texts (four optional filters,
    // two directions), and each is prepared once per connection.
    std::string sql
        = "SELECT id, idempotency_key, received_at_ms, type, product_id, "
          "product_version, fields_json FROM reports WHERE received_at_ms >= $1::bigint";
    // $1 is the lower time bound. The rest are numbered as they are added: with just a type and a
    // product version set, these become $2 and $3, and the page's time, id and limit $4, $5 and
    // $6. forEachReport() has to bind its values by the same tests in the same order.
    int next = 2;
    const auto condition = [&](const char* column, const char* op, const char* type) {
        sql += std::string(" AND ") + column + ' ' + op + " $" + std::to_string(next++)
               + "::" + type;
    };
    // Zero means no upper bound. Otherwise the range is half open: a report received exactly at
    // untilMs is left out.
    if (query.untilMs != 0) {
        condition("received_at_ms", "<", "bigint");
    }
    if (!query.type.empty()) {
        condition("type", "=", "text");
    }
    if (!query.productId.empty()) {
        condition("product_id", "=", "text");
    }
    if (!query.productVersion.empty()) {
        condition("product_version", "=", "text");
    }
    // Keyset paging: each page starts after the last row of the one before.
    const std::string after = std::to_string(next);
    const std::string afterId = std::to_string(next + 1);
    const std::string limit = std::to_string(next + 2);
    const char* direction = query.newestFirst ? "DESC" : "ASC";
    // Many reports can share one millisecond, so the id breaks the tie. Reading upwards after
    // (1000, 7), the next page can start with (1000, 8); comparing the time alone would skip it.
    sql += std::string(" AND (received_at_ms, id) ") + (query.newestFirst ? "<" : ">") + " ($"
           + after + "::bigint, $" + afterId + "::bigint)";
    // Both columns must sort the same way as the comparison above, or the last row of a page would
    // not mark where the next one starts.
    sql += std::string(" ORDER BY received_at_ms ") + direction + ", id " + direction;
    sql += " LIMIT $" + limit + "::bigint";
    return sql;
}

class PostgresStore final : public Store
{
public:
    explicit PostgresStore(const std::string& uri)
        : m_connection(uri)
    {
    }

    // Has to succeed before any other method is used; openPostgresStore() sees to that.
    bool migrate(std::string* error);

    bool writeBatch(const std::vector<ReportRecord>& reports,
                    const std::vector<QuarantinedBody>& quarantined,
                    std::vector<WriteOutcome>* outcomes, std::string* error) override;
    bool deleteReceivedBefore(std::int64_t cutoffMs, std::int64_t* deleted,
                              std::string* error) override;
    bool countReceived(std::int64_t sinceMs, std::int64_t untilMs, std::int64_t limit,
                       std::int64_t* count, std::string* error) override;
    bool forEachReport(const ReportQuery& query,
                       const std::function<bool(const StoredReport&)>& visit,
                       std::string* error) override;
    bool ping(std::string* error) override;
    bool addMinuteCounts(const MinuteCounts& counts, std::string* error) override;

private:
    /** Runs a statement of the open transaction; on failure says why. */
    bool run(const std::string& sql, const PgParams& params, PgResult* result, std::string* error);
    // Like run(), but unprepared and without parameters, which lets a migration script hold
    // several statements.
    bool runPlain(const char* sql, PgResult* result, std::string* error);
    /** Runs a read outside any transaction, once more on a new session if the old one died. */
    bool read(const std::string& sql, const PgParams& params, PgResult* result, std::string* error);

    // The one session behind every method. Nothing here guards it, and libpq does not allow two
    // threads on one connection at once, so calls on a store must not overlap.
    PgConnection m_connection;
};

// Neither reconnects nor tries again: a new session would have lost the transaction's earlier
// statements, so a failure has to go back to the caller, whose PgTransaction then rolls back.
bool PostgresStore::run(const std::string& sql, const PgParams& params, PgResult* result,
                        std::string* error)
{
    *result = m_connection.execPrepared(sql, params);
    if (result->ok()) {
        return true;
    }
    *error = result->error(m_connection.handle());
    return false;
}

bool PostgresStore::runPlain(const char* sql, PgResult* result, std::string* error)
{
    *result = m_connection.exec(sql);
    if (result->ok()) {
        return true;
    }
    *error = result->error(m_connection.handle());
    return false;
}

bool PostgresStore::migrate(std::string* error)
{
    // Each step holds the advisory lock to the end of its transaction: a second collector
    // starting on an empty database waits there instead of creating the tables a second time.
    class Session final : public SchemaSession
    {
    public:
        explicit Session(PostgresStore& store)
            : m_store(store)
        {
        }

        // Replaces the transaction of the step before; if that one is still open, its destructor
        // rolls it back first. The lock is taken before the version table is touched, so creating
        // that table is covered too. When a statement here fails, the transaction stays held until
        // rollBackStep(), the next step or the session's end.
        bool beginStep(std::string* error) override
        {
            m_transaction.emplace(m_store.m_connection);
            PgResult result;
            return m_transaction->begin(error)
                   && m_store.run("SELECT pg_advisory_xact_lock($1::bigint)",
                                  PgParams().int64(kMigrationLock), &result, error)
                   && m_store.runPlain(
                       "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)",
                       &result, error);
        }

        // An empty table gives 0, so every step counts as still to be done. The aggregate returns
        // one row in any case, so reading row 0 is sound.
        bool storedVersion(long long* version, std::string* error) override
        {
            PgResult result;
            if (!m_store.runPlain("SELECT coalesce(max(version), 0) FROM schema_version", &result,
                                  error))
                return false;
            *version = result.int64(0, 0);
            return true;
        }

        // Runs inside the step's transaction, together with record(), so a script's changes and
        // its version number are committed together or not at all.
        bool apply(const char* sql, std::string* error) override
        {
            PgResult result;
            return m_store.runPlain(sql, &result, error);
        }

        bool record(int version, std::string* error) override
        {
            PgResult result;
            return m_store.run(kRecordVersion, PgParams().int64(version), &result, error);
        }

        bool commitStep(std::string* error) override { return m_transaction->commit(error); }

        // Destroying the transaction is what rolls it back; after a successful commit this sends
        // nothing.
        void rollBackStep() override { m_transaction.reset(); }

    private:
        PostgresStore& m_store;
        // Optional because every step needs a transaction of its own, and a PgTransaction can be
        // neither copied nor assigned.
        std::optional<PgTransaction> m_transaction;
    };

    Session session(*this);
    return migrateSchema(session, postgresMigrations(), error);
}

// Gives one outcome per report, in the order of the reports. On failure the outcomes stay empty,
// since they are handed over only after COMMIT is confirmed. Quarantined bodies get no outcome,
// but they commit or fail together with the reports.
bool PostgresStore::writeBatch(const std::vector<ReportRecord>& reports,
                               const std::vector<QuarantinedBody>& quarantined,
                               std::vector<WriteOutcome>* outcomes, std::string* error)
{
    outcomes->clear();
    // Starts from Stored and is corrected to Repeat in two places: below for a key repeated within
    // the batch, and at the end for a key the database already had.
    std::vector<WriteOutcome> written(reports.size(), WriteOutcome::Stored);
    // The second of two equal keys in a batch is a repeat without asking the database; what
    // is sent then has each key once.
    std::unordered_set<std::string_view> keys;
    // Maps a place in the arrays to an index in the reports. With keys A, B, A and none, it holds
    // 0, 1, 3 and report 2 is a repeat. If the database already has A, places 2 and 3 come back,
    // so place 1, which is report 0, becomes a repeat too.
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::string& key = reports[i].idempotencyKey;
        // An empty key means none, so such reports are never compared with each other. The set
        // holds views into the reports' own strings, which stay unchanged during the call.
        if (!key.empty() && !keys.insert(key).second) {
            written[i] = WriteOutcome::Repeat;
        } else {
            sent.push_back(i);
        }
    }

    // BEGIN, the batch and COMMIT go out together and are answered together: one round trip.
    std::vector<PgStatement> statements;
    statements.push_back({&kBegin, PgParams()});
    if (!sent.empty()) {
        PgArray key(PgArray::Element::Text), receivedAt(PgArray::Element::Int8),
            type(PgArray::Element::Text), productId(PgArray::Element::Text),
            productVersion(PgArray::Element::Text), body(PgArray::Element::Bytea),
            fields(PgArray::Element::Text);
        // Each pass adds one element to every array. They have to stay equally long, because
        // unnest fills a shorter one up with NULLs, and a report's values sit at the same place in
        // each.
        for (const std::size_t i : sent) {
            const ReportRecord& report = reports[i];
            key.addOrNull(report.idempotencyKey);
            receivedAt.add(report.receivedAtMs);
            type.add(report.type);
            productId.add(report.productId);
            productVersion.add(report.productVersion);
            body.add(report.rawBody);
            fields.add(report.fieldsJson);
        }
        // The order of the calls is the numbering: the key array is $1 and the fields array $7, as
        // kInsertReports names them.
        statements.push_back({&kInsertReports, PgParams()
                                                   .bytes(key.encoded())
                                                   .bytes(receivedAt.encoded())
                                                   .bytes(type.encoded())
                                                   .bytes(productId.encoded())
                                                   .bytes(productVersion.encoded())
                                                   .bytes(body.encoded())
                                                   .bytes(fields.encoded())});
    }
    if (!quarantined.empty()) {
        PgArray key(PgArray::Element::Text), receivedAt(PgArray::Element::Int8),
            reason(PgArray::Element::Text), body(PgArray::Element::Bytea);
        for (const QuarantinedBody& quarantinedBody : quarantined) {
            key.addOrNull(quarantinedBody.idempotencyKey);
            receivedAt.add(quarantinedBody.receivedAtMs);
            reason.add(quarantinedBody.reason);
            body.add(quarantinedBody.rawBody);
        }
        statements.push_back({&kInsertQuarantined, PgParams()
                                                       .bytes(key.encoded())
                                                       .bytes(receivedAt.encoded())
                                                       .bytes(reason.encoded())
                                                       .bytes(body.encoded())});
    }
    statements.push_back({&kCommit, PgParams()});

    // The connection is renewed only before anything is sent. Later failures are not retried here,
    // since the COMMIT may have gone through already.
    if (!m_connection.ensureConnected(error)) {
        return false;
    }
    std::vector<PgResult> results;
    if (!m_connection.execPipeline(statements, &results, error)) {
        return false;
    }
    // Created after the answers, because BEGIN went out with the pipeline. Every return before
    // committed() lets the destructor roll back whatever is still open.
    PgTransaction transaction(m_connection);
    // After a failure the statements behind it were refused; the first failure says why.
    for (const PgResult& statementResult : results) {
        if (!statementResult.ok()) {
            *error = statementResult.error(m_connection.handle());
            return false;
        }
    }
    // When the answer to COMMIT is lost with the connection, the batch may be stored all the
    // same. It is reported as failed; sent again, its keyed reports come back as repeats.
    if (results.size() != statements.size() || results.back().commandStatus() != "COMMIT") {
        *error = results.size() != statements.size()
                     ? "the database answered fewer statements than were sent"
                     : "the transaction was rolled back";
        return false;
    }
    transaction.committed();
    if (!sent.empty()) {
        std::vector<bool> stored(sent.size(), false);
        // BEGIN is result 0, and the insert is queued right behind it whenever something is sent,
        // so its places are result 1. With nothing sent, that result belongs to another statement,
        // hence the test above.
        const PgResult& places = results[1];
        for (int row = 0; row < places.rows(); ++row) {
            const std::int64_t place = places.int64(row, 0);
            // Places count from 1 and the vector from 0. The check keeps an unexpected number from
            // writing outside it.
            if (place >= 1 && place <= static_cast<std::int64_t>(sent.size())) {
                stored[static_cast<std::size_t>(place - 1)] = true;
            }
        }
        for (std::size_t j = 0; j < sent.size(); ++j) {
            if (!stored[j]) {
                written[sent[j]] = WriteOutcome::Repeat;
            }
        }
    }
    *outcomes = std::move(written);
    return true;
}

// Removes keys, reports and quarantined bodies in one transaction, so a failure leaves all three
// as they were. The number given back counts reports alone, and stays 0 unless the commit
// succeeded.
bool PostgresStore::deleteReceivedBefore(std::int64_t cutoffMs, std::int64_t* deleted,
                                         std::string* error)
{
    *deleted = 0;
    PgTransaction transaction(m_connection);
    if (!transaction.begin(error)) {
        return false;
    }
    PgResult result;
    if (!run(kDeleteKeysBefore, PgParams().int64(cutoffMs), &result, error)
        || !run(kDeleteReportsBefore, PgParams().int64(cutoffMs), &result, error)) {
        return false;
    }
    // Taken now because the next statement reuses the result; at this point it still holds the
    // answer to deleting the reports.
    const std::int64_t count = result.affectedRows();
    if (!run(kDeleteQuarantinedBefore, PgParams().int64(cutoffMs), &result, error)) {
        return false;
    }
    if (!transaction.commit(error)) {
        return false;
    }
    *deleted = count;
    return true;
}

// Each page is a read of its own, with no transaction around them all, so memory and locks stay
// small, but reports committed in between may still show up. If a later page fails, the earlier
// rows have already been visited.
bool PostgresStore::forEachReport(const ReportQuery& query,
                                  const std::function<bool(const StoredReport&)>& visit,
                                  std::string* error)
{
    const std::string sql = pageStatement(query);
    // The first page has no row before it, so it starts from the far end of the range: the largest
    // time and id when reading downwards, the smallest when reading upwards.
    std::int64_t afterTime = query.newestFirst ? std::numeric_limits<std::int64_t>::max()
                                               : std::numeric_limits<std::int64_t>::min();
    std::int64_t afterId = afterTime;
    // A limit of 0 or less means no limit. With 1200, and enough rows, the pages ask for 500, 500
    // and 200.
    std::int64_t remaining
        = query.limit > 0 ? query.limit : std::numeric_limits<std::int64_t>::max();
    while (remaining > 0) {
        PgParams params;
        params.int64(query.sinceMs);
        // These tests mirror those in pageStatement(); one that differed would shift every later
        // value to the wrong parameter.
        if (query.untilMs != 0) {
            params.int64(query.untilMs);
        }
        if (!query.type.empty()) {
            params.text(query.type);
        }
        if (!query.productId.empty()) {
            params.text(query.productId);
        }
        if (!query.productVersion.empty()) {
            params.text(query.productVersion);
        }
        params.int64(afterTime).int64(afterId).int64(
            std::min<std::int64_t>(remaining, kReadPageRows));
        PgResult page;
        if (!read(sql, params, &page, error)) {
            return false;
        }
        for (int row = 0; row < page.rows(); ++row) {
            StoredReport report;
            report.id = page.int64(row, 0);
            // A report stored without a key has NULL here, which text() reads as an empty string.
            report.idempotencyKey = page.text(row, 1);
            report.receivedAtMs = page.int64(row, 2);
            report.type = page.text(row, 3);
            report.productId = page.text(row, 4);
            report.productVersion = page.text(row, 5);
            report.fieldsJson = page.text(row, 6);
            afterTime = report.receivedAtMs;
            afterId = report.id;
            // A visitor that returns false ends the reading early, which counts as success, not as
            // an error.
            if (!visit(report)) {
                return true;
            }
        }
        // A short page means that the table has no more matches or that the limit is reached,
        // which saves a last, empty query. After a full page the loop goes on: a limit of 1000
        // ends with nothing remaining after two.
        if (page.rows() < kReadPageRows) {
            return true;
        }
        remaining -= page.rows();
    }
    return true;
}

bool PostgresStore::read(const std::string& sql, const PgParams& params, PgResult* result,
                         std::string* error)
{
    // A read changes nothing, so trying it again on a fresh session is always safe.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_connection.ensureConnected(error)) {
            return false;
        }
        *result = m_connection.execPrepared(sql, params);
        if (result->ok()) {
            return true;
        }
        *error = result->error(m_connection.handle());
        // With the session still alive, the server has refused the statement itself, and a second
        // attempt would meet the same answer. Only a lost connection is worth another round.
        if (!m_connection.isBroken()) {
            return false;
        }
    }
    return false;
}

// The counts are added to the minute's row: 5 stored plus 3 new ones make 8. Unlike a read, the
// upsert is not tried again on a new session, since a repeat could add them twice; begin()
// replaces a dead session before it is sent.
bool PostgresStore::addMinuteCounts(const MinuteCounts& counts, std::string* error)
{
    PgTransaction transaction(m_connection);
    if (!transaction.begin(error)) {
        return false;
    }
    PgResult result;
    // A failed upsert skips the commit, and the destructor then rolls back.
    return run(kAddMinuteCounts,
               PgParams()
                   .int64(counts.minuteStartMs)
                   .int64(counts.stored)
                   .int64(counts.repeats)
                   .int64(counts.unkeyed)
                   .int64(counts.quarantined)
                   .int64(counts.unavailable),
               &result, error)
           && transaction.commit(error);
}

bool PostgresStore::countReceived(std::int64_t sinceMs, std::int64_t untilMs, std::int64_t limit,
                                  std::int64_t* count, std::string* error)
{
    // A NULL LIMIT is none.
    PgParams params;
    params.int64(sinceMs);
    params.int64(untilMs);
    params.int64(limit);
    PgResult result;
    // The limit sits in the inner query, so counting stops there: with a limit of 100 and 5000
    // matching rows the answer is 100.
    if (!read("SELECT count(*) FROM (SELECT 1 FROM reports WHERE received_at_ms >= $1 "
              "AND ($2 = 0 OR received_at_ms < $2) LIMIT NULLIF($3, 0)) AS counted",
              params, &result, error)) {
        return false;
    }
    *count = result.int64(0, 0);
    return true;
}

// Asks the server for a real answer instead of trusting the connection's state. Through read(), a
// session that died while idle is replaced within the same call.
bool PostgresStore::ping(std::string* error)
{
    PgResult result;
    return read("SELECT 1", PgParams(), &result, error);
}

} // namespace

// The first step of the migration also makes the connection, so an unreachable server and a
// failing script both end here with null and the reason in the error.
std::unique_ptr<Store> openPostgresStore(const std::string& uri, std::string* error)
{
    auto store = std::make_unique<PostgresStore>(uri);
    if (!store->migrate(error)) {
        return nullptr;
    }
    return store;
}

} // namespace OrbelCollector
