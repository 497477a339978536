#include "delivery/ThreadConnections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace OrbelDelivery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMilliseconds = 1000;
// A drained host lets its connections go soon after its last report rather than when the pool
// thread expires (30 s later): a server holds no socket for a host that has nothing to send.
// Back-to-back reports of a drain never wait that long between two transfers.
constexpr auto kIdleConnectionLifetime = std::chrono::seconds(2);

struct CachedMulti
{
    // A transfer runs on it: no other thread may touch it then.
    bool busy = false;
    Clock::time_point idleSince;
};

// Every multi handle with its connection cache. A transfer borrows one that is idle, on
// whichever thread it runs, so the process holds as many caches as transfers were ever under way
// at once: not one per thread that has ever posted. The pool's threads come and go (they expire,
// and QThreadPool::waitForDone ends them all), and a cache per thread left each gone thread's
// connections open on the server until the idle closer came; a server that serves a connection
// per thread then had none left for the new ones. Never destroyed: pool threads exit while
// statics are torn down.
struct MultiRegistry
{
    std::mutex mutex;
    std::unordered_map<CURLM*, CachedMulti> handles;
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

// An idle multi handle, marked busy until doneWith: the one idle for the shortest time, whose
// connection is the likeliest to be open still, so that the others age out and are closed.
CURLM* takeIdleMulti()
{
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    auto warmest = multis.handles.end();
    for (auto it = multis.handles.begin(); it != multis.handles.end(); ++it) {
        if (!it->second.busy
            && (warmest == multis.handles.end()
                || it->second.idleSince > warmest->second.idleSince))
            warmest = it;
    }
    if (warmest != multis.handles.end()) {
        warmest->second.busy = true;
        return warmest->first;
    }
    CURLM* made = curl_multi_init();
    if (made)
        multis.handles[made].busy = true;
    return made;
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
    CURLM* multi = takeIdleMulti();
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

int connectionCacheCount()
{
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    return static_cast<int>(multis.handles.size());
}

} // namespace OrbelDelivery
