#include "store/sqlite/SqliteDatabase.h"

#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteWriteTurns.h"

#include <chrono>
#include <map>
#include <set>

namespace OrbelCollector {

namespace {

// Long enough to wait out the writer's group commit, short enough to answer a page.
constexpr int kBusyTimeoutMs = 5000;

class SqliteRow final : public SqlRow
{
public:
    explicit SqliteRow(const SqliteStatement& statement)
        : m_statement(statement)
    {
    }
    bool isNull(int column) const override { return m_statement.columnIsNull(column); }
    std::int64_t integer(int column) const override { return m_statement.columnInt(column); }
    std::string text(int column) const override { return m_statement.columnText(column); }

private:
    const SqliteStatement& m_statement;
};

class SqliteDatabase final : public Database
{
public:
    bool open(const std::string& path, std::string* error)
    {
        if (!m_connection.open(path, SqliteConnection::OpenMode::ExistingOnly, error))
            return false;
        m_connection.setBusyTimeout(kBusyTimeoutMs);
        m_writeTurns = SqliteWriteTurns::of(m_connection.handle());
        return true;
    }

    bool query(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow, std::string* error) override
    {
        SqliteStatement* statement = prepared(sql, error);
        if (!statement)
            return false;
        SqliteResetGuard reset(*statement);
        for (size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            if (params[i].isText)
                statement->bindText(index, params[i].text);
            else
                statement->bind(index, params[i].integer);
        }
        const SqliteRow row(*statement);
        for (;;) {
            const int step = statement->step();
            if (step == SQLITE_DONE)
                return true;
            if (step != SQLITE_ROW) {
                *error = m_connection.lastError();
                return false;
            }
            if (onRow)
                onRow(row);
        }
    }

    bool executeScript(const std::string& sql, std::string* error) override
    {
        return m_connection.exec(sql.c_str(), error);
    }

    // IMMEDIATE takes the write lock at once: a second writer waits here, before it has read
    // anything that the first one is about to change. The turn comes first, so that the
    // ingesting writer of this process is never kept waiting at the lock itself.
    bool beginWrite(std::string* error) override
    {
        m_turn = std::make_unique<SqliteWriteTurn>(*m_writeTurns,
                                                   std::chrono::milliseconds(kBusyTimeoutMs));
        if (!m_turn->taken())
            *error = "database is locked (waiting for the writer's turn)";
        else if (m_connection.exec("BEGIN IMMEDIATE", error))
            return true;
        m_turn.reset();
        return false;
    }

    bool commit(std::string* error) override
    {
        if (m_connection.exec("COMMIT", error)) {
            m_turn.reset();
            return true;
        }
        rollback();
        return false;
    }

    void rollback() override
    {
        std::string ignored;
        m_connection.exec("ROLLBACK", &ignored);
        m_turn.reset();
    }

    // The write transaction already excludes every other writer.
    std::string lockingRead(const std::string& select) const override { return select; }

    // Ids are handed out under the one write lock, so id order is commit order and nothing
    // committed later can have a lower id; the commit order (?1) is always 0 here.
    std::string rollupBatchQuery() const override
    {
        return "SELECT 0, id, received_at_ms, type, product_id, product_version, fields_json "
               "FROM reports WHERE id > ?2 ORDER BY id LIMIT ?3";
    }
    std::string rollupPendingQuery() const override
    {
        return "SELECT COUNT(*) FROM reports WHERE id > ?2";
    }

    // SQLite's own idiom: a unary plus keeps the column's index out of the plan.
    std::string unindexed(const std::string& column) const override { return "+" + column; }

protected:
    // The write transaction holds the one write lock, so no other collector adds one meanwhile.
    bool addColumnsLacking(const std::string& table, const std::vector<std::string>& columns,
                           bool* added, std::string* error) override
    {
        std::set<std::string> present;
        if (!query(
                "SELECT name FROM pragma_table_info(?1)", {table},
                [&present](const SqlRow& row) { present.insert(row.text(0)); }, error))
            return false;
        if (present.empty()) {
            *error = "no table " + table;
            return false;
        }
        for (const std::string& column : columns) {
            if (present.count(column) != 0)
                continue;
            std::string sql = "ALTER TABLE ";
            sql.append(table).append(" ADD COLUMN ").append(column);
            sql.append(" INTEGER NOT NULL DEFAULT 0");
            if (!executeScript(sql, error))
                return false;
            *added = true;
        }
        return true;
    }

private:
    SqliteStatement* prepared(const std::string& sql, std::string* error)
    {
        auto found = m_statements.find(sql);
        if (found != m_statements.end())
            return found->second.get();
        auto statement = std::make_unique<SqliteStatement>();
        if (!statement->prepare(m_connection, sql, error))
            return nullptr;
        return m_statements.emplace(sql, std::move(statement)).first->second.get();
    }

    // The turn outlives the connection, whose closing ends a transaction left open.
    std::shared_ptr<SqliteWriteTurns> m_writeTurns;
    std::unique_ptr<SqliteWriteTurn> m_turn;
    // Declared before the statements so that it is destroyed after every statement on it.
    SqliteConnection m_connection;
    std::map<std::string, std::unique_ptr<SqliteStatement>> m_statements;
};

} // namespace

std::unique_ptr<Database> openSqliteDatabase(const std::string& path, std::string* error)
{
    auto database = std::make_unique<SqliteDatabase>();
    if (!database->open(path, error))
        return nullptr;
    return database;
}

} // namespace OrbelCollector
