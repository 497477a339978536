#include "dashboard/RollupUpdater.h"

#include "ConsoleLog.h"
#include "dashboard/Rollup.h"

#include <chrono>

namespace OrbelCollector {

namespace {

// A request adds at most this many batches itself (about 150 ms); a larger backlog, as when the
// dashboard first meets a full store, is left to the background catch-up.
constexpr int kRequestRollupBatches = 8;
constexpr auto kBackgroundRollupInterval = std::chrono::seconds(5);

} // namespace

RollupUpdater::RollupUpdater(ConnectionPool& pool)
    : m_pool(pool)
{
    m_thread = std::thread([this] { rollUpInBackground(); });
}

RollupUpdater::~RollupUpdater()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_thread.join();
}

bool RollupUpdater::catchUpForRequest(Database& database, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_rollupMutex);
    return catchUpRollups(database, error, nullptr, kRequestRollupBatches);
}

void RollupUpdater::rollUpInBackground()
{
    std::unique_lock<std::mutex> stopLock(m_stopMutex);
    while (!m_stopping) {
        stopLock.unlock();
        for (bool more = true; more && !stopping();) {
            ConnectionPool::Lease lease = m_pool.take();
            if (!lease)
                break;
            std::string error;
            std::int64_t added = 0;
            std::lock_guard<std::mutex> lock(m_rollupMutex);
            if (!catchUpRollups(*lease, &error, &added, 1)) {
                logLine("dashboard: the roll-up failed: " + error);
                lease.discard();
                break;
            }
            more = added > 0;
        }
        stopLock.lock();
        m_stopped.wait_for(stopLock, kBackgroundRollupInterval, [this] { return m_stopping; });
    }
}

bool RollupUpdater::stopping()
{
    std::lock_guard<std::mutex> lock(m_stopMutex);
    return m_stopping;
}

} // namespace OrbelCollector
