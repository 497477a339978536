#include "delivery/TlsLibraryLifetime.h"

#include <curl/curl.h>

#ifdef ORBELREPORT_SHARED_OPENSSL_STORE
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#endif

namespace OrbelDelivery {

void keepTlsLibraryToTheEnd()
{
#ifdef ORBELREPORT_SHARED_OPENSSL_STORE
    // Before curl_global_init only the version text tells the backend; asking libcurl to set
    // one would choose it for the host. A backend not in use is named in parentheses.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version)
        return;
    const std::string ours = "OpenSSL/" + std::to_string(OPENSSL_version_major()) + ".";
    const char* found = std::strstr(info->ssl_version, ours.c_str());
    if (!found || (found != info->ssl_version && found[-1] == '('))
        return;
    // Only the first initialisation of the process decides whether the handler is registered;
    // libcurl's own, which follows, loads the configuration as it always has.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#endif
}

} // namespace OrbelDelivery
