/*
 * Lends out database connections through leases and takes them back when a lease ends. The mutex
 * guards the idle list and the last error, since several threads may call in. A lease keeps a
 * plain pointer to its pool, so the pool must outlive it.
 */
#include "dashboard/ConnectionPool.h"

namespace OrbelCollector {

namespace {

constexpr size_t kIdleConnections = 4;

} // namespace

ConnectionPool::ConnectionPool(std::string location)
    : m_location(std::move(location))
{
}

ConnectionPool::Lease::Lease(ConnectionPool* owner, std::unique_ptr<Database> database)
    : m_owner(owner)
    , m_database(std::move(database))
{
}

ConnectionPool::Lease::~Lease()
{
    // Null after discard() or a move, and then nothing is handed back.
    if (m_database)
        m_owner->giveBack(std::move(m_database));
}

ConnectionPool::Lease ConnectionPool::take()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Database> database = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(this, std::move(database));
        }
    }
    std::string error;
    // Opened without holding the lock, so a slow open does not hold up other callers.
    std::unique_ptr<Database> database = openDatabase(m_location, &error);
    if (!database) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastOpenError = error;
    }
    return Lease(this, std::move(database));
}

std::string ConnectionPool::lastOpenError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastOpenError;
}

void ConnectionPool::giveBack(std::unique_ptr<Database> database)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_idle.size() < kIdleConnections)
        m_idle.push_back(std::move(database));
}

} // namespace OrbelCollector
