/*
 * Puts the admission check in front of the metrics text. A caller that is not admitted gets the
 * Admission's status and message as plain text, and the metrics are not rendered for it. An
 * admitted one gets them with the default status 200 and their own content type.
 */
#include "dashboard/MetricsRoute.h"

#include "dashboard/DashboardAdmission.h"

namespace OrbelCollector {

PlainAnswer metricsAnswer(const DashboardAccess& access, bool loopbackListener,
                          const std::string& authorization, const std::string& cookieHeader,
                          const Metrics& metrics)
{
    PlainAnswer answer;
    answer.contentType = "text/plain; charset=utf-8";
    const Admission admission = admitRequest(access, loopbackListener, authorization, cookieHeader);
    if (!admission.admitted()) {
        answer.status = admission.status;
        // HTTP requires a challenge header with 401; the other refusals go out without one.
        if (admission.status == 401)
            answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"orbel-dashboard\"");
        answer.body
            = (admission.message.empty() ? "a dashboard token is needed" : admission.message)
              + "\n";
        return answer;
    }
    answer.contentType = kMetricsContentType;
    answer.body = renderMetrics(metrics);
    return answer;
}

} // namespace OrbelCollector
