#include "store/sqlite/SqliteStore.h"

#include "store/Migrations.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteCheckpointer.h"
#include "store/sqlite/SqliteLogSync.h"
#include "store/sqlite/SqliteMigrations.h"
#include "store/sqlite/SqliteWalCoalescing.h"
#include "store/sqlite/SqliteWriteTurns.h"

#include <chrono>
#include <string_view>

namespace OrbelCollector {
namespace {

// Long enough to ride out the retention thread's short deletes; short enough that a database
// locked by someone else turns into 503s within a second instead of hanging requests.
constexpr int kBusyTimeoutMs = 1000;
// Retention deletes this many rows per transaction, so the writer never waits long for it.
constexpr int kDeleteChunkRows = 5000;
// Every new key lands on a random page of the key table. SQLite's default 2 MiB no longer holds
// that table's inner pages past a few million keys (about 9 MiB at ten million), and each
// lookup then reads them again. SQLite takes the pages as they are used, not at once.
constexpr const char* kWriterCachePragma = "PRAGMA cache_size=-65536;"; // KiB: 64 MiB

class SqliteStore final : public Store
{
public:
    bool open(const std::string& path, std::string* error);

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
    bool probeWrite(std::string* error) override;
    std::shared_ptr<CommitSync> deferCommitSyncs() override;
    void betweenBatches() override { m_checkpointer.checkpointIfTooLong(); }
    bool addMinuteCounts(const MinuteCounts& counts, std::string* error) override;

private:
    bool migrate(std::string* error);
    bool writeReport(const ReportRecord& report, WriteOutcome* outcome, std::string* error);
    bool deleteChunk(SqliteStatement& statement, std::int64_t cutoffMs, std::int64_t* deleted,
                     std::string* error);
    bool commit(std::string* error);
    bool deleteReportChunk(std::int64_t cutoffMs, std::int64_t* deleted, std::string* error);

    // Declared first so that it is destroyed last, after every statement on it.
    SqliteConnection m_db;
    SqliteStatement m_begin;
    SqliteStatement m_commit;
    SqliteStatement m_rollback;
    SqliteStatement m_findKey;
    SqliteStatement m_insertReport;
    SqliteStatement m_insertKey;
    SqliteStatement m_insertQuarantined;
    SqliteStatement m_deleteReports;
    SqliteStatement m_deleteKeys;
    SqliteStatement m_deleteQuarantined;
    SqliteStatement m_addCounts;
    std::shared_ptr<SqliteWriteTurns> m_writeTurns;
    SqliteCheckpointer m_checkpointer;
    bool m_commitSyncsDeferred = false;
};

bool SqliteStore::open(const std::string& path, std::string* error)
{
    if (!m_db.open(path, SqliteConnection::OpenMode::CreateIfMissing, error))
        return false;
    m_db.setBusyTimeout(kBusyTimeoutMs);
    m_writeTurns = SqliteWriteTurns::of(m_db.handle());
    // WAL lets readers (export, the dashboard) work beside the writer; FULL syncs the log at
    // every commit, which is what lets a 2xx mean "on disk".
    if (!m_db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error)
        || !m_db.exec(kWriterCachePragma, error) || !migrate(error)
        || !m_checkpointer.start(m_db, path, error))
        return false;

