#include "delivery/SystemProxy.h"

#include <QtCore/QtGlobal>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <QtCore/QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#endif

#include <cctype>
#include <cstring>
#include <vector>

namespace OrbelDelivery {
namespace {

std::vector<std::string> splitList(const std::string& list, const char* separators)
{
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : list) {
        if (std::strchr(separators, c)) {
            if (!entry.empty())
                entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty())
        entries.push_back(entry);
    return entries;
}

bool isDigits(const std::string& text)
{
    if (text.empty() || text.size() > 3)
        return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// "10.*" or "192.168.*" as the address range libcurl matches ("10.0.0.0/8"); empty otherwise.
std::string addressRange(const std::string& entry)
{
    if (entry.size() < 3 || entry.compare(entry.size() - 2, 2, ".*") != 0)
        return std::string();
    const std::vector<std::string> octets = splitList(entry.substr(0, entry.size() - 2), ".");
    if (octets.empty() || octets.size() > 3)
        return std::string();
    std::string range;
    for (const std::string& octet : octets) {
        if (!isDigits(octet) || std::stoi(octet) > 255)
            return std::string();
        range += octet + '.';
    }
    for (size_t i = octets.size(); i < 4; ++i)
        range += "0.";
    range.pop_back();
    return range + '/' + std::to_string(8 * octets.size());
}

} // namespace

std::string proxyForScheme(const std::string& proxyList, const std::string& scheme)
{
    std::string fallback;
    for (const std::string& entry : splitList(proxyList, "; \t\r\n")) {
        const size_t equals = entry.find('=');
        std::string address;
        if (equals == std::string::npos) {
            if (!fallback.empty())
                continue;
            address = entry;
        } else if (entry.compare(0, equals, scheme) == 0) {
            address = entry.substr(equals + 1);
        } else {
            continue;
        }
        if (address.empty())
            continue;
        // WinHTTP speaks plain HTTP to the proxy itself, CONNECT through it for https.
        if (address.find("://") == std::string::npos)
            address.insert(0, "http://");
        if (equals != std::string::npos)
            return address;
        fallback = address;
    }
    return fallback;
}

std::string noProxyFromBypassList(const std::string& bypassList)
{
    std::string noProxy;
    for (const std::string& entry : splitList(bypassList, "; \t\r\n")) {
        std::string host;
        if (entry.compare(0, 2, "*.") == 0 && entry.find('*', 1) == std::string::npos)
            host = entry.substr(1);
        else if (entry.find('*') != std::string::npos)
            host = addressRange(entry);
        else if (entry.find('<') == std::string::npos)
            host = entry;
        if (host.empty())
            continue;
        if (!noProxy.empty())
            noProxy += ',';
        noProxy += host;
    }
    return noProxy;
}

#if defined(Q_OS_WIN)
namespace {

// The variables libcurl reads itself; any of them set means the user chose for libcurl.
bool proxyVariableSet()
{
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    }
    return false;
}

// WinHTTP's strings, freed with GlobalFree as it asks.
struct GlobalString
{
    LPWSTR text = nullptr;
    GlobalString() = default;
    GlobalString(const GlobalString&) = delete;
    GlobalString& operator=(const GlobalString&) = delete;
    ~GlobalString()
    {
        if (text)
            GlobalFree(text);
    }
    std::string utf8() const
    {
        return text ? QString::fromWCharArray(text).toStdString() : std::string();
    }
};

struct WinHttpSession
{
    HINTERNET handle = WinHttpOpen(L"OrbelReport", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    WinHttpSession() = default;
    WinHttpSession(const WinHttpSession&) = delete;
    WinHttpSession& operator=(const WinHttpSession&) = delete;
    ~WinHttpSession()
    {
        if (handle)
            WinHttpCloseHandle(handle);
    }
};

struct ProxyChoice
{
    std::string proxyList;
    std::string bypassList;
};

// What the PAC script answers for the URL; false when there is no answer (the script cannot be
// fetched or run), and then the fixed settings stand.
bool askPacScript(const QByteArray& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
                  ProxyChoice* choice)
{
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (config.lpszAutoConfigUrl) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WinHttpSession session;
    if (!session.handle)
        return false;
    const std::wstring wideUrl = QString::fromUtf8(url).toStdWString();
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.handle, wideUrl.c_str(), &options, &info))
        return false;
    GlobalString proxy;
    proxy.text = info.lpszProxy;
    GlobalString bypass;
    bypass.text = info.lpszProxyBypass;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        choice->proxyList = proxy.utf8();
        choice->bypassList = bypass.utf8();
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// A PAC script's answer is asked for once per report host for this long, so that a laptop that
// moves to another network follows within a minute. A lookup that failed (no WPAD server found
// by auto-detection, a PAC URL that cannot be fetched) costs seconds each time and is asked
// again only after the longer time; the fixed settings stand meanwhile.
constexpr auto kAnswerLifetime = std::chrono::seconds(60);
constexpr auto kFailedLookupLifetime = std::chrono::minutes(5);
// Report URLs are few; past this many hosts the expired answers are dropped, then all.
constexpr size_t kMaxAnswers = 64;

struct PacAnswer
{
    bool pending = true;
    bool found = false;
    ProxyChoice choice;
    Clock::time_point until;
};

// Process-wide and never destroyed: pool threads may still ask while the process ends.
struct PacAnswers
{
    std::mutex mutex;
    std::condition_variable settled;
    std::map<std::string, PacAnswer> byKey;
};

PacAnswers& pacAnswers()
{
    static PacAnswers* const answers = new PacAnswers;
    return *answers;
}

std::string utf8(LPCWSTR text)
{
    return text ? QString::fromWCharArray(text).toStdString() : std::string();
}

// The user's settings and the URL's scheme and authority: a changed setting is a new key, so it
// is followed at the next transfer.
std::string answerKey(const QByteArray& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config)
{
    const int authority = url.indexOf("://");
    const int path = authority < 0 ? -1 : url.indexOf('/', authority + 3);
    std::string key = config.fAutoDetect ? "auto\n" : "\n";
    key += utf8(config.lpszAutoConfigUrl) + '\n' + utf8(config.lpszProxy) + '\n'
           + utf8(config.lpszProxyBypass) + '\n';
    key += (path < 0 ? url : url.left(path)).toLower().toStdString();
    return key;
}

void dropOldAnswers(PacAnswers& answers, Clock::time_point now)
{
    if (answers.byKey.size() < kMaxAnswers)
        return;
    for (auto it = answers.byKey.begin(); it != answers.byKey.end();) {
        if (!it->second.pending && it->second.until <= now)
            it = answers.byKey.erase(it);
        else
            ++it;
    }
    if (answers.byKey.size() >= kMaxAnswers) {
        for (auto it = answers.byKey.begin(); it != answers.byKey.end();) {
            if (!it->second.pending)
                it = answers.byKey.erase(it);
            else
                ++it;
        }
    }
}

// askPacScript, through the answers kept. Threads that want the same answer while one asks wait
// for that one rather than each fetching and running the script.
bool keptPacAnswer(const QByteArray& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
                   ProxyChoice* choice)
{
    const std::string key = answerKey(url, config);
    PacAnswers& answers = pacAnswers();
    std::unique_lock<std::mutex> lock(answers.mutex);
    for (;;) {
        const auto found = answers.byKey.find(key);
        if (found == answers.byKey.end())
            break;
        if (found->second.pending) {
            answers.settled.wait(lock);
            continue;
        }
        if (Clock::now() < found->second.until) {
            *choice = found->second.choice;
            return found->second.found;
        }
        answers.byKey.erase(found);
        break;
    }
    dropOldAnswers(answers, Clock::now());
    answers.byKey[key] = PacAnswer();
    lock.unlock();
    ProxyChoice fresh;
    const bool found = askPacScript(url, config, &fresh);
    lock.lock();
    PacAnswer& answer = answers.byKey[key];
    answer.pending = false;
    answer.found = found;
    answer.choice = fresh;
    answer.until = Clock::now() + (found ? kAnswerLifetime : kFailedLookupLifetime);
    answers.settled.notify_all();
    *choice = fresh;
    return found;
}

ProxyChoice systemProxyFor(const QByteArray& url)
{
    ProxyChoice choice;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return choice;
    GlobalString autoConfigUrl;
    autoConfigUrl.text = config.lpszAutoConfigUrl;
    GlobalString proxy;
    proxy.text = config.lpszProxy;
    GlobalString bypass;
    bypass.text = config.lpszProxyBypass;
    if ((config.fAutoDetect || config.lpszAutoConfigUrl) && keptPacAnswer(url, config, &choice))
        return choice;
    choice.proxyList = proxy.utf8();
    choice.bypassList = bypass.utf8();
    return choice;
}

} // namespace

void useSystemProxy(CURL* handle, const QByteArray& url)
{
    if (proxyVariableSet())
        return;
    const ProxyChoice choice = systemProxyFor(url);
    const std::string scheme = url.left(url.indexOf(':')).toLower().toStdString();
    const std::string proxy = proxyForScheme(choice.proxyList, scheme);
    if (proxy.empty())
        return;
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    // The user's no_proxy still applies: libcurl reads it only when no list is set here.
    std::string noProxy = noProxyFromBypassList(choice.bypassList);
    const std::string variable = qEnvironmentVariable("no_proxy").toStdString();
    if (!variable.empty())
        noProxy = noProxy.empty() ? variable : noProxy + ',' + variable;
    if (!noProxy.empty())
        curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
}

void forgetSystemProxyAnswers()
{
    PacAnswers& answers = pacAnswers();
    std::lock_guard<std::mutex> lock(answers.mutex);
    for (auto it = answers.byKey.begin(); it != answers.byKey.end();) {
        if (!it->second.pending)
            it = answers.byKey.erase(it);
        else
            ++it;
    }
}
#else
void useSystemProxy(CURL*, const QByteArray&)
{
}

void forgetSystemProxyAnswers()
{
}
#endif

} // namespace OrbelDelivery
