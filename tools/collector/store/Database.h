#ifndef ORBELREPORT_COLLECTOR_DATABASE_H
#define ORBELREPORT_COLLECTOR_DATABASE_H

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

/**
 * A connection for the readers of the store (the dashboard and its roll-ups), on whichever
 * engine holds it. Statements are written once with the placeholders ?1..?n and every value is
 * bound; nothing from a report ever becomes part of a statement's text. What the engines spell
 * differently (locks, planner hints, upserts) is asked of the connection, never decided by its
 * caller. A connection is used by one thread at a time.
 */
class Database
{
public:
    virtual ~Database() = default;

    /** Runs @p sql with @p params and calls @p onRow (when set) for each row of its result. */
    virtual bool query(const std::string& sql, const std::vector<SqlValue>& params,
                       const std::function<void(const SqlRow&)>& onRow, std::string* error)
        = 0;

    /** Runs statements without parameters, one after another (fixed text, never a report's). */
    virtual bool executeScript(const std::string& sql, std::string* error) = 0;

    /** Starts a transaction that will write; where the engine can, it takes the write lock now. */
    virtual bool beginWrite(std::string* error) = 0;
    /** False when the transaction did not commit (it is then rolled back). */
    virtual bool commit(std::string* error) = 0;
    virtual void rollback() = 0;

    /**
     * @p select, made to hold the rows it reads until the write transaction ends, so that a second
     * writer reading them waits and then sees what this one wrote.
     */
    virtual std::string lockingRead(const std::string& select) const = 0;

    /**
     * The next reports to roll up, in the order their transactions became visible, after the
     * position (?1 commit order, ?2 id) and at most ?3 of them, as the columns commit order, id,
     * received_at_ms, type, product_id, product_version, fields_json. It returns only reports that
     * no transaction still open can precede, so a report committed later always sorts after every
     * position it has returned.
     */
    virtual std::string rollupBatchQuery() const = 0;
    /** The number of reports after the position (?1, ?2), whether they can be rolled up yet or not.
     */
    virtual std::string rollupPendingQuery() const = 0;

    /** @p column as an expression the planner will not answer from the column's own index. */
    virtual std::string unindexed(const std::string& column) const = 0;

    /**
     * An INSERT of @p keys then @p added then @p replaced (bound as ?1..?n in that order) that,
     * when a row with these keys exists, adds the @p added values to it and overwrites the
     * @p replaced ones. With @p rows, that many rows one after another (?n+1.. the second), each
     * with keys of its own.
     */
    virtual std::string upsert(const std::string& table, const std::vector<std::string>& keys,
                               const std::vector<std::string>& added,
                               const std::vector<std::string>& replaced = {},
                               size_t rows = 1) const;

    bool execute(const std::string& sql, const std::vector<SqlValue>& params, std::string* error)
    {
        return query(sql, params, {}, error);
    }

    /**
     * Within the open write transaction, adds to @p table each of @p columns it lacks, as a whole
     * number that is 0 in the rows already there; @p added says whether one was missing. Names
     * are the collector's own and become part of the statements, so anything but a plain lower
     * case identifier is refused.
     */
    bool addMissingCounterColumns(const std::string& table, const std::vector<std::string>& columns,
                                  bool* added, std::string* error);

    /** Whether the roll-up has made sure on this connection that its columns are all there. */
    bool rollupColumnsChecked() const { return m_rollupColumnsChecked; }
    void setRollupColumnsChecked() { m_rollupColumnsChecked = true; }

protected:
    /** addMissingCounterColumns() in the engine's dialect, with names already checked. */
    virtual bool addColumnsLacking(const std::string& table,
                                   const std::vector<std::string>& columns, bool* added,
                                   std::string* error)
        = 0;

private:
    bool m_rollupColumnsChecked = false;
};

/** Whether @p name is an identifier that needs no quoting: [a-z_][a-z0-9_]*. */
bool isPlainIdentifier(const std::string& name);

/**
 * A write transaction on a Database that rolls back when it ends without having committed, on
 * every path out of its scope.
 */
class WriteTransaction
{
public:
    explicit WriteTransaction(Database& database)
        : m_database(database)
    {
    }
    ~WriteTransaction()
    {
        if (m_open)
            m_database.rollback();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool begin(std::string* error)
    {
        m_open = m_database.beginWrite(error);
        return m_open;
    }

    /** False when the transaction did not commit; the connection has then rolled it back. */
    bool commit(std::string* error)
    {
        m_open = false;
        return m_database.commit(error);
    }

private:
    Database& m_database;
    bool m_open = false;
};

/**
 * Connects to the store at @p location, as openStore() names it, without creating or migrating
 * anything (a store in a file must already exist). Null on failure, with @p error set.
 */
std::unique_ptr<Database> openDatabase(const std::string& location, std::string* error);

} // namespace OrbelCollector

#endif
