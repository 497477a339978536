// The dashboard as the collector serves it: on the ingestion listener, behind the token file or
// a token drawn at start, kept current as reports arrive.
#include "http/Listener.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace OrbelCollector;

namespace {

// Letters and hyphens only, so the token can stand unescaped in a header, a form body and an
// address.
const char* const kToken = "collector-dashboard-token";

/** orbel-collector with @p arguments; the port it printed, or 0. Stopped when this goes away. */
class Collector
{
public:
    // Returns once the listening line is read, so a test can connect right away. A program that
    // does not start, exits early or stays silent for 10 s leaves the port at 0, which is what the
    // tests of bad arguments expect.
    explicit Collector(const QStringList& arguments)
    {
        m_process.start(QStringLiteral(ORBEL_COLLECTOR), arguments);
        if (!m_process.waitForStarted())
            return;
        // The roll-ups may log before the listener says where it is: such lines are kept.
        const QRegularExpression listening(QStringLiteral(" listening on .*:(\\d+)$"));
        // An empty line ends the loop too, since nextLine() returns the same for a timeout.
        for (std::string line = nextLine(); !line.empty(); line = nextLine()) {
            const auto match = listening.match(QString::fromStdString(line));
            if (match.hasMatch()) {
                m_port = match.captured(1).toInt();
                return;
            }
            // Kept because these lines can no longer be read from the process; stop() puts the
            // rest after them, so a search of its result finds a roll-up message logged before the
            // listener came up.
            m_output += line + "\n";
        }
    }
    // Runs as well when a failed ASSERT leaves the test early, so no collector outlives its test
    // and holds on to the database.
    ~Collector() { stop(); }

    int port() const { return m_port; }

    /** The next line it prints on stdout, without its line end; empty after 10 s without one. */
    std::string nextLine()
    {
        // Output can arrive in pieces, so this waits until a whole line is there. The 10 s start
        // anew with each piece, and a process that has exited ends the wait at once.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return std::string();
        }
        return m_process.readLine().trimmed().toStdString();
    }

    /**
     * The token a collector without a token file drew: its stdout is no terminal, so the line
     * after the listener's names @p expectedFile, which holds the token and only its user reads.
     */
    std::string drawnToken(const QString& expectedFile)
    {
        // Takes the next unread line, so this has to be the first read after the constructor, and
        // it works once per collector.
        const std::string line = nextLine();
        const auto match
            = QRegularExpression(
                  QStringLiteral("Z info dashboard: the token drawn for this run is in (.+) "
                                 "\\(mode 0600\\); sign in at http://127\\.0\\.0\\.1:%1/login$")
                      .arg(m_port))
                  .match(QString::fromStdString(line));
        EXPECT_TRUE(match.hasMatch()) << line;
        EXPECT_EQ(match.captured(1), expectedFile);
        struct stat mode
        {
        };
        // The path is encoded as Qt encodes file names, so stat() looks at the same file that
        // QFile opens below.
        EXPECT_EQ(::stat(QFile::encodeName(expectedFile).constData(), &mode), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions, here read and
        // write for the owner alone.
        EXPECT_EQ(mode.st_mode & 0777, 0600u);
        QFile file(expectedFile);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray token = file.readAll();
        // The file is 64 lower-case hex digits and a line end, 65 bytes; the line end is trimmed
        // off below, as it is no part of what a client sends.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\n$"))
                        .match(QString::fromLatin1(token))
                        .hasMatch())
            << token.constData();
        return token.trimmed().toStdString();
    }

