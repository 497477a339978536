#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_METRICSROUTE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_METRICSROUTE_H

#include "Metrics.h"
#include "dashboard/DashboardAccess.h"

#include <string>
#include <utility>
#include <vector>

namespace OrbelCollector {

/** An answer that does not depend on the HTTP layer that writes it (with the dashboard's headers).
 */
struct PlainAnswer
{
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/**
 * GET /metrics: @p metrics for a scraper, behind the dashboard's access rule (the token as a
 * bearer, or the session cookie); refused as the dashboard refuses, with 401 or 403.
 */
PlainAnswer metricsAnswer(const DashboardAccess& access, bool loopbackListener,
                          const std::string& authorization, const std::string& cookieHeader,
                          const Metrics& metrics);

} // namespace OrbelCollector

#endif
