#include "delivery/ThreadConnections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace OrbelDelivery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMilliseconds = 1000;
// A drained host lets its connections go soon after its last report rather than when the pool
// thread expires (30 s later): a server holds no socket for a host that has nothing to send.
// Back-to-back reports of a drain never wait that long between two transfers.
constexpr auto kIdleConnectionLifetime = std::chrono::seconds(2);

struct ThreadMulti;

struct RegisteredMulti
{
    // The thread that owns it: an address freed by a clean-up may come back from
    // curl_multi_init on another thread.
    const ThreadMulti* owner = nullptr;
    // A transfer runs on it: no other thread may touch it then.
    bool busy = false;
    Clock::time_point idleSince;
};

// Every thread's multi handle, so that the end of the process and the idle closer can wake and
// close them from their own threads. Never destroyed: pool threads exit while statics are torn
// down.
struct MultiRegistry
{
    std::mutex mutex;
    std::unordered_map<CURLM*, RegisteredMulti> handles;
    std::condition_variable becameIdle;
    bool closerStarted = false;
    // The closer waits for no deadline: only then does a cache becoming idle need to wake it,
    // since any later idle cache is due after the deadline it waits for. A drain wakes it once.
    bool closerWaitsForever = false;
};

MultiRegistry& registry()
{
    static MultiRegistry* const multis = new MultiRegistry;
    return *multis;
}

// Connections are cached per pool thread rather than in the share object: libcurl closes
// the internal multi handle of curl_easy_perform with a handle that ignores CURLOPT_NOSIGNAL,
// and so would change SIGPIPE handling for the whole process after every shared transfer.
// No destructor: with mingw's emulated TLS a thread's storage is freed before the destructors
// of its thread_local objects run, and one run there reads and writes freed heap. The handle
// of a thread that has gone is idle, so the idle closer cleans it up as it does any other.
struct ThreadMulti
{
    CURLM* handle = nullptr;

    bool ownsItsHandle(const MultiRegistry& multis) const
    {
        const auto found = multis.handles.find(handle);
        return handle && found != multis.handles.end() && found->second.owner == this;
    }
};
static_assert(std::is_trivially_destructible<ThreadMulti>::value,
              "thread_local objects run no destructor");

// Closes the connections of every multi handle idle for kIdleConnectionLifetime. One thread for
// the process, made with the first transfer and left to the process's end: it only ever waits
// on the registry, which is never destroyed, and leaves nothing half-done when it is stopped.
void closeIdleMultisForever()
{
    MultiRegistry& multis = registry();
    std::unique_lock<std::mutex> lock(multis.mutex);
    for (;;) {
        bool anyIdle = false;
        Clock::time_point firstDue = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        for (auto it = multis.handles.begin(); it != multis.handles.end();) {
            if (it->second.busy) {
                ++it;
                continue;
            }
            const Clock::time_point due = it->second.idleSince + kIdleConnectionLifetime;
            if (due <= now) {
                // The owner makes a new one for its next transfer.
                curl_multi_cleanup(it->first);
                it = multis.handles.erase(it);
                continue;
            }
            anyIdle = true;
            firstDue = std::min(firstDue, due);
            ++it;
        }
        if (anyIdle) {
            multis.becameIdle.wait_until(lock, firstDue);
        } else {
            multis.closerWaitsForever = true;
            multis.becameIdle.wait(lock, [&multis] { return !multis.closerWaitsForever; });
        }
    }
}

// This thread's multi handle, marked busy until doneWith.
CURLM* takeThreadMulti()
{
    thread_local ThreadMulti multi;
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    // Gone from the registry when its connections were closed.
    if (!multi.ownsItsHandle(multis)) {
        multi.handle = curl_multi_init();
        if (!multi.handle)
            return nullptr;
        multis.handles[multi.handle].owner = &multi;
    }
    multis.handles[multi.handle].busy = true;
    return multi.handle;
}

void doneWith(CURLM* handle)
{
    MultiRegistry& multis = registry();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(multis.mutex);
        const auto found = multis.handles.find(handle);
        if (found != multis.handles.end()) {
            found->second.busy = false;
            found->second.idleSince = Clock::now();
        }
        if (!multis.closerStarted) {
            std::thread(&closeIdleMultisForever).detach();
            multis.closerStarted = true;
        }
        wake = multis.closerWaitsForever;
        multis.closerWaitsForever = false;
    }
    if (wake)
        multis.becameIdle.notify_one();
}

} // namespace

CURLcode performOnThisThread(CURL* handle)
{
    CURLM* multi = takeThreadMulti();
    if (!multi)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, handle) == CURLM_OK) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                break;
            int queued = 0;
            bool done = false;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done || running == 0)
                break;
            if (curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK)
                break;
        }
        curl_multi_remove_handle(multi, handle);
    }
    doneWith(multi);
    return result;
}

void wakeEveryTransfer()
{
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    for (const auto& registered : multis.handles)
        curl_multi_wakeup(registered.first);
}

void closeIdleConnections()
{
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    for (auto it = multis.handles.begin(); it != multis.handles.end();) {
        if (it->second.busy) {
            ++it;
            continue;
        }
        curl_multi_cleanup(it->first);
        it = multis.handles.erase(it);
    }
}

} // namespace OrbelDelivery
