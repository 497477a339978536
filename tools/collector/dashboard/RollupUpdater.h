#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPUPDATER_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPUPDATER_H

#include "dashboard/ConnectionPool.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace OrbelCollector {

/**
 * Keeps the roll-ups current: a thread of its own adds new reports between requests, one batch
 * at a time so that no page waits long behind it, and a request adds a few batches itself before
 * it reads. One of them rolls up at a time in this process; the store's locks keep other
 * processes right.
 */
class RollupUpdater
{
public:
    explicit RollupUpdater(ConnectionPool& pool);
    ~RollupUpdater();
    RollupUpdater(const RollupUpdater&) = delete;
    RollupUpdater& operator=(const RollupUpdater&) = delete;

    /** Adds up to a request's share of batches on @p database; false with @p error. */
    bool catchUpForRequest(Database& database, std::string* error);

private:
    void rollUpInBackground();
    bool stopping();

    ConnectionPool& m_pool;
    std::mutex m_rollupMutex;
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::thread m_thread; // started by the constructor, joined by the destructor
};

} // namespace OrbelCollector

#endif
