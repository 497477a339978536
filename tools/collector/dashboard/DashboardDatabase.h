#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDDATABASE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDDATABASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OrbelCollector {

/** One bound statement parameter: a whole number or a text. */
struct SqlValue
{
    SqlValue(std::int64_t value)
        : isText(false)
        , integer(value)
    {
    }
    SqlValue(int value)
        : isText(false)
        , integer(value)
    {
    }
    SqlValue(std::string value)
        : isText(true)
        , text(std::move(value))
    {
    }
    SqlValue(const char* value)
        : isText(true)
        , text(value)
    {
    }

    bool isText;
    std::int64_t integer = 0;
    std::string text;
};

/** One row of a result, read by column index from 0. */
class SqlRow
{
public:
    virtual ~SqlRow() = default;
    virtual bool isNull(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual std::string text(int column) const = 0;
};

enum class DatabaseEngine { Sqlite, Postgresql };

/**
 * What the dashboard reads and the roll-up writes, on either engine. Statements are written
 * once with the placeholders ?1..?n and every value is bound; nothing from a report ever becomes
 * part of a statement's text. A connection is used by one thread at a time.
 */
class DashboardDatabase
{
public:
    virtual ~DashboardDatabase() = default;

    virtual DatabaseEngine engine() const = 0;

    /** Runs @p sql with @p params and calls @p onRow (when set) for each row of its result. */
    virtual bool query(const std::string& sql, const std::vector<SqlValue>& params,
                       const std::function<void(const SqlRow&)>& onRow, std::string* error)
        = 0;

    /** Runs statements without parameters, one after another (a migration, a schema). */
    virtual bool executeScript(const std::string& sql, std::string* error) = 0;

    /** Starts a transaction that will write; on SQLite it takes the write lock at once. */
    virtual bool beginWrite(std::string* error) = 0;
    virtual bool commit(std::string* error) = 0;
    virtual void rollback() = 0;

    bool execute(const std::string& sql, const std::vector<SqlValue>& params, std::string* error)
    {
        return query(sql, params, {}, error);
    }
};

/** @p sql with each ?N placeholder written as $N, as libpq expects. */
std::string withDollarPlaceholders(const std::string& sql);

/**
 * Connects to the store at @p location (a "postgresql://" or "postgres://" URI, or a SQLite file
 * that must already exist). Null on failure, with @p error set.
 */
std::unique_ptr<DashboardDatabase> openDashboardDatabase(const std::string& location,
                                                         std::string* error);

} // namespace OrbelCollector

#endif
