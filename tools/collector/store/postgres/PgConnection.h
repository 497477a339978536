#ifndef ORBELREPORT_COLLECTOR_PGCONNECTION_H
#define ORBELREPORT_COLLECTOR_PGCONNECTION_H

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OrbelCollector {

/** Owns one PGresult (PQclear). */
class PgResult
{
public:
    PgResult() = default;
    explicit PgResult(PGresult* result)
        : m_result(result)
    {
    }

    /** True for a command or query that completed (COMMAND_OK or TUPLES_OK). */
    bool ok() const;
    /** The server's message, or libpq's when there was no result at all. */
    std::string error(PGconn* connection) const;

    ExecStatusType status() const { return PQresultStatus(m_result.get()); }
    int rows() const { return m_result ? PQntuples(m_result.get()) : 0; }
    bool isNull(int row, int column) const { return PQgetisnull(m_result.get(), row, column); }
    /** A text-format column; a NULL reads as "". */
    std::string text(int row, int column) const;
    std::int64_t int64(int row, int column) const;
    /** The command tag, such as "COMMIT" or "ROLLBACK". */
    std::string commandStatus() const;
    /** How many rows an INSERT/UPDATE/DELETE touched. */
    std::int64_t affectedRows() const;

private:
    struct Clear
    {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> m_result;
};

/**
 * The values of one statement. Every value travels as a parameter with its length, so nothing
 * it holds is ever parsed as SQL and a NUL byte in a bytea survives.
 */
class PgParams
{
public:
    /**
     * Sent in binary form with its length: never cut at a NUL byte, and the server checks the
     * encoding itself (a NUL or a stray byte makes the statement fail instead of storing less).
     */
    PgParams& text(const std::string& value);
    /** An empty @p value is bound as NULL. */
    PgParams& textOrNull(const std::string& value);
    PgParams& int64(std::int64_t value);
    /** Bound in binary format: the bytes as they are. */
    PgParams& bytes(const std::string& value);

    int count() const { return static_cast<int>(m_storage.size()); }
    const char* const* values() const;
    const int* lengths() const { return m_lengths.data(); }
    const int* formats() const { return m_formats.data(); }

private:
    PgParams& add(const std::string& value, bool null, int format);

    std::vector<std::string> m_storage;
    std::vector<bool> m_null;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
    // Built when asked for: the strings may move while values are still being added.
    mutable std::vector<const char*> m_pointers;
};

/** One statement of a pipeline; its text picks the prepared statement it runs as. */
struct PgStatement
{
    const std::string* sql;
    PgParams params;
};

/**
 * One libpq connection. Statements are prepared once per connection, on first use, and run
 * with bound values. When the server goes away the connection is reset on the next use, so a
 * store recovers by itself once the database is back.
 */
class PgConnection
{
public:
    explicit PgConnection(std::string uri);

    /** Connects, or reconnects a connection that was lost; false with @p error when it cannot. */
    bool ensureConnected(std::string* error);
    /** True when libpq has noticed that the connection is gone. */
    bool isBroken() const;

    /** Runs @p sql (code's own text, never report contents; may hold several statements). */
    PgResult exec(const char* sql);
    /** Runs @p sql as a statement prepared on this connection the first time it is used. */
    PgResult execPrepared(const std::string& sql, const PgParams& params);

    /**
     * Runs @p statements in libpq's pipeline mode: they are sent together and their results
     * read together, so a batch costs a round trip per few hundred statements rather than
     * one each. @p results comes back in order; after a statement fails, those behind it do
     * not run and may be missing from @p results. False (with @p error) only when the pipeline
     * itself broke down, the connection then being dropped.
     */
    bool execPipeline(const std::vector<PgStatement>& statements, std::vector<PgResult>* results,
                      std::string* error);

    /** The last error libpq reported on this connection. */
    std::string lastError() const;
    PGconn* handle() const { return m_connection.get(); }

private:
    /** The name of @p sql prepared on this connection, preparing it first if need be. */
    bool prepare(const std::string& sql, int parameters, std::string* name, std::string* error);
    bool readPipelineResults(std::size_t count, std::vector<PgResult>* results, std::string* error);

    struct Finish
    {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };

    std::string m_uri;
    std::unique_ptr<PGconn, Finish> m_connection;
    std::map<std::string, std::string> m_preparedNames; // sql -> statement name
};

} // namespace OrbelCollector

#endif
