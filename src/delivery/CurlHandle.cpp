#include "CurlHandle.h"

#include <mutex>

namespace OrbelDelivery {

void ensureCurlGlobalInit()
{
    // No matching curl_global_cleanup: jobs of the global pool may outlive every object of
    // this library, up to the process's exit.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace OrbelDelivery
