#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDADMISSION_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDADMISSION_H

#include "dashboard/DashboardAccess.h"

#include <string>

namespace OrbelCollector {

/** What the dashboard answers a request it does not serve; status 0 admits the request. */
struct Admission
{
    int status = 0;
    std::string message; // for the page or the JSON problem; empty for a plain 401
    bool admitted() const { return status == 0; }
};

/**
 * The access rule: without a token only a loopback listener serves the dashboard (403
 * elsewhere); with one, a request needs the token as a bearer or the login's cookie (401).
 */
Admission admitRequest(const DashboardAccess& access, bool loopbackListener,
                       const std::string& authorization, const std::string& cookieHeader);

} // namespace OrbelCollector

#endif