    /** Stops it with SIGTERM; everything it printed, stdout then stderr. */
    std::string stop()
    {
        // A process that has already ended skips the signal but still has its output collected. A
        // second call, such as the destructor's after a test's own, finds nothing left to read and
        // returns the same text.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            // A collector that ignores SIGTERM for 10 s is killed, and the wait after it lets the
            // process end before its output is read.
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished();
        }
        m_output += m_process.readAllStandardOutput().toStdString()
                    + m_process.readAllStandardError().toStdString();
        return m_output;
    }

    /** Waits for it to exit by itself; its exit code, or -1. */
    int exitCode()
    {
        // Meant for a collector that refuses its arguments. One still running after 10 s gives -1
        // and is left to the destructor.
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000))
            return -1;
        // The process is over here, so this only gathers its messages, which output() then shows.
        stop();
        return m_process.exitCode();
    }
    // Complete only after stop() or exitCode(); before that it holds no more than the lines that
    // came ahead of the listening line.
    const std::string& output() const { return m_output; }

private:
    QProcess m_process;
    // Stays 0 until the listening line is found. The collectors pick their own port, so this is
    // the one way a test learns where to connect.
    int m_port = 0;
    std::string m_output;
};

// Each test gets a fixture, and so a folder, of its own. Collectors are locals of the test body
// and are gone before the folder is removed.
class CollectorDashboardTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // Writes the one file "token" of the test's folder, replacing what an earlier call put there.
    // The bytes are flushed when the QFile goes out of scope, before the caller can start a
    // collector with the returned path.
    QString tokenFile(const QByteArray& contents)
    {
        QFile file(path("token"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        return file.fileName();
    }

    QTemporaryDir m_dir;
};

TEST_F(CollectorDashboardTest, TokenFileGuardsPagesAndApiWhileReportsAreIngestedAlongside)
{
    // The file ends in CR LF while the requests below send the bare token, so the line end must
    // not count as part of it.
    Collector collector({"--db", path("reports.db"), "--dashboard-token-file",
                         tokenFile(QByteArray(kToken) + "\r\n")});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());
    const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kToken}};

    for (const char* page : {"/", "/products", "/templates", "/reports", "/api/overview"}) {
        const auto refused = client.Get(page);
        ASSERT_TRUE(refused) << page;
        EXPECT_EQ(refused->status, 401) << page;
    }
    // Sent without a token: ingestion is open on the same listener whose pages were just refused.
    // Decoded, the field names read product[0][productID] and so on, one product with its
    // counters.
    const auto posted = client.Post("/report",
                                    "type=recommend&productID=host&productVersion=2.0"
                                    "&product%5B0%5D%5BproductID%5D=p1&product%5B0%5D%5Bname%5D=One"
                                    "&product%5B0%5D%5Bdownloaded%5D=1&product%5B0%5D%5Bopen%5D=5"
                                    "&product%5B0%5D%5Bbuynow%5D=2",
                                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);

    // The report is in the answer that follows its 200: the roll-ups catch up before reading.
    // Today is counted in this month's range, not in the default one that ends yesterday.
    const auto products = client.Get("/api/products?range=this-month", bearer);
    ASSERT_TRUE(products);
    EXPECT_EQ(products->status, 200);
    const QJsonObject product = QJsonDocument::fromJson(QByteArray::fromStdString(products->body))
                                    .object()
                                    .value("products")
                                    .toArray()
                                    .at(0)
                                    .toObject();
    EXPECT_EQ(product.value("productId").toString(), "p1") << products->body;
    EXPECT_EQ(product.value("name").toString(), "One");
    EXPECT_EQ(product.value("downloaded").toInt(-1), 1);
    EXPECT_EQ(product.value("open").toInt(-1), 5);
    EXPECT_EQ(product.value("buynow").toInt(-1), 2);
    // The fallback of -1 sets a missing field apart from a real 0. With one report in a new store,
    // the previous period has to be present and empty.
    EXPECT_EQ(product.value("previous").toObject().value("reports").toInt(-1), 0);

    const auto login = client.Post("/login", std::string("token=") + kToken,
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    const std::string cookie = login->get_header_value("Set-Cookie");
    // A browser returns only the name=value pair, so the attributes from the first semicolon on
    // are cut off.
    const auto page = client.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Looks through the output after the token has passed through the file, a header and the
    // sign-in form, the three places where a log line could have picked it up.
    EXPECT_EQ(collector.stop().find(kToken), std::string::npos) << "the token was printed";
}

