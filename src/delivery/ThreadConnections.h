#ifndef ORBELREPORT_THREADCONNECTIONS_H
#define ORBELREPORT_THREADCONNECTIONS_H

#include <curl/curl.h>

namespace OrbelDelivery {

/**
 * Runs the transfer of @p handle to its end through this thread's multi handle, whose
 * connection cache keeps connections open for the next transfer on the same thread.
 */
CURLcode performOnThisThread(CURL* handle);

} // namespace OrbelDelivery

#endif
