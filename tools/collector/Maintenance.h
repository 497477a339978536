#ifndef ORBELREPORT_COLLECTOR_MAINTENANCE_H
#define ORBELREPORT_COLLECTOR_MAINTENANCE_H

#include "ConsoleLog.h"
#include "Stats.h"
#include "UtcTime.h"
#include "writer/GroupCommitWriter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace OrbelCollector {

/**
 * The background thread: once a minute it prints the minute's counts as one line, adds them to
 * the database's minute_counts table and, with a retention, deletes the reports older than it.
 * It works on a store of its own, so none of this waits in the writer's queue.
 *
 * Retention trusts no single reading of the clock: it never deletes a report received at or
 * after the earliest time this run has read or stamped on a report (so nothing this run
 * answered 2xx, even under a clock that went back and then ahead again), nor one newer
 * than the newest stored report minus the window (so a quiet store is not emptied), whatever
 * the clock says now. It deletes nothing while the newest report is ahead of the clock (the
 * clock went back), nor, unless confirmed, in a pass that would take more than a quarter of the
 * store (the clock went ahead, or a report came from a clock that was). What it refuses is
 * logged once, until the reason changes. A large deletion is announced on a line of its own
 * before it runs.
 */
class Maintenance
{
public:
    struct Settings
    {
        int keepDays = 0; // 0 keeps every report
        std::chrono::milliseconds interval{60000};
        std::function<std::int64_t()> clock = nowMs; // UTC milliseconds
        bool confirmRetention = false;               // lets a pass delete more than kLargestShare
    };

    /** A deletion of at least this many reports is logged before it runs. */
    static constexpr std::int64_t kLargeDeletion = 1000;
    /** Without Settings::confirmRetention a pass deletes at most 1/kLargestShare of the store. */
    static constexpr std::int64_t kLargestShare = 4;
    /** How far the newest report may be ahead of the clock (collectors' clocks differ a little). */
    static constexpr std::int64_t kClockToleranceMs = std::int64_t{5} * 60 * 1000;

    /** Where its lines go: the minute's counts and deletions as information, failures as errors. */
    using Log = std::function<void(LogLevel level, const std::string& line)>;

    Maintenance(GroupCommitWriter::StoreOpener open, Stats& stats, Settings settings, Log log);
    /** Stops as stop() does. */
    ~Maintenance();
    Maintenance(const Maintenance&) = delete;
    Maintenance& operator=(const Maintenance&) = delete;

    /** Files the counts of the last, partial minute and joins the thread. */
    void stop();

private:
    void run();
    void fileCounts(std::int64_t minuteStartMs);
    void deleteExpired();
    bool retentionCutoff(std::int64_t* cutoffMs);
    bool withinShare(std::int64_t cutoffMs, std::int64_t* toDelete);
    bool ensureStore();

    enum class Refusal { None, ClockBehind, TooLarge };
    void refuse(Refusal reason, const std::string& line);

    const GroupCommitWriter::StoreOpener m_open;
    Stats& m_stats;
    const Settings m_settings;
    const Log m_log;
    std::unique_ptr<Store> m_store;
    std::int64_t m_earliestClockMs;        // the lowest reading of the clock since this run began
    Refusal m_lastRefusal = Refusal::None; // logged once until the reason changes

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace OrbelCollector

#endif
