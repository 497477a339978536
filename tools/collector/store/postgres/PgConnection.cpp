#include "store/postgres/PgConnection.h"

#include <algorithm>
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
void dropNotice(void*, const char*)
{
}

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
    std::string message = trimmed(m_result ? PQresultErrorMessage(m_result.get()) : nullptr);
    if (message.empty() && connection) {
        message = trimmed(PQerrorMessage(connection));
    }
    return message.empty() ? std::string("PostgreSQL statement failed") : message;
}

std::string PgResult::text(int row, int column) const
{
    if (PQgetisnull(m_result.get(), row, column)) {
        return std::string();
    }
    return std::string(PQgetvalue(m_result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(m_result.get(), row, column)));
}

std::int64_t PgResult::int64(int row, int column) const
{
    return std::strtoll(PQgetvalue(m_result.get(), row, column), nullptr, 10);
}

std::string PgResult::commandStatus() const
{
    return m_result ? std::string(PQcmdStatus(m_result.get())) : std::string();
}

std::int64_t PgResult::affectedRows() const
{
    return m_result ? std::strtoll(PQcmdTuples(m_result.get()), nullptr, 10) : 0;
}

PgParams& PgParams::add(const std::string& value, bool null, int format)
{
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
        m_pointers.push_back(m_null[i] ? nullptr : m_storage[i].data());
    }
    return m_pointers.data();
}

PgConnection::PgConnection(std::string uri)
    : m_uri(std::move(uri))
{
}

bool PgConnection::ensureConnected(std::string* error)
{
    // A session the server closed while it sat idle (a restart) has its goodbye and end of
    // stream waiting unread; reading them now, without blocking, finds it dead before a batch
    // is sent on it, since a batch sent whole cannot safely be sent twice.
    if (m_connection && PQstatus(m_connection.get()) == CONNECTION_OK
        && PQtransactionStatus(m_connection.get()) == PQTRANS_IDLE) {
        PQconsumeInput(m_connection.get());
        PQconsumeInput(m_connection.get());
    }
    // A lost session is replaced by a new one rather than PQreset: that also leaves behind
    // whatever state (a pipeline, a transaction) the old one died in.
    if (m_connection && PQstatus(m_connection.get()) == CONNECTION_BAD) {
        m_connection.reset();
    }
    if (!m_connection) {
        // Defaults first: whatever the URI says wins (expand_dbname applies it in order). The
        // keepalive and user timeouts let a writer waiting on a vanished host (a network cut,
        // no reset ever coming) give up after about a minute instead of the kernel's quarter
        // of an hour or more.
        const char* const keywords[] = {"connect_timeout",
                                        "application_name",
                                        "client_encoding",
                                        "keepalives_idle",
                                        "keepalives_interval",
                                        "keepalives_count",
                                        "tcp_user_timeout",
                                        "dbname",
                                        nullptr};
        const char* const values[]
            = {"10", "orbel-collector", "UTF8", "30", "10", "3", "60000", m_uri.c_str(), nullptr};
        m_connection.reset(PQconnectdbParams(keywords, values, 1));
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

bool PgConnection::prepare(const std::string& sql, int parameters, std::string* name,
                           std::string* error)
{
    auto prepared = m_preparedNames.find(sql);
    if (prepared == m_preparedNames.end()) {
        const std::string newName = "orbel_" + std::to_string(m_preparedNames.size() + 1);
        PgResult result(
            PQprepare(m_connection.get(), newName.c_str(), sql.c_str(), parameters, nullptr));
        if (!result.ok()) {
            *error = result.error(m_connection.get());
            return false;
        }
        prepared = m_preparedNames.emplace(sql, newName).first;
    }
    *name = prepared->second;
    return true;
}

PgResult PgConnection::execPrepared(const std::string& sql, const PgParams& params)
{
    std::string name;
    std::string error;
    if (!prepare(sql, params.count(), &name, &error)) {
        // The failed PQprepare's message is also the connection's last error.
        return PgResult();
    }
    return PgResult(PQexecPrepared(m_connection.get(), name.c_str(), params.count(),
                                   params.values(), params.lengths(), params.formats(), 0));
}

bool PgConnection::execPipeline(const std::vector<PgStatement>& statements,
                                std::vector<PgResult>* results, std::string* error)
{
    // Few enough results in flight that neither side can fill its socket buffer and wait for
    // the other to read.
    constexpr std::size_t kStatementsPerSync = 256;

    results->clear();
    std::vector<std::string> names;
    for (const PgStatement& statement : statements) {
        names.emplace_back();
        if (!prepare(*statement.sql, statement.params.count(), &names.back(), error)) {
            return false;
        }
    }
    PGconn* connection = m_connection.get();
    if (PQenterPipelineMode(connection) != 1) {
        *error = "cannot enter pipeline mode: " + lastError();
        return false;
    }
    for (std::size_t start = 0; start < statements.size(); start += kStatementsPerSync) {
        const std::size_t end = std::min(statements.size(), start + kStatementsPerSync);
        for (std::size_t i = start; i < end; ++i) {
            const PgParams& params = statements[i].params;
            if (PQsendQueryPrepared(connection, names[i].c_str(), params.count(), params.values(),
                                    params.lengths(), params.formats(), 0)
                != 1) {
                *error = lastError();
                m_connection.reset(); // half a pipeline sent: this session is beyond repair
                return false;
            }
        }
        if (PQpipelineSync(connection) != 1 || !readPipelineResults(end - start, results, error)) {
            if (error->empty()) {
                *error = lastError();
            }
            m_connection.reset();
            return false;
        }
        if (!results->back().ok()) {
            break; // the transaction is aborted: the rest would only be refused
        }
    }
    if (PQexitPipelineMode(connection) != 1) {
        *error = "cannot leave pipeline mode: " + lastError();
        m_connection.reset();
        return false;
    }
    return true;
}

bool PgConnection::readPipelineResults(std::size_t count, std::vector<PgResult>* results,
                                       std::string* error)
{
    PGconn* connection = m_connection.get();
    for (std::size_t i = 0; i < count; ++i) {
        PGresult* result = PQgetResult(connection);
        if (!result || PQstatus(connection) == CONNECTION_BAD) {
            *error = PgResult(result).error(connection);
            return false;
        }
        results->emplace_back(result);
        // Each statement's results end with a null; anything else means we lost our place.
        if (PGresult* extra = PQgetResult(connection)) {
            PQclear(extra);
            *error = "unexpected extra result in a pipeline";
            return false;
        }
    }
    PgResult sync(PQgetResult(connection));
    if (!sync.ok() && sync.status() != PGRES_PIPELINE_SYNC) {
        *error = sync.error(connection);
        return false;
    }
    return true;
}

std::string PgConnection::lastError() const
{
    return m_connection ? trimmed(PQerrorMessage(m_connection.get())) : std::string();
}

} // namespace OrbelCollector
