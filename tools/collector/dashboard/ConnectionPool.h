#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_CONNECTIONPOOL_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_CONNECTIONPOOL_H

#include "store/Database.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OrbelCollector {

/**
 * The dashboard's connections to the store: a few idle ones are kept for the next request, more
 * are opened when requests come together. A connection that failed is dropped, not handed out
 * again, so a store that was away is reached afresh once it is back.
 */
class ConnectionPool
{
public:
    explicit ConnectionPool(std::string location);

    /** A connection of the pool, handed back when the lease ends. */
    class Lease
    {
    public:
        Lease(ConnectionPool* owner, std::unique_ptr<Database> database);
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        Database* operator->() const { return m_database.get(); }
        Database& operator*() const { return *m_database; }
        explicit operator bool() const { return m_database != nullptr; }
        /** Closes the connection instead of handing it back (after it failed). */
        void discard() { m_database.reset(); }

    private:
        ConnectionPool* m_owner;
        std::unique_ptr<Database> m_database;
    };

    /** An idle connection or a new one; empty when none can be opened (see lastOpenError). */
    Lease take();
    std::string lastOpenError() const;

private:
    void giveBack(std::unique_ptr<Database> database);

    const std::string m_location;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Database>> m_idle;
    std::string m_lastOpenError;
};

} // namespace OrbelCollector

#endif
