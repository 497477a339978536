#include "support/HostChild.h"
#include "support/LoopbackServer.h"
#include "support/RawSocketServer.h"
#include "support/ReporterFixture.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>

#include <Log.h>

#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace {

using FaultTest = ReporterFixture;

TEST_F(FaultTest, ServerClosingMidAnswerKeepsTheFile)
{
    RawSocketServer server(RawSocketServer::Behaviour::CloseMidAnswer);
    reporter()->reportInitialize(server.url(), m_spool.path());
    reporter()->reportInfo({{"k", "v"}});
    waitForDelivery();

    EXPECT_EQ(m_log.count("[Report] 2 report failed!!!, curl error code: 18"), 1);
    ASSERT_EQ(spoolFiles(m_spool.path()).size(), 1);
    EXPECT_EQ(fileBytes(m_spool.filePath(spoolFiles(m_spool.path()).front())), "k=v");
}

// A spool on a full file system: the report cannot be kept, but it is still posted and no
// partial file is left where a replay would find it.
TEST_F(FaultTest, FullFileSystemStillPosts)
{
    QTemporaryDir mountPoint;
    if (::mount("tmpfs", mountPoint.path().toLocal8Bit().constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    {
        std::ofstream filler(mountPoint.filePath("filler").toStdString(), std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    const QString spool = mountPoint.filePath("spool");
    QDir().mkpath(spool);
    reporter()->reportInitialize(m_server.url(), spool);
    reporter()->reportInfo({{"big", QString(32 * 1024, QLatin1Char('b'))}});
    waitForDelivery();

    EXPECT_EQ(m_server.requests().size(), 1u);
    EXPECT_TRUE(filesBelow(spool).isEmpty()) << "no temporary is left";
    ::umount(mountPoint.path().toLocal8Bit().constData());
}

TEST_F(FaultTest, TenThousandSpooledReportsAreEachDeliveredOnce)
{
    constexpr int kReports = 10000;
    for (int i = 0; i < kReports; ++i)
        writeFile(m_spool.filePath(QStringLiteral("%1.report").arg(i)), "n=" + QByteArray::number(i));
    SetLogEcho(false);
    const long before = peakResidentKilobytes();
    reporter()->reportStartup("*.report");
    waitForDelivery();
    SetLogEcho(true);

    const std::vector<std::string> bodies = m_server.bodies();
    EXPECT_EQ(bodies.size(), size_t(kReports));
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), size_t(kReports));
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
    const long peak = peakResidentKilobytes();
    std::printf("peak resident memory: %ld kB before the replay, %ld kB after\n", before, peak);
    RecordProperty("peak_rss_kb", static_cast<int>(peak));
}

// Kill the host at random moments while it writes, posts and replays: every report whose
// reportInfo returned before a kill arrives at last, and none arrives truncated.
TEST_F(FaultTest, KilledHostLosesNoReturnedReport)
{
    const QRegularExpression wellFormed(QStringLiteral("^id=(\\d+)&pad=x{200}$"));
    std::mt19937 random(42);
    std::uniform_int_distribution<int> killAfterMs(5, 150);
    std::set<int> returned;

    auto runHost = [&](const QStringList& arguments, bool kill) {
        HostChild child(arguments);
        EXPECT_TRUE(child.started());
        if (kill) {
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            child.kill();
        }
        EXPECT_TRUE(child.waitForExit(60000));
        for (const QByteArray& line : child.readStandardOutput().split('\n')) {
            if (line.startsWith("returned "))
                returned.insert(line.mid(9).toInt());
        }
    };
    for (int round = 0; round < 12; ++round) {
        runHost({"reports", m_server.url(), m_spool.path(), QString::number(round * 1000), "400"},
                true);
    }
    runHost({"reports", m_server.url(), m_spool.path(), "0", "0"}, false);

    std::map<int, int> arrivals;
    for (const std::string& body : m_server.bodies()) {
        const QRegularExpressionMatch match = wellFormed.match(QString::fromStdString(body));
        ASSERT_TRUE(match.hasMatch()) << "truncated or corrupt body: " << body;
        ++arrivals[match.captured(1).toInt()];
    }
    int duplicates = 0;
    for (const auto& arrival : arrivals)
        duplicates += arrival.second - 1;
    for (const int id : returned)
        EXPECT_EQ(arrivals.count(id), 1u) << "report " << id << " was lost";
    EXPECT_TRUE(QDir(m_spool.path()).entryList({"*.report"}, QDir::Files).isEmpty());
    std::printf("%zu reports returned before a kill, %zu arrived, %d duplicates\n",
                returned.size(), arrivals.size(), duplicates);
    RecordProperty("duplicates", duplicates);
}

} // namespace
