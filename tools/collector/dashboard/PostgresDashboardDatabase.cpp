/*
 * Runs the dashboard's SQL on one libpq connection. A query sends its parameters apart from the
 * SQL, waits for the whole result and then hands the rows one by one to the caller's callback.
 * Scripts and the transaction steps share a simpler path without parameters or rows. Failures come
 * back as false with libpq's message in the error text.
 */
#include "dashboard/PostgresDashboardDatabase.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

namespace OrbelCollector {

namespace {

// Frees a result on every way out of a function, also when the row callback throws.
struct ResultDeleter
{
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A cursor over a result it does not own: one object serves all rows, so a callback must copy what
// it wants to keep before it returns.
class PostgresRow : public SqlRow
{
public:
    explicit PostgresRow(const PGresult* result)
        : m_result(result)
    {
    }
    void moveTo(int row) { m_row = row; }
    bool isNull(int column) const override { return PQgetisnull(m_result, m_row, column) != 0; }
    // A null column reads as 0 here and as an empty text below, because libpq gives an empty
    // string for it; isNull tells the difference.
    std::int64_t integer(int column) const override
    {
        return std::strtoll(PQgetvalue(m_result, m_row, column), nullptr, 10);
    }
    std::string text(int column) const override
    {
        return std::string(PQgetvalue(m_result, m_row, column),
                           static_cast<size_t>(PQgetlength(m_result, m_row, column)));
    }

private:
    const PGresult* m_result;
    int m_row = 0;
};

bool succeeded(const PGresult* result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

} // namespace

std::unique_ptr<DashboardDatabase> PostgresDashboardDatabase::open(const std::string& uri,
                                                                   std::string* error)
{
    PGconn* connection = PQconnectdb(uri.c_str());
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        *error = connection ? PQerrorMessage(connection) : "cannot connect";
        // libpq hands out a connection object even when connecting failed, so it has to be
        // finished too. The message lives inside it and is therefore copied first.
        PQfinish(connection);
        return nullptr;
    }
    return std::unique_ptr<DashboardDatabase>(new PostgresDashboardDatabase(connection));
}

PostgresDashboardDatabase::~PostgresDashboardDatabase()
{
    PQfinish(m_connection);
}

bool PostgresDashboardDatabase::query(const std::string& sql, const std::vector<SqlValue>& params,
                                      const std::function<void(const SqlRow&)>& onRow,
                                      std::string* error)
{
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const SqlValue& param : params)
        texts.push_back(param.isText ? param.text : std::to_string(param.integer));
    // The pointers are taken only once texts is complete, since a string that moves can leave its
    // old c_str() dangling.
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& text : texts) {
        values.push_back(text.c_str());
        lengths.push_back(static_cast<int>(text.size()));
    }
    // With no parameter types given the server infers them from the statement; the final 0 asks
    // for results as text, which PostgresRow parses.
    const Result result(PQexecParams(m_connection, withDollarPlaceholders(sql).c_str(),
                                     static_cast<int>(values.size()), nullptr, values.data(),
                                     lengths.data(), nullptr, 0));
    if (!result || !succeeded(result.get())) {
        *error = PQerrorMessage(m_connection);
        return false;
    }
    if (onRow) {
        PostgresRow row(result.get());
        const int rows = PQntuples(result.get());
        for (int i = 0; i < rows; ++i) {
            row.moveTo(i);
            onRow(row);
        }
    }
    return true;
}

bool PostgresDashboardDatabase::executeScript(const std::string& sql, std::string* error)
{
    // Unlike PQexecParams, PQexec accepts several statements in one string; it returns the result
    // of the last one run.
    const Result result(PQexec(m_connection, sql.c_str()));
    if (!result || !succeeded(result.get())) {
        *error = PQerrorMessage(m_connection);
        return false;
    }
    return true;
}

bool PostgresDashboardDatabase::beginWrite(std::string* error)
{
    return executeScript("BEGIN", error);
}

bool PostgresDashboardDatabase::commit(std::string* error)
{
    return executeScript("COMMIT", error);
}

void PostgresDashboardDatabase::rollback()
{
    // The callers are already reporting an earlier error, which a failed rollback must not
    // replace.
    std::string ignored;
    executeScript("ROLLBACK", &ignored);
}

} // namespace OrbelCollector
