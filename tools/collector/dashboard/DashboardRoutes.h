#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDROUTES_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDROUTES_H

#include "dashboard/RollupPace.h"

#include <functional>
#include <string>

namespace OrbelCollector {

class HttpServer;

struct DashboardOptions
{
    std::string databaseLocation; // as given to --db
    std::string token; // from --dashboard-token-file, or drawn at start; empty only in tests
    bool loopbackListener = true; // the server listens on 127.0.0.0/8 or ::1 only
    bool tls = false;
    // From --time-zone: made the zone of the roll-ups' days at the first roll-up. Empty: the
    // zone the store holds (UTC unless a collector was given another).
    std::string timeZone;
    RollupPace rollupPace; // the collector's own unless a test sets one
};

using ReplaceDashboardToken = std::function<void(const std::string& token)>;

/**
 * Adds the read-only dashboard to @p server: the pages /, /products, /templates and /reports,
 * the JSON API under /api/, the login form at /login and the assets under /static/. Register it
 * before a catch-all POST route, so that the login form's POST reaches it. The collector always
 * passes a token (drawn at start without a token file); without one, as in-process tests run it,
 * the pages are served only when the listener is loopback, and otherwise answer 403.
 *
 * The queries run on the server's worker threads. What it returns puts a reloaded token in
 * place for the requests that come next.
 */
ReplaceDashboardToken registerDashboardRoutes(HttpServer& server, const DashboardOptions& options);

} // namespace OrbelCollector

#endif
