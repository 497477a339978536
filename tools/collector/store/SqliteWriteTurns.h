#ifndef ORBELREPORT_COLLECTOR_STORE_SQLITEWRITETURNS_H
#define ORBELREPORT_COLLECTOR_STORE_SQLITEWRITETURNS_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace OrbelCollector {

/**
 * Turns at SQLite's one write lock for the connections of this process that write to one file:
 * the ingesting writer and the dashboard's roll-ups, served in the order they asked. SQLite's
 * own wait is a sleep and a retry, which a writer committing back to back always wins: the
 * roll-ups would starve, and a roll-up that got in first would make the writer time out. Other
 * processes on the same file still meet at SQLite's lock and its busy timeout.
 */
class SqliteWriteTurns
{
public:
    /** The turns of the file that @p connection has open (shared by every connection to it). */
    static std::shared_ptr<SqliteWriteTurns> of(sqlite3* connection);

    /** Waits for this caller's turn. */
    void take();
    /** Ends the turn that take() began. */
    void give();

private:
    std::mutex m_mutex;
    std::condition_variable m_served;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_serving = 0;
};

/** One turn, held for the life of this object. */
class SqliteWriteTurn
{
public:
    explicit SqliteWriteTurn(SqliteWriteTurns& turns)
        : m_turns(turns)
    {
        m_turns.take();
    }
    ~SqliteWriteTurn() { m_turns.give(); }
    SqliteWriteTurn(const SqliteWriteTurn&) = delete;
    SqliteWriteTurn& operator=(const SqliteWriteTurn&) = delete;

private:
    SqliteWriteTurns& m_turns;
};

} // namespace OrbelCollector

#endif
