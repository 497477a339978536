// Signing in to a running collector as a web service must let it: wrong tokens slowed per
// address and logged without them, a session per sign-in that signing out ends on the server,
// Secure cookies over TLS and behind a trusted proxy only, short tokens refused at start, and a
// metrics token that reads /metrics and nothing else.
#include "collector/HttpTestClient.h"
#include "support/CollectorProcess.h"
#include "support/NginxProxy.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kToken = "sign-in-test-token-0123456789";
const std::string kMetricsToken = "metrics-scraper-token-0123456789";
const char* const kForm = "application/x-www-form-urlencoded";

class CollectorSignIn : public ::testing::Test
{
protected:
    std::string file(const char* name, const std::string& contents)
    {
        std::string path = m_dir.filePath(QString::fromLatin1(name)).toStdString();
        std::ofstream(path, std::ios::trunc) << contents;
        return path;
    }

    /** A collector with the token file and @p extra flags. */
    std::unique_ptr<CollectorProcess> start(QStringList extra = {})
    {
        extra << QStringLiteral("--db") << m_dir.filePath(QStringLiteral("reports.db"))
              << QStringLiteral("--dashboard-token-file")
              << QString::fromStdString(file("token", kToken + "\n"));
        auto collector = std::make_unique<CollectorProcess>(extra);
        EXPECT_GT(collector->port(), 0) << collector->standardError().toStdString();
        return collector;
    }

    QTemporaryDir m_dir;
};

/** The "name=value" of a Set-Cookie value, as a browser sends it back. */
std::string cookiePair(const std::string& setCookie)
{
    return setCookie.substr(0, setCookie.find(';'));
}

std::string signInForm(const std::string& token)
{
    return "token=" + token;
}

/** The sign-in form's POST as a browser sends it, on a connection it then closes. */
std::string signInRequest(const std::string& token, const std::string& extraFields = {})
{
    const std::string body = signInForm(token);
    return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           + extraFields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/**
 * @p request sent from @p source (any of 127.0.0.0/8, so that a proxy on 127.0.0.1 sees
 * browsers of other addresses) to 127.0.0.1:@p port; the answer, read until the server closes.
 */
std::string requestFrom(const char* source, int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
        && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0
        && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL)
               == static_cast<ssize_t>(request.size())) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

/** The status of a raw answer's status line, or 0. */
int statusOf(const std::string& answer)
{
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

TEST_F(CollectorSignIn, WrongTokensFromOneAddressAreSlowedAndLoggedWithoutThem)
{
    const auto collector = start();
    httplib::Client client("127.0.0.1", collector->port());
    // Form and bearer guesses count together, whatever they try to read.
    const auto wrongBearer = [&client](const char* path) {
        return client.Get(path, {{"Authorization", "Bearer guess-0123456789abcdefghij"}});
    };
    for (const char* path : {"/", "/api/overview"}) {
        const auto refused = wrongBearer(path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << path;
        EXPECT_FALSE(refused->has_header("Retry-After"));
    }
    for (int i = 0; i < 2; ++i) {
        const auto refused = client.Post("/login", signInForm("guess-in-the-form"), kForm);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_FALSE(refused->has_header("Set-Cookie"));
    }
    const auto fifth = wrongBearer("/metrics");
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->status, 429);
    EXPECT_EQ(fifth->get_header_value("Retry-After"), "5");

    // While the address waits, even the right token is not looked at.
    const auto begun = std::chrono::steady_clock::now();
    const auto waiting = client.Post("/login", signInForm(kToken), kForm);
    ASSERT_TRUE(waiting);
    if (std::chrono::steady_clock::now() - begun < 4s) {
        EXPECT_EQ(waiting->status, 429);
        EXPECT_FALSE(waiting->has_header("Set-Cookie"));
        EXPECT_NE(waiting->body.find("Too many wrong tokens from this address: try again in "),
                  std::string::npos);
    }
    // Ingestion is not the dashboard's: it goes on for the same address.
    const auto posted = client.Post("/report", "type=feedback&productID=h&productVersion=1", kForm);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);

    const std::string output = collector->stop().toStdString();
    const char* const slowed
        = "sign-in: a wrong token from 127.0.0.1 (bearer, 5 in a row); its next try waits 5 s\n";
    for (const char* line :
         {"sign-in: a wrong token from 127.0.0.1 (bearer, 1 in a row)\n",
          "sign-in: a wrong token from 127.0.0.1 (bearer, 2 in a row)\n",
          "sign-in: a wrong token from 127.0.0.1 (sign-in form, 3 in a row)\n",
          "sign-in: a wrong token from 127.0.0.1 (sign-in form, 4 in a row)\n", slowed})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    for (const char* secret : {"guess-0123456789", "guess-in-the-form", kToken.c_str()})
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " was logged";
}

