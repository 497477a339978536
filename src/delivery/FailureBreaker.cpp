#include "delivery/FailureBreaker.h"

#include "delivery/ReportLog.h"

#include <Log.h>

#include <QtCore/QHash>

#include <algorithm>
#include <mutex>

namespace OrbelDelivery {
namespace FailureBreaker {
namespace {

struct UrlState
{
    int consecutiveFailures = 0;
    // Network pauses in a row: each failed probe doubles the next one.
    int networkPauses = 0;
    bool open = false;
    bool probeRunning = false;
    // A server-asked pause ends at its time, whatever answers come before.
    bool serverAsked = false;
    std::uint64_t openingSerial = 0;
    Clock::time_point openedAt;
    Clock::time_point openUntil;
};

struct BreakerState
{
    std::mutex mutex;
    // Counts every opening of every URL, so that a ticket tells which pauses it began after.
    std::uint64_t openings = 0;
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
bool open(BreakerState& breaker, UrlState& url, const Ticket& ticket, Clock::time_point now,
          Clock::time_point until)
{
    if (ticket.decision == Decision::Probe)
        url.probeRunning = false;
    if (url.open && ticket.decision != Decision::Probe) {
        if (until > url.openUntil)
            url.openUntil = until;
        return false;
    }
    url.open = true;
    url.openedAt = now;
    url.openUntil = until;
    url.openingSerial = ++breaker.openings;
    return true;
}

int networkPauseSeconds(int pausesBefore)
{
    int seconds = kFirstNetworkPauseSeconds;
    for (int i = 0; i < pausesBefore && seconds < kLongestNetworkPauseSeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kLongestNetworkPauseSeconds);
}

} // namespace

Ticket beforeTransfer(const QString& url, Clock::time_point now)
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    Ticket ticket;
    ticket.pausesOpened = breaker.openings;
    const auto found = breaker.urls.find(url);
    if (found == breaker.urls.end() || !found->open)
        return ticket;
    if (now < found->openUntil || found->probeRunning) {
        ticket.decision = Decision::Skip;
        return ticket;
    }
    // The pause is over: this job tries the server; the others keep waiting.
    found->probeRunning = true;
    ticket.decision = Decision::Probe;
    return ticket;
}

Ticket unconditionalTransfer()
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    Ticket ticket;
    ticket.pausesOpened = breaker.openings;
    return ticket;
}

void afterNetworkFailure(const QString& url, const Ticket& ticket, Clock::time_point now)
{
    BreakerState& breaker = state();
    int seconds = 0;
    int failures = 0;
    {
        std::lock_guard<std::mutex> lock(breaker.mutex);
        UrlState& failing = breaker.urls[url];
        ++failing.consecutiveFailures;
        if (ticket.decision != Decision::Probe
            && (failing.open || failing.consecutiveFailures < kFailuresToOpen))
            return;
        seconds = networkPauseSeconds(failing.networkPauses);
        ++failing.networkPauses;
        failing.serverAsked = false;
        failures = failing.consecutiveFailures;
        open(breaker, failing, ticket, now, now + std::chrono::seconds(seconds));
    }
    Log(ReportLog::kTag, ReportLog::kFailure,
        "report paused for %d seconds after %d network failures in a row", seconds, failures);
}

void afterServerPause(const QString& url, const Ticket& ticket, int seconds, Clock::time_point now)
{
    BreakerState& breaker = state();
    {
        std::lock_guard<std::mutex> lock(breaker.mutex);
        UrlState& paused = breaker.urls[url];
        paused.consecutiveFailures = 0;
        paused.networkPauses = 0;
        paused.serverAsked = true;
        if (!open(breaker, paused, ticket, now, now + std::chrono::seconds(seconds)))
            return;
    }
    Log(ReportLog::kTag, ReportLog::kFailure, "report paused for %d seconds as the server asked",
        seconds);
}

void afterHttpAnswer(const QString& url, const Ticket& ticket, Clock::time_point now)
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    const auto found = breaker.urls.find(url);
    if (found == breaker.urls.end())
        return;
    if (found->open) {
        // Sent before the pause opened: the answer is about the server as it was then.
        if (ticket.pausesOpened < found->openingSerial)
            return;
        // A report without a spool file goes out even in a pause; its answer cannot shorten
        // what the server asked for.
        if (found->serverAsked && now < found->openUntil && ticket.decision != Decision::Probe)
            return;
    }
    breaker.urls.erase(found);
}

void afterAbandonedTransfer(const QString& url, const Ticket& ticket)
{
    if (ticket.decision != Decision::Probe)
        return;
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    const auto found = breaker.urls.find(url);
    if (found != breaker.urls.end())
        found->probeRunning = false;
}

Pause pauseOf(const QString& url, Clock::time_point now)
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    Pause pause;
    const auto found = breaker.urls.constFind(url);
    if (found == breaker.urls.constEnd() || !found->open)
        return pause;
    pause.openedAt = found->openedAt;
    pause.openUntil = found->openUntil;
    if (now < found->openUntil)
        pause.stage = Pause::Stage::Open;
    else
        pause.stage = found->probeRunning ? Pause::Stage::Probing : Pause::Stage::ProbeDue;
    return pause;
}

void forgetAll()
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    breaker.urls.clear();
}

} // namespace FailureBreaker
} // namespace OrbelDelivery
