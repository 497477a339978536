#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDACCESS_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_DASHBOARDACCESS_H

#include <string>

namespace OrbelCollector {

/**
 * Who may read the dashboard. With a token, a request needs either "Authorization: Bearer
 * <token>" or the session cookie the login form sets; the cookie holds an HMAC of the token
 * under a key drawn when the server starts, never the token itself, so it proves nothing after a
 * restart and leaks no token. Without a token the dashboard is open, which the routes allow only
 * on a loopback listener. Every comparison takes the same time whatever the bytes.
 */
class DashboardAccess
{
public:
    explicit DashboardAccess(std::string token);

    bool needsToken() const { return !m_token.empty(); }

    /** True when @p authorization (the header, may be empty) or @p cookieHeader admits. */
    bool admits(const std::string& authorization, const std::string& cookieHeader) const;

    /** True when @p candidate, typed into the login form, is the token. */
    bool tokenMatches(const std::string& candidate) const;

    /** The Set-Cookie value that a successful login answers with. */
    std::string sessionCookie(bool secure, const std::string& path = "/") const;

    /** The Set-Cookie value that signs a browser out: the session cookie, expired at once. */
    static std::string clearedSessionCookie(bool secure, const std::string& path = "/");

    static constexpr const char* kCookieName = "orbel_dashboard";

private:
    std::string keyed(const std::string& text) const;

    std::string m_token;
    std::string m_key;
    std::string m_tokenMac;
    std::string m_sessionValue;
};

/** Byte strings compared without an early exit: the time says nothing about where they differ. */
bool constantTimeEquals(const std::string& a, const std::string& b);

} // namespace OrbelCollector

#endif
