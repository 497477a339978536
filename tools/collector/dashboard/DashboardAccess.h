#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDACCESS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDACCESS_H

#include "dashboard/SessionTable.h"

#include <memory>
#include <string>

namespace OrbelCollector {

/** What a request asks to read: the dashboard (pages, API, exports) or only /metrics. */
enum class AccessScope { Dashboard, Metrics };

/** How a request's credentials fared. */
enum class Credentials {
    Admitted,
    Missing,    // none offered, or a session cookie that is no longer open
    WrongToken, // a bearer token that is not the token: a guess, which the throttle counts
    MetricsOnly // the metrics token, offered for more than /metrics
};

/**
 * Who may read the dashboard. With a token, a request needs either "Authorization: Bearer
 * <token>" or the cookie of a session the sign-in form opened; the metrics token, when there is
 * one, reads /metrics and nothing else. Without a token the dashboard is open, which the routes
 * allow only on a loopback listener. Tokens are compared as keyed MACs, so the time a
 * comparison takes says nothing about the bytes; none is kept in a cookie.
 */
class DashboardAccess
{
public:
    /** A new table of sessions unless @p sessions is given (the same token, reloaded). */
    DashboardAccess(const std::string& token, const std::string& metricsToken,
                    std::shared_ptr<SessionTable> sessions = nullptr);

    bool needsToken() const { return !m_tokenMac.empty(); }
    bool hasMetricsToken() const { return !m_metricsTokenMac.empty(); }

    /** What @p authorization (the header, may be empty) and @p cookieHeader allow for @p scope. */
    Credentials check(const std::string& authorization, const std::string& cookieHeader,
                      AccessScope scope) const;

    /** True when @p candidate, typed into the sign-in form, is the dashboard's token. */
    bool tokenMatches(const std::string& candidate) const;
    bool metricsTokenMatches(const std::string& candidate) const;

    /** Opens a session; the Set-Cookie value that carries it, for the pages under @p path. */
    std::string openSession(bool secure, const std::string& path = "/") const;

    /** Ends the session that @p cookieHeader carries, if any, for every copy of its cookie. */
    void closeSession(const std::string& cookieHeader) const;

    /** The Set-Cookie value that signs a browser out: the session cookie, expired at once. */
    static std::string clearedSessionCookie(bool secure, const std::string& path = "/");

    const std::shared_ptr<SessionTable>& sessions() const { return m_sessions; }

    static constexpr const char* kCookieName = "orbel_dashboard";

private:
    std::string keyed(const std::string& text) const;

    std::string m_key;
    std::string m_tokenMac;        // empty: no token
    std::string m_metricsTokenMac; // empty: no metrics token
    std::shared_ptr<SessionTable> m_sessions;
};

/** Byte strings compared without an early exit: the time says nothing about where they differ. */
bool constantTimeEquals(const std::string& a, const std::string& b);

/** The token of "Bearer <token>" (the scheme in any case), or empty for any other header. */
std::string bearerToken(const std::string& authorization);

} // namespace OrbelCollector

#endif
