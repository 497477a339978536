/*
 * Checks how a Windows-style proxy list and bypass list are turned into libcurl's forms and, on
 * Windows, how report posts follow the user's setting. The table tests only compare returned
 * strings. The others write a SystemProxySetting, post a report while it is alive, and judge the
 * route by what the forward proxy and the loopback server recorded.
 */
#include "delivery/CurlGlobal.h"
#include "delivery/SystemProxy.h"
#include "delivery/Transport.h"

#include "support/ForwardProxy.h"
#include "support/LoopbackServer.h"
#if defined(_WIN32)
#include "support/SystemProxySetting.h"
#endif

#include <QtCore/QtGlobal>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
    // A leading "*." becomes a leading dot, and trailing stars on addresses become prefix lengths
    // of 8 bits per given octet: "10.*" is /8, "172.16.1.*" is /24. Entries with no counterpart
    // are dropped without spoiling their neighbours: "<local>", a star inside a name, an octet
    // above 255, or a star after four octets.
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
// No proxy variable unless the test sets one.
class SystemProxyTest : public ::testing::Test
{
protected:
    // Answers kept from an earlier test would hide a script fetch, since the tests post to the
    // same host. The variables must go because they take precedence over the system setting.
    // Windows ignores case in their names, so the upper-case forms go too.
    void SetUp() override
    {
        OrbelDelivery::ensureCurlGlobalInit();
        OrbelDelivery::forgetSystemProxyAnswers();
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
            qunsetenv(name);
    }
    // The only variable a test here sets; it would otherwise outlive the test in the process
    // environment.
    void TearDown() override { qunsetenv("http_proxy"); }

    // A name that resolves nowhere: only the proxy can reach it.
    OrbelDelivery::TransferResult postThroughProxyOnly()
    {
        OrbelDelivery::TransferRequest request;
        request.url = QStringLiteral("http://orbel-upstream.invalid/report");
        request.body = "k=v";
        return OrbelDelivery::postReport(request);
    }

    // Declared before m_proxy, whose initialiser needs the port of a server that already exists.
    LoopbackServer m_server;
    ForwardProxy m_proxy{m_server.port()};
};

TEST_F(SystemProxyTest, UsersFixedProxyCarriesTheReport)
{
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::Proxy,
                                     m_proxy.address(), "<local>", "");
    // Stops here if the registry refused the record, as the post would then fail for an unrelated
    // reason.
    ASSERT_TRUE(setting.written());
    const OrbelDelivery::TransferResult result = postThroughProxyOnly();

    EXPECT_TRUE(result.delivered())
        << "curl " << result.errorCode << ", HTTP " << result.httpStatus;
    // The proxy must see the absolute URL, and the body must still arrive at the server behind it.
    EXPECT_EQ(m_proxy.targets(), std::vector<std::string>{"http://orbel-upstream.invalid/report"});
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
}

TEST_F(SystemProxyTest, PacScriptNamesTheProxy)
{
    // No Proxy flag and no fixed address, so the proxy can only be learned from the script, which
    // the same proxy serves.
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::PacScript, "",
                                     "", "http://" + m_proxy.address() + "/proxy.pac");
    ASSERT_TRUE(setting.written());
    const OrbelDelivery::TransferResult result = postThroughProxyOnly();

    EXPECT_TRUE(result.delivered())
        << "curl " << result.errorCode << ", HTTP " << result.httpStatus;
    // Fetching the script is not among the targets: the post is the one entry.
    EXPECT_EQ(m_proxy.targets(), std::vector<std::string>{"http://orbel-upstream.invalid/report"});
}

// The script's answer is asked for once per report host, by the first of the transfers that
// want it at once (the others wait for it rather than each fetching the script), and kept for
// the next ones.
TEST_F(SystemProxyTest, PacAnswerIsAskedForOncePerHost)
{
    // A proxy of its own for this test, serving both the script and the posts, so both counts
    // below come from one object.
    ForwardProxy slowScript(m_server.port(), 300);
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::PacScript, "",
                                     "", "http://" + slowScript.address() + "/proxy.pac");
    ASSERT_TRUE(setting.written());
    std::atomic<int> delivered{0};
    std::vector<std::thread> transfers;
    for (int i = 0; i < 5; ++i)
        transfers.emplace_back([&] { delivered += postThroughProxyOnly().delivered() ? 1 : 0; });
    for (std::thread& transfer : transfers)
        transfer.join();
    // Five posts at once; the atomic lets the threads add without a lock, and the joins make the
    // sum final.
    EXPECT_EQ(delivered, 5);
    EXPECT_TRUE(postThroughProxyOnly().delivered());
    EXPECT_EQ(slowScript.scriptFetches(), 1);
    // The five posts and the later one make six, against a single script fetch.
    EXPECT_EQ(slowScript.targets().size(), 6u);
}

// A script that cannot be had is not asked for again at every transfer: the fixed settings
// stand meanwhile. (Wine's WinHTTP keeps the failed script too; Windows fetches it again.) A
// changed setting is followed at the next transfer, kept answers or not.
TEST_F(SystemProxyTest, FailedLookupIsRememberedAndAChangedSettingFollowed)
{
    {
        // The block ends this setting before the next is written, as both use the same registry
        // value. The fixed proxy is given beside the missing script so that the posts still have a
        // way out.
        const SystemProxySetting missing(
            SystemProxySetting::Direct | SystemProxySetting::PacScript | SystemProxySetting::Proxy,
            m_proxy.address(), "", "http://" + m_proxy.address() + "/missing.pac");
        ASSERT_TRUE(missing.written());
        EXPECT_TRUE(postThroughProxyOnly().delivered());
        EXPECT_TRUE(postThroughProxyOnly().delivered());
        // Two posts but one fetch: the second reused the remembered failure.
        EXPECT_EQ(m_proxy.scriptFetches(), 1);
        EXPECT_EQ(m_proxy.targets().size(), 2u) << "the fixed proxy carries them";
    }
    const SystemProxySetting script(SystemProxySetting::Direct | SystemProxySetting::PacScript, "",
                                    "", "http://" + m_proxy.address() + "/proxy.pac");
    ASSERT_TRUE(script.written());
    EXPECT_TRUE(postThroughProxyOnly().delivered());
    // The counter runs on from 1. The new script is fetched although the host is the same, and
    // with no fixed proxy in this setting the delivery needs its answer.
    EXPECT_EQ(m_proxy.scriptFetches(), 2);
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
    // This is the proof of the direct route: the body alone would not tell, since the proxy passes
    // posts on to the same server.
    EXPECT_TRUE(m_proxy.targets().empty());
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
}

// A proxy variable is the user's choice for libcurl: the system setting is not asked.
TEST_F(SystemProxyTest, ProxyVariableComesFirst)
{
    // An address other than m_proxy's, so a post seen by m_proxy can only have followed the
    // variable.
    const SystemProxySetting setting(SystemProxySetting::Direct | SystemProxySetting::Proxy,
                                     "127.0.0.1:1", "", "");
    ASSERT_TRUE(setting.written());
    qputenv("http_proxy", QByteArray::fromStdString("http://" + m_proxy.address()));

    EXPECT_TRUE(postThroughProxyOnly().delivered());
    EXPECT_EQ(m_proxy.targets().size(), 1u);
}
#endif

} // namespace
