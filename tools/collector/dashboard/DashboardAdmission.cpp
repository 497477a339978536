/*
 * Decides whether a dashboard request is let in and, if not, which answer it gets. admitRequest
 * leaves the status at 0 to admit; otherwise it fills in 401, 403 or 429. A bearer token passes
 * the throttle first and the credential check second, and a wrong one ends in refuseWrongToken,
 * which counts it against the address and picks the answer. The throttle is the state that carries
 * over from one request to the next.
 */
#include "dashboard/DashboardAdmission.h"

#include "ConsoleLog.h"

namespace OrbelCollector {

Admission waitBeforeTrying(int seconds)
{
    Admission admission;
    admission.status = 429;
    admission.retryAfterSeconds = seconds;
    admission.message = "Too many wrong tokens from this address: try again in "
                        + std::to_string(seconds) + " s.";
    return admission;
}

Admission refuseWrongToken(SignInThrottle& throttle, const std::string& address, const char* where)
{
    const SignInThrottle::Failure failure = throttle.failed(address);
    // The address only: the token offered is never written anywhere.
    logLine("sign-in: a wrong token from " + address + " (" + where + ", "
            + std::to_string(failure.inARow) + " in a row)"
            + (failure.waitSeconds > 0
                   ? "; its next try waits " + std::to_string(failure.waitSeconds) + " s"
                   : std::string()));
    // The failure just counted can itself start the wait, so this same request is then answered
    // 429 instead of 401.
    if (failure.waitSeconds > 0)
        return waitBeforeTrying(failure.waitSeconds);
    Admission admission;
    admission.status = 401;
    return admission;
}

Admission admitRequest(const DashboardAccess& access, SignInThrottle& throttle,
                       bool loopbackListener, const Visitor& visitor, AccessScope scope)
{
    Admission admission;
    if (!access.needsToken()) {
        if (!loopbackListener) {
            admission.status = 403;
            admission.message
                = "The dashboard needs --dashboard-token-file on a listener that is not loopback.";
        }
        return admission;
    }
    // A request with only a cookie skips the wait, so an open session keeps working while its
    // address is held back.
    const bool bearer = !bearerToken(visitor.authorization).empty();
    if (bearer) {
        const int wait = throttle.secondsToWait(visitor.address);
        if (wait > 0)
            return waitBeforeTrying(wait);
    }
    switch (access.check(visitor.authorization, visitor.cookieHeader, scope)) {
    case Credentials::Admitted:
        // A cookie's admission is not reported to the throttle; only a bearer token's is.
        if (bearer)
            throttle.succeeded(visitor.address);
        break;
    case Credentials::Missing:
        admission.status = 401;
        break;
    case Credentials::MetricsOnly:
        admission.status = 403;
        admission.message = "The metrics token reads /metrics only.";
        break;
    case Credentials::WrongToken:
        return refuseWrongToken(throttle, visitor.address, "bearer");
    }
    return admission;
}

} // namespace OrbelCollector
