#include "store/postgres/PostgresDatabase.h"

#include "store/postgres/PgConnection.h"
#include "store/postgres/PostgresMigrations.h"

#include <set>

namespace OrbelCollector {

namespace {

class PostgresRow final : public SqlRow
{
public:
    PostgresRow(const PgResult& result, int row)
        : m_result(result)
        , m_row(row)
    {
    }
    bool isNull(int column) const override { return m_result.isNull(m_row, column); }
    std::int64_t integer(int column) const override { return m_result.int64(m_row, column); }
    std::string text(int column) const override { return m_result.text(m_row, column); }

private:
    const PgResult& m_result;
    int m_row;
};

// Statements are our own text, never report contents, so a ? is always a placeholder.
std::string withDollarPlaceholders(const std::string& sql)
{
    std::string translated = sql;
    for (char& c : translated) {
        if (c == '?')
            c = '$';
    }
    return translated;
}

class PostgresDatabase final : public Database
{
public:
    explicit PostgresDatabase(const std::string& uri)
        : m_connection(uri)
    {
    }

    bool connect(std::string* error) { return m_connection.ensureConnected(error); }

    bool query(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow, std::string* error) override
    {
        PgParams bound;
        for (const SqlValue& param : params) {
            if (param.isText)
                bound.text(param.text);
            else
                bound.int64(param.integer);
        }
        const PgResult result = m_connection.execPrepared(withDollarPlaceholders(sql), bound);
        if (!result.ok()) {
            *error = result.error(m_connection.handle());
            return false;
        }
        if (onRow) {
            for (int row = 0; row < result.rows(); ++row)
                onRow(PostgresRow(result, row));
        }
        return true;
    }

    bool executeScript(const std::string& sql, std::string* error) override
    {
        const PgResult result = m_connection.exec(sql.c_str());
        if (result.ok())
            return true;
        *error = result.error(m_connection.handle());
        return false;
    }

    bool beginWrite(std::string* error) override { return executeScript("BEGIN", error); }

    bool commit(std::string* error) override
    {
        const PgResult result = m_connection.exec("COMMIT");
        // A transaction that had failed answers COMMIT with ROLLBACK, and that is not a success.
        if (result.ok() && result.commandStatus() == "COMMIT")
            return true;
        *error = result.ok() ? std::string("the transaction was rolled back")
                             : result.error(m_connection.handle());
        rollback();
        return false;
    }

    void rollback() override
    {
        if (!m_connection.isBroken())
            m_connection.exec("ROLLBACK");
    }

    // The row lock makes a second writer wait here and then read what the first one wrote.
    std::string lockingRead(const std::string& select) const override
    {
        return select + " FOR UPDATE";
    }

    // Writers take their ids before they commit, so ids arrive out of order; the transaction id
    // each report was written by does not, once it is older than every transaction still open
    // (the snapshot's xmin): those transactions have all ended, and none can add a row below it.
    std::string rollupBatchQuery() const override
    {
        // The alias keeps ORDER BY on the column itself, so that it is read from its index.
        return "SELECT commit_xid::text::bigint AS commit_order, id, received_at_ms, type, "
               "product_id, product_version, fields_json FROM reports "
               "WHERE (commit_xid, id) > (?1::text::xid8, ?2::bigint) "
               "AND commit_xid < pg_snapshot_xmin(pg_current_snapshot()) "
               "ORDER BY commit_xid, id LIMIT ?3";
    }
    std::string rollupPendingQuery() const override
    {
        return "SELECT COUNT(*) FROM reports "
               "WHERE (commit_xid, id) > (?1::text::xid8, ?2::bigint)";
    }

    // PostgreSQL would otherwise answer MIN and MAX of the primary key by walking it until a row
    // falls in the range (half the table for a range in the middle) instead of reading the range
    // from the index of the filter's column.
    std::string unindexed(const std::string& column) const override
    {
        return "(" + column + " + 0)";
    }

protected:
    // Under the migrations' advisory lock, so that a second collector adding the same columns
    // waits and then finds them there.
    bool addColumnsLacking(const std::string& table, const std::vector<std::string>& columns,
                           bool* added, std::string* error) override
    {
        if (!execute("SELECT pg_advisory_xact_lock(?1::bigint)", {kMigrationLock}, error))
            return false;
        std::set<std::string> present;
        if (!query(
                "SELECT column_name::text FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name = ?1",
                {table}, [&present](const SqlRow& row) { present.insert(row.text(0)); }, error))
            return false;
        if (present.empty()) {
            *error = "no table " + table;
            return false;
        }
        for (const std::string& column : columns) {
            if (present.count(column) != 0)
                continue;
            std::string sql = "ALTER TABLE ";
            sql.append(table).append(" ADD COLUMN IF NOT EXISTS ").append(column);
            sql.append(" BIGINT NOT NULL DEFAULT 0");
            if (!executeScript(sql, error))
                return false;
            *added = true;
        }
        return true;
    }

private:
    PgConnection m_connection;
};

} // namespace

std::unique_ptr<Database> openPostgresDatabase(const std::string& uri, std::string* error)
{
    auto database = std::make_unique<PostgresDatabase>(uri);
    if (!database->connect(error))
        return nullptr;
    return database;
}

} // namespace OrbelCollector
