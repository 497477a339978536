#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_METRICSROUTE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_METRICSROUTE_H

#include "Metrics.h"
#include "dashboard/DashboardAdmission.h"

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
 * GET /metrics: @p metrics for a scraper, behind the dashboard's access rule (the token or the
 * metrics token as a bearer, or a session's cookie); refused as the dashboard refuses, with 401,
 * 403 or 429.
 */
PlainAnswer metricsAnswer(const DashboardAccess& access, SignInThrottle& throttle,
                          bool loopbackListener, const Visitor& visitor, const Metrics& metrics);

} // namespace OrbelCollector

#endif
