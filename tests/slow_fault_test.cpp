#include "support/HostQuit.h"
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
    // Far short of the 30 s a wait for the network would take, whatever the machine's load.
    EXPECT_LT(timer.elapsed(), 10000) << "the host's thread waited for the network";
    waitForDelivery();

    EXPECT_GE(timer.elapsed(), 29000);
    EXPECT_LT(timer.elapsed(), 45000);
    EXPECT_EQ(m_log.count("[Report] 2 report failed!!!, curl error code: 28"), 1);
    EXPECT_EQ(spoolFiles(m_spool.path()).size(), 1);
}

// A host with a large spool and a server that never answers quits at once: the reports still
// queued skip, the transfers under way are aborted after their grace, and every file stays
// untouched for the next start.
TEST_F(SlowFaultTest, HostWithALargeSpoolQuitsWithinThreeSeconds)
{
    constexpr int kReports = 1000;
    for (int i = 0; i < kReports; ++i)
        writeFile(m_spool.filePath(QStringLiteral("%1.report").arg(i)),
                  "n=" + QByteArray::number(i));
    RawSocketServer server(RawSocketServer::Behaviour::NeverAnswer);

    const HostQuit quit = runHostQuit("application", server.url(), m_spool.path(), 0, 0);

    // The end of the host's log says why it did not exit cleanly (a sanitizer's report).
    EXPECT_TRUE(quit.exitedCleanly) << quit.log.right(6000).toStdString();
    EXPECT_GE(quit.quitMs, 0);
    EXPECT_LT(quit.quitMs, 3000);
    // No more transfers than pool threads, each aborted.
    const int started = quit.log.count("start report");
    EXPECT_LE(started, 10);
    EXPECT_EQ(quit.log.count("[Report] 2 report failed!!!, curl error code: 42"), started);
    for (int i = 0; i < kReports; ++i) {
        ASSERT_EQ(fileBytes(m_spool.filePath(QStringLiteral("%1.report").arg(i))),
                  "n=" + QByteArray::number(i));
    }
    std::printf("the host quit after %lld ms with all %d reports still spooled\n", quit.quitMs,
                kReports);
}

} // namespace
