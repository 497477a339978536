// The dashboard as the collector serves it: on the ingestion listener, behind the token file,
// refused on a listener that is not loopback without one, kept current as reports arrive.
#include "http/Listener.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

using namespace OrbelCollector;

namespace {

const char* const kToken = "collector-dashboard-token";

/** orbel-collector with @p arguments; the port it printed, or 0. Stopped when this goes away. */
class Collector
{
public:
    explicit Collector(const QStringList& arguments)
    {
        m_process.start(QStringLiteral(ORBEL_COLLECTOR), arguments);
        if (!m_process.waitForStarted() || !m_process.waitForReadyRead(10000))
            return;
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        const auto match
            = QRegularExpression(QStringLiteral("^listening on .*:(\\d+)$")).match(line);
        if (match.hasMatch())
            m_port = match.captured(1).toInt();
    }
    ~Collector() { stop(); }

    int port() const { return m_port; }

    /** Stops it with SIGTERM; everything it printed, stdout then stderr. */
    std::string stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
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
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000))
            return -1;
        stop();
        return m_process.exitCode();
    }
    const std::string& output() const { return m_output; }

private:
    QProcess m_process;
    int m_port = 0;
    std::string m_output;
};

class CollectorDashboardTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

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
    EXPECT_NE(
        products->body.find(
            R"("downloaded":1,"name":"One","open":5,"previous":{"buynow":0,"buynowPerOpen":null,"downloaded":0,"open":0,"reports":0},"productId":"p1")"),
        std::string::npos)
        << products->body;

    const auto login = client.Post("/login", std::string("token=") + kToken,
                                   "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    const std::string cookie = login->get_header_value("Set-Cookie");
    const auto page = client.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    EXPECT_EQ(collector.stop().find(kToken), std::string::npos) << "the token was printed";
}

TEST_F(CollectorDashboardTest, WithoutATokenFileOnlyALoopbackListenerServesIt)
{
    {
        Collector loopback({"--db", path("reports.db")});
        ASSERT_GT(loopback.port(), 0);
        const auto page = httplib::Client("127.0.0.1", loopback.port()).Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    Collector everywhere({"--db", path("reports.db"), "--listen", "0.0.0.0:0"});
    ASSERT_GT(everywhere.port(), 0);
    httplib::Client client("127.0.0.1", everywhere.port());
    const auto page = client.Get("/api/overview");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    const auto posted = client.Post("/report", "type=feedback&productID=h&productVersion=1",
                                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << "ingestion does not depend on the dashboard";
    EXPECT_NE(everywhere.stop().find("the dashboard is not served on 0.0.0.0: a listener that is "
                                     "not loopback needs --dashboard-token-file FILE (its paths "
                                     "answer 403)\n"),
              std::string::npos);
}

TEST_F(CollectorDashboardTest, OverviewCountsThe503sOfAnOutagePlayedWithStatus)
{
    {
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
        = httplib::Client("127.0.0.1", back.port()).Get("/api/overview?range=this-month");
    ASSERT_TRUE(overview);
    EXPECT_NE(overview->body.find(R"("busyAnswers":2,)"), std::string::npos) << overview->body;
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
    for (const Case& c :
         {Case{"missing", QByteArray(), "cannot read the dashboard token file "},
          Case{"empty", QByteArray(""), "has an empty first line"},
          Case{"blank first line", QByteArray(" \r\nsecond"), "has an empty first line"}}) {
        const QString file = c.contents.isNull() ? path("absent") : tokenFile(c.contents);
        Collector collector({"--db", path("reports.db"), "--dashboard-token-file", file});
        EXPECT_EQ(collector.port(), 0) << c.what;
        EXPECT_EQ(collector.exitCode(), 2) << c.what;
        EXPECT_NE(collector.output().find(c.message), std::string::npos)
            << c.what << ": " << collector.output();
        EXPECT_NE(collector.output().find("[--dashboard-token-file FILE]"), std::string::npos)
            << c.what;
    }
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
