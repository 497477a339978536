#include "delivery/FailureBreaker.h"

#include "delivery/ReportLog.h"

#include <Log.h>

#include <mutex>

namespace OrbelDelivery {
namespace FailureBreaker {
namespace {

struct BreakerState {
    std::mutex mutex;
    int consecutiveFailures = 0;
    bool open = false;
    bool probeRunning = false;
    Clock::time_point openUntil;
};

BreakerState& state()
{
    // Never destroyed: pool jobs may still finish while statics are torn down at exit.
    static BreakerState* const breaker = new BreakerState;
    return *breaker;
}

} // namespace

Decision beforeTransfer(Clock::time_point now)
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    if (!breaker.open)
        return Decision::Transfer;
    if (now < breaker.openUntil || breaker.probeRunning)
        return Decision::Skip;
    // The window is over: this job tries the server; the others keep waiting on disk.
    breaker.probeRunning = true;
    return Decision::Probe;
}

void afterNetworkFailure(Decision decision, Clock::time_point now)
{
    BreakerState& breaker = state();
    {
        std::lock_guard<std::mutex> lock(breaker.mutex);
        ++breaker.consecutiveFailures;
        const bool opens = decision == Decision::Probe
                           || (!breaker.open && breaker.consecutiveFailures >= kFailuresToOpen);
        if (decision == Decision::Probe)
            breaker.probeRunning = false;
        if (!opens)
            return;
        breaker.open = true;
        breaker.openUntil = now + std::chrono::seconds(kOpenSeconds);
    }
    Log(ReportLog::kTag, ReportLog::kFailure,
        "report paused for %d seconds after %d network failures in a row", kOpenSeconds, kFailuresToOpen);
}

void afterHttpAnswer()
{
    BreakerState& breaker = state();
    std::lock_guard<std::mutex> lock(breaker.mutex);
    breaker.consecutiveFailures = 0;
    breaker.open = false;
    breaker.probeRunning = false;
}

} // namespace FailureBreaker
} // namespace OrbelDelivery
