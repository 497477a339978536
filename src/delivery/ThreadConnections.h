#ifndef ORBELREPORT_THREADCONNECTIONS_H
#define ORBELREPORT_THREADCONNECTIONS_H

#include <curl/curl.h>

namespace OrbelDelivery {

/**
 * Runs the transfer of @p handle to its end through this thread's multi handle, whose
 * connection cache keeps connections open for the next transfer on the same thread.
 */
CURLcode performOnThisThread(CURL* handle);

/**
 * Wakes every thread waiting in performOnThisThread at once, so that its transfer looks at its
 * progress callback now rather than at the next tick. Safe from any thread.
 */
void wakeEveryTransfer();

/**
 * Closes the cached connections of every thread, while the process-wide state they need (the
 * TLS library's above all) is still there. Only when no transfer is under way: a thread's next
 * transfer opens a new cache.
 */
void closeIdleConnections();

} // namespace OrbelDelivery

#endif
