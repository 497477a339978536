#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDADMISSION_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDADMISSION_H

#include "dashboard/DashboardAccess.h"
#include "dashboard/SignInThrottle.h"

#include <string>

namespace OrbelCollector {

/** What the dashboard answers a request it does not serve; status 0 admits the request. */
struct Admission
{
    int status = 0;
    std::string message;       // for the page or the JSON problem; empty for a plain 401
    int retryAfterSeconds = 0; // with 429: when the address may try again
    bool admitted() const { return status == 0; }
};

/** What a request brings to be let in, and from where (its client address). */
struct Visitor
{
    std::string authorization;
    std::string cookieHeader;
    std::string address;
};

/**
 * The access rule: without a token only a loopback listener serves the dashboard (403
 * elsewhere); with one, a request needs the token as a bearer or a session's cookie (401), or
 * for /metrics the metrics token. A wrong bearer token counts against its address in
 * @p throttle, and while the address waits, a bearer token is not even looked at (429).
 */
Admission admitRequest(const DashboardAccess& access, SignInThrottle& throttle,
                       bool loopbackListener, const Visitor& visitor, AccessScope scope);

/** Counts a wrong token from @p address and logs it; what to answer (401, or 429 past the free
 * tries). */
Admission refuseWrongToken(SignInThrottle& throttle, const std::string& address, const char* where);

/** The answer while @p address waits @p seconds before its next try. */
Admission waitBeforeTrying(int seconds);

} // namespace OrbelCollector

#endif
