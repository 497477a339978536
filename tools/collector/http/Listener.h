#ifndef ORBELREPORT_COLLECTOR_LISTENER_H
#define ORBELREPORT_COLLECTOR_LISTENER_H

#include <httplib.h>

#include <memory>
#include <string>

namespace OrbelCollector {

/** A plain server, or with both paths given an HTTPS one; null when the certificate or key cannot
 * be loaded. */
std::unique_ptr<httplib::Server> makeServer(const std::string& tlsCert, const std::string& tlsKey);

/**
 * Sets what lets many hosts keep their connections: @p workers threads (each open connection
 * holds one while it lives), a long idle time and no small cap on requests per connection.
 */
void configureConnections(httplib::Server& server, int workers);

/** Binds to @p host and @p port (0 picks a free one) with a deep backlog; the port, or -1. */
int bindServer(httplib::Server& server, const std::string& host, int port);

/**
 * True when @p host (as given to --listen) can only be reached from this machine: 127.0.0.0/8,
 * ::1, an IPv4 loopback address mapped into IPv6, or "localhost". Any other name is taken as
 * reachable from outside, since what it resolves to can change.
 */
bool isLoopbackHost(const std::string& host);

} // namespace OrbelCollector

#endif
