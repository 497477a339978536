#include "delivery/FailureBreaker.h"
#include "delivery/KestDeviceReportPrivate.h"

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

namespace {

namespace Breaker = OrbelDelivery::FailureBreaker;
using Breaker::Decision;
using std::chrono::seconds;

const char kPausedLine[]
    = "[Report] 2 report paused for 60 seconds after 3 network failures in a row";
const QString kUrl = QStringLiteral("http://report.example/report");

class FailureBreakerTest : public ::testing::Test
{
protected:
    void SetUp() override { Breaker::forgetAll(); }
    void TearDown() override
    {
        waitForDelivery();
        Breaker::forgetAll();
    }

    // Three posts of spooled reports to a port where nothing listens: the breaker opens.
    void openWithNetworkFailures(const QString& url)
    {
        for (int i = 0; i < 3; ++i) {
            KestDeviceReportPrivate job(url, m_spool.path(),
                                        QStringLiteral("down%1.report").arg(i));
            job.buildPostFields({{"n", QString::number(i)}});
            job.run();
        }
        ASSERT_EQ(m_log.count(kPausedLine), 1);
    }

    // Starts a job for a new report in the pool; an empty @p spoolDir means no spool file.
    static void post(const QString& url, const QString& spoolDir, const QString& name,
                     const QString& value)
    {
        auto* job = new KestDeviceReportPrivate(url, spoolDir, name);
        job->buildPostFields({{"k", value}});
        QThreadPool::globalInstance()->start(job, 0);
        waitForDelivery();
    }

    const Breaker::Clock::time_point m_t0 = Breaker::Clock::now();
    QTemporaryDir m_spool;
    LogCapture m_log;
};

TEST_F(FailureBreakerTest, OpensAfterThreeNetworkFailuresAndProbesAfterTheWindow)
{
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Breaker::beforeTransfer(kUrl, m_t0), Decision::Transfer);
        Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    }
    EXPECT_TRUE(m_log.lines().empty());
    Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{kPausedLine});

    // Transfers already under way when it opened fail without opening it again.
    Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0 + seconds(1));
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(59)), Decision::Skip);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(61)), Decision::Probe);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(61)), Decision::Skip)
        << "one probe at a time";

    // A failed probe opens a new window from the time it failed.
    Breaker::afterNetworkFailure(kUrl, Decision::Probe, m_t0 + seconds(70));
    EXPECT_EQ(m_log.count(kPausedLine), 2);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(129)), Decision::Skip);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(131)), Decision::Probe);

    Breaker::afterHttpAnswer(kUrl);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(131)), Decision::Transfer);
}

TEST_F(FailureBreakerTest, AnyHttpAnswerStartsTheCountOver)
{
    Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    Breaker::afterHttpAnswer(kUrl); // a 500 counts as an answer too
    Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0), Decision::Transfer);
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(FailureBreakerTest, EachUrlHasItsOwnState)
{
    const QString other = QStringLiteral("http://other.example/report");
    for (int i = 0; i < 3; ++i)
        Breaker::afterNetworkFailure(kUrl, Decision::Transfer, m_t0);
    Breaker::afterNetworkFailure(other, Decision::Transfer, m_t0);
    Breaker::afterNetworkFailure(other, Decision::Transfer, m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0), Decision::Skip);
    EXPECT_EQ(Breaker::beforeTransfer(other, m_t0), Decision::Transfer)
        << "two failures of its own only";
    Breaker::afterHttpAnswer(other);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0), Decision::Skip)
        << "another server's answer says nothing";
}

TEST_F(FailureBreakerTest, JobsSkipSilentlyExceptThoseWithoutASpoolFile)
{
    LoopbackServer server;
    const QString down = closedLoopbackUrl();
    openWithNetworkFailures(down);
    const size_t linesWhenOpened = m_log.lines().size();

    // Spooled reports to the paused URL wait on disk, silently...
    post(down, m_spool.path(), "later.report", "spooled");
    EXPECT_EQ(m_log.lines().size(), linesWhenOpened) << "a skipped job logs nothing";
    EXPECT_EQ(fileBytes(m_spool.filePath("later.report")), "k=spooled");

    // ...while one that could not be spooled is always tried: a folder that cannot be made
    // leaves the report with a path but no file.
    writeFile(m_spool.filePath("plain-file"), "x");
    post(down, m_spool.filePath("plain-file/spool"), "nowhere.report", "unwritable");
    EXPECT_EQ(m_log.count("[Report] 2 report failed!!!, curl error code: 7"), 4);

    // A host that turns to another server starts clean there.
    post(server.url(), m_spool.path(), "elsewhere.report", "moved");
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"k=moved"});
    EXPECT_FALSE(QFile::exists(m_spool.filePath("elsewhere.report")));
    EXPECT_EQ(Breaker::beforeTransfer(down), Decision::Skip);
}

