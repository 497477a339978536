#ifndef ORBELREPORT_THREADCONNECTIONS_H
#define ORBELREPORT_THREADCONNECTIONS_H

#include <curl/curl.h>

namespace OrbelDelivery {

/**
 * Runs the transfer of @p handle to its end through this thread's multi handle, whose
 * connection cache keeps connections open for the next transfer on the same thread. A cache
 * left idle for two seconds is closed (by a thread of its own that waits for that), so a host
 * that has drained holds no connection to the server.
 */
CURLcode performOnThisThread(CURL* handle);

/**
 * Wakes every thread waiting in performOnThisThread at once, so that its transfer looks at its
 * progress callback now rather than at the next tick. Safe from any thread.
 */
void wakeEveryTransfer();

/**
 * Closes the cached connections of every thread, while the process-wide state they need (the
 * TLS library's above all) is still there. Threads with a transfer under way keep theirs; a
 * thread's next transfer opens a new cache.
 */
void closeIdleConnections();

} // namespace OrbelDelivery

#endif
