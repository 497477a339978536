/*
 * Declares the PostgreSQL form of the dashboard's database interface. An object exists only around
 * an established connection: open makes it after connecting, or returns null with the error set,
 * and the destructor closes the connection.
 */
#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_POSTGRESDASHBOARDDATABASE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_POSTGRESDASHBOARDDATABASE_H

#include "dashboard/DashboardDatabase.h"

// Repeats libpq's own typedef, so that includers do not need libpq-fe.h.
typedef struct pg_conn PGconn;

namespace OrbelCollector {

/** The dashboard's connection to a PostgreSQL store. */
class PostgresDashboardDatabase : public DashboardDatabase
{
public:
    static std::unique_ptr<DashboardDatabase> open(const std::string& uri, std::string* error);
    ~PostgresDashboardDatabase() override;

    DatabaseEngine engine() const override { return DatabaseEngine::Postgresql; }
    bool query(const std::string& sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow, std::string* error) override;
    bool executeScript(const std::string& sql, std::string* error) override;
    bool beginWrite(std::string* error) override;
    bool commit(std::string* error) override;
    void rollback() override;

private:
    explicit PostgresDashboardDatabase(PGconn* connection)
        : m_connection(connection)
    {
    }

    // Owned from construction until PQfinish in the destructor.
    PGconn* m_connection;
};

} // namespace OrbelCollector

#endif
