/*
 * Answers a metrics request in two steps: admitRequest judges the visitor for the Metrics scope,
 * then either its refusal becomes a short text answer or the metrics are rendered.
 */
#include "dashboard/MetricsRoute.h"

#include "dashboard/DashboardAdmission.h"

namespace OrbelCollector {

PlainAnswer metricsAnswer(const DashboardAccess& access, SignInThrottle& throttle,
                          bool loopbackListener, const Visitor& visitor, const Metrics& metrics)
{
    PlainAnswer answer;
    answer.contentType = "text/plain; charset=utf-8";
    const Admission admission
        = admitRequest(access, throttle, loopbackListener, visitor, AccessScope::Metrics);
    if (!admission.admitted()) {
        answer.status = admission.status;
        // HTTP wants a challenge with every 401; other refusals go without one.
        if (admission.status == 401)
            answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"orbel-dashboard\"");
        // Zero means there is no wait to announce.
        if (admission.retryAfterSeconds > 0)
            answer.headers.emplace_back("Retry-After", std::to_string(admission.retryAfterSeconds));
        answer.body
            = (admission.message.empty() ? "a dashboard token is needed" : admission.message)
              + "\n";
        return answer;
    }
    // Replaces the plain-text type, which only refusals keep; the status stays at its default 200.
    answer.contentType = kMetricsContentType;
    answer.body = renderMetrics(metrics);
    return answer;
}

} // namespace OrbelCollector