TEST_F(CollectorSignIn, EachSignInIsASessionOfItsOwnThatSigningOutEndsOnTheServer)
{
    const auto collector = start();
    httplib::Client client("127.0.0.1", collector->port());
    std::string cookies[2];
    for (std::string& cookie : cookies) {
        const auto signedIn = client.Post("/login", signInForm(kToken), kForm);
        ASSERT_TRUE(signedIn);
        ASSERT_EQ(signedIn->status, 303);
        cookie = signedIn->get_header_value("Set-Cookie");
        EXPECT_EQ(cookie.find(kToken), std::string::npos);
        EXPECT_EQ(cookie.substr(cookie.find(';')),
                  "; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict");
    }
    ASSERT_NE(cookiePair(cookies[0]), cookiePair(cookies[1]));
    const auto status = [&client](const std::string& cookie) {
        const auto answer = client.Get("/api/overview", {{"Cookie", cookiePair(cookie)}});
        return answer ? answer->status : 0;
    };
    EXPECT_EQ(status(cookies[0]), 200);
    EXPECT_EQ(status(cookies[1]), 200);

    const auto signedOut = client.Post("/logout", {{"Cookie", cookiePair(cookies[0])}}, "", kForm);
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->status, 303);
    EXPECT_EQ(signedOut->get_header_value("Set-Cookie"),
              "orbel_dashboard=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    // A copy of the cookie kept elsewhere proves nothing any more; the other session goes on.
    EXPECT_EQ(status(cookies[0]), 401);
    EXPECT_EQ(status(cookies[1]), 200);
}

