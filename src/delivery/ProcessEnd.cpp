#include "delivery/ProcessEnd.h"

#include "delivery/ThreadConnections.h"

#include <QtCore/QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace OrbelDelivery {
namespace ProcessEnd {
namespace {

struct EndState
{
    std::mutex mutex;
    std::condition_variable jobGone;
    int liveJobs = 0;
    bool exitHooked = false;
    bool postRoutineHooked = false;
    // Set by the post routine alone: the host may go on after its application has gone.
    bool endedWithApplication = false;
    bool exiting = false;
    std::atomic<bool> ending{false};
    std::atomic<bool> stopTransfers{false};
};

EndState& state()
{
    // Never destroyed: it is what the end of the process, and the jobs it waits for, use.
    static EndState* const end = new EndState;
    return *end;
}

void endNow()
{
    using Clock = std::chrono::steady_clock;
    EndState& end = state();
    std::unique_lock<std::mutex> lock(end.mutex);
    end.ending = true;
    const auto noJobs = [&end] { return end.liveJobs == 0; };
    if (!end.jobGone.wait_until(lock, Clock::now() + std::chrono::milliseconds(kGraceMilliseconds),
                                noJobs)) {
        end.stopTransfers = true;
        lock.unlock();
        // Transfers waiting on a silent server would see the flag only at their next tick.
        wakeEveryTransfer();
        lock.lock();
        end.jobGone.wait_for(lock, std::chrono::milliseconds(kUnwindMilliseconds), noJobs);
    }
    // Idle threads' connections would otherwise be closed when the pool's threads exit, after
    // the TLS library has cleaned up.
    if (end.liveJobs == 0) {
        lock.unlock();
        closeIdleConnections();
    }
}

void endWithApplication()
{
    {
        EndState& end = state();
        std::lock_guard<std::mutex> lock(end.mutex);
        end.postRoutineHooked = false;
        end.endedWithApplication = true;
    }
    endNow();
}

void endWithProcess()
{
    {
        EndState& end = state();
        std::lock_guard<std::mutex> lock(end.mutex);
        end.exiting = true;
    }
    endNow();
}

} // namespace

void watch()
{
    EndState& end = state();
    std::lock_guard<std::mutex> lock(end.mutex);
    if (end.endedWithApplication && !end.exiting) {
        end.endedWithApplication = false;
        end.ending = false;
        end.stopTransfers = false;
    }
    // Qt runs and forgets its post routines when an application goes: the next one needs its own.
    if (!end.postRoutineHooked && QCoreApplication::instance()) {
        qAddPostRoutine(&endWithApplication);
        end.postRoutineHooked = true;
    }
    if (!end.exitHooked) {
        std::atexit(&endWithProcess);
        end.exitHooked = true;
    }
}

bool ending()
{
    return state().ending.load(std::memory_order_acquire);
}

bool transfersMustStop()
{
    return state().stopTransfers.load(std::memory_order_acquire);
}

JobPresence::JobPresence()
{
    EndState& end = state();
    std::lock_guard<std::mutex> lock(end.mutex);
    ++end.liveJobs;
}

JobPresence::~JobPresence()
{
    EndState& end = state();
    std::lock_guard<std::mutex> lock(end.mutex);
    if (--end.liveJobs == 0)
        end.jobGone.notify_all();
}

} // namespace ProcessEnd
} // namespace OrbelDelivery