    const std::pair<SqliteStatement*, std::string_view> statements[] = {
        {&m_begin, "BEGIN IMMEDIATE"},
        {&m_commit, "COMMIT"},
        {&m_rollback, "ROLLBACK"},
        // Looked up and then inserted inside one write transaction: no other writer can store
        // the key in between, and the primary key would refuse it if one did.
        {&m_findKey, "SELECT 1 FROM idempotency_keys WHERE idempotency_key = ?1"},
        {&m_insertReport,
         "INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, "
         "product_version, body, fields_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&m_insertKey, "INSERT INTO idempotency_keys (idempotency_key, report_id, received_at_ms) "
                       "VALUES (?1, ?2, ?3)"},
        {&m_insertQuarantined,
         "INSERT INTO quarantine (idempotency_key, received_at_ms, reason, body) "
         "SELECT ?1, ?2, ?3, ?4 WHERE ?1 IS NULL OR NOT EXISTS "
         "(SELECT 1 FROM quarantine WHERE idempotency_key = ?1)"},
        // The key table has no index by time: the keys of a chunk are found through its
        // reports, and both go in one transaction (the same oldest rows, in index order).
        {&m_deleteKeys,
         "DELETE FROM idempotency_keys WHERE (idempotency_key, report_id) IN (SELECT "
         "idempotency_key, id FROM reports WHERE received_at_ms < ?1 ORDER BY received_at_ms, id "
         "LIMIT ?2)"},
        {&m_deleteReports,
         "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_at_ms < ?1 "
         "ORDER BY received_at_ms, id LIMIT ?2)"},
        {&m_deleteQuarantined,
         "DELETE FROM quarantine WHERE id IN (SELECT id FROM quarantine WHERE received_at_ms < "
         "?1 LIMIT ?2)"},
        {&m_addCounts,
         "INSERT INTO minute_counts (minute_start_ms, stored, repeats, unkeyed, quarantined, "
         "unavailable) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (minute_start_ms) DO UPDATE "
         "SET stored = stored + excluded.stored, repeats = repeats + excluded.repeats, "
         "unkeyed = unkeyed + excluded.unkeyed, quarantined = quarantined + "
         "excluded.quarantined, unavailable = unavailable + excluded.unavailable"},
    };
    for (const auto& [statement, sql] : statements) {
        if (!statement->prepare(m_db, sql, error))
            return false;
    }
    return true;
}

// Each step under the write lock (IMMEDIATE takes it at BEGIN), so two collectors starting on one
// new file migrate it once.
class SqliteSchemaSession final : public SchemaSession
{
public:
    explicit SqliteSchemaSession(SqliteConnection& db)
        : m_db(db)
    {
    }

    bool beginStep(std::string* error) override
    {
        return m_db.exec("BEGIN IMMEDIATE", error)
               && m_db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
                            error);
    }

    bool storedVersion(long long* version, std::string* error) override
    {
        SqliteStatement stored;
        if (!stored.prepare(m_db, "SELECT COALESCE(MAX(version), 0) FROM schema_version", error))
            return false;
        if (stored.step() != SQLITE_ROW) {
            *error = m_db.lastError();
            return false;
        }
        *version = stored.columnInt(0);
        return true;
    }

    bool apply(const char* sql, std::string* error) override { return m_db.exec(sql, error); }

    bool record(int version, std::string* error) override
    {
        SqliteStatement record;
        if (!record.prepare(m_db, "INSERT INTO schema_version (version) VALUES (?1)", error))
            return false;
        record.bind(1, version);
        return record.run(error);
    }

    bool commitStep(std::string* error) override { return m_db.exec("COMMIT", error); }

    void rollBackStep() override
    {
        std::string ignored;
        m_db.exec("ROLLBACK", &ignored);
    }

private:
    SqliteConnection& m_db;
};

bool SqliteStore::migrate(std::string* error)
{
    SqliteSchemaSession session(m_db);
    return migrateSchema(session, sqliteMigrations(), error);
}

bool SqliteStore::writeReport(const ReportRecord& report, WriteOutcome* outcome, std::string* error)
{
    const bool keyed = !report.idempotencyKey.empty();
    if (keyed) {
        SqliteResetGuard reset(m_findKey);
        m_findKey.bindText(1, report.idempotencyKey);
        const int found = m_findKey.step();
        if (found == SQLITE_ROW) {
            *outcome = WriteOutcome::Repeat;
            return true;
        }
        if (found != SQLITE_DONE) {
            *error = m_db.lastError();
            return false;
        }
    }
    {
        SqliteResetGuard reset(m_insertReport);
        if (keyed)
            m_insertReport.bindText(1, report.idempotencyKey);
        else
            m_insertReport.bindNull(1);
        m_insertReport.bind(2, report.receivedAtMs);
        m_insertReport.bindText(3, report.type);
        m_insertReport.bindText(4, report.productId);
        m_insertReport.bindText(5, report.productVersion);
        m_insertReport.bindBlob(6, report.rawBody);
        m_insertReport.bindText(7, report.fieldsJson);
        if (!m_insertReport.run(error))
            return false;
    }
    if (keyed) {
        SqliteResetGuard reset(m_insertKey);
        m_insertKey.bindText(1, report.idempotencyKey);
        m_insertKey.bind(2, m_db.lastInsertRowid());
        m_insertKey.bind(3, report.receivedAtMs);
        if (!m_insertKey.run(error))
            return false;
    }
    *outcome = WriteOutcome::Stored;
    return true;
}

