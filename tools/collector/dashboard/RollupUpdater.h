#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPUPDATER_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPUPDATER_H

#include "dashboard/ConnectionPool.h"
#include "dashboard/Rollup.h"
#include "dashboard/RollupPace.h"
#include "dashboard/RollupTurn.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace OrbelCollector {

/**
 * Keeps the roll-ups current. A request adds what little arrived since the last one itself, so
 * a page shows every report it can; a larger backlog (a bulk import, a first start on a full
 * store) is left to a thread of its own, and the page answers at once from what is counted so
 * far. That thread rolls up one short batch at a time and pauses between them, so that requests
 * and the ingesting writer always get their turn. One of them rolls up at a time in this
 * process; the store's locks keep other processes right.
 */
class RollupUpdater
{
public:
    /**
     * @p background: keep a thread rolling up (only where the dashboard can be read at all).
     * @p timeZone (when not empty) is made the roll-ups' zone before this process first rolls
     * up; the roll-ups are counted again in it when the store had another. Empty: whatever zone
     * the store holds, as another collector may have set it. @p pace: how much a request adds
     * itself, and how often the background looks.
     */
    RollupUpdater(ConnectionPool& pool, bool background, std::string timeZone = std::string(),
                  RollupPace pace = RollupPace());
    ~RollupUpdater();
    RollupUpdater(const RollupUpdater&) = delete;
    RollupUpdater& operator=(const RollupUpdater&) = delete;

    /**
     * Adds up to a request's share of batches on @p database. @p progress says what is counted
     * and how many reports are still waiting (0 when the roll-ups hold every report stored).
     */
    bool catchUpForRequest(Database& database, RollupProgress* progress, std::string* error);

private:
    void rollUpInBackground();
    bool catchUpInBackground(Database& database);
    std::int64_t pendingEstimate(Database& database, std::int64_t counted);
    /** Waits @p duration or until stopped or woken; false when stopping. */
    template <typename Duration> bool pause(Duration duration, bool wakeable);
    void wake();
    /** Sets the zone asked for, once; false (logged) when the store could not be written. */
    bool settleTimeZone(Database& database, std::string* error);

    ConnectionPool& m_pool;
    const std::string m_timeZone;
    const RollupPace m_pace;
    bool m_timeZoneSettled = false; // guarded by m_rollupMutex
    RollupTurn m_rollupMutex;
    std::mutex m_stateMutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_woken = false;
    // Reports stored (counted plus pending) when the background last counted them; -1: never.
    std::atomic<std::int64_t> m_storedWhenCounted{-1};
    std::atomic<bool> m_catchingUp{false}; // the background is working through a backlog
    std::thread m_thread; // started by the constructor when in the background, joined at the end
};

} // namespace OrbelCollector

#endif
