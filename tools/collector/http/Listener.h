#ifndef ORBELREPORT_COLLECTOR_LISTENER_H
#define ORBELREPORT_COLLECTOR_LISTENER_H

#include "Options.h"
#include "http/HttpServer.h"

#include <cstddef>
#include <string>

namespace OrbelCollector {

/** The collector's threads in all, whatever the machine's cores, with the default --workers. */
constexpr int kCollectorThreadBudget = 16;

/**
 * The threads the collector runs beside its HTTP server with a SQLite store: main (the
 * signals), the writer, its commit sync, its stall watchdog, the store's checkpointer, the
 * maintenance, the memory return and the dashboard's roll-up updater. A database server's store
 * has no checkpointer but more writers (see the writer's Limits).
 */
constexpr int kThreadsBesideServer = 8;

/**
 * The HTTP server's settings from the command line: where it listens, its certificate, its
 * worker threads (for dashboard queries and exports; connections need none) and the largest
 * body, with @p bufferedBodyCap (the writer's own cap on queued bytes) as the cap on all bodies
 * held in memory at once. Its loop threads follow the cores the process may use, within what
 * kCollectorThreadBudget leaves beside @p threadsBesideServer and the workers, and at least one.
 */
HttpServerOptions listenerOptions(const ServeOptions& options, size_t bufferedBodyCap,
                                  int threadsBesideServer = kThreadsBesideServer);

/**
 * The loop threads for @p usableCores cores beside @p otherThreads threads of the process (the
 * workers included): as many as the cores, up to eight, within kCollectorThreadBudget, at least
 * one.
 */
int loopThreadCount(unsigned usableCores, int otherThreads);

/**
 * True when @p host (as given to --listen) can only be reached from this machine: 127.0.0.0/8,
 * ::1, an IPv4 loopback address mapped into IPv6, or "localhost". Any other name is taken as
 * reachable from outside, since what it resolves to can change.
 */
bool isLoopbackHost(const std::string& host);

} // namespace OrbelCollector

#endif