bool SqliteStore::writeBatch(const std::vector<ReportRecord>& reports,
                             const std::vector<QuarantinedBody>& quarantined,
                             std::vector<WriteOutcome>* outcomes, std::string* error)
{
    outcomes->assign(reports.size(), WriteOutcome::Stored);
    // The roll-ups of this process wait their turn here instead of at the file's lock.
    const SqliteWriteTurn turn(*m_writeTurns, std::chrono::milliseconds(kBusyTimeoutMs));
    if (!turn.taken()) {
        *error = "database is locked (the roll-ups kept the write turn)";
        return false;
    }
    SqliteTransaction transaction(m_rollback);
    if (!transaction.begin(m_begin, error))
        return false;
    bool written = true;
    for (size_t i = 0; written && i < reports.size(); ++i)
        written = writeReport(reports[i], &(*outcomes)[i], error);
    for (size_t i = 0; written && i < quarantined.size(); ++i) {
        const QuarantinedBody& body = quarantined[i];
        SqliteResetGuard reset(m_insertQuarantined);
        if (body.idempotencyKey.empty())
            m_insertQuarantined.bindNull(1);
        else
            m_insertQuarantined.bindText(1, body.idempotencyKey);
        m_insertQuarantined.bind(2, body.receivedAtMs);
        m_insertQuarantined.bindText(3, body.reason);
        m_insertQuarantined.bindBlob(4, body.rawBody);
        written = m_insertQuarantined.run(error);
    }
    if (!written || !commit(error))
        return false;
    transaction.committed();
    return true;
}

// A lock held by another connection, or a disk with no room for the log, fails a batch; this
// commits what a batch would (the write lock, a page of the log) and changes nothing.
bool SqliteStore::probeWrite(std::string* error)
{
    const SqliteWriteTurn turn(*m_writeTurns, std::chrono::milliseconds(kBusyTimeoutMs));
    if (!turn.taken()) {
        *error = "database is locked (the roll-ups kept the write turn)";
        return false;
    }
    SqliteTransaction transaction(m_rollback);
    if (!transaction.begin(m_begin, error)
        || !m_db.exec("UPDATE schema_version SET version = version", error) || !commit(error))
        return false;
    transaction.committed();
    return true;
}

bool SqliteStore::commit(std::string* error)
{
    // Only the commit's own sync is left to the caller: the checkpoints, on this connection or
    // another, still sync the log before they write the database.
    if (m_commitSyncsDeferred && !deferLogSyncs(m_db.handle(), true)) {
        *error = "the database's log is not open through the collector's VFS";
        return false;
    }
    SqliteResetGuard reset(m_commit);
    const bool committed = m_commit.run(error);
    if (m_commitSyncsDeferred)
        deferLogSyncs(m_db.handle(), false);
    return committed;
}

std::shared_ptr<CommitSync> SqliteStore::deferCommitSyncs()
{
    const char* logPath = sqlite3_filename_wal(sqlite3_db_filename(m_db.handle(), "main"));
    if (!logPath)
        return nullptr;
    m_commitSyncsDeferred = true;
    return std::make_shared<SqliteLogSync>(logPath);
}

bool SqliteStore::deleteChunk(SqliteStatement& statement, std::int64_t cutoffMs,
                              std::int64_t* deleted, std::string* error)
{
    SqliteResetGuard reset(statement);
    statement.bind(1, cutoffMs);
    statement.bind(2, kDeleteChunkRows);
    if (!statement.run(error))
        return false;
    *deleted = m_db.changes();
    return true;
}

bool SqliteStore::deleteReportChunk(std::int64_t cutoffMs, std::int64_t* deleted,
                                    std::string* error)
{
    SqliteTransaction transaction(m_rollback);
    if (!transaction.begin(m_begin, error))
        return false;
    std::int64_t keys = 0;
    if (!deleteChunk(m_deleteKeys, cutoffMs, &keys, error)
        || !deleteChunk(m_deleteReports, cutoffMs, deleted, error))
        return false;
    SqliteResetGuard reset(m_commit);
    if (!m_commit.run(error))
        return false;
    transaction.committed();
    return true;
}

