#include "delivery/ThreadConnections.h"

#include <mutex>
#include <unordered_map>

namespace OrbelDelivery {
namespace {

constexpr int kPollMilliseconds = 1000;

// Every thread's multi handle, so that the end of the process can wake and close them from its
// own thread. Never destroyed: pool threads exit while statics are torn down.
struct ThreadMulti;

// Each handle with the thread that owns it: an address freed by closeIdleConnections may come
// back from curl_multi_init on another thread.
struct MultiRegistry
{
    std::mutex mutex;
    std::unordered_map<CURLM*, const ThreadMulti*> handles;
};

MultiRegistry& registry()
{
    static MultiRegistry* const multis = new MultiRegistry;
    return *multis;
}

// Connections are cached per pool thread rather than in the share object: libcurl closes
// the internal multi handle of curl_easy_perform with a handle that ignores CURLOPT_NOSIGNAL,
// and so would change SIGPIPE handling for the whole process after every shared transfer.
struct ThreadMulti
{
    CURLM* handle = nullptr;

    bool ownsItsHandle(const MultiRegistry& multis) const
    {
        const auto found = multis.handles.find(handle);
        return handle && found != multis.handles.end() && found->second == this;
    }

    ~ThreadMulti()
    {
        MultiRegistry& multis = registry();
        std::lock_guard<std::mutex> lock(multis.mutex);
        if (ownsItsHandle(multis)) {
            multis.handles.erase(handle);
            curl_multi_cleanup(handle);
        }
    }
};

CURLM* threadMulti()
{
    thread_local ThreadMulti multi;
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    // Gone from the registry when closeIdleConnections has closed it.
    if (!multi.ownsItsHandle(multis)) {
        multi.handle = curl_multi_init();
        if (multi.handle)
            multis.handles[multi.handle] = &multi;
    }
    return multi.handle;
}

} // namespace

CURLcode performOnThisThread(CURL* handle)
{
    CURLM* multi = threadMulti();
    if (!multi || curl_multi_add_handle(multi, handle) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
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
    return result;
}

void wakeEveryTransfer()
{
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    for (const auto& owned : multis.handles)
        curl_multi_wakeup(owned.first);
}

void closeIdleConnections()
{
    MultiRegistry& multis = registry();
    std::lock_guard<std::mutex> lock(multis.mutex);
    for (const auto& owned : multis.handles)
        curl_multi_cleanup(owned.first);
    multis.handles.clear();
}

} // namespace OrbelDelivery
