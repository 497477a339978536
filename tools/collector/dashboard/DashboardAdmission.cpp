/*
 * Tests for a missing token before any credential, so a tokenless listener off loopback answers
 * 403 whatever the request carries; when neither branch applies, status stays 0 and the request is
 * admitted.
 */
#include "dashboard/DashboardAdmission.h"

namespace OrbelCollector {

Admission admitRequest(const DashboardAccess& access, bool loopbackListener,
                       const std::string& authorization, const std::string& cookieHeader)
{
    Admission admission;
    if (!access.needsToken() && !loopbackListener) {
        admission.status = 403;
        admission.message
            = "The dashboard needs --dashboard-token-file on a listener that is not loopback.";
    } else if (!access.admits(authorization, cookieHeader)) {
        admission.status = 401;
    }
    return admission;
}

} // namespace OrbelCollector
