#ifndef ORBELREPORT_COLLECTOR_SQLITE_H
#define ORBELREPORT_COLLECTOR_SQLITE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace OrbelCollector {

/** Owns one sqlite3 connection; closed when this goes away. */
class SqliteConnection
{
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    enum class OpenMode { CreateIfMissing, ExistingOnly };

    /** Opens the file at @p path; false with @p error on failure. */
    bool open(const std::string& path, OpenMode mode, std::string* error);
    /** How long a statement waits for another connection's lock before it fails as busy. */
    void setBusyTimeout(int milliseconds);

    /** Runs fixed SQL text (pragmas, migrations, transaction control): never report contents. */
    bool exec(const char* sql, std::string* error);

    /** Rows the last INSERT, UPDATE or DELETE touched. */
    std::int64_t changes() const;
    std::int64_t lastInsertRowid() const;

    sqlite3* handle() const { return m_db; }
    std::string lastError() const;

private:
    sqlite3* m_db = nullptr;
};

/** Owns one prepared statement; bound, stepped and reset for each use. */
class SqliteStatement
{
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool prepare(const SqliteConnection& db, std::string_view sql, std::string* error);

    // Parameters count from 1, as in SQLite. Text and blobs are bound in place (SQLITE_STATIC):
    // the caller's buffers outlive the step and the reset, so binding copies nothing.
    void bind(int index, std::int64_t value);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::string_view bytes);
    void bindNull(int index);

    /** Steps once: SQLITE_ROW, SQLITE_DONE or an error code. */
    int step();
    /** Steps a statement that returns no rows; false with @p error unless it is done. */
    bool run(std::string* error);
    /** Makes the statement ready for the next binding (keeps nothing bound). */
    void reset();

    bool columnIsNull(int column) const;
    std::int64_t columnInt(int column) const;
    /** Text or blob, byte for byte (a NUL inside stays). */
    std::string columnText(int column) const;

private:
    sqlite3_stmt* m_statement = nullptr;
    sqlite3* m_db = nullptr;
};

/** Resets a statement when a use of it ends, whichever way it ends. */
class SqliteResetGuard
{
public:
    explicit SqliteResetGuard(SqliteStatement& statement)
        : m_statement(statement)
    {
    }
    ~SqliteResetGuard() { m_statement.reset(); }
    SqliteResetGuard(const SqliteResetGuard&) = delete;
    SqliteResetGuard& operator=(const SqliteResetGuard&) = delete;

private:
    SqliteStatement& m_statement;
};

/**
 * A transaction that rolls back with the prepared @p rollback when it ends without having
 * committed, whichever way it ends. A COMMIT that fails may leave the transaction open
 * (SQLITE_BUSY), so it is rolled back then too.
 */
class SqliteTransaction
{
public:
    explicit SqliteTransaction(SqliteStatement& rollback)
        : m_rollback(rollback)
    {
    }
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    /** Begins with the prepared @p begin; from then on the transaction is this guard's. */
    bool begin(SqliteStatement& begin, std::string* error);
    /** Says that COMMIT succeeded: nothing is rolled back at the end. */
    void committed() { m_open = false; }

private:
    SqliteStatement& m_rollback;
    bool m_open = false;
};

} // namespace OrbelCollector

#endif
