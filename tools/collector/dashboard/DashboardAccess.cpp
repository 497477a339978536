/*
 * Decides what a request may read, from a bearer token when it offers one and otherwise from its
 * session cookie. The constructor draws a random key and keeps the tokens only as MACs under it,
 * an empty MAC meaning that no such token is set. Sessions live in a SessionTable that several
 * instances can share, which is why const methods can open and close them.
 */
#include "dashboard/DashboardAccess.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QRandomGenerator>

#include <cctype>

namespace OrbelCollector {

namespace {

constexpr int kKeyWords = 8; // 256 bits

// Returns the value of the first pair with this name; a cookie that is absent and one with an
// empty value both come back empty.
std::string cookieValue(const std::string& cookieHeader, const std::string& name)
{
    size_t at = 0;
    while (at < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', at);
        if (end == std::string::npos)
            end = cookieHeader.size();
        std::string pair = cookieHeader.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        // The "=" is compared along with the name, so that a longer cookie name starting with the
        // same letters does not match.
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        // After the last pair this is one past the header's size, which ends the loop.
        at = end + 1;
    }
    return std::string();
}

// @p path is the site's root, or its --base-path behind a proxy.
std::string cookieAttributes(bool secure, const std::string& path)
{
    return "; Path=" + path + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

} // namespace

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    // Only a difference in length returns early; the MACs passed in by this class are 64 hex
    // digits each, unless one is unset and empty.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // Differing bits pile up in one byte and are looked at only after the loop, so each byte is
    // visited wherever the first mismatch lies.
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string bearerToken(const std::string& authorization)
{
    // The scheme is case-insensitive ("bearer" is as good as "Bearer"), then one or more spaces.
    const std::string bearer = "bearer";
    // The size test comes first, so the index of the space is within the text; "Bearer" with
    // nothing after it is rejected here.
    bool bearerScheme = authorization.size() > bearer.size() && authorization[bearer.size()] == ' ';
    for (size_t i = 0; bearerScheme && i < bearer.size(); ++i)
        bearerScheme = std::tolower(static_cast<unsigned char>(authorization[i])) == bearer[i];
    if (!bearerScheme)
        return std::string();
    // A scheme followed only by spaces gives an empty token, which check() treats as none offered
    // and goes on to the cookie.
    const size_t credentials = authorization.find_first_not_of(' ', bearer.size());
    return credentials == std::string::npos ? std::string() : authorization.substr(credentials);
}

DashboardAccess::DashboardAccess(const std::string& token, const std::string& metricsToken,
                                 std::shared_ptr<SessionTable> sessions)
    : m_sessions(sessions ? std::move(sessions) : std::make_shared<SessionTable>())
{
    quint32 words[kKeyWords];
    QRandomGenerator::system()->fillRange(words);
    // The key must be filled before the keyed() calls below. It differs for each instance, so MACs
    // of two instances cannot be compared.
    m_key.assign(reinterpret_cast<const char*>(words), sizeof words);
    if (!token.empty())
        m_tokenMac = keyed(token);
    // An unset token has to leave its MAC empty: keyed() returns 64 digits even for an empty text,
    // and the token would then count as set.
    if (!metricsToken.empty())
        m_metricsTokenMac = keyed(metricsToken);
}

// Comparing MACs rather than the texts keeps the comparison constant-time even when the
// lengths differ, and a guess's length tells nothing.
std::string DashboardAccess::keyed(const std::string& text) const
{
    return QMessageAuthenticationCode::hash(QByteArray::fromStdString(text),
                                            QByteArray::fromStdString(m_key),
                                            QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

bool DashboardAccess::tokenMatches(const std::string& candidate) const
{
    return needsToken() && constantTimeEquals(keyed(candidate), m_tokenMac);
}

bool DashboardAccess::metricsTokenMatches(const std::string& candidate) const
{
    return !m_metricsTokenMac.empty() && constantTimeEquals(keyed(candidate), m_metricsTokenMac);
}

Credentials DashboardAccess::check(const std::string& authorization,
                                   const std::string& cookieHeader, AccessScope scope) const
{
    if (!needsToken())
        return Credentials::Admitted;
    // A bearer token is judged alone, so that a session cannot cover for guesses beside it.
    const std::string bearer = bearerToken(authorization);
    if (!bearer.empty()) {
        if (tokenMatches(bearer) || (scope == AccessScope::Metrics && metricsTokenMatches(bearer)))
            return Credentials::Admitted;
        // The metrics token offered for the dashboard is told apart from a wrong guess, so it is
        // not reported as WrongToken.
        return metricsTokenMatches(bearer) ? Credentials::MetricsOnly : Credentials::WrongToken;
    }
    return m_sessions->isOpen(cookieValue(cookieHeader, kCookieName)) ? Credentials::Admitted
                                                                      : Credentials::Missing;
}

std::string DashboardAccess::openSession(bool secure, const std::string& path) const
{
    // The browser's copy expires by the same constant that the session table declares as its
    // lifetime.
    const auto maxAge
        = std::chrono::duration_cast<std::chrono::seconds>(SessionTable::kLifetime).count();
    return std::string(kCookieName) + "=" + m_sessions->open()
           + "; Max-Age=" + std::to_string(maxAge) + cookieAttributes(secure, path);
}

void DashboardAccess::closeSession(const std::string& cookieHeader) const
{
    const std::string name = cookieValue(cookieHeader, kCookieName);
    if (!name.empty())
        m_sessions->close(name);
}

// A browser replaces a cookie only when name and path agree, so the path must be the one
// openSession() was given.
std::string DashboardAccess::clearedSessionCookie(bool secure, const std::string& path)
{
    return std::string(kCookieName) + "=; Max-Age=0" + cookieAttributes(secure, path);
}

} // namespace OrbelCollector
