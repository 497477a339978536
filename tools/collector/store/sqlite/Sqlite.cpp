/*
 * Wraps SQLite's C handles in owning objects whose destructors release them, and turns result
 * codes into a bool plus an error text. A connection is opened first and statements are prepared
 * against it; each use then binds, steps, reads columns and resets. Statements keep the raw
 * connection handle without owning it, so they can fetch error texts later. A transaction borrows
 * a prepared rollback statement, which must outlive it, and steps it on destruction unless the
 * commit was reported.
 */
#include "store/sqlite/Sqlite.h"

#include "store/sqlite/SqliteWalCoalescing.h"

namespace OrbelCollector {

SqliteConnection::~SqliteConnection()
{
    // Statements are owned by the store next to this connection and finalised before it.
    sqlite3_close_v2(m_db);
}

bool SqliteConnection::open(const std::string& path, OpenMode mode, std::string* error)
{
    // One thread uses a connection at a time, so SQLite's own mutex would only cost time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX
                      | (mode == OpenMode::CreateIfMissing ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, walCoalescingVfsName()) == SQLITE_OK)
        return true;
    *error = "cannot open " + path + ": " + lastError();
    return false;
}

bool SqliteConnection::exec(const char* sql, std::string* error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    *error = message ? message : lastError();
    // SQLite allocated this text, so it is freed here once copied into the error; freeing null
    // does nothing.
    sqlite3_free(message);
    return false;
}

void SqliteConnection::setBusyTimeout(int milliseconds)
{
    sqlite3_busy_timeout(m_db, milliseconds);
}

std::int64_t SqliteConnection::changes() const
{
    return sqlite3_changes(m_db);
}

std::int64_t SqliteConnection::lastInsertRowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

std::string SqliteConnection::lastError() const
{
    // A failed open normally still leaves a handle that carries the error; it is null when SQLite
    // could not allocate one.
    return m_db ? sqlite3_errmsg(m_db) : "out of memory";
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_statement);
}

bool SqliteStatement::prepare(const SqliteConnection& db, std::string_view sql, std::string* error)
{
    // Allows preparing again on the same object: the earlier statement is released first, and
    // finalising null does nothing.
    sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_db = db.handle();
    if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr)
        == SQLITE_OK)
        return true;
    *error = db.lastError();
    return false;
}

void SqliteStatement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_statement, index, value);
}

void SqliteStatement::bindText(int index, std::string_view text)
{
    sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void SqliteStatement::bindBlob(int index, std::string_view bytes)
{
    // A null pointer would bind NULL; an empty body is still a (zero-length) blob.
    static const char kEmpty = 0;
    sqlite3_bind_blob64(m_statement, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                        SQLITE_STATIC);
}

void SqliteStatement::bindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
}

int SqliteStatement::step()
{
    return sqlite3_step(m_statement);
}

bool SqliteStatement::run(std::string* error)
{
    // A row counts as failure too, since only SQLITE_DONE passes.
    if (step() == SQLITE_DONE)
        return true;
    *error = sqlite3_errmsg(m_db);
    return false;
}

void SqliteStatement::reset()
{
    sqlite3_reset(m_statement);
    // A reset alone keeps the bindings, which would still point into caller buffers that may be
    // gone by the next step.
    sqlite3_clear_bindings(m_statement);
}

bool SqliteStatement::columnIsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::columnInt(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::string SqliteStatement::columnText(int column) const
{
    // Both SQL NULL and a zero-length blob come back as a null pointer and so as an empty string;
    // columnIsNull() tells them apart.
    const void* bytes = sqlite3_column_blob(m_statement, column);
    return bytes ? std::string(static_cast<const char*>(bytes),
                               static_cast<size_t>(sqlite3_column_bytes(m_statement, column)))
                 : std::string();
}

SqliteTransaction::~SqliteTransaction()
{
    if (m_open) {
        SqliteResetGuard reset(m_rollback);
        m_rollback.step();
    }
}

bool SqliteTransaction::begin(SqliteStatement& begin, std::string* error)
{
    SqliteResetGuard reset(begin);
    // If BEGIN fails, m_open stays false and the destructor rolls nothing back.
    m_open = begin.run(error);
    return m_open;
}

} // namespace OrbelCollector