// Without a token file the collector draws a token, so a reverse proxy in front of a loopback
// listener exposes nothing; the token it keeps in a file of its user's signs a browser in through
// the form, never through an address.
TEST_F(CollectorDashboardTest, WithoutATokenFileADrawnTokenGuardsItOnEveryListener)
{
    for (const char* listen : {"127.0.0.1:0", "0.0.0.0:0"}) {
        Collector collector({"--db", path("reports.db"), "--listen", listen});
        ASSERT_GT(collector.port(), 0) << listen;
        const std::string token = collector.drawnToken(path("drawn-dashboard-token"));
        httplib::Client client("127.0.0.1", collector.port());
        for (const char* page : {"/", "/api/overview", "/api/export.jsonl"}) {
            // The raw export is among the refused addresses, since it would give away whole
            // reports rather than counts.
            const auto refused = client.Get(page);
            ASSERT_TRUE(refused) << listen << page;
            EXPECT_EQ(refused->status, 401) << listen << page;
        }
        // The token in an address signs nobody in, even the right one.
        for (const std::string& inAddress : {std::string("0123"), token}) {
            const auto refused = client.Get("/login?token=" + inAddress);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 400);
            EXPECT_TRUE(refused->get_header_value("Set-Cookie").empty());
            EXPECT_NE(refused->body.find("The token goes into this form, never into the address."),
                      std::string::npos);
        }
        // A wrong token in the form is 401, while any token in the address was 400: the first is a
        // failed sign-in, the second a request of the wrong shape.
        const auto wrong = client.Post("/login", "token=0123", "application/x-www-form-urlencoded");
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401);
        EXPECT_TRUE(wrong->get_header_value("Set-Cookie").empty());

        const auto signIn
            = client.Post("/login", "token=" + token, "application/x-www-form-urlencoded");
        ASSERT_TRUE(signIn);
        EXPECT_EQ(signIn->status, 303);
        EXPECT_EQ(signIn->get_header_value("Location"), "/");
        const std::string cookie = signIn->get_header_value("Set-Cookie");
        // The cookie has to be something else than the token, so that reading the browser's
        // cookies does not reveal what signs in elsewhere.
        EXPECT_EQ(cookie.find(token), std::string::npos) << "the cookie holds the token";
        const auto page = client.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << listen;

        // Posted without cookie or header, on both listeners.
        const auto posted = client.Post("/report", "type=feedback&productID=h&productVersion=1",
                                        "application/x-www-form-urlencoded");
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 200) << "ingestion does not depend on the dashboard";
        // Its stdout is no terminal: no line holds the token, only the file does.
        EXPECT_EQ(collector.stop().find(token), std::string::npos) << "the token was printed";
    }
}

