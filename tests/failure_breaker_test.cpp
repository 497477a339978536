#include "delivery/FailureBreaker.h"
#include "delivery/KestDeviceReportPrivate.h"

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

namespace {

namespace Breaker = OrbelDelivery::FailureBreaker;
using Breaker::Decision;
using std::chrono::seconds;

const char kPausedLine[] = "[Report] 2 report paused for 60 seconds after 3 network failures in a row";

class FailureBreakerTest : public ::testing::Test
{
protected:
    void SetUp() override { Breaker::afterHttpAnswer(); }
    void TearDown() override
    {
        waitForDelivery();
        Breaker::afterHttpAnswer();
    }

    const Breaker::Clock::time_point m_t0 = Breaker::Clock::now();
    LogCapture m_log;
};

TEST_F(FailureBreakerTest, OpensAfterThreeNetworkFailuresAndProbesAfterTheWindow)
{
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Breaker::beforeTransfer(m_t0), Decision::Transfer);
        Breaker::afterNetworkFailure(Decision::Transfer, m_t0);
    }
    EXPECT_TRUE(m_log.lines().empty());
    Breaker::afterNetworkFailure(Decision::Transfer, m_t0);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{kPausedLine});

    // Transfers already under way when it opened fail without opening it again.
    Breaker::afterNetworkFailure(Decision::Transfer, m_t0 + seconds(1));
    EXPECT_EQ(Breaker::beforeTransfer(m_t0 + seconds(59)), Decision::Skip);
    EXPECT_EQ(Breaker::beforeTransfer(m_t0 + seconds(61)), Decision::Probe);
    EXPECT_EQ(Breaker::beforeTransfer(m_t0 + seconds(61)), Decision::Skip) << "one probe at a time";

    // A failed probe opens a new window from the time it failed.
    Breaker::afterNetworkFailure(Decision::Probe, m_t0 + seconds(70));
    EXPECT_EQ(m_log.count(kPausedLine), 2);
    EXPECT_EQ(Breaker::beforeTransfer(m_t0 + seconds(129)), Decision::Skip);
    EXPECT_EQ(Breaker::beforeTransfer(m_t0 + seconds(131)), Decision::Probe);

    Breaker::afterHttpAnswer();
    EXPECT_EQ(Breaker::beforeTransfer(m_t0 + seconds(131)), Decision::Transfer);
}

TEST_F(FailureBreakerTest, AnyHttpAnswerStartsTheCountOver)
{
    Breaker::afterNetworkFailure(Decision::Transfer, m_t0);
    Breaker::afterNetworkFailure(Decision::Transfer, m_t0);
    Breaker::afterHttpAnswer(); // a 500 counts as an answer too
    Breaker::afterNetworkFailure(Decision::Transfer, m_t0);
    Breaker::afterNetworkFailure(Decision::Transfer, m_t0);
    EXPECT_EQ(Breaker::beforeTransfer(m_t0), Decision::Transfer);
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(FailureBreakerTest, JobsSkipSilentlyExceptThoseWithoutASpoolFile)
{
    QTemporaryDir spool;
    LoopbackServer server;
    const QString down = closedLoopbackUrl();
    for (int i = 0; i < 3; ++i) {
        KestDeviceReportPrivate job(down, spool.path(), QStringLiteral("down%1.report").arg(i));
        job.buildPostFields({{"n", QString::number(i)}});
        job.run();
    }
    ASSERT_EQ(m_log.count(kPausedLine), 1);
    const size_t linesWhenOpened = m_log.lines().size();

    // The server is back, but the window is still open: a spooled report waits on disk...
    auto* spooled = new KestDeviceReportPrivate(server.url(), spool.path(), "later.report");
    spooled->buildPostFields({{"k", "spooled"}});
    QThreadPool::globalInstance()->start(spooled, 0);
    waitForDelivery();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(m_log.lines().size(), linesWhenOpened) << "a skipped job logs nothing";
    EXPECT_EQ(fileBytes(spool.filePath("later.report")), "k=spooled");

    // ...while one that could not be spooled is always tried, and its answer closes the breaker.
    auto* unspooled = new KestDeviceReportPrivate(server.url(), QString(), "nowhere.report");
    unspooled->buildPostFields({{"k", "unspooled"}});
    QThreadPool::globalInstance()->start(unspooled, 0);
    waitForDelivery();
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"k=unspooled"});
    EXPECT_EQ(Breaker::beforeTransfer(), Decision::Transfer);
}

} // namespace