TEST_F(CollectorSignIn, ANewTokenBySighupEndsEverySessionAndANewMetricsTokenNone)
{
    const std::string metricsFile = file("metrics-token", kMetricsToken + "\n");
    const auto collector
        = start({QStringLiteral("--metrics-token-file"), QString::fromStdString(metricsFile)});
    httplib::Client client("127.0.0.1", collector->port());
    const auto signedIn = client.Post("/login", signInForm(kToken), kForm);
    ASSERT_TRUE(signedIn);
    const std::string cookie = cookiePair(signedIn->get_header_value("Set-Cookie"));
    const auto status = [&client](const char* path, const httplib::Headers& headers) {
        const auto answer = client.Get(path, headers);
        return answer ? answer->status : 0;
    };
    const auto waitFor = [&](const char* path, const httplib::Headers& headers, int expected) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (status(path, headers) != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return status(path, headers) == expected;
    };

    // Polled with what the reload takes away: a poll with the new token before it would count
    // as a wrong one.
    file("metrics-token", "second-metrics-token-0123456789\n");
    collector->signal(SIGHUP);
    EXPECT_TRUE(waitFor("/metrics", {{"Authorization", "Bearer " + kMetricsToken}}, 401));
    EXPECT_EQ(status("/metrics", {{"Authorization", "Bearer second-metrics-token-0123456789"}}),
              200);
    EXPECT_EQ(status("/api/overview", {{"Cookie", cookie}}), 200) << "the same dashboard token";

    file("token", "second-dashboard-token-0123456789\n");
    collector->signal(SIGHUP);
    EXPECT_TRUE(waitFor("/api/overview", {{"Cookie", cookie}}, 401));
    EXPECT_EQ(
        status("/api/overview", {{"Authorization", "Bearer second-dashboard-token-0123456789"}}),
        200);
    // A short one is refused as at the start, and the one in use stays. The collector takes
    // SIGHUP before the SIGTERM that stops it, so its line is there.
    file("token", "short-token\n");
    collector->signal(SIGHUP);
    EXPECT_EQ(
        status("/api/overview", {{"Authorization", "Bearer second-dashboard-token-0123456789"}}),
        200);
    const std::string output = collector->stop().toStdString();
    EXPECT_NE(output.find("reload: a new dashboard token; every browser signs in again\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("reload: keeping the dashboard token: the dashboard token file "
                          + file("token", "short-token\n") + " holds a token too short"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("short-token"), std::string::npos) << "the token was logged";
}

TEST_F(CollectorSignIn, TheCookieIsSecureOverTlsAndBehindATrustedProxyOnly)
{
    TlsFiles tls;
    ASSERT_TRUE(tls.make("127.0.0.1"));
    const auto overTls = start({QStringLiteral("--tls-cert"), QString::fromStdString(tls.cert()),
                                QStringLiteral("--tls-key"), QString::fromStdString(tls.key())});
    const TlsExchange exchange = tlsRequest(overTls->port(), signInRequest(kToken));
    ASSERT_TRUE(exchange.ok);
    EXPECT_EQ(exchange.answer.rfind("HTTP/1.1 303", 0), 0u) << exchange.answer;
    EXPECT_NE(exchange.answer.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos)
        << exchange.answer;
    overTls->stop();

    // The test's own address, 127.0.0.1, is the proxy, trusted or not.
    const struct
    {
        const char* trusted;
        bool secure;
        const char* countedAddress;
    } cases[] = {
        {"127.0.0.1", true, "198.51.100.7"},
        {"192.0.2.1,::1", false, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        const auto collector = start({QStringLiteral("--trusted-proxy"), QLatin1String(c.trusted)});
        httplib::Client client("127.0.0.1", collector->port());
        const httplib::Headers proxied
            = {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "203.0.113.1, 198.51.100.7"}};
        const auto signedIn = client.Post("/login", proxied, signInForm(kToken), kForm);
        ASSERT_TRUE(signedIn);
        const std::string cookie = signedIn->get_header_value("Set-Cookie");
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << c.trusted << cookie;

        // Behind a trusted proxy, guesses count against the address it names, not its own.
        const auto guess = [&client](const std::string& forwardedFor) {
            const auto answer = client.Post("/login", {{"X-Forwarded-For", forwardedFor}},
                                            signInForm("a-guess"), kForm);
            return answer ? answer->status : 0;
        };
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(guess("198.51.100.7"), 401) << c.trusted << i;
        EXPECT_EQ(guess("198.51.100.7"), 429) << c.trusted;
        const auto other = client.Post("/login", {{"X-Forwarded-For", "198.51.100.8"}},
                                       signInForm(kToken), kForm);
        ASSERT_TRUE(other);
        // The trusted proxy's other client is not slowed; an untrusted peer is one client.
        if (c.secure) {
            EXPECT_EQ(other->status, 303) << c.trusted;
        }
        const std::string output = collector->stop().toStdString();
        EXPECT_NE(output.find(std::string("sign-in: a wrong token from ") + c.countedAddress
                              + " (sign-in form, 5 in a row)"),
                  std::string::npos)
            << c.trusted << output;
    }
}

// What the operating guide sets up: a real nginx in front, trusted, saying which browser it
// serves and whether over HTTPS.
TEST_F(CollectorSignIn, BehindATrustedNginxItsBrowsersAddressAndSchemeCount)
{
    TlsFiles tls;
    ASSERT_TRUE(tls.make("127.0.0.1"));
    const auto collector = start({QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1")});
    NginxProxy nginx(collector->port(), tls.cert(), tls.key());
    std::string problem;
    ASSERT_TRUE(nginx.started(&problem)) << problem;

    const TlsExchange overHttps = tlsRequest(nginx.tlsPort(), signInRequest(kToken));
    ASSERT_TRUE(overHttps.ok);
    EXPECT_EQ(statusOf(overHttps.answer), 303) << overHttps.answer;
    EXPECT_NE(overHttps.answer.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos)
        << overHttps.answer;
    const std::string overHttp = requestFrom("127.0.0.1", nginx.plainPort(), signInRequest(kToken));
    EXPECT_EQ(statusOf(overHttp), 303) << overHttp;
    EXPECT_NE(overHttp.find("; HttpOnly; SameSite=Strict\r\n"), std::string::npos) << overHttp;

    // A browser's own X-Forwarded-For comes before the address nginx adds, which is the one
    // that counts.
    const std::string forged = "X-Forwarded-For: 203.0.113.9\r\n";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(
            statusOf(requestFrom("127.0.0.2", nginx.plainPort(), signInRequest("a-guess", forged))),
            401)
            << i;
    const std::string slowed
        = requestFrom("127.0.0.2", nginx.plainPort(), signInRequest("a-guess", forged));
    EXPECT_EQ(statusOf(slowed), 429) << slowed;
    EXPECT_NE(slowed.find("\r\nRetry-After: 5\r\n"), std::string::npos) << slowed;
    EXPECT_EQ(statusOf(requestFrom("127.0.0.3", nginx.plainPort(), signInRequest(kToken))), 303)
        << "another browser behind the same proxy is not slowed";

    const std::string output = collector->stop().toStdString();
    EXPECT_NE(output.find("sign-in: a wrong token from 127.0.0.2 (sign-in form, 5 in a row); its "
                          "next try waits 5 s\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("203.0.113.9"), std::string::npos) << output;
}

TEST_F(CollectorSignIn, ATokenShorterThan128BitsIsRefusedAtStart)
{
    const struct
    {
        const char* flag;
        std::string token;
    } cases[] = {
        {"--dashboard-token-file", "only-a-word"},
        {"--dashboard-token-file", "0123456789abcdef0123456789abcde"}, // 31 hex digits
        {"--dashboard-token-file", "Zm9vYmFyYmF6cXV1eA-_1"},           // 21 of base64
        {"--metrics-token-file", "short-metrics"},
    };
    for (const auto& c : cases) {
        const std::string path = file("short", c.token + "\n");
        QStringList arguments = {QStringLiteral("--db"), m_dir.filePath(QStringLiteral("r.db")),
                                 QLatin1String(c.flag), QString::fromStdString(path)};
        if (std::string(c.flag) != "--dashboard-token-file")
            arguments << QStringLiteral("--dashboard-token-file")
                      << QString::fromStdString(file("token", kToken + "\n"));
        CollectorProcess collector(arguments);
        EXPECT_EQ(collector.port(), 0) << c.token;
        const std::string error = collector.standardError().toStdString();
        const std::string what
            = std::string(c.flag) == "--metrics-token-file" ? "metrics token" : "dashboard token";
        std::string expected = "the ";
        expected.append(what).append(" file ").append(path).append(
            " holds a token too short to resist guessing: it needs 128 bits, such as 32 hex "
            "digits or 22 characters of base64 (openssl rand -hex 32 makes one)\n");
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_EQ(error.find(c.token), std::string::npos) << "the token was printed";
        collector.stop();
        EXPECT_EQ(collector.exitCode(), 2) << c.token;
    }
    for (const char* strong : {"0123456789abcdef0123456789abcdef", "Zm9vYmFyYmF6cXV1eA-_12"}) {
        CollectorProcess collector({QStringLiteral("--db"), m_dir.filePath(QStringLiteral("r.db")),
                                    QStringLiteral("--dashboard-token-file"),
                                    QString::fromStdString(file("token", std::string(strong)))});
        EXPECT_GT(collector.port(), 0) << strong;
    }
}

TEST_F(CollectorSignIn, TheMetricsTokenReadsMetricsAndNothingElse)
{
    const auto collector = start({QStringLiteral("--metrics-token-file"),
                                  QString::fromStdString(file("metrics", kMetricsToken))});
    httplib::Client client("127.0.0.1", collector->port());
    const httplib::Headers scraper = {{"Authorization", "Bearer " + kMetricsToken}};
    const auto scraped = client.Get("/metrics", scraper);
    ASSERT_TRUE(scraped);
    EXPECT_EQ(scraped->status, 200);
    EXPECT_NE(scraped->body.find("orbel_collector_reports_stored_total"), std::string::npos);
    for (const char* path : {"/", "/reports", "/api/reports", "/api/export.jsonl"}) {
        const auto refused = client.Get(path, scraper);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << path;
        EXPECT_EQ(refused->body.find("\"id\""), std::string::npos) << path;
    }
    const auto form = client.Post("/login", signInForm(kMetricsToken), kForm);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 401);
    EXPECT_FALSE(form->has_header("Set-Cookie"));
    // The dashboard's own token still reads /metrics, as scrapers set up before it do.
    const auto withToken = client.Get("/metrics", {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->status, 200);
}

} // namespace