// Behind a proxy that serves the collector under /orbel and strips it: whatever the browser is
// sent to (links, forms, assets, redirects) and the cookie's path are under /orbel.
TEST_F(CollectorDashboardTest, UnderABasePathEveryAddressItHandsOutIsUnderIt)
{
    // The prefix is given with a slash at its end, yet the cookie path below is /orbel and the
    // addresses have a single slash after it. The requests themselves leave the prefix out, as
    // they do once the proxy has stripped it.
    Collector collector({"--db", path("reports.db"), "--base-path", "/orbel/",
                         "--dashboard-token-file", tokenFile(kToken)});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());

    // The form's next value decodes to /reports and comes back as /orbel/reports: the prefix is
    // added when the redirect is written, so next has to be free of it.
    const auto login = client.Post("/login", std::string("token=") + kToken + "&next=%2Freports",
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/orbel/reports");
    const std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("; Path=/orbel;"), std::string::npos) << cookie;
    const auto byUrl = client.Get(std::string("/login?token=") + kToken);
    ASSERT_TRUE(byUrl);
    EXPECT_EQ(byUrl->status, 400);
    EXPECT_NE(byUrl->body.find("action=\"/orbel/login\""), std::string::npos) << byUrl->body;
    const auto logout = client.Post("/logout", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->get_header_value("Location"), "/orbel/login");
    EXPECT_NE(logout->get_header_value("Set-Cookie").find("; Path=/orbel;"), std::string::npos);

    const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    // Captures the value of the three attributes that can send a browser somewhere. Relative
    // addresses and those of other hosts fail the prefix check below as well.
    const QRegularExpression address(QStringLiteral("(?:href|src|action)=\"([^\"]*)\""));
    // The last page does not exist; its error answer must keep to the prefix too, though it need
    // not have a set number of links.
    for (const char* page : {"/", "/products", "/templates", "/reports", "/login", "/nowhere"}) {
        const auto answer = client.Get(page, session);
        ASSERT_TRUE(answer) << page;
        int addresses = 0;
        auto found = address.globalMatch(QString::fromStdString(answer->body));
        while (found.hasNext()) {
            const QString url = found.next().captured(1);
            EXPECT_TRUE(url.startsWith(QStringLiteral("/orbel/")))
                << page << ": " << url.toStdString();
            ++addresses;
        }
        // Without a minimum, a page whose markup the pattern no longer matches would pass with no
        // address checked.
        if (answer->status == 200) {
            EXPECT_GT(addresses, 3) << page;
        }
    }
    // Signed out, a page's login form returns to it under the prefix.
    const auto refused = client.Get("/templates");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_NE(refused->body.find(R"(action="/orbel/login")"), std::string::npos) << refused->body;
    // The return address is the bare /templates, because the redirect after signing in puts the
    // prefix before it; with the prefix here it would appear twice.
    EXPECT_NE(refused->body.find(R"(name="next" value="/templates")"), std::string::npos);
}

TEST_F(CollectorDashboardTest, TheBearerSchemeIsCaseInsensitive)
{
    Collector collector({"--db", path("reports.db"), "--dashboard-token-file",
                         tokenFile(QByteArray(kToken) + "\n")});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());
    struct Case
    {
        std::string authorization;
        int status;
    };
    const std::string token = kToken;
    // The scheme may be in any case and be followed by several spaces, but the token has to match
    // to its end. "Bearer" joined to the token and "bearers" check that the scheme is compared as
    // a whole word and not as a prefix.
    for (const Case& c : {Case{"Bearer " + token, 200}, Case{"bearer " + token, 200},
                          Case{"BEARER   " + token, 200}, Case{"Bearer " + token + "x", 401},
                          Case{"Bearer", 401}, Case{"Bearer ", 401}, Case{"Bearer" + token, 401},
                          Case{"Basic " + token, 401}, Case{"bearers " + token, 401}}) {
        const auto answer = client.Get("/api/overview", {{"Authorization", c.authorization}});
        ASSERT_TRUE(answer) << c.authorization;
        EXPECT_EQ(answer->status, c.status) << c.authorization;
    }
}

// What a browser fetches beside the pages, which answer without a token.
TEST_F(CollectorDashboardTest, ChartJsAndTheIconAreInTheBinary)
{
    Collector collector({"--db", path("reports.db")});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());
    const auto chart = client.Get("/static/chart.min.js");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->status, 200);
    EXPECT_EQ(chart->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    QFile debian(QStringLiteral("/usr/share/javascript/chart.js/chart.min.js"));
    // The comparison is made only where that package's file is installed; elsewhere the status and
    // type checks stand alone. EXPECT_TRUE keeps a mismatch from printing both scripts in full.
    if (debian.open(QIODevice::ReadOnly)) {
        EXPECT_TRUE(chart->body == debian.readAll().toStdString()) << "not Debian's chart.min.js";
    }

    const auto icon = client.Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
    // An ICO directory of one 16x16 image of 32 bits, its bitmap right after the directory.
    ASSERT_EQ(icon->body.size(), 6u + 16u + 40u + 16u * 16u * 4u + 16u * 4u);
    // The lengths are passed because the literals contain zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(icon->body.substr(0, 8), std::string("\0\0\1\0\1\0\x10\x10", 8));
    // Byte 18 is where the entry, which starts at 6, keeps the offset of its image: 0x16 is 22,
    // just past the header and the entry.
    EXPECT_EQ(icon->body.substr(18, 4), std::string("\x16\0\0\0", 4));
}

