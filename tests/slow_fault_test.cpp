#include "support/HostChild.h"
#include "support/RawSocketServer.h"
#include "support/ReporterFixture.h"

#include <QtCore/QElapsedTimer>

namespace {

using SlowFaultTest = ReporterFixture;

TEST_F(SlowFaultTest, ServerThatNeverAnswersTimesOutAfterThirtySeconds)
{
    RawSocketServer server(RawSocketServer::Behaviour::NeverAnswer);
    reporter()->reportInitialize(server.url(), m_spool.path());
    QElapsedTimer timer;
    timer.start();
    reporter()->reportInfo({{"k", "v"}});
    EXPECT_LT(timer.elapsed(), 1000) << "the host's thread waited for the network";
    waitForDelivery();

    EXPECT_GE(timer.elapsed(), 29000);
    EXPECT_LT(timer.elapsed(), 45000);
    EXPECT_EQ(m_log.count("[Report] 2 report failed!!!, curl error code: 28"), 1);
    EXPECT_EQ(spoolFiles(m_spool.path()).size(), 1);
}

// A host with a large spool and a server that never answers must still be able to quit: after
// a few failed transfers the rest are skipped and stay on disk for the next start.
TEST_F(SlowFaultTest, HostWithALargeSpoolQuitsWithinAMinute)
{
    constexpr int kReports = 1000;
    for (int i = 0; i < kReports; ++i)
        writeFile(m_spool.filePath(QStringLiteral("%1.report").arg(i)), "n=" + QByteArray::number(i));
    RawSocketServer server(RawSocketServer::Behaviour::NeverAnswer);

    QElapsedTimer timer;
    timer.start();
    HostChild host({"replay", server.url(), m_spool.path()});
    ASSERT_TRUE(host.waitForExit(120000));
    const qint64 elapsed = timer.elapsed();
    const QByteArray log = host.readStandardError();

    EXPECT_LT(elapsed, 70000);
    EXPECT_EQ(log.count("[Report] 2 report paused for 60 seconds after 3 network failures in a row"), 1);
    // One transfer per pool thread, plus those that threads freed by the first failures began
    // before the breaker had seen enough failures to open.
    EXPECT_LE(log.count("start report"), 10 + 2);
    for (int i = 0; i < kReports; ++i) {
        ASSERT_EQ(fileBytes(m_spool.filePath(QStringLiteral("%1.report").arg(i))),
                  "n=" + QByteArray::number(i));
    }
    std::printf("the host quit after %lld ms with all %d reports still spooled\n",
                static_cast<long long>(elapsed), kReports);
}

} // namespace
