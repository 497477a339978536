#ifndef ORBELREPORT_THREADCONNECTIONS_H
#define ORBELREPORT_THREADCONNECTIONS_H

#include <curl/curl.h>

namespace OrbelDelivery {

/**
 * Runs the transfer of @p handle to its end on this thread, through a multi handle borrowed for
 * it: one that no transfer uses now, whose connection cache keeps connections open for the next
 * transfer on any thread. There are never more caches than transfers were under way at once,
 * whichever threads ran them. A cache left idle for two seconds is closed (by a thread of its
 * own that waits for that), so a host that has drained holds no connection to the server.
 */
CURLcode performOnThisThread(CURL* handle);

/**
 * Wakes every transfer waiting in performOnThisThread at once, so that its transfer looks at its
 * progress callback now rather than at the next tick. Safe from any thread.
 */
void wakeEveryTransfer();

/**
 * Closes the connections of every idle cache, while the process-wide state they need (the TLS
 * library's above all) is still there. Transfers under way keep theirs; the next transfer that
 * finds no idle cache opens a new one.
 */
void closeIdleConnections();

/** How many connection caches are open, busy or idle. */
int connectionCacheCount();

} // namespace OrbelDelivery

#endif
