#include "delivery/ProcessEnd.h"

#include "delivery/DeliveryQueue.h"
#include "delivery/LibraryLifetime.h"
#include "delivery/ThreadConnections.h"

#include <QtCore/QCoreApplication>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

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
    std::condition_variable jobBegan;
    int liveJobs = 0;
    // Alive and not yet begun: queued in the pool, or still being made.
    int waitingJobs = 0;
    bool exitHooked = false;
    bool postRoutineHooked = false;
    // Set by the post routine alone: the host may go on after its application has gone.
    bool endedWithApplication = false;
    bool exiting = false;
    bool ending = false;
    std::atomic<bool> stopTransfers{false};
};

#if defined(Q_OS_WIN)
// Set when the DLL is detached from a process that ends. Windows has ended every other thread
// by then, pool threads in the middle of a job included: there is nothing left to wait for,
// and a lock that a killed thread held would never be released. Their files are still there.
std::atomic<bool> otherThreadsGone{false};
#endif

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
    const Clock::time_point start = Clock::now();
    const Clock::time_point settleLimit
        = start + std::chrono::milliseconds(kSettleLimitMilliseconds);
    // A job whose thread is already woken begins within moments; one still queued behind busy
    // threads would wait for seconds.
    while (!end.ending && end.waitingJobs > 0 && Clock::now() < settleLimit) {
        const int waiting = end.waitingJobs;
        if (!end.jobBegan.wait_for(lock, std::chrono::milliseconds(kSettleMilliseconds),
                                   [&end, waiting] { return end.waitingJobs < waiting; }))
            break;
    }
    end.ending = true;
    // Its thread may be making a job, which takes this lock.
    lock.unlock();
    DeliveryQueue::stopWaking();
    lock.lock();
    const auto noJobs = [&end] { return end.liveJobs == 0; };
    if (!end.jobGone.wait_until(lock, start + std::chrono::milliseconds(kGraceMilliseconds),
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
#if defined(Q_OS_WIN)
    if (otherThreadsGone.load())
        return;
#endif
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
    // Before the hooks below, which Qt and the C runtime call later, point into the library.
    keepLibraryLoadedToTheEnd();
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

bool isEnding()
{
    EndState& end = state();
    std::lock_guard<std::mutex> lock(end.mutex);
    return end.ending;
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
    ++end.waitingJobs;
}

JobPresence::~JobPresence()
{
    EndState& end = state();
    std::lock_guard<std::mutex> lock(end.mutex);
    if (!m_begun)
        --end.waitingJobs;
    if (--end.liveJobs == 0)
        end.jobGone.notify_all();
}

bool JobPresence::begin()
{
    EndState& end = state();
    std::lock_guard<std::mutex> lock(end.mutex);
    if (!m_begun) {
        m_begun = true;
        --end.waitingJobs;
        end.jobBegan.notify_all();
    }
    // Under the lock the end decides under: a job it counted as begun is never stopped here.
    return !end.ending;
}

#if defined(Q_OS_WIN)
void noteOtherThreadsGone()
{
    otherThreadsGone.store(true);
}
#endif

} // namespace ProcessEnd
} // namespace OrbelDelivery

#if defined(Q_OS_WIN)
// The C runtime calls it before it runs the DLL's atexit handlers, endWithProcess among them.
// A non-null reserved argument on detach means the process ends. A FreeLibrary detach comes only
// before the first job (the library is pinned from then on), when nothing of its runs.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        OrbelDelivery::ProcessEnd::noteOtherThreadsGone();
    return TRUE;
}
#endif
