#ifndef ORBELREPORT_CURLHANDLE_H
#define ORBELREPORT_CURLHANDLE_H

#include <QtCore/QByteArray>

#include <curl/curl.h>

#include <memory>

namespace OrbelDelivery {

/**
 * Runs libcurl's process-wide initialisation exactly once. Called on the host's thread before
 * the first job is queued, because curl_global_init must finish before transfers run in parallel.
 */
void ensureCurlGlobalInit();

/**
 * The share object every job attaches to: its DNS cache and TLS sessions. Made by
 * ensureCurlGlobalInit and never released, since jobs may run until the process exits.
 */
CURLSH* sharedTransferState();

/**
 * Makes every later transfer trust only the CA certificates in @p caFile, with verification
 * still on. Not reachable by hosts: benchmarks use it to post to a loopback HTTPS server
 * whose test certificate they made themselves.
 */
void trustOnlyCaFileForTesting(const QByteArray& caFile);

/** The CA file set by trustOnlyCaFileForTesting, or an empty array for the system's bundle. */
QByteArray trustedCaFileForTesting();

/**
 * Runs the transfer of @p handle to its end through this thread's multi handle, whose
 * connection cache keeps connections open for the next job on the same thread.
 */
CURLcode performOnThisThread(CURL* handle);

/**
 * Owns one easy handle; each job makes its own and never shares it with another thread.
 */
class CurlHandle
{
public:
    CurlHandle() : m_handle(curl_easy_init()) {}

    CURL* get() const { return m_handle.get(); }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    struct Cleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    std::unique_ptr<CURL, Cleanup> m_handle;
};

} // namespace OrbelDelivery

#endif
