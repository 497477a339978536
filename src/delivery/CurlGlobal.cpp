#include "delivery/CurlGlobal.h"

#include "delivery/TlsLibraryLifetime.h"

#include <array>
#include <mutex>

namespace OrbelDelivery {
namespace {

// libcurl asks for one lock per kind of shared data; jobs on up to ten threads use them.
struct TransferShare
{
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

} // namespace

void ensureCurlGlobalInit()
{
    // No matching curl_global_cleanup or curl_share_cleanup: jobs of the global pool may
    // outlive every object of this library, up to the process's exit.
    static std::once_flag once;
    std::call_once(once, [] {
        keepTlsLibraryToTheEnd();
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

} // namespace OrbelDelivery
