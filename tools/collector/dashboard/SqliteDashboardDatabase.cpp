/*
 * Runs the dashboard's SQL over one SQLite connection. A query takes its prepared statement from a
 * cache keyed by SQL text, binds the parameters and steps through the result, handing the callback
 * a view of the current row. A scope guard then resets the statement, which is what lets the cache
 * hand it out again. Scripts and transaction commands bypass the cache and go through
 * sqlite3_exec. The connection is opened without SQLite's own mutex, so two threads must not use
 * one object at the same time.
 */
#include "dashboard/SqliteDashboardDatabase.h"

#include <sqlite3.h>

namespace OrbelCollector {

namespace {

// Long enough to wait out the writer's group commit, short enough to answer a page.
constexpr int kBusyTimeoutMs = 5000;

class SqliteRow : public SqlRow
{
public:
    explicit SqliteRow(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    bool isNull(int column) const override
    {
        return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
    }
    std::int64_t integer(int column) const override
    {
        return sqlite3_column_int64(m_statement, column);
    }
    std::string text(int column) const override
    {
        // The pointer is fetched before the size, because fetching may convert the value and so
        // change its length. Going by size keeps embedded zero bytes; NULL and a zero-length blob
        // both give a null pointer, hence an empty string.
        const void* bytes = sqlite3_column_blob(m_statement, column);
        const int size = sqlite3_column_bytes(m_statement, column);
        return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                     : std::string();
    }

private:
    sqlite3_stmt* m_statement;
};

// Resets the statement however the query ends, so the next use starts clean.
struct StatementReset
{
    sqlite3_stmt* statement;
    ~StatementReset()
    {
        sqlite3_reset(statement);
        // A reset alone keeps the old bindings, so a later use that binds fewer parameters would
        // see values from this one instead of NULL.
        sqlite3_clear_bindings(statement);
    }
};

} // namespace

std::unique_ptr<DashboardDatabase> SqliteDashboardDatabase::open(const std::string& path,
                                                                 std::string* error, Mode mode)
{
    sqlite3* connection = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX
                      | (mode == Mode::CreateFile ? SQLITE_OPEN_CREATE : 0);
    // A failed open usually still yields a handle that carries the message and has to be closed.
    // The text is copied first because it belongs to the handle.
    if (sqlite3_open_v2(path.c_str(), &connection, flags, nullptr) != SQLITE_OK) {
        *error = connection ? sqlite3_errmsg(connection) : "cannot open " + path;
        sqlite3_close(connection);
        return nullptr;
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    return std::unique_ptr<DashboardDatabase>(new SqliteDashboardDatabase(connection));
}

SqliteDashboardDatabase::~SqliteDashboardDatabase()
{
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& entry : m_statements)
        sqlite3_finalize(entry.second);
    sqlite3_close(m_connection);
}

sqlite3_stmt* SqliteDashboardDatabase::prepared(const std::string& sql, std::string* error)
{
    auto found = m_statements.find(sql);
    if (found != m_statements.end())
        return found->second;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_connection, sql.c_str(), static_cast<int>(sql.size()), &statement,
                           nullptr)
        != SQLITE_OK) {
        *error = sqlite3_errmsg(m_connection);
        return nullptr;
    }
    // Only a successful preparation is kept, so a failed text is tried again next time. Entries
    // stay until the destructor, so changing values belong in the parameters and not in the SQL
    // text.
    m_statements.emplace(sql, statement);
    return statement;
}

bool SqliteDashboardDatabase::query(const std::string& sql, const std::vector<SqlValue>& params,
                                    const std::function<void(const SqlRow&)>& onRow,
                                    std::string* error)
{
    sqlite3_stmt* statement = prepared(sql, error);
    if (!statement)
        return false;
    StatementReset reset{statement};
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to index 1. SQLITE_TRANSIENT makes
        // SQLite take its own copy of a text.
        const int index = static_cast<int>(i) + 1;
        const int bound
            = params[i].isText
                  ? sqlite3_bind_text(statement, index, params[i].text.data(),
                                      static_cast<int>(params[i].text.size()), SQLITE_TRANSIENT)
                  : sqlite3_bind_int64(statement, index, params[i].integer);
        if (bound != SQLITE_OK) {
            *error = sqlite3_errmsg(m_connection);
            return false;
        }
    }
    // One view serves the whole result and shows whichever row the statement is on, so a callback
    // must copy what it wants to keep. It must not run the same SQL text on this object either:
    // the cache would return the statement still being stepped.
    const SqliteRow row(statement);
    for (;;) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE)
            return true;
        // An error can come after some rows were delivered, so on false the caller has to discard
        // what the callback collected.
        if (step != SQLITE_ROW) {
            *error = sqlite3_errmsg(m_connection);
            return false;
        }
        if (onRow)
            onRow(row);
    }
}

bool SqliteDashboardDatabase::executeScript(const std::string& sql, std::string* error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_connection, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message ? message : "sqlite3_exec failed";
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool SqliteDashboardDatabase::beginWrite(std::string* error)
{
    // IMMEDIATE takes the write lock here, so a busy store fails at this call, after the busy
    // timeout, and not at a later write inside the transaction.
    return executeScript("BEGIN IMMEDIATE", error);
}

bool SqliteDashboardDatabase::commit(std::string* error)
{
    return executeScript("COMMIT", error);
}

void SqliteDashboardDatabase::rollback()
{
    // SQLite may already have rolled back by itself after an error, and ROLLBACK then fails for
    // want of a transaction; that failure needs no handling.
    std::string ignored;
    executeScript("ROLLBACK", &ignored);
}

} // namespace OrbelCollector