TEST_F(CollectorDashboardTest, OverviewCountsThe503sOfAnOutagePlayedWithStatus)
{
    {
        // The inner scope ends this process before the next one opens the same database, so the
        // count seen below must have come through the store and not from memory.
        Collector outage({"--db", path("reports.db"), "--status", "503"});
        ASSERT_GT(outage.port(), 0);
        httplib::Client client("127.0.0.1", outage.port());
        for (int i = 0; i < 2; ++i) {
            const auto answer = client.Post("/report", "type=feedback&productID=h&productVersion=1",
                                            "application/x-www-form-urlencoded");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 503);
        }
    }
    Collector back({"--db", path("reports.db")});
    ASSERT_GT(back.port(), 0);
    const auto overview
        = httplib::Client("127.0.0.1", back.port())
              .Get("/api/overview?range=this-month",
                   {{"Authorization", "Bearer " + back.drawnToken(path("drawn-dashboard-token"))}});
    ASSERT_TRUE(overview);
    // The comma closes the number, so 2 does not match 20 or 21.
    EXPECT_NE(overview->body.find(R"("busyAnswers":2,)"), std::string::npos) << overview->body;
    // The refused posts count as busy answers but must not show up as reports.
    EXPECT_NE(overview->body.find(R"("reportsInRange":0,)"), std::string::npos) << overview->body;
}

