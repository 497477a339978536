#include "delivery/SharedTrustStore.h"

#include "delivery/TestCertificateAuthority.h"

#ifdef ORBELREPORT_SHARED_OPENSSL_STORE
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <QtCore/QByteArray>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#endif

namespace OrbelDelivery {
namespace {

#ifdef ORBELREPORT_SHARED_OPENSSL_STORE

// The certificates to trust: a bundle file, a hashed certificate directory, or both.
struct TrustSource
{
    std::string caFile;
    std::string caPath;

    bool operator<(const TrustSource& other) const
    {
        return caFile != other.caFile ? caFile < other.caFile : caPath < other.caPath;
    }
};

// One store per source, loaded once and kept to the process's exit: pool threads may still
// open connections while the process is going down.
struct SharedStore
{
    std::mutex loading;
    X509_STORE* store = nullptr;
    TrustSource source;
};

// Parsing the system's bundle (145 certificates on Debian) costs tens of milliseconds of CPU,
// and OpenSSL 3's decoders take global locks thousands of times while they run: ten pool
// threads each loading it for their first connection burn seconds of CPU against each other.
X509_STORE* loadStore(const TrustSource& source)
{
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return nullptr;
    const char* file = source.caFile.empty() ? nullptr : source.caFile.c_str();
    const char* path = source.caPath.empty() ? nullptr : source.caPath.c_str();
    if (!X509_STORE_load_locations(store, file, path)) {
        X509_STORE_free(store);
        return nullptr;
    }
    // libcurl's own settings for the store it would have made: chains are built from the
    // trusted certificates first, and a trusted intermediate is an anchor.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode installSharedStore(CURL*, void* sslContext, void* userData)
{
    auto* shared = static_cast<SharedStore*>(userData);
    std::lock_guard<std::mutex> lock(shared->loading);
    // A bundle that cannot be read is tried again by the next connection, as libcurl does.
    if (!shared->store)
        shared->store = loadStore(shared->source);
    if (!shared->store || !X509_STORE_up_ref(shared->store))
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), shared->store);
    return CURLE_OK;
}

SharedStore* sharedStoreFor(const TrustSource& source)
{
    static std::mutex mutex;
    static auto* stores = new std::map<TrustSource, SharedStore>;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = stores->try_emplace(source);
    // Set once, before any connection can see it: callbacks read it without this lock.
    if (found.second)
        found.first->second.source = source;
    return &found.first->second;
}

// The SSL_CTX handed to the callback is libcurl's, so it must come from the very libssl this
// library calls: the backend is OpenSSL (not BoringSSL, LibreSSL or another backend of a
// multi-backend libcurl) of the same major version, which is the same shared library.
bool backendIsOurOpenSsl()
{
    static const bool same = [] {
        // After curl_global_init this only asks which backend is in use.
        if (curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr) != CURLSSLSET_OK)
            return false;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!info || !info->ssl_version)
            return false;
        const std::string expected = "OpenSSL/" + std::to_string(OPENSSL_version_major()) + ".";
        const char* found = std::strstr(info->ssl_version, expected.c_str());
        // A multi-backend libcurl names the backends it does not use in parentheses.
        return found && (found == info->ssl_version || found[-1] != '(');
    }();
    return same;
}

TrustSource libcurlDefaultTrust()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    TrustSource source;
    if (info && info->age >= CURLVERSION_SEVENTH) {
        if (info->cainfo)
            source.caFile = info->cainfo;
        if (info->capath)
            source.caPath = info->capath;
    }
    return source;
}

// Points @p handle at the shared store for its trust; false where libcurl is left to load it.
bool shareOpenSslStore(CURL* handle, const QByteArray& testCaFile)
{
    // OpenSSL's own variables, as its tools and the programs linked with it read them: each
    // takes the place of its own default (a team's private CA, say). Read for every transfer,
    // so that a host may set them after its start; Qt's environment lock keeps the read safe.
    TrustSource source = libcurlDefaultTrust();
    const QByteArray certFile = qgetenv("SSL_CERT_FILE");
    if (!certFile.isEmpty())
        source.caFile = certFile.toStdString();
    const QByteArray certDir = qgetenv("SSL_CERT_DIR");
    if (!certDir.isEmpty())
        source.caPath = certDir.toStdString();
    // The test CA file takes the place of the bundle alone, as CURLOPT_CAINFO would.
    if (!testCaFile.isEmpty())
        source.caFile = testCaFile.toStdString();
    // Without a known default libcurl falls back on trust of its own making; leave it to that.
    if (!backendIsOurOpenSsl() || (source.caFile.empty() && source.caPath.empty()))
        return false;
    // libcurl is told of no bundle, so that it loads none: the shared store replaces the
    // connection's empty one. Its per-multi cache of stores is off, since it would hand a
    // connection the store of a previous trust setting (both are "no bundle" to libcurl).
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &installSharedStore);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, sharedStoreFor(source));
    return true;
}
#endif

} // namespace

void useSharedTrust(CURL* handle)
{
    const QByteArray testCaFile = trustedCaFileForTesting();
#ifdef ORBELREPORT_SHARED_OPENSSL_STORE
    if (shareOpenSslStore(handle, testCaFile))
        return;
#endif
    if (!testCaFile.isEmpty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, testCaFile.constData());
}

} // namespace OrbelDelivery
