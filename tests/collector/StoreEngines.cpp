/*
 * Gives the store tests their databases and a way to look into them from outside the store. An
 * engine's freshLocation yields a file path in the test's folder for SQLite or, in builds with
 * ORBEL_TEST_WITH_POSTGRESQL, the URI of a database just created on the server the process shares.
 * queryNumber() tells the two apart by the location string alone and reads through a connection of
 * its own, so a test passes on just that string.
 */
#include "collector/StoreEngines.h"

#include "store/postgres/PostgresLocation.h"

#include <sqlite3.h>

#ifdef ORBEL_TEST_WITH_POSTGRESQL
#include "support/PostgresServer.h"

#include <libpq-fe.h>

#include <mutex>
#endif

namespace {

std::int64_t sqliteNumber(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::int64_t number = -1;
    // Read-only mode creates no file, so a wrong path gives -1 instead of a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            number = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    // A failed open can still hand back a handle, so the close stands outside the branch.
    sqlite3_close(db);
    return number;
}

#ifdef ORBEL_TEST_WITH_POSTGRESQL

// One server for every test of the process: starting a cluster takes about a second, a
// database of its own per test keeps the tests apart.
PostgresServer& sharedServer()
{
    static PostgresServer server;
    return server;
}

std::int64_t postgresNumber(const std::string& uri, const std::string& sql)
{
    PGconn* connection = PQconnectdb(uri.c_str());
    std::int64_t number = -1;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult* result = PQexec(connection, sql.c_str());
        // Anything but one row with a value in its first column leaves -1.
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
            && !PQgetisnull(result, 0, 0))
            number = std::stoll(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(connection);
    return number;
}

std::string freshPostgresDatabase(std::string* whyNot)
{
    static std::mutex mutex;
    static int databases = 0;
    // Held over the counter and the creation, so concurrent callers get test_1, test_2 and so on.
    std::lock_guard<std::mutex> lock(mutex);
    PostgresServer& server = sharedServer();
    if (!server.running()) {
        *whyNot = "no PostgreSQL server for this test: " + server.failure();
        return {};
    }
    const std::string name = "test_" + std::to_string(++databases);
    PGconn* connection = PQconnectdb(server.uri().c_str());
    PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
    const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!created)
        *whyNot = std::string("CREATE DATABASE failed: ") + PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    return created ? server.uri(name) : std::string();
}

#endif

} // namespace

std::vector<StoreEngine> storeEngines()
{
    std::vector<StoreEngine> engines = {
        {"SQLite", [](const std::string& dir, std::string*) { return dir + "/reports.db"; }},
    };
#ifdef ORBEL_TEST_WITH_POSTGRESQL
    engines.push_back({"PostgreSQL", [](const std::string&, std::string* whyNot) {
                           return freshPostgresDatabase(whyNot);
                       }});
#endif
    return engines;
}

std::int64_t queryNumber(const std::string& location, const std::string& sql)
{
#ifdef ORBEL_TEST_WITH_POSTGRESQL
    if (OrbelCollector::isPostgresLocation(location))
        return postgresNumber(location, sql);
#endif
    // Without PostgreSQL support such a location gives -1 rather than being opened as a SQLite
    // file name.
    return OrbelCollector::isPostgresLocation(location) ? -1 : sqliteNumber(location, sql);
}
