#include "delivery/DeliveryQueue.h"

#include "delivery/CurlGlobal.h"
#include "delivery/FailureBreaker.h"
#include "delivery/KestDeviceReportPrivate.h"
#include "delivery/ProcessEnd.h"
#include "delivery/ReportLog.h"
#include "delivery/Spool.h"
#include "delivery/ThreadHandoff.h"

#include <Log.h>

#include <QtCore/QRandomGenerator>
#include <QtCore/QRunnable>
#include <QtCore/QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace OrbelDelivery {
namespace DeliveryQueue {
namespace {

using Clock = FailureBreaker::Clock;
using Stage = FailureBreaker::Pause::Stage;

constexpr int kJobPriority = 0;
constexpr qint64 kMegabyte = qint64(1024) * 1024;

struct UrlQueue
{
    std::deque<WaitingReport> heldBack;
    std::deque<SpoolListing> listings;
    int running = 0;
    // A job is on its way to probe the server; no other starts until it has answered.
    bool probeStarted = false;
    bool wakeSet = false;
    Clock::time_point wakeAt;

    bool hasWaiting() const
    {
        return !heldBack.empty()
               || std::any_of(listings.begin(), listings.end(),
                              [](const SpoolListing& listing) { return !listing.isEmpty(); });
    }
};

struct QueueState
{
    std::mutex mutex;
    std::condition_variable wake;
    std::map<QString, UrlQueue> urls;
    std::thread waker;
    bool wakerRunning = false;
    bool wakerStop = false;
};

QueueState& state()
{
    // Never destroyed: pool jobs may still end while statics are torn down at exit.
    static QueueState* const queue = new QueueState;
    return *queue;
}

// The next report to start: those held back first, as they have waited longest, once their
// time has come.
bool takeNext(UrlQueue& queue, Clock::time_point now, WaitingReport* report)
{
    if (!queue.heldBack.empty() && queue.heldBack.front().notBefore <= now) {
        *report = std::move(queue.heldBack.front());
        queue.heldBack.pop_front();
        return true;
    }
    while (!queue.listings.empty()) {
        SpoolListing& listing = queue.listings.front();
        if (!listing.isEmpty()) {
            report->directory = listing.directory();
            report->file = listing.takeNewest();
            report->networkFailures = 0;
            report->notBefore = Clock::time_point();
            return true;
        }
        queue.listings.pop_front();
    }
    return false;
}

void waitForWakes();

// Under the queue's lock: @p url is pumped again at @p at, or at once if that is earlier than
// the wake it had.
void wakeAt(QueueState& queue, UrlQueue& url, Clock::time_point at)
{
    if (url.wakeSet && url.wakeAt <= at)
        return;
    url.wakeAt = at;
    url.wakeSet = true;
    if (!queue.wakerRunning) {
        if (queue.waker.joinable())
            queue.waker.join(); // one that saw a stop and is gone
        queue.wakerStop = false;
        queue.wakerRunning = true;
        queue.waker = std::thread(&waitForWakes);
    }
    queue.wake.notify_all();
}

// Under the queue's lock: the end of @p pause plus a random part.
void wakeAfterPause(QueueState& queue, UrlQueue& url, const FailureBreaker::Pause& pause)
{
    if (url.wakeSet && url.wakeAt >= pause.openUntil)
        return;
    const auto spread = resumeSpread(
        std::chrono::duration_cast<std::chrono::milliseconds>(pause.openUntil - pause.openedAt));
    const auto extra = std::chrono::milliseconds(
        QRandomGenerator::global()->bounded(static_cast<quint32>(spread.count()) + 1));
    url.wakeSet = false;
    wakeAt(queue, url, pause.openUntil + extra);
}

void pump(const QString& url)
{
    QueueState& queue = state();
    std::vector<KestDeviceReportPrivate*> jobs;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (ProcessEnd::isEnding())
            return;
        const auto found = queue.urls.find(url);
        if (found == queue.urls.end())
            return;
        UrlQueue& waiting = found->second;
        if (!waiting.hasWaiting()) {
            if (waiting.running == 0 && !waiting.probeStarted)
                queue.urls.erase(found);
            return;
        }
        const FailureBreaker::Pause pause = FailureBreaker::pauseOf(url);
        int allowed = 0;
        bool probe = false;
        switch (pause.stage) {
        case Stage::Closed:
            allowed = kMaxTransfers - waiting.running;
            break;
        case Stage::ProbeDue:
            probe = !waiting.probeStarted && waiting.running < kMaxTransfers;
            allowed = probe ? 1 : 0;
            break;
        case Stage::Open:
            wakeAfterPause(queue, waiting, pause);
            break;
        case Stage::Probing:
            break; // its end starts the rest
        }
        const Clock::time_point now = Clock::now();
        WaitingReport report;
        bool slotsTaken = false;
        while (allowed > 0) {
            // A slot taken here travels with the job. When none is left, the end of a transfer
            // to this URL gives one back and pumps again: no wake is needed for that.
            TransferSlot slot = TransferSlots::take(url);
            slotsTaken = !slot;
            if (slotsTaken || !takeNext(waiting, now, &report))
                break;
            SpoolClaim claim = Spool::claim(report.file.path);
            if (!claim)
                continue; // on its way in another job, which sends it back if need be
            jobs.push_back(KestDeviceReportPrivate::queued(url, report, std::move(claim), probe,
                                                           std::move(slot)));
            ++waiting.running;
            --allowed;
            if (probe)
                waiting.probeStarted = true;
        }
        if (allowed > 0 && !slotsTaken && !waiting.heldBack.empty())
            wakeAt(queue, waiting, waiting.heldBack.front().notBefore);
    }
    for (KestDeviceReportPrivate* job : jobs)
        QThreadPool::globalInstance()->start(job, kJobPriority);
}

void waitForWakes()
{
    QueueState& queue = state();
    std::unique_lock<std::mutex> lock(queue.mutex);
    while (!queue.wakerStop) {
        const Clock::time_point now = Clock::now();
        bool any = false;
        Clock::time_point earliest = Clock::time_point::max();
        std::vector<QString> due;
        for (auto& entry : queue.urls) {
            UrlQueue& url = entry.second;
            if (!url.wakeSet)
                continue;
            if (url.wakeAt <= now) {
                url.wakeSet = false;
                due.push_back(entry.first);
            } else {
                any = true;
                earliest = std::min(earliest, url.wakeAt);
            }
        }
        if (!due.empty()) {
            lock.unlock();
            for (const QString& url : due)
                pump(url);
            lock.lock();
            continue;
        }
        if (any)
            queue.wake.wait_until(lock, earliest);
        else
            queue.wake.wait(lock);
    }
    queue.wakerRunning = false;
}

// Removes what a replay found past the spool's bounds, on a pool thread: deleting thousands of
// files is no work for the host's thread.
class SpoolTrim : public QRunnable
{
public:
    SpoolTrim(SpoolListing beyond, const SpoolLimits& limits)
        : m_beyond(std::move(beyond))
        , m_limits(limits)
    {
        announceHandoff(this);
    }

