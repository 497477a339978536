#ifndef ORBELREPORT_COLLECTOR_LISTENER_H
#define ORBELREPORT_COLLECTOR_LISTENER_H

#include "Options.h"
#include "http/HttpServer.h"

#include <cstddef>
#include <string>

namespace OrbelCollector {

/**
 * The HTTP server's settings from the command line: where it listens, its certificate, its
 * worker threads (for dashboard queries and exports; connections need none) and the largest
 * body, with @p bufferedBodyCap (the writer's own cap on queued bytes) as the cap on all bodies
 * held in memory at once.
 */
HttpServerOptions listenerOptions(const ServeOptions& options, size_t bufferedBodyCap);

/**
 * True when @p host (as given to --listen) can only be reached from this machine: 127.0.0.0/8,
 * ::1, an IPv4 loopback address mapped into IPv6, or "localhost". Any other name is taken as
 * reachable from outside, since what it resolves to can change.
 */
bool isLoopbackHost(const std::string& host);

} // namespace OrbelCollector

#endif