bool SqliteStore::deleteReceivedBefore(std::int64_t cutoffMs, std::int64_t* deleted,
                                       std::string* error)
{
    *deleted = 0;
    // Each chunk commits on its own, so the writer waits for one chunk at most.
    for (std::int64_t chunk = kDeleteChunkRows; chunk == kDeleteChunkRows;) {
        if (!deleteReportChunk(cutoffMs, &chunk, error))
            return false;
        *deleted += chunk;
    }
    for (std::int64_t chunk = kDeleteChunkRows; chunk == kDeleteChunkRows;) {
        if (!deleteChunk(m_deleteQuarantined, cutoffMs, &chunk, error))
            return false;
    }
    return true;
}

bool SqliteStore::forEachReport(const ReportQuery& query,
                                const std::function<bool(const StoredReport&)>& visit,
                                std::string* error)
{
    // Only the shape of the query varies with the filters; every value is bound.
    std::string sql = "SELECT id, idempotency_key, received_at_ms, type, product_id, "
                      "product_version, fields_json FROM reports WHERE received_at_ms >= ?1";
    if (query.untilMs != 0)
        sql += " AND received_at_ms < ?2";
    if (!query.type.empty())
        sql += " AND type = ?3";
    if (!query.productId.empty())
        sql += " AND product_id = ?4";
    if (!query.productVersion.empty())
        sql += " AND product_version = ?5";
    sql += query.newestFirst ? " ORDER BY received_at_ms DESC, id DESC"
                             : " ORDER BY received_at_ms, id";
    if (query.limit > 0)
        sql += " LIMIT ?6";
    SqliteStatement select;
    if (!select.prepare(m_db, sql, error))
        return false;
    select.bind(1, query.sinceMs);
    select.bind(2, query.untilMs);
    select.bindText(3, query.type);
    select.bindText(4, query.productId);
    select.bindText(5, query.productVersion);
    select.bind(6, query.limit);

    int result = SQLITE_ROW;
    while ((result = select.step()) == SQLITE_ROW) {
        StoredReport report;
        report.id = select.columnInt(0);
        report.idempotencyKey = select.columnText(1);
        report.receivedAtMs = select.columnInt(2);
        report.type = select.columnText(3);
        report.productId = select.columnText(4);
        report.productVersion = select.columnText(5);
        report.fieldsJson = select.columnText(6);
        if (!visit(report))
            return true;
    }
    if (result == SQLITE_DONE)
        return true;
    *error = m_db.lastError();
    return false;
}

bool SqliteStore::countReceived(std::int64_t sinceMs, std::int64_t untilMs, std::int64_t limit,
                                std::int64_t* count, std::string* error)
{
    // Counted on the index by time alone; a negative LIMIT is none.
    SqliteStatement select;
    if (!select.prepare(m_db,
                        "SELECT count(*) FROM (SELECT 1 FROM reports WHERE received_at_ms >= ?1 "
                        "AND (?2 = 0 OR received_at_ms < ?2) LIMIT ?3)",
                        error))
        return false;
    select.bind(1, sinceMs);
    select.bind(2, untilMs);
    select.bind(3, limit > 0 ? limit : -1);
    if (select.step() != SQLITE_ROW) {
        *error = m_db.lastError();
        return false;
    }
    *count = select.columnInt(0);
    return true;
}

bool SqliteStore::ping(std::string* error)
{
    return m_db.exec("SELECT 1 FROM schema_version LIMIT 1", error);
}

bool SqliteStore::addMinuteCounts(const MinuteCounts& counts, std::string* error)
{
    SqliteResetGuard reset(m_addCounts);
    m_addCounts.bind(1, counts.minuteStartMs);
    m_addCounts.bind(2, counts.stored);
    m_addCounts.bind(3, counts.repeats);
    m_addCounts.bind(4, counts.unkeyed);
    m_addCounts.bind(5, counts.quarantined);
    m_addCounts.bind(6, counts.unavailable);
    return m_addCounts.run(error);
}

} // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string* error)
{
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(path, error))
        return nullptr;
    return store;
}

} // namespace OrbelCollector
