#include "delivery/ThreadConnections.h"

#include <memory>

namespace OrbelDelivery {
namespace {

constexpr int kPollMilliseconds = 1000;

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Connections are cached per pool thread rather than in the share object: libcurl closes
// the internal multi handle of curl_easy_perform with a handle that ignores CURLOPT_NOSIGNAL,
// and so would change SIGPIPE handling for the whole process after every shared transfer.
CURLM* threadMulti()
{
    thread_local std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    return multi.get();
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

} // namespace OrbelDelivery
