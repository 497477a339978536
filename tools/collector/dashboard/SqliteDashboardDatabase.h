/*
 * Declares a database connection that is created through a factory and used through the
 * DashboardDatabase interface. The factory returns null and fills the error text when the file
 * cannot be opened, so an existing object holds an open connection. The object owns that
 * connection and the statements prepared on it, and releases both in its destructor.
 */
#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_SQLITEDASHBOARDDATABASE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_SQLITEDASHBOARDDATABASE_H

#include "dashboard/DashboardDatabase.h"

#include <map>

struct sqlite3;
struct sqlite3_stmt;

namespace OrbelCollector {

/** The dashboard's connection to a SQLite store, with its statements prepared once. */
class SqliteDashboardDatabase : public DashboardDatabase
{
public:
    // ExistingFile makes opening a missing file an error; CreateFile creates it.
    enum class Mode { ExistingFile, CreateFile };

    static std::unique_ptr<DashboardDatabase> open(const std::string& path, std::string* error,
                                                   Mode mode = Mode::ExistingFile);
    ~SqliteDashboardDatabase() override;

    DatabaseEngine engine() const override { return DatabaseEngine::Sqlite; }
    bool query(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow, std::string* error) override;
    bool executeScript(const std::string& sql, std::string* error) override;
    bool beginWrite(std::string* error) override;
    bool commit(std::string* error) override;
    void rollback() override;

private:
    explicit SqliteDashboardDatabase(sqlite3* connection)
        : m_connection(connection)
    {
    }
    sqlite3_stmt* prepared(const std::string& sql, std::string* error);

    sqlite3* m_connection;
    // Keyed by the exact SQL text, so two spellings of one query take two entries.
    std::map<std::string, sqlite3_stmt*> m_statements;
};

} // namespace OrbelCollector

#endif