// Overloaded or in maintenance, a server answers 429 or 503 with Retry-After: spooled reports
// wait that long, capped at an hour, while reports without a file are still tried.
TEST_F(FailureBreakerTest, RetryAfterPausesSpooledReports)
{
    // The three forms of an HTTP date: IMF-fixdate, and the obsolete RFC 850 and asctime forms.
    const auto date = [](qint64 fromNow, const char* format) {
        return QLocale::c()
            .toString(QDateTime::currentDateTimeUtc().addSecs(fromNow), QString::fromLatin1(format))
            .toStdString();
    };
    const std::string inTwoMinutes = date(120, "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    const std::string inTwoMinutesRfc850 = date(120, "dddd, dd-MMM-yy hh:mm:ss 'GMT'");
    const std::string inTwoMinutesAsctime = date(120, "ddd MMM d hh:mm:ss yyyy");
    const std::string anHourAgo = date(-3600, "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    const struct
    {
        int status;
        std::string retryAfter;
        int pausedAtLeast;
        int pausedAtMost;
    } cases[] = {
        {503, "120", 120, 120},
        {429, "120", 120, 120},
        // Whole seconds, made before the first case runs: a slow machine takes seconds to
        // reach these.
        {503, inTwoMinutes, 110, 120},
        {503, inTwoMinutesRfc850, 110, 120},
        {429, inTwoMinutesAsctime, 110, 120},
        {503, anHourAgo, 0, 0},
        {503, "86400", 3600, 3600},
        {429, "99999999999999999999", 3600, 3600},
        {503, "soon", 60, 60},
        {503, "-5", 60, 60},
        {500, "120", 0, 0},
        {200, "120", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " Retry-After: " + c.retryAfter);
        Breaker::forgetAll();
        LoopbackServer server;
        server.setStatus(c.status);
        server.addResponseHeader("Retry-After", c.retryAfter);
        LogCapture log;
        const Breaker::Clock::time_point before = Breaker::Clock::now();
        post(server.url(), m_spool.path(), QStringLiteral("first%1.report").arg(c.status), "first");

        if (c.pausedAtMost == 0) {
            EXPECT_EQ(Breaker::beforeTransfer(server.url()), Decision::Transfer);
            continue;
        }
        int paused = 0;
        for (const std::string& line : log.lines())
            std::sscanf(line.c_str(), "[Report] 2 report paused for %d seconds as the server asked",
                        &paused);
        EXPECT_GE(paused, c.pausedAtLeast);
        EXPECT_LE(paused, c.pausedAtMost);
        EXPECT_EQ(Breaker::beforeTransfer(server.url(), before + seconds(c.pausedAtLeast - 2)),
                  Decision::Skip);
        EXPECT_EQ(Breaker::beforeTransfer(server.url(), before + seconds(c.pausedAtMost + 2)),
                  Decision::Probe);
        Breaker::forgetAll();

        // Once more, now posting after the answer: the spooled report stays, the other is tried.
        post(server.url(), m_spool.path(), "second.report", "spooled");
        server.takeRequests();
        post(server.url(), m_spool.path(), "third.report", "waits");
        post(server.url(), QString(), "unspooled.report", "tried");
        EXPECT_EQ(server.bodies(), std::vector<std::string>{"k=tried"});
        EXPECT_EQ(fileBytes(m_spool.filePath("third.report")), "k=waits");
        // A date's seconds may tick over between the two openings.
        int openings = 0;
        for (int pause = c.pausedAtLeast; pause <= c.pausedAtMost; ++pause)
            openings += log.count("[Report] 2 report paused for " + std::to_string(pause)
                                  + " seconds as the server asked");
        EXPECT_EQ(openings, 2) << "one line per opening, none for the answers while open";
        QFile::remove(m_spool.filePath("third.report"));
        QFile::remove(m_spool.filePath("second.report"));
    }
}

} // namespace