    void run() override
    {
        acceptHandoff(this);
        if (!m_presence.begin())
            return;
        const int removed = m_beyond.removeFiles(&ProcessEnd::isEnding);
        if (removed > 0)
            Log(ReportLog::kTag, ReportLog::kFailure,
                "removed the %d oldest reports: the spool keeps at most %d reports and %d MB",
                removed, m_limits.maxFiles, static_cast<int>(m_limits.maxBytes / kMegabyte));
    }

private:
    SpoolListing m_beyond;
    SpoolLimits m_limits;
    ProcessEnd::JobPresence m_presence;
};

} // namespace

void replay(const QString& url, SpoolListing listing, const SpoolLimits& limits)
{
    ensureCurlGlobalInit();
    ProcessEnd::watch();
    SpoolListing beyond = listing.splitOffBeyond(limits);
    if (!beyond.isEmpty())
        QThreadPool::globalInstance()->start(new SpoolTrim(std::move(beyond), limits),
                                             kJobPriority);
    {
        QueueState& queue = state();
        std::lock_guard<std::mutex> lock(queue.mutex);
        UrlQueue& waiting = queue.urls[url];
        // A newer listing of the same folder holds all the older one still had to give.
        waiting.listings.erase(std::remove_if(waiting.listings.begin(), waiting.listings.end(),
                                              [&listing](const SpoolListing& older) {
                                                  return older.directory() == listing.directory();
                                              }),
                               waiting.listings.end());
        waiting.listings.push_back(std::move(listing));
    }
    pump(url);
}

