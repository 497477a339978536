/*
 * Serves writers to one SQLite file in ticket order, sharing one turns object among connections
 * whose main database has the same file name; each take() must be paired with one give().
 */
#include "store/SqliteWriteTurns.h"

#include <sqlite3.h>

#include <map>

namespace OrbelCollector {

std::shared_ptr<SqliteWriteTurns> SqliteWriteTurns::of(sqlite3* connection)
{
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<SqliteWriteTurns>> registry;
    // SQLite names the file by its absolute path, so two spellings of one path meet here.
    const char* file = sqlite3_db_filename(connection, "main");
    const std::string key = file ? file : std::string();
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<SqliteWriteTurns> turns = registry[key].lock();
    if (turns)
        return turns;
    // The registry holds only weak pointers, so entries whose turns nobody holds linger until this
    // sweep.
    for (auto entry = registry.begin(); entry != registry.end();)
        entry = entry->second.expired() ? registry.erase(entry) : std::next(entry);
    turns = std::make_shared<SqliteWriteTurns>();
    registry[key] = turns;
    return turns;
}

void SqliteWriteTurns::take()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t ticket = m_nextTicket++;
    m_served.wait(lock, [this, ticket] { return m_serving == ticket; });
}

void SqliteWriteTurns::give()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_serving;
    }
    // Wakes all waiters, as only the one whose ticket equals m_serving may go on.
    m_served.notify_all();
}

} // namespace OrbelCollector
