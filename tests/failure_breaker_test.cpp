#include "delivery/DeliveryQueue.h"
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
    = "[Report] 2 report paused for 5 seconds after 3 network failures in a row";
const QString kUrl = QStringLiteral("http://report.example/report");

class FailureBreakerTest : public ::testing::Test
{
protected:
    void SetUp() override { Breaker::forgetAll(); }
    void TearDown() override
    {
        waitForDelivery();
        OrbelDelivery::DeliveryQueue::forgetAll();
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

TEST_F(FailureBreakerTest, OpensAfterThreeNetworkFailuresAndBacksOffWhileProbesFail)
{
    for (int i = 0; i < 2; ++i) {
        const Breaker::Ticket ticket = Breaker::beforeTransfer(kUrl, m_t0);
        ASSERT_EQ(ticket.decision, Decision::Transfer);
        Breaker::afterNetworkFailure(kUrl, ticket, m_t0);
    }
    EXPECT_TRUE(m_log.lines().empty());
    const Breaker::Ticket underWay = Breaker::beforeTransfer(kUrl, m_t0);
    Breaker::afterNetworkFailure(kUrl, Breaker::beforeTransfer(kUrl, m_t0), m_t0);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{kPausedLine});

    // A transfer already under way when it opened fails without opening it again.
    Breaker::afterNetworkFailure(kUrl, underWay, m_t0 + seconds(1));
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(4)).decision, Decision::Skip);
    EXPECT_EQ(Breaker::pauseOf(kUrl, m_t0 + seconds(4)).stage, Breaker::Pause::Stage::Open);

    // Each failed probe opens a pause twice as long as the last, from the time it failed, up
    // to 20 seconds.
    const int pauses[] = {10, 20, 20, 20};
    Breaker::Clock::time_point failedAt = m_t0;
    int previous = 5;
    int failures = 4;
    for (const int pause : pauses) {
        SCOPED_TRACE(pause);
        EXPECT_EQ(Breaker::beforeTransfer(kUrl, failedAt + seconds(previous) - seconds(1)).decision,
                  Decision::Skip);
        failedAt += seconds(previous);
        EXPECT_EQ(Breaker::pauseOf(kUrl, failedAt).stage, Breaker::Pause::Stage::ProbeDue);
        const Breaker::Ticket probe = Breaker::beforeTransfer(kUrl, failedAt);
        ASSERT_EQ(probe.decision, Decision::Probe);
        EXPECT_EQ(Breaker::beforeTransfer(kUrl, failedAt).decision, Decision::Skip)
            << "one probe at a time";
        EXPECT_EQ(Breaker::pauseOf(kUrl, failedAt).stage, Breaker::Pause::Stage::Probing);
        Breaker::afterNetworkFailure(kUrl, probe, failedAt);
        ++failures;
        EXPECT_EQ(m_log.lines().back(), "[Report] 2 report paused for " + std::to_string(pause)
                                            + " seconds after " + std::to_string(failures)
                                            + " network failures in a row");
        previous = pause;
    }

    const Breaker::Ticket probe = Breaker::beforeTransfer(kUrl, failedAt + seconds(20));
    ASSERT_EQ(probe.decision, Decision::Probe);
    Breaker::afterHttpAnswer(kUrl, probe, failedAt + seconds(20));
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, failedAt + seconds(20)).decision, Decision::Transfer);
    EXPECT_EQ(Breaker::pauseOf(kUrl).stage, Breaker::Pause::Stage::Closed);
}

// A laptop off its network probes each time its pause is over, here as late as the queue's
// random part can make it, and every probe fails at once (no route) until the network is back:
// however long it was away, the first probe after its return comes within 30 s, and it closes
// the pause.
TEST_F(FailureBreakerTest, TheNetworksReturnIsSeenWithinThirtySeconds)
{
    using std::chrono::milliseconds;
    for (const int awaySeconds : {1, 7, 60, 240, 3600}) {
        SCOPED_TRACE(awaySeconds);
        Breaker::forgetAll();
        const Breaker::Clock::time_point back = m_t0 + seconds(awaySeconds);
        for (int i = 0; i < 3; ++i)
            Breaker::afterNetworkFailure(kUrl, Breaker::beforeTransfer(kUrl, m_t0), m_t0);
        Breaker::Clock::time_point now = m_t0;
        for (;;) {
            const Breaker::Pause pause = Breaker::pauseOf(kUrl, now);
            ASSERT_EQ(pause.stage, Breaker::Pause::Stage::Open);
            const auto length
                = std::chrono::duration_cast<milliseconds>(pause.openUntil - pause.openedAt);
            EXPECT_LE(length, seconds(20));
            now = pause.openUntil + OrbelDelivery::DeliveryQueue::resumeSpread(length);
            const Breaker::Ticket probe = Breaker::beforeTransfer(kUrl, now);
            ASSERT_EQ(probe.decision, Decision::Probe);
            if (now < back) {
                Breaker::afterNetworkFailure(kUrl, probe, now);
                continue;
            }
            EXPECT_LE(now - back, seconds(30));
            Breaker::afterHttpAnswer(kUrl, probe, now);
            EXPECT_EQ(Breaker::pauseOf(kUrl, now).stage, Breaker::Pause::Stage::Closed);
            break;
        }
    }
}

