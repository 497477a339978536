#include "delivery/CurlGlobal.h"
#include "delivery/SystemProxy.h"
#include "delivery/Transport.h"

#include "support/ForwardProxy.h"
#include "support/LoopbackServer.h"

#include <QtCore/QtGlobal>

#include <gtest/gtest.h>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <cstdint>

namespace {

using OrbelDelivery::noProxyFromBypassList;
using OrbelDelivery::proxyForScheme;

TEST(SystemProxyList, ProxyForEachScheme)
{
    const struct
    {
        const char* list;
        const char* scheme;
        const char* proxy;
    } cases[] = {
        {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"http=web:80;https=secure:443", "http", "http://web:80"},
        {"http=web:80;https=secure:443", "https", "http://secure:443"},
        {"ftp=files:21", "http", ""},
        {"first:1; second:2", "http", "http://first:1"},
        {"any:3;https=secure:443", "https", "http://secure:443"},
        {"any:3;https=secure:443", "http", "http://any:3"},
        {"https=socks5://tunnel:1080", "https", "socks5://tunnel:1080"},
        {"", "http", ""},
        {" ; ", "http", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxyForScheme(c.list, c.scheme), c.proxy) << c.list << " for " << c.scheme;
}

TEST(SystemProxyList, BypassListAsLibcurlsNoProxy)
{
    const struct
    {
        const char* bypass;
        const char* noProxy;
    } cases[] = {
        {"*.corp.example", ".corp.example"},
        {"intranet;*.local", "intranet,.local"},
        {"10.*", "10.0.0.0/8"},
        {"192.168.*;172.16.1.*", "192.168.0.0/16,172.16.1.0/24"},
        {"<local>", ""},
        {"<local>;127.0.0.1", "127.0.0.1"},
        {"web*.corp;300.*;1.2.3.4.*", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(noProxyFromBypassList(c.bypass), c.noProxy) << c.bypass;
}

#if defined(Q_OS_WIN)
// The user's proxy settings as Internet Options store them, for as long as it lives: the
// "DefaultConnectionSettings" record WinHTTP reads for the current user.
class SystemProxySetting
{
public:
    enum Flag : std::uint32_t { Direct = 1, Proxy = 2, PacScript = 4 };

    SystemProxySetting(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                       const std::string& pacUrl)
    {
        std::string record;
        const auto number = [&record](std::uint32_t value) {
            record.append(reinterpret_cast<const char*>(&value), sizeof value);
        };
        const auto text = [&](const std::string& value) {
            number(static_cast<std::uint32_t>(value.size()));
            record += value;
        };
        number(0x46); // the record's version
        number(1);    // how often it was changed
        number(flags);
        text(proxy);
        text(bypass);
        text(pacUrl);
        record.append(32, '\0');
        m_opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &m_key, nullptr)
                   == ERROR_SUCCESS;
        m_written = m_opened
                    && ::RegSetValueExW(m_key, kValue, 0, REG_BINARY,
                                        reinterpret_cast<const BYTE*>(record.data()),
                                        static_cast<DWORD>(record.size()))
                           == ERROR_SUCCESS;
    }
    ~SystemProxySetting()
    {
        if (m_opened) {
            ::RegDeleteValueW(m_key, kValue);
            ::RegCloseKey(m_key);
        }
    }
    SystemProxySetting(const SystemProxySetting&) = delete;
    SystemProxySetting& operator=(const SystemProxySetting&) = delete;

    bool written() const { return m_written; }

private:
    static constexpr const wchar_t* kKey
        = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
    HKEY m_key = nullptr;
    bool m_opened = false;
    bool m_written = false;
};

// No proxy variable unless the test sets one.
class SystemProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OrbelDelivery::ensureCurlGlobalInit();
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
            qunsetenv(name);
    }
    void TearDown() override { qunsetenv("http_proxy"); }

    // A name that resolves nowhere: only the proxy can reach it.
    OrbelDelivery::TransferResult postThroughProxyOnly()
    {
        OrbelDelivery::TransferRequest request;
        request.url = QStringLiteral("http://orbel-upstream.invalid/report");
        request.body = "k=v";
        return OrbelDelivery::postReport(request);
    }

    LoopbackServer m_server;
    ForwardProxy m_proxy{m_server.port()};
};

TEST_F(SystemProxyTest, UsersFixedProxyCarriesTheReport)
{
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::Proxy,
                                     m_proxy.address(), "<local>", "");
    ASSERT_TRUE(setting.written());
    const OrbelDelivery::TransferResult result = postThroughProxyOnly();

    EXPECT_TRUE(result.delivered())
        << "curl " << result.errorCode << ", HTTP " << result.httpStatus;
    EXPECT_EQ(m_proxy.targets(), std::vector<std::string>{"http://orbel-upstream.invalid/report"});
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
}

TEST_F(SystemProxyTest, PacScriptNamesTheProxy)
{
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::PacScript, "",
                                     "", "http://" + m_proxy.address() + "/proxy.pac");
    ASSERT_TRUE(setting.written());
    const OrbelDelivery::TransferResult result = postThroughProxyOnly();

    EXPECT_TRUE(result.delivered())
        << "curl " << result.errorCode << ", HTTP " << result.httpStatus;
    EXPECT_EQ(m_proxy.targets(), std::vector<std::string>{"http://orbel-upstream.invalid/report"});
}

// The bypass list sends the loopback server's own URL past the proxy.
TEST_F(SystemProxyTest, BypassedHostIsReachedDirectly)
{
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::Proxy,
                                     m_proxy.address(), "127.0.0.1", "");
    ASSERT_TRUE(setting.written());
    OrbelDelivery::TransferRequest request;
    request.url = m_server.url();
    request.body = "k=v";

    EXPECT_TRUE(OrbelDelivery::postReport(request).delivered());
    EXPECT_TRUE(m_proxy.targets().empty());
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
}

// A proxy variable is the user's choice for libcurl: the system setting is not asked.
TEST_F(SystemProxyTest, ProxyVariableComesFirst)
{
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::Proxy,
                                     "127.0.0.1:1", "", "");
    ASSERT_TRUE(setting.written());
    qputenv("http_proxy", QByteArray::fromStdString("http://" + m_proxy.address()));

    EXPECT_TRUE(postThroughProxyOnly().delivered());
    EXPECT_EQ(m_proxy.targets().size(), 1u);
}
#endif

} // namespace