/** The value of the sample @p name (with its labels, if any) in a scrape; -1 when it is missing. */
double sampleValue(const std::string& scrape, const std::string& name)
{
    // The newline ties the name to the start of a line and the space ends it, so neither a comment
    // line nor a longer name or one with labels matches. In "\norbel_collector_queue_depth 0\n"
    // the number is read from just after the space, and stod() stops at the line end.
    const std::string line = "\n" + name + " ";
    const size_t at = scrape.find(line);
    if (at == std::string::npos)
        return -1;
    return std::stod(scrape.substr(at + line.size()));
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. Without an answer the
// text is empty, and each sample looked up in it is then -1.
std::string scrape(httplib::Client& client)
{
    const auto answer
        = client.Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_TRUE(answer);
    if (!answer)
        return std::string();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return answer->body;
}

// The status line the collector answers to @p head alone, sent on a connection of its own.
std::string statusLineOf(int port, const std::string& head)
{
    // A bare socket lets a head declare a body of which nothing is ever sent.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    // MSG_NOSIGNAL turns a connection the collector has already closed into a failed send instead
    // of a SIGPIPE that would end the test program.
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(socket, head.data(), head.size(), MSG_NOSIGNAL)
               == static_cast<ssize_t>(head.size())) {
        char c = 0;
        // Reading byte by byte stops right after the first line end, which stays in the result. A
        // connection closed earlier gives what came until then, possibly nothing.
        while (line.find("\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1)
            line.push_back(c);
    }
    ::close(socket);
    return line;
}

TEST_F(CollectorDashboardTest, MetricsFollowPostsRepeatsA413AndThePagesBehindTheDashboardsRule)
{
    // The limit of 200 bytes puts two kinds of oversized post within reach: 201 bytes are over
    // --max-body and quarantined with 202, while a head declaring 67108865, one byte past 64 MiB,
    // is refused with 413.
    Collector collector({"--db", path("reports.db"), "--max-body", "200", "--dashboard-token-file",
                         tokenFile(kToken)});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());

    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}}}) {
        const auto refused = client.Get("/metrics", headers);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->get_header_value("WWW-Authenticate"),
                  "Bearer realm=\"orbel-dashboard\"");
        // A refusal must not carry any metric along in its body.
        EXPECT_EQ(refused->body.find("orbel_collector"), std::string::npos);
    }

    const std::string before = scrape(client);
    // Expecting 0 also shows that the sample is there before anything has happened, since a
    // missing one would be -1.
    EXPECT_EQ(sampleValue(before, "orbel_collector_reports_stored_total"), 0) << before;
    EXPECT_EQ(sampleValue(before, "orbel_collector_queue_depth"), 0) << before;

    const httplib::Headers keyed = {{"Idempotency-Key", "metrics-key-1"}};
    const char* const body = "type=feedback&productID=h&productVersion=1";
    // Both posts carry the same key and get 200, so the client cannot tell them apart; the
    // counters below can, with one stored and one repeated.
    for (int i = 0; i < 2; ++i) {
        const auto posted
            = client.Post("/report", keyed, body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 200);
    }
    const auto oversized
        = client.Post("/report", std::string(201, 'x'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(oversized);
    EXPECT_EQ(oversized->status, 202);
    EXPECT_EQ(statusLineOf(collector.port(), "POST /report HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Length: 67108865\r\n\r\n"),
              "HTTP/1.1 413 Content Too Large\r\n");
    // The session cookie is as good as the bearer, for a page and for the metrics.
    const auto login = client.Post("/login", std::string("token=") + kToken,
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    const std::string cookie = login->get_header_value("Set-Cookie");
    const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    ASSERT_EQ(client.Get("/products", session)->status, 200);
    ASSERT_EQ(client.Get("/metrics", session)->status, 200);

    const std::string after = scrape(client);
    EXPECT_EQ(sampleValue(after, "orbel_collector_reports_stored_total"), 1) << after;
    EXPECT_EQ(sampleValue(after, "orbel_collector_reports_repeated_total"), 1) << after;
    // The one post of 201 bytes counts twice, in the total of quarantined reports and in the part
    // that was oversized. The 413 has a counter of its own.
    EXPECT_EQ(sampleValue(after, "orbel_collector_reports_quarantined_total"), 1) << after;
    EXPECT_EQ(sampleValue(after, "orbel_collector_reports_quarantined_oversized_total"), 1)
        << after;
    EXPECT_EQ(sampleValue(after, "orbel_collector_too_large_total"), 1) << after;
    EXPECT_EQ(sampleValue(after, "orbel_collector_queue_depth"), 0) << after;
    // Two batches at least were committed: the report, and the repeat's look-up.
    EXPECT_GE(sampleValue(after, "orbel_collector_commit_seconds_count"), 2) << after;
    // The commit times and the batch sizes have to be recorded together, one of each per batch, or
    // the two counts drift apart.
    EXPECT_EQ(sampleValue(after, "orbel_collector_commit_seconds_count"),
              sampleValue(after, "orbel_collector_batch_reports_count"))
        << after;
    EXPECT_EQ(
        sampleValue(after, "orbel_collector_dashboard_request_seconds_count{route=\"/products\"}"),
        1)
        << after;
    // No page at "/" was fetched, and the route is listed with 0 all the same.
    EXPECT_EQ(sampleValue(after, "orbel_collector_dashboard_request_seconds_count{route=\"/\"}"), 0)
        << after;
}

TEST_F(CollectorDashboardTest, Metrics503sAreCountedByTheirCause)
{
    {
        // A database of its own keeps this outage apart from the second collector's store.
        Collector outage({"--db", path("outage.db"), "--status", "503", "--dashboard-token-file",
                          tokenFile(kToken)});
        ASSERT_GT(outage.port(), 0);
        httplib::Client client("127.0.0.1", outage.port());
        const auto answer = client.Post("/report", "type=feedback&productID=h&productVersion=1",
                                        "application/x-www-form-urlencoded");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503);
        const std::string scraped = scrape(client);
        EXPECT_EQ(
            sampleValue(scraped, "orbel_collector_unavailable_total{cause=\"outage_played\"}"), 1)
            << scraped;
        // The other cause has to stay at 0 and still be listed, so a played outage is not taken
        // for a full queue.
        EXPECT_EQ(sampleValue(scraped, "orbel_collector_unavailable_total{cause=\"queue_full\"}"),
                  0)
            << scraped;
    }

    // A queue of one under concurrent posts: every 503 answered is a full queue, and counted so.
    Collector collector({"--db", path("reports.db"), "--max-pending", "1", "--dashboard-token-file",
                         tokenFile(kToken)});
    ASSERT_GT(collector.port(), 0);
    std::atomic<int> busy{0};
    std::atomic<int> stored{0};
    std::vector<std::thread> posters;
    posters.reserve(12);
    for (int t = 0; t < 12; ++t)
        posters.emplace_back([&collector, &busy, &stored] {
            // A client for each thread lets the posts overlap, which is what can fill a queue of
            // one.
            httplib::Client client("127.0.0.1", collector.port());
            for (int i = 0; i < 10; ++i) {
                const auto answer
                    = client.Post("/report", "type=feedback&productID=h&productVersion=1",
                                  "application/x-www-form-urlencoded");
                if (answer && answer->status == 503)
                    ++busy;
                else if (answer && answer->status == 200)
                    ++stored;
            }
        });
    for (std::thread& poster : posters)
        poster.join();
    // 12 threads with 10 posts each make 120. A lost connection or any other status is in neither
    // count and shows up here.
    EXPECT_EQ(busy + stored, 120);
    httplib::Client client("127.0.0.1", collector.port());
    const std::string scraped = scrape(client);
    // How many posts meet a full queue depends on timing, so the metric is compared with what the
    // clients saw and not with a fixed number; a run without any 503 passes with 0.
    EXPECT_EQ(sampleValue(scraped, "orbel_collector_unavailable_total{cause=\"queue_full\"}"), busy)
        << scraped;
    // The posts carry no key, so each 200 stands for a report of its own.
    EXPECT_EQ(sampleValue(scraped, "orbel_collector_reports_stored_total"), stored) << scraped;
}

TEST_F(CollectorDashboardTest, SignOutClearsTheSessionCookieAndEveryPageOffersIt)
{
    Collector collector({"--db", path("reports.db"), "--dashboard-token-file", tokenFile(kToken)});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());
    // Sign-out is a form that posts and not a link, so merely following or preloading an address
    // does not sign anyone out.
    const char* const signOut = "<form class=\"signout\" method=\"post\" action=\"/logout\">"
                                "<button type=\"submit\">Sign out</button></form>\n";
    const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + kToken}};
    for (const char* page : {"/", "/products", "/templates", "/reports"}) {
        const auto answer = client.Get(page, bearer);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->body.find(signOut), std::string::npos) << page;
    }
    const auto login = client.Get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->body.find("/logout"), std::string::npos) << "no sign-out before signing in";

    const auto signedOut = client.Post("/logout", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->status, 303);
    EXPECT_EQ(signedOut->get_header_value("Location"), "/login");
    // Max-Age=0 makes the browser drop the cookie. It does so only if the name and path are those
    // the cookie was set with.
    EXPECT_EQ(signedOut->get_header_value("Set-Cookie"),
              "orbel_dashboard=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    // The reports' catch-all POST route leaves it alone: nothing was stored.
    const auto overview = client.Get("/api/overview", bearer);
    ASSERT_TRUE(overview);
    EXPECT_NE(overview->body.find(R"("reportsInRange":0,)"), std::string::npos) << overview->body;
}