void jobEnded(const QString& url, const JobEnd& end)
{
    QueueState& queue = state();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        const auto found = queue.urls.find(url);
        if (found == queue.urls.end() && !end.heldBack)
            return; // nothing waits for this URL: the common case, a report delivered at once
        UrlQueue& waiting = found == queue.urls.end() ? queue.urls[url] : found->second;
        if (end.fromQueue && waiting.running > 0)
            --waiting.running;
        if (end.probeCandidate)
            waiting.probeStarted = false;
        if (end.heldBack && waiting.heldBack.size() < static_cast<size_t>(kMaxHeldReports))
            waiting.heldBack.push_back(*end.heldBack);
    }
    pump(url);
}

namespace {
std::atomic<bool> g_reportingOff{false};
} // namespace

bool reportingIsOff()
{
    return g_reportingOff.load();
}

void retarget(const QString& url)
{
    g_reportingOff.store(url.isEmpty());
    QueueState& queue = state();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        for (auto& entry : queue.urls) {
            if (entry.first == url)
                continue;
            UrlQueue& other = entry.second;
            std::deque<WaitingReport> staying;
            for (WaitingReport& report : other.heldBack) {
                if (report.keepsItsUrl)
                    staying.push_back(std::move(report));
                else if (!url.isEmpty())
                    queue.urls[url].heldBack.push_back(std::move(report));
            }
            if (!url.isEmpty()) {
                UrlQueue& target = queue.urls[url];
                for (SpoolListing& listing : other.listings)
                    target.listings.push_back(std::move(listing));
            }
            other.heldBack = std::move(staying);
            other.listings.clear();
        }
    }
    if (!url.isEmpty())
        pump(url);
}

void stopWaking()
{
    QueueState& queue = state();
    std::thread waker;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.wakerStop = true;
        queue.wake.notify_all();
        waker = std::move(queue.waker);
    }
    if (waker.joinable() && waker.get_id() != std::this_thread::get_id())
        waker.join();
    else if (waker.joinable())
        waker.detach();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.wakerRunning = false;
}

std::chrono::milliseconds resumeSpread(std::chrono::milliseconds length)
{
    return std::min(kLongestResumeSpread, std::max(kLeastResumeSpread, length / 4));
}

int waitingCount(const QString& url)
{
    QueueState& queue = state();
    std::lock_guard<std::mutex> lock(queue.mutex);
    const auto found = queue.urls.find(url);
    if (found == queue.urls.end())
        return 0;
    size_t count = found->second.heldBack.size();
    for (const SpoolListing& listing : found->second.listings)
        count += static_cast<size_t>(listing.size());
    return static_cast<int>(count);
}

void forgetAll()
{
    QueueState& queue = state();
    std::lock_guard<std::mutex> lock(queue.mutex);
    for (auto& entry : queue.urls) {
        entry.second.heldBack.clear();
        entry.second.listings.clear();
        entry.second.wakeSet = false;
    }
}

} // namespace DeliveryQueue
} // namespace OrbelDelivery
