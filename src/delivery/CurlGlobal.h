#ifndef ORBELREPORT_CURLGLOBAL_H
#define ORBELREPORT_CURLGLOBAL_H

#include <curl/curl.h>

namespace OrbelDelivery {

/**
 * Runs libcurl's process-wide initialisation exactly once. Called on the host's thread before
 * the first job is queued, because curl_global_init must finish before transfers run in parallel.
 */
void ensureCurlGlobalInit();

/**
 * The share object every transfer attaches to: its DNS cache and TLS sessions. Made by
 * ensureCurlGlobalInit and never released, since jobs may run until the process exits.
 */
CURLSH* sharedTransferState();

} // namespace OrbelDelivery

#endif
