#include "dashboard/DashboardAccess.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QRandomGenerator>

#include <cctype>

namespace OrbelCollector {

namespace {

constexpr int kKeyWords = 8; // 256 bits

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
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::string();
}

} // namespace

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

DashboardAccess::DashboardAccess(std::string token)
    : m_token(std::move(token))
{
    quint32 words[kKeyWords];
    QRandomGenerator::system()->fillRange(words);
    m_key.assign(reinterpret_cast<const char*>(words), sizeof words);
    m_tokenMac = keyed(m_token);
    m_sessionValue = keyed("session\n" + m_token);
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

bool DashboardAccess::admits(const std::string& authorization,
                             const std::string& cookieHeader) const
{
    if (!needsToken())
        return true;
    // The scheme is case-insensitive ("bearer" is as good as "Bearer"), then one or more spaces.
    const std::string bearer = "bearer";
    bool bearerScheme = authorization.size() > bearer.size() && authorization[bearer.size()] == ' ';
    for (size_t i = 0; bearerScheme && i < bearer.size(); ++i)
        bearerScheme = std::tolower(static_cast<unsigned char>(authorization[i])) == bearer[i];
    if (bearerScheme) {
        const size_t credentials = authorization.find_first_not_of(' ', bearer.size());
        if (credentials != std::string::npos && tokenMatches(authorization.substr(credentials)))
            return true;
    }
    const std::string cookie = cookieValue(cookieHeader, kCookieName);
    return !cookie.empty() && constantTimeEquals(keyed(cookie), keyed(m_sessionValue));
}

std::string DashboardAccess::sessionCookie(bool secure, const std::string& path) const
{
    return std::string(kCookieName) + "=" + m_sessionValue + "; Path=" + path
           + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string DashboardAccess::clearedSessionCookie(bool secure, const std::string& path)
{
    return std::string(kCookieName) + "=; Max-Age=0; Path=" + path + "; HttpOnly; SameSite=Strict"
           + (secure ? "; Secure" : "");
}

} // namespace OrbelCollector
