#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDTOKEN_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDTOKEN_H

#include <string>

namespace OrbelCollector {

/**
 * Reads the dashboard's token: the first line of @p path, without the line end and without
 * spaces or tabs at its ends (an editor's newline or CRLF must not become part of it). False
 * when the file cannot be read or that line is empty; @p error then names the file, never
 * anything it holds.
 */
bool readDashboardToken(const std::string& path, std::string* token, std::string* error);

/** A fresh token of 256 random bits as 64 hex digits, for a collector started without a file. */
std::string drawDashboardToken();

/**
 * The address that signs a browser in with @p token: "/login?token=..." on the listener, with a
 * wildcard host (0.0.0.0, ::) named by its loopback address, which any browser on the machine
 * reaches.
 */
std::string dashboardSignInUrl(bool tls, const std::string& host, int port,
                               const std::string& token);

} // namespace OrbelCollector

#endif
