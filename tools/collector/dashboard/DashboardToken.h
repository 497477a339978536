#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDTOKEN_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDTOKEN_H

#include <string>

namespace OrbelCollector {

/**
 * Reads a token: the first line of @p path, without the line end and without spaces or tabs at
 * its ends (an editor's newline or CRLF must not become part of it). False when the file cannot
 * be read, that line is empty, or the token is too short to resist guessing (tokenIsStrong());
 * @p error then names the file (as "the @p what file PATH"), never anything it holds.
 */
bool readTokenFile(const std::string& path, const std::string& what, std::string* token,
                   std::string* error);

/** readTokenFile() for the dashboard's token. */
bool readDashboardToken(const std::string& path, std::string* token, std::string* error);

/**
 * True when @p token holds at least 128 bits if its characters were drawn at random from the
 * smallest alphabet that has them all: 39 decimal digits, 32 hex digits, or 22 characters of
 * any other kind (base64, say).
 */
bool tokenIsStrong(const std::string& token);

/** A fresh token of 256 random bits as 64 hex digits, for a collector started without a file. */
std::string drawDashboardToken();

/**
 * The address of the sign-in form on the listener, "http(s)://HOST:PORT/login", with a wildcard
 * host (0.0.0.0, ::) named by its loopback address, which any browser on the machine reaches.
 */
std::string dashboardSignInAddress(bool tls, const std::string& host, int port);

} // namespace OrbelCollector

#endif
