/*
 * Lets the holders of one file's shared object write one at a time, in the order they asked. Each
 * take() that returns true needs one give(), or later callers wait out their time and fail.
 */
#include "store/sqlite/SqliteWriteTurns.h"

#include <sqlite3.h>

#include <map>

namespace OrbelCollector {

std::shared_ptr<SqliteWriteTurns> SqliteWriteTurns::of(sqlite3* connection)
{
    static std::mutex registryMutex;
    // Weak, so an entry does not keep its turns alive once the last holder lets go.
    static std::map<std::string, std::weak_ptr<SqliteWriteTurns>> registry;
    // SQLite names the file by its absolute path, so two spellings of one path meet here.
    const char* file = sqlite3_db_filename(connection, "main");
    const std::string key = file ? file : std::string();
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<SqliteWriteTurns> turns = registry[key].lock();
    if (turns)
        return turns;
    for (auto entry = registry.begin(); entry != registry.end();)
        entry = entry->second.expired() ? registry.erase(entry) : std::next(entry);
    turns = std::make_shared<SqliteWriteTurns>();
    registry[key] = turns;
    return turns;
}

bool SqliteWriteTurns::take(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    m_waiting.push_back(ticket);
    // The condition is checked again at the deadline, so even a zero wait succeeds when nobody is
    // ahead.
    const bool served = m_changed.wait_for(
        lock, wait, [this, ticket] { return !m_taken && m_waiting.front() == ticket; });
    if (!served) {
        // Given up: the next in line may be served now.
        for (auto waiting = m_waiting.begin(); waiting != m_waiting.end(); ++waiting) {
            if (*waiting == ticket) {
                // A ticket left behind would block all after it: if 6 leaves 5, 6, 7, then 7
                // follows 5.
                m_waiting.erase(waiting);
                break;
            }
        }
        lock.unlock();
        m_changed.notify_all();
        return false;
    }
    m_waiting.pop_front();
    m_taken = true;
    return true;
}

void SqliteWriteTurns::give()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken = false;
    }
    // Waking just one could pick a waiter that is not at the front, and the turn would go unused.
    m_changed.notify_all();
}

} // namespace OrbelCollector