TEST_F(CollectorDashboardTest, AnUnusableTokenFileIsAUsageError)
{
    struct Case
    {
        const char* what;
        QByteArray contents; // null: no file at all
        const char* message;
    };
    // QByteArray("") is empty but not null, which is how an empty file differs from a missing one.
    // In the last case a usable second line does not help: only the first line counts, and its
    // blank is trimmed away.
    for (const Case& c :
         {Case{"missing", QByteArray(), "cannot read the dashboard token file "},
          Case{"empty", QByteArray(""), "has an empty first line"},
          Case{"blank first line", QByteArray(" \r\nsecond"), "has an empty first line"}}) {
        const QString file = c.contents.isNull() ? path("absent") : tokenFile(c.contents);
        Collector collector({"--db", path("reports.db"), "--dashboard-token-file", file});
        EXPECT_EQ(collector.port(), 0) << c.what;
        // This call has to come before output(), as it is what collects the messages of the ended
        // process.
        EXPECT_EQ(collector.exitCode(), 2) << c.what;
        EXPECT_NE(collector.output().find(c.message), std::string::npos)
            << c.what << ": " << collector.output();
        EXPECT_NE(collector.output().find("[--dashboard-token-file FILE]"), std::string::npos)
            << c.what;
    }
}

TEST_F(CollectorDashboardTest, TheTimeZoneIsCheckedAtStartAndKeptInTheStore)
{
    struct Case
    {
        const char* zone;
        const char* line;
    };
    // The two cases fail in different ways: the first has the form of a zone name but no such zone
    // exists, the second is turned down for its form.
    for (const Case& c :
         {Case{"Europe/Berln", "bad value for --time-zone: no time zone named \"Europe/Berln\" in "
                               "/usr/share/zoneinfo\n"},
          Case{"../../etc/passwd", "bad value for --time-zone: \"../../etc/passwd\" is not a time "
                                   "zone name (such as Europe/Berlin or UTC)\n"}}) {
        Collector collector({"--db", path("reports.db"), "--time-zone", c.zone});
        EXPECT_EQ(collector.port(), 0) << c.zone;
        EXPECT_EQ(collector.exitCode(), 2) << c.zone;
        // Compares the first line alone, since more text may follow it. Without any line end, npos
        // + 1 wraps to 0 and the empty result fails the comparison.
        EXPECT_EQ(collector.output().substr(0, collector.output().find('\n') + 1), c.line);
    }

    // Written once and used by both runs, so that the time zone flag is all that differs between
    // them.
    const QString token = tokenFile(QByteArray(kToken) + "\n");
    {
        Collector collector({"--db", path("reports.db"), "--dashboard-token-file", token,
                             "--time-zone", "Europe/Berlin"});
        ASSERT_GT(collector.port(), 0);
        httplib::Client client("127.0.0.1", collector.port());
        const auto overview
            = client.Get("/api/overview", {{"Authorization", std::string("Bearer ") + kToken}});
        ASSERT_TRUE(overview);
        EXPECT_NE(overview->body.find(R"("timeZone":"Europe/Berlin")"), std::string::npos)
            << overview->body;
        // The message may come before or after the listening line; stop() returns it in both
        // cases.
        EXPECT_NE(collector.stop().find(" dashboard: the roll-ups now count days in "
                                        "Europe/Berlin; counting every report again\n"),
                  std::string::npos)
            << collector.output();
    }
    // Started again without the flag, it keeps the store's zone and counts nothing again.
    Collector collector({"--db", path("reports.db"), "--dashboard-token-file", token});
    ASSERT_GT(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());
    const auto overview
        = client.Get("/api/overview", {{"Authorization", std::string("Bearer ") + kToken}});
    ASSERT_TRUE(overview);
    EXPECT_NE(overview->body.find(R"("timeZone":"Europe/Berlin")"), std::string::npos);
    EXPECT_EQ(collector.stop().find("counting every report again"), std::string::npos);
}

TEST(ListenerAddress, LoopbackIsOnlyWhatCannotBeReachedFromOutside)
{
    struct Case
    {
        const char* host;
        bool loopback;
    };
    for (const Case& c : {Case{"127.0.0.1", true},
                          {"127.8.9.10", true},
                          {"::1", true},
                          {"::ffff:127.0.0.1", true},
                          {"localhost", true},
                          {"0.0.0.0", false},
                          {"::", false},
                          {"10.0.0.1", false},
                          {"128.0.0.1", false},
                          {"::ffff:10.0.0.1", false},
                          {"example.org", false},
                          {"", false}}) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
    }
}

} // namespace
