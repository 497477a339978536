#ifndef ORBELREPORT_COLLECTOR_STORE_SQLITEWRITETURNS_H
#define ORBELREPORT_COLLECTOR_STORE_SQLITEWRITETURNS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

    /** Waits up to @p wait for this caller's turn; false when it did not come. */
    bool take(std::chrono::milliseconds wait);
    /** Ends the turn that a successful take() began. */
    void give();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::uint64_t> m_waiting; // tickets in the order they were drawn
    std::uint64_t m_nextTicket = 0;
    bool m_taken = false;
};

/** One turn, held for the life of this object if it came within the wait. */
class SqliteWriteTurn
{
public:
    SqliteWriteTurn(SqliteWriteTurns& turns, std::chrono::milliseconds wait)
        : m_turns(turns)
        , m_taken(turns.take(wait))
    {
    }
    ~SqliteWriteTurn()
    {
        if (m_taken)
            m_turns.give();
    }
    SqliteWriteTurn(const SqliteWriteTurn&) = delete;
    SqliteWriteTurn& operator=(const SqliteWriteTurn&) = delete;

    bool taken() const { return m_taken; }

private:
    SqliteWriteTurns& m_turns;
    const bool m_taken;
};

} // namespace OrbelCollector

#endif