TEST_F(FailureBreakerTest, AnyHttpAnswerStartsTheCountOver)
{
    const Breaker::Ticket ticket = Breaker::beforeTransfer(kUrl, m_t0);
    Breaker::afterNetworkFailure(kUrl, ticket, m_t0);
    Breaker::afterNetworkFailure(kUrl, ticket, m_t0);
    Breaker::afterHttpAnswer(kUrl, ticket, m_t0); // a 500 counts as an answer too
    Breaker::afterNetworkFailure(kUrl, ticket, m_t0);
    Breaker::afterNetworkFailure(kUrl, ticket, m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0).decision, Decision::Transfer);
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(FailureBreakerTest, EachUrlHasItsOwnState)
{
    const QString other = QStringLiteral("http://other.example/report");
    const Breaker::Ticket ticket = Breaker::beforeTransfer(kUrl, m_t0);
    for (int i = 0; i < 3; ++i)
        Breaker::afterNetworkFailure(kUrl, ticket, m_t0);
    Breaker::afterNetworkFailure(other, ticket, m_t0);
    Breaker::afterNetworkFailure(other, ticket, m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0).decision, Decision::Skip);
    EXPECT_EQ(Breaker::beforeTransfer(other, m_t0).decision, Decision::Transfer)
        << "two failures of its own only";
    Breaker::afterHttpAnswer(other, Breaker::beforeTransfer(other, m_t0), m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0).decision, Decision::Skip)
        << "another server's answer says nothing";
}

// Only an answer to a transfer that began after the pause opened may close it, and a server's
// pause ends no earlier than it asked, whatever answers come before.
TEST_F(FailureBreakerTest, AnswersToEarlierTransfersCloseNoPause)
{
    const Breaker::Ticket before = Breaker::beforeTransfer(kUrl, m_t0);
    Breaker::afterServerPause(kUrl, Breaker::beforeTransfer(kUrl, m_t0), 30, m_t0);
    Breaker::afterHttpAnswer(kUrl, before, m_t0 + seconds(1));
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(1)).decision, Decision::Skip);
    // A report without a spool file goes out in the pause; its 200 does not end it early.
    Breaker::afterHttpAnswer(kUrl, Breaker::unconditionalTransfer(), m_t0 + seconds(2));
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(29)).decision, Decision::Skip);
    const Breaker::Ticket probe = Breaker::beforeTransfer(kUrl, m_t0 + seconds(30));
    ASSERT_EQ(probe.decision, Decision::Probe);
    Breaker::afterHttpAnswer(kUrl, probe, m_t0 + seconds(30));
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0 + seconds(30)).decision, Decision::Transfer);

    // A network pause, though, ends with the first answer to a transfer begun after it opened:
    // the network is back.
    const Breaker::Ticket earlier = Breaker::beforeTransfer(kUrl, m_t0);
    for (int i = 0; i < 3; ++i)
        Breaker::afterNetworkFailure(kUrl, earlier, m_t0);
    Breaker::afterHttpAnswer(kUrl, earlier, m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0).decision, Decision::Skip);
    Breaker::afterHttpAnswer(kUrl, Breaker::unconditionalTransfer(), m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(kUrl, m_t0).decision, Decision::Transfer);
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
    EXPECT_EQ(Breaker::beforeTransfer(down).decision, Decision::Skip);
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
            EXPECT_EQ(Breaker::beforeTransfer(server.url()).decision, Decision::Transfer);
            continue;
        }
        int paused = 0;
        for (const std::string& line : log.lines())
            std::sscanf(line.c_str(), "[Report] 2 report paused for %d seconds as the server asked",
                        &paused);
        EXPECT_GE(paused, c.pausedAtLeast);
        EXPECT_LE(paused, c.pausedAtMost);
        EXPECT_EQ(
            Breaker::beforeTransfer(server.url(), before + seconds(c.pausedAtLeast - 2)).decision,
            Decision::Skip);
        EXPECT_EQ(
            Breaker::beforeTransfer(server.url(), before + seconds(c.pausedAtMost + 2)).decision,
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
