/*
 * Runs SQL over one libpq session that is opened on demand and reopened after a loss. A caller
 * first gets true from ensureConnected(), since exec() and execPrepared() use the connection
 * without checking it, then reads the outcome from the PgResult it gets back. Parameters gathered
 * in PgParams go to execPrepared(), which prepares each SQL text once per session and remembers
 * its name.
 */
#include "store/PgConnection.h"

#include <cstdlib>

namespace OrbelCollector {

namespace {

std::string trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// "relation ... already exists, skipping" and the like would go to stderr otherwise.
void dropNotice(void*, const char*) {}

} // namespace

bool PgResult::ok() const
{
    if (!m_result) {
        return false;
    }
    const ExecStatusType status = PQresultStatus(m_result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::error(PGconn* connection) const
{
    // A null result carries no message, so the connection's last one stands in; the fixed text
    // keeps the answer from ever being empty.
    std::string message = trimmed(m_result ? PQresultErrorMessage(m_result.get()) : nullptr);
    if (message.empty() && connection) {
        message = trimmed(PQerrorMessage(connection));
    }
    return message.empty() ? std::string("PostgreSQL statement failed") : message;
}

std::string PgResult::text(int row, int column) const
{
    // A NULL column and an empty string both come back empty, so a caller cannot tell them apart
    // here.
    if (PQgetisnull(m_result.get(), row, column)) {
        return std::string();
    }
    return std::string(PQgetvalue(m_result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(m_result.get(), row, column)));
}

std::int64_t PgResult::int64(int row, int column) const
{
    // Parses decimal text, which fits because execPrepared() asks for text results; libpq gives an
    // empty string for NULL, so NULL reads as 0.
    return std::strtoll(PQgetvalue(m_result.get(), row, column), nullptr, 10);
}

std::string PgResult::commandStatus() const
{
    return m_result ? std::string(PQcmdStatus(m_result.get())) : std::string();
}

std::int64_t PgResult::affectedRows() const
{
    // PQcmdTuples gives an empty string for commands that report no row count, which parses as 0.
    return m_result ? std::strtoll(PQcmdTuples(m_result.get()), nullptr, 10) : 0;
}

PgParams& PgParams::add(const std::string& value, bool null, int format)
{
    // The four vectors grow together, so one index describes one parameter in all of them. Format
    // 1 is binary, where the length counts; format 0 is text, read up to its terminating zero.
    m_storage.push_back(value);
    m_null.push_back(null);
    m_lengths.push_back(static_cast<int>(value.size()));
    m_formats.push_back(format);
    return *this;
}

PgParams& PgParams::text(const std::string& value)
{
    return add(value, false, 1);
}

PgParams& PgParams::textOrNull(const std::string& value)
{
    return add(value, value.empty(), 1);
}

PgParams& PgParams::int64(std::int64_t value)
{
    return add(std::to_string(value), false, 0);
}

PgParams& PgParams::bytes(const std::string& value)
{
    return add(value, false, 1);
}

const char* const* PgParams::values() const
{
    m_pointers.clear();
    for (std::size_t i = 0; i < m_storage.size(); ++i) {
        // The pointers lead into m_storage, so they hold only until the next add() or values()
        // call.
        m_pointers.push_back(m_null[i] ? nullptr : m_storage[i].data());
    }
    return m_pointers.data();
}

PgConnection::PgConnection(std::string uri) : m_uri(std::move(uri)) {}

bool PgConnection::ensureConnected(std::string* error)
{
    if (!m_connection) {
        // Defaults first: whatever the URI says wins (expand_dbname applies it in order).
        const char* const keywords[]
            = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
        const char* const values[] = {"10", "orbel-collector", "UTF8", m_uri.c_str(), nullptr};
        m_connection.reset(PQconnectdbParams(keywords, values, 1));
        m_preparedNames.clear();
    } else if (PQstatus(m_connection.get()) == CONNECTION_BAD) {
        PQreset(m_connection.get());
        m_preparedNames.clear(); // a new session knows none of them
    }
    if (!m_connection) {
        *error = "out of memory for a PostgreSQL connection";
        return false;
    }
    if (PQstatus(m_connection.get()) != CONNECTION_OK) {
        *error = "cannot connect to PostgreSQL: " + lastError();
        return false;
    }
    PQsetNoticeProcessor(m_connection.get(), dropNotice, nullptr);
    return true;
}

bool PgConnection::isBroken() const
{
    return !m_connection || PQstatus(m_connection.get()) == CONNECTION_BAD;
}

PgResult PgConnection::exec(const char* sql)
{
    return PgResult(PQexec(m_connection.get(), sql));
}

PgResult PgConnection::execPrepared(const std::string& sql, const PgParams& params)
{
    auto prepared = m_preparedNames.find(sql);
    if (prepared == m_preparedNames.end()) {
        // Numbered by how many are cached: with two known, the next is orbel_3. A failed prepare
        // is not cached, so its number is used again by the next attempt.
        const std::string name = "orbel_" + std::to_string(m_preparedNames.size() + 1);
        PgResult result(PQprepare(m_connection.get(), name.c_str(), sql.c_str(), params.count(),
                                  nullptr));
        if (!result.ok()) {
            return result;
        }
        prepared = m_preparedNames.emplace(sql, name).first;
    }
    return PgResult(PQexecPrepared(m_connection.get(), prepared->second.c_str(), params.count(),
                                   params.values(), params.lengths(), params.formats(), 0));
}

std::string PgConnection::lastError() const
{
    return m_connection ? trimmed(PQerrorMessage(m_connection.get())) : std::string();
}

} // namespace OrbelCollector
