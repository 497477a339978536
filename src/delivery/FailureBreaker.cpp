#include "delivery/FailureBreaker.h"

#include "delivery/ReportLog.h"

#include <Log.h>

#include <QtCore/QHash>

#include <mutex>

namespace OrbelDelivery {
namespace FailureBreaker {
namespace {

struct UrlState
{
    int consecutiveFailures = 0;
    bool open = false;
    bool probeRunning = false;
    Clock::time_point openUntil;
};

struct BreakerState
{
    std::mutex mutex;
    // Only URLs that failed or asked for a pause since their last answer have an entry, so
    // the table stays as small as the number of servers that are down at once.
    QHash<QString, UrlState> urls;
};

BreakerState& state()
{
    // Never destroyed: pool jobs may still finish while statics are torn down at exit.
    static BreakerState* const breaker = new BreakerState;
    return *breaker;
}

// Opens @p url's breaker until @p until; true when this is a new pause rather than a transfer
// that was already under way when the pause began.
bool open(UrlState& url, Decision decision, Clock::time_point until)
{
    if (decision == Decision::Probe)
        url.probeRunning = false;
    if (url.open && decision != Decision::Probe) {
        if (until > url.openUntil)
            url.openUntil = until;
        return false;
    }
    url.open = true;
    url.openUntil = until;
    return true;
}

} // namespace

Decision beforeTransfer(const QString& url, Clock::time_point now)
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    const auto found = breaker.urls.find(url);
    if (found == breaker.urls.end() || !found->open)
        return Decision::Transfer;
    if (now < found->openUntil || found->probeRunning)
        return Decision::Skip;
    // The pause is over: this job tries the server; the others keep waiting on disk.
    found->probeRunning = true;
    return Decision::Probe;
}

void afterNetworkFailure(const QString& url, Decision decision, Clock::time_point now)
{
    BreakerState& breaker = state();
    {
        std::lock_guard<std::mutex> lock(breaker.mutex);
        UrlState& failing = breaker.urls[url];
        ++failing.consecutiveFailures;
        if (decision != Decision::Probe
            && (failing.open || failing.consecutiveFailures < kFailuresToOpen))
            return;
        open(failing, decision, now + std::chrono::seconds(kOpenSeconds));
    }
    Log(ReportLog::kTag, ReportLog::kFailure,
        "report paused for %d seconds after %d network failures in a row", kOpenSeconds,
        kFailuresToOpen);
}

void afterServerPause(const QString& url, Decision decision, int seconds, Clock::time_point now)
{
    BreakerState& breaker = state();
    {
        std::lock_guard<std::mutex> lock(breaker.mutex);
        UrlState& paused = breaker.urls[url];
        paused.consecutiveFailures = 0;
        if (!open(paused, decision, now + std::chrono::seconds(seconds)))
            return;
    }
    Log(ReportLog::kTag, ReportLog::kFailure, "report paused for %d seconds as the server asked",
        seconds);
}

void afterHttpAnswer(const QString& url)
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    breaker.urls.remove(url);
}

void forgetAll()
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    breaker.urls.clear();
}

} // namespace FailureBreaker
} // namespace OrbelDelivery
