#include "Maintenance.h"

#include "UtcTime.h"

namespace OrbelCollector {
namespace {

constexpr std::int64_t kMinuteMs = std::int64_t{60} * 1000;
constexpr std::int64_t kDayMs = kMsPerDay;

} // namespace

Maintenance::Maintenance(GroupCommitWriter::StoreOpener open, Stats& stats, Settings settings,
                         GroupCommitWriter::ErrorLog log)
    : m_open(std::move(open))
    , m_stats(stats)
    , m_settings(settings)
    , m_log(std::move(log))
    , m_thread([this] { run(); })
{
}

Maintenance::~Maintenance()
{
    stop();
}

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
        m_log("maintenance cannot open the database: " + error);
    return m_store != nullptr;
}

void Maintenance::run()
{
    std::int64_t minuteStartMs = nowMs() / kMinuteMs * kMinuteMs;
    deleteExpired();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const bool stopping
            = m_wake.wait_for(lock, m_settings.interval, [this] { return m_stopping; });
        lock.unlock();
        fileCounts(minuteStartMs);
        minuteStartMs = nowMs() / kMinuteMs * kMinuteMs;
        if (stopping)
            return;
        deleteExpired();
        lock.lock();
    }
}

void Maintenance::fileCounts(std::int64_t minuteStartMs)
{
    const MinuteCounts counts = m_stats.take(minuteStartMs);
    m_log(formatMinuteCounts(counts));
    std::string error;
    if (ensureStore() && !m_store->addMinuteCounts(counts, &error)) {
        m_log("cannot file the minute's counts: " + error);
        m_store.reset();
    }
}

void Maintenance::deleteExpired()
{
    if (m_settings.keepDays <= 0 || !ensureStore())
        return;
    std::int64_t deleted = 0;
    std::string error;
    if (!m_store->deleteReceivedBefore(nowMs() - m_settings.keepDays * kDayMs, &deleted, &error)) {
        m_log("cannot delete old reports: " + error);
        m_store.reset();
    } else if (deleted > 0) {
        m_log("deleted " + std::to_string(deleted) + " reports older than "
              + std::to_string(m_settings.keepDays) + " days");
    }
}

} // namespace OrbelCollector
