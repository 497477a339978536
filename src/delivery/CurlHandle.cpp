#include "CurlHandle.h"

#include <array>
#include <mutex>

namespace OrbelDelivery {
namespace {

// libcurl asks for one lock per kind of shared data; jobs on up to ten threads use them.
struct TransferShare {
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    CURLSH* handle = nullptr;
};

TransferShare* g_share = nullptr;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* share)
{
    static_cast<TransferShare*>(share)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* share)
{
    static_cast<TransferShare*>(share)->locks[data].unlock();
}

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

constexpr int kPollMilliseconds = 1000;

std::mutex g_caFileMutex;
QByteArray* g_caFile = nullptr; // made on first use: loading the library runs nothing

} // namespace

void ensureCurlGlobalInit()
{
    // No matching curl_global_cleanup or curl_share_cleanup: jobs of the global pool may
    // outlive every object of this library, up to the process's exit.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* share = new TransferShare;
        share->handle = curl_share_init();
        if (share->handle) {
            curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share);
            curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &lockShare);
            curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &unlockShare);
            curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        g_share = share;
    });
}

CURLSH* sharedTransferState()
{
    return g_share ? g_share->handle : nullptr;
}

void trustOnlyCaFileForTesting(const QByteArray& caFile)
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    if (!g_caFile)
        g_caFile = new QByteArray;
    *g_caFile = caFile;
}

QByteArray trustedCaFileForTesting()
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    return g_caFile ? *g_caFile : QByteArray();
}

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
