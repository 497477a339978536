#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDROUTES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDROUTES_H

#include "UtcTime.h"
#include "dashboard/RollupPace.h"
#include "http/ClientAddress.h"

#include <cstdint>
#include <functional>
#include <string>

namespace OrbelCollector {

class HttpServer;

struct DashboardOptions
{
    std::string databaseLocation; // as given to --db
    std::string token;        // from --dashboard-token-file, or drawn at start; empty only in tests
    std::string metricsToken; // from --metrics-token-file: reads /metrics only; empty: none
    // From --trusted-proxy: whose X-Forwarded-For and X-Forwarded-Proto say where a sign-in
    // came from and whether the browser's connection was TLS.
    TrustedProxies trustedProxies;
    bool loopbackListener = true; // the server listens on 127.0.0.0/8 or ::1 only
    bool tls = false;
    // From --time-zone: made the zone of the roll-ups' days at the first roll-up. Empty: the
    // zone the store holds (UTC unless a collector was given another).
    std::string timeZone;
    // What "now" is for the pages' today (UTC milliseconds). Test hook: only tests set another.
    std::function<std::int64_t()> clock = nowMs;
    // From --base-path: what the addresses in pages, redirects and cookies start with behind a
    // proxy that serves the collector under it ("" or "/orbel").
    std::string basePath;
    RollupPace rollupPace; // the collector's own unless a test sets one
};

/** Puts reloaded tokens in place; a changed dashboard token ends every session. */
using ReplaceDashboardTokens
    = std::function<void(const std::string& token, const std::string& metricsToken)>;

/**
 * Adds the read-only dashboard to @p server: the pages /, /products, /templates and /reports,
 * the JSON API under /api/, the sign-in form at /login (a POST; no token goes in an address),
 * /logout, /metrics and the assets under /static/. Register it
 * before a catch-all POST route, so that the login form's POST reaches it. The collector always
 * passes a token (drawn at start without a token file); without one, as in-process tests run it,
 * the pages are served only when the listener is loopback, and otherwise answer 403.
 *
 * The queries run on the server's worker threads. What it returns puts reloaded tokens in
 * place for the requests that come next.
 */
ReplaceDashboardTokens registerDashboardRoutes(HttpServer& server, const DashboardOptions& options);

} // namespace OrbelCollector

#endif
