#include "dashboard/RollupUpdater.h"

#include "ConsoleLog.h"

#include <chrono>

namespace OrbelCollector {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough to let a background batch finish (a few tens of ms), short enough not to be felt.
constexpr auto kRequestLockWait = std::chrono::milliseconds(100);
// Between two background batches: the writer, whose busy timeout is short, takes the write lock
// here, and a waiting request takes the roll-up.
constexpr auto kBackgroundBatchPause = std::chrono::milliseconds(5);

} // namespace

RollupUpdater::RollupUpdater(ConnectionPool& pool, bool background, std::string timeZone,
                             RollupPace pace)
    : m_pool(pool)
    , m_timeZone(std::move(timeZone))
    , m_pace(pace)
    , m_timeZoneSettled(m_timeZone.empty())
{
    if (background)
        m_thread = std::thread([this] { rollUpInBackground(); });
}

RollupUpdater::~RollupUpdater()
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool RollupUpdater::catchUpForRequest(Database& database, RollupProgress* progress,
                                      std::string* error)
{
    bool caughtUp = false;
    {
        std::unique_lock<RollupTurn> lock(m_rollupMutex, std::defer_lock);
        // During a catch-up the request's share would not finish it: answer at once instead.
        if (!m_catchingUp && lock.try_lock_for(kRequestLockWait)) {
            const Clock::time_point started = Clock::now();
            const auto withinBudget = [this, started] {
                return !m_pace.requestTimeBudget
                       || Clock::now() - started < *m_pace.requestTimeBudget;
            };
            RollupBatch batch;
            batch.full = true;
            bool ok = settleTimeZone(database, error);
            for (int count = 0; ok && batch.full && count < m_pace.requestBatches && withinBudget();
                 ++count)
                ok = rollUpBatch(database, kRollupBatchReports, &batch, error);
            // A roll-up that could not write (the store busy) leaves the page to answer from
            // what is counted, as during a catch-up.
            if (!ok)
                logError("dashboard: the roll-up failed: " + *error);
            caughtUp = ok && !batch.full;
        }
        if (!readRolledUpCount(database, &progress->counted, error, &progress->timeZone))
            return false;
    }
    progress->pending = 0;
    if (caughtUp)
        return true;
    progress->pending = pendingEstimate(database, progress->counted);
    wake();
    return true;
}

// Counting the backlog exactly takes time in proportion to it, so a page uses the background's
// last count and, until there is one, the ids still to come.
std::int64_t RollupUpdater::pendingEstimate(Database& database, std::int64_t counted)
{
    const std::int64_t stored = m_storedWhenCounted.load();
    if (stored > counted)
        return stored - counted;
    std::int64_t pending = 0;
    std::string ignored;
    database.query(
        "SELECT (SELECT MAX(id) FROM reports) - last_report_id FROM rollup_state WHERE id = 1", {},
        [&pending](const SqlRow& row) {
            if (!row.isNull(0))
                pending = row.integer(0);
        },
        &ignored);
    return pending > 0 ? pending : 0;
}

void RollupUpdater::rollUpInBackground()
{
    for (;;) {
        {
            ConnectionPool::Lease lease = m_pool.take();
            if (lease && !catchUpInBackground(*lease))
                lease.discard();
        }
        if (!pause(m_pace.backgroundInterval, true))
            return;
    }
}

bool RollupUpdater::catchUpInBackground(Database& database)
{
    // Whatever way this ends, the requests roll up for themselves again.
    struct CatchingUp
    {
        std::atomic<bool>& flag;
        ~CatchingUp() { flag = false; }
    } catchingUp{m_catchingUp};
    bool counted = false;
    for (;;) {
        RollupBatch batch;
        std::string error;
        bool ok = false;
        {
            std::lock_guard<RollupTurn> lock(m_rollupMutex);
            ok = settleTimeZone(database, &error)
                 && rollUpBatch(database, kRollupBatchReports, &batch, &error);
        }
        if (!ok) {
            logError("dashboard: the roll-up failed: " + error);
            return false;
        }
        if (!batch.full)
            return true;
        // Behind by more than a batch: count the backlog once, so pages can say how far it is.
        if (!counted) {
            counted = true;
            m_catchingUp = true;
            RollupProgress progress;
            if (readRollupProgress(database, &progress, &error))
                m_storedWhenCounted.store(progress.counted + progress.pending);
        }
        if (!pause(kBackgroundBatchPause, false))
            return true;
    }
}

bool RollupUpdater::settleTimeZone(Database& database, std::string* error)
{
    if (m_timeZoneSettled)
        return true;
    bool changed = false;
    if (!setRollupTimeZone(database, m_timeZone, &changed, error))
        return false;
    m_timeZoneSettled = true;
    if (changed) {
        // Every report is counted again; the pages say how far that has come meanwhile.
        m_storedWhenCounted.store(-1);
        logLine("dashboard: the roll-ups now count days in " + m_timeZone
                + "; counting every report again");
    }
    return true;
}

template <typename Duration> bool RollupUpdater::pause(Duration duration, bool wakeable)
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_changed.wait_for(lock, duration,
                       [this, wakeable] { return m_stopping || (wakeable && m_woken); });
    if (wakeable)
        m_woken = false;
    return !m_stopping;
}

void RollupUpdater::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_woken = true;
    }
    m_changed.notify_all();
}

} // namespace OrbelCollector
