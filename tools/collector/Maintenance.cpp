/*
 * Runs one background thread that, at each interval, files the counts gathered in Stats and then
 * deletes reports older than the retention window. The store is opened when first needed and
 * dropped after a failed operation, so the next use opens it afresh. A deletion must first get a
 * cutoff from retentionCutoff and then pass the size check in withinShare. The mutex guards only
 * the stop flag; the store and the retention state belong to the thread once it runs.
 */
#include "Maintenance.h"

#include "UtcTime.h"

#include <algorithm>

namespace OrbelCollector {
namespace {

constexpr std::int64_t kMinuteMs = std::int64_t{60} * 1000;
constexpr std::int64_t kDayMs = kMsPerDay;

} // namespace

// Members are initialised in the order of their declaration, so m_thread must stay declared after
// everything run() uses.
Maintenance::Maintenance(GroupCommitWriter::StoreOpener open, Stats& stats, Settings settings,
                         Log log)
    : m_open(std::move(open))
    , m_stats(stats)
    , m_settings(std::move(settings))
    , m_log(std::move(log))
    , m_earliestClockMs(m_settings.clock())
    , m_thread([this] { run(); })
{
}

Maintenance::~Maintenance()
{
    stop();
}

// Returns once the thread has filed its last counts. The flag is set under the lock so that the
// wake-up cannot fall between the thread's check and its wait. A second call, as from the
// destructor, finds nothing to join.
void Maintenance::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

bool Maintenance::ensureStore()
{
    if (m_store)
        return true;
    std::string error;
    m_store = m_open(&error);
    if (!m_store)
        m_log(LogLevel::Error, "maintenance cannot open the database: " + error);
    return m_store != nullptr;
}

void Maintenance::run()
{
    // Integer division rounds down to the whole minute: 125000 ms becomes 120000.
    std::int64_t minuteStartMs = m_settings.clock() / kMinuteMs * kMinuteMs;
    deleteExpired();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const bool stopping
            = m_wake.wait_for(lock, m_settings.interval, [this] { return m_stopping; });
        // The lock is released during database work so that stop() can set its flag meanwhile.
        lock.unlock();
        fileCounts(minuteStartMs);
        minuteStartMs = m_settings.clock() / kMinuteMs * kMinuteMs;
        // The test comes after fileCounts, so the counts since the last round are filed on a stop
        // too, but no new deletion begins.
        if (stopping)
            return;
        deleteExpired();
        lock.lock();
    }
}

void Maintenance::fileCounts(std::int64_t minuteStartMs)
{
    const MinuteCounts counts = m_stats.take(minuteStartMs);
    // Logged before the store is tried, so the counts are still in the log when filing them fails.
    m_log(LogLevel::Info, formatMinuteCounts(counts));
    std::string error;
    if (ensureStore() && !m_store->addMinuteCounts(counts, &error)) {
        m_log(LogLevel::Error, "cannot file the minute's counts: " + error);
        m_store.reset();
    }
}

// Warns only when the reason changes, so a lasting refusal is not repeated at each interval. A
// pass that clears both checks resets the reason, and a later refusal is then logged again.
void Maintenance::refuse(Refusal reason, const std::string& line)
{
    if (reason != m_lastRefusal)
        m_log(LogLevel::Warning, line);
    m_lastRefusal = reason;
}

bool Maintenance::retentionCutoff(std::int64_t* cutoffMs)
{
    const std::int64_t now = m_settings.clock();
    m_earliestClockMs = std::min(m_earliestClockMs, now);
    ReportQuery newestQuery;
    newestQuery.newestFirst = true;
    newestQuery.limit = 1;
    // Stays -1 when no report is found, which tells an empty store from a real time.
    std::int64_t newestMs = -1;
    std::string error;
    if (!m_store->forEachReport(
            newestQuery,
            [&newestMs](const StoredReport& report) {
                newestMs = report.receivedAtMs;
                return false;
            },
            &error)) {
        m_log(LogLevel::Error, "cannot read the newest report for retention: " + error);
        m_store.reset();
        return false;
    }
    if (newestMs < 0)
        return false; // nothing stored
    // The store's own history says the clock went back: its days cannot be trusted.
    if (newestMs > now + kClockToleranceMs) {
        refuse(Refusal::ClockBehind, "retention paused: the newest report was received at "
                                         + formatUtc(newestMs) + ", ahead of the clock ("
                                         + formatUtc(now)
                                         + "); nothing is deleted until the clock passes it");
        return false;
    }
    const std::int64_t windowMs = m_settings.keepDays * kDayMs;
    *cutoffMs = std::min(
        {now - windowMs, newestMs - windowMs, m_earliestClockMs, m_stats.earliestReceived()});
    return true;
}

// Counts what the pass would delete, and whether that is within the share a pass may take: a
// store is not emptied in one pass by a clock that ran ahead.
bool Maintenance::withinShare(std::int64_t cutoffMs, std::int64_t* toDelete)
{
    std::string error;
    std::int64_t kept = 0;
    // The second count needs the first one's result and is skipped when there is nothing to delete
    // or the operator has confirmed. It asks for no more than one report above the number that
    // settles the question.
    const bool counted = m_store->countReceived(0, cutoffMs, 0, toDelete, &error)
                         && (*toDelete == 0 || m_settings.confirmRetention
                             || m_store->countReceived(
                                 cutoffMs, 0, *toDelete * (kLargestShare - 1) + 1, &kept, &error));
    if (!counted) {
        m_log(LogLevel::Error, "cannot count old reports: " + error);
        m_store.reset();
        return false;
    }
    // If kLargestShare is 4, deleting 10 reports needs at least 30 kept, so that the 10 are at
    // most a quarter of 40.
    if (*toDelete == 0 || m_settings.confirmRetention || kept >= *toDelete * (kLargestShare - 1))
        return true;
    refuse(Refusal::TooLarge,
           "retention refused: deleting " + std::to_string(*toDelete) + " reports received before "
               + formatUtc(cutoffMs) + " (--keep-days " + std::to_string(m_settings.keepDays)
               + ") would take more than a quarter of the store in one pass; start with "
                 "--confirm-retention to allow it");
    return false;
}

void Maintenance::deleteExpired()
{
    if (m_settings.keepDays <= 0 || !ensureStore())
        return;
    std::int64_t cutoffMs = 0;
    std::int64_t toDelete = 0;
    // The order matters: when retentionCutoff fails it may have dropped the store that withinShare
    // uses, and the cutoff is not set.
    if (!retentionCutoff(&cutoffMs) || !withinShare(cutoffMs, &toDelete))
        return;
    m_lastRefusal = Refusal::None;
    if (toDelete >= kLargeDeletion)
        m_log(LogLevel::Warning, "retention will delete " + std::to_string(kLargeDeletion)
                                     + " or more reports received before " + formatUtc(cutoffMs)
                                     + " (--keep-days " + std::to_string(m_settings.keepDays)
                                     + ")");
    std::int64_t deleted = 0;
    std::string error;
    if (!m_store->deleteReceivedBefore(cutoffMs, &deleted, &error)) {
        m_log(LogLevel::Error, "cannot delete old reports: " + error);
        m_store.reset();
    } else if (deleted > 0) {
        m_log(LogLevel::Info, "deleted " + std::to_string(deleted) + " reports older than "
                                  + std::to_string(m_settings.keepDays) + " days");
    }
}

} // namespace OrbelCollector
