#include "support/HostChild.h"
#include "support/LoopbackServer.h"
#include "support/RawSocketServer.h"
#include "support/ReporterFixture.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>

#include <Log.h>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mount.h>
#endif

#include <chrono>
#include <fstream>
#include <memory>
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

#if !defined(Q_OS_WIN) // mounts a small tmpfs
// A spool on a full or a read-only file system: the report cannot be kept, and one line names
// it and says why; it is still posted, and no partial file is left where a replay would find it.
TEST_F(FaultTest, FullOrReadOnlyFileSystemIsSaidAndStillPosts)
{
    const struct
    {
        const char* options;
        bool fill;
        const char* reason;
    } cases[] = {
        {"size=64k", true, "No space left on device"},
        {"ro,size=64k", false, "Read-only file system"},
    };
    for (const auto& c : cases) {
        QTemporaryDir mountPoint;
        const QByteArray mountPath = mountPoint.path().toLocal8Bit();
        if (::mount("tmpfs", mountPath.constData(), "tmpfs", 0, c.options) != 0)
            GTEST_SKIP() << "mounting a tmpfs is not allowed here";
        // Unmounted however the case ends, or the temporary folder could not be removed.
        const std::unique_ptr<const char, void (*)(const char*)> unmount(
            mountPath.constData(), [](const char* path) { ::umount(path); });
        if (c.fill) {
            std::ofstream filler(mountPoint.filePath("filler").toStdString(), std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))
                   && filler.flush()) {}
        }
        const QString spool = mountPoint.filePath("spool");
        if (c.fill)
            QDir().mkpath(spool);
        m_server.takeRequests();
        const int before = static_cast<int>(m_log.lines().size());
        reporter()->reportInitialize(m_server.url(), spool);
        reporter()->reportInfo({{"big", QString(32 * 1024, QLatin1Char('b'))}});
        waitForDelivery();

        EXPECT_EQ(m_server.takeRequests().size(), 1u) << c.reason;
        EXPECT_TRUE(filesBelow(spool).isEmpty()) << "no temporary is left";
        const std::vector<std::string> all = m_log.lines();
        const std::vector<std::string> lines(all.begin() + before, all.end());
        ASSERT_EQ(lines.size(), 4u) << c.reason;
        const QRegularExpression said(QStringLiteral("^\\[Report\\] 2 cannot keep report ")
                                      + QRegularExpression::escape(spool)
                                      + QStringLiteral("/(\\{[0-9a-f-]{36}\\}\\.report): ")
                                      + QLatin1String(c.reason) + QLatin1Char('$'));
        const QRegularExpressionMatch match = said.match(QString::fromStdString(lines[0]));
        ASSERT_TRUE(match.hasMatch()) << lines[0];
        EXPECT_EQ(lines[1],
                  "[Report] 1 start report from memory " + match.captured(1).toStdString());
        EXPECT_EQ(lines[3], "[Report] 1 report OK!!!");
    }
}
#endif

TEST_F(FaultTest, TenThousandSpooledReportsAreEachDeliveredOnce)
{
    constexpr int kReports = 10000;
    for (int i = 0; i < kReports; ++i)
        writeFile(m_spool.filePath(QStringLiteral("%1.report").arg(i)),
                  "n=" + QByteArray::number(i));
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

// The application started twice, or an updater beside it: two hosts replay one spool at the
// same time, and a slow server keeps both busy with it. Each file is posted once.
TEST_F(FaultTest, TwoHostsReplayingOneSpoolPostEachFileOnce)
{
    constexpr int kReports = 1000;
    for (int i = 0; i < kReports; ++i)
        writeFile(m_spool.filePath(QStringLiteral("%1.report").arg(i)),
                  "n=" + QByteArray::number(i));
    m_server.setDelayMs(20);
    HostChild first({"reports", m_server.url(), m_spool.path(), "0", "0"});
    HostChild second({"reports", m_server.url(), m_spool.path(), "0", "0"});
    ASSERT_TRUE(first.waitForExit(120000));
    ASSERT_TRUE(second.waitForExit(120000));

    const std::vector<std::string> bodies = m_server.bodies();
    const std::set<std::string> distinct(bodies.begin(), bodies.end());
    EXPECT_EQ(distinct.size(), size_t(kReports));
    EXPECT_EQ(bodies.size(), size_t(kReports))
        << bodies.size() - distinct.size() << " posted twice";
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
    const int firstPosts = first.readStandardError().count("report OK!!!");
    const int secondPosts = second.readStandardError().count("report OK!!!");
    std::printf("the two hosts posted %d and %d reports\n", firstPosts, secondPosts);
    EXPECT_GT(firstPosts, 0);
    EXPECT_GT(secondPosts, 0) << "the hosts did not replay at the same time";
}

#if defined(Q_OS_WIN)
// Another program holding a report open, as an indexer or a virus scanner does, with the
// sharing it grants the file's other users.
class HeldOpen
{
public:
    HeldOpen(const QString& path, DWORD share)
        : m_handle(::CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(),
                                 GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr))
    {
    }
    ~HeldOpen() { close(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    void close()
    {
        if (isOpen())
            ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle;
};

// A scanner that does not share deletion keeps the job from claiming the file: the report is
// not lost, and the next replay after the scanner is done posts it.
TEST_F(FaultTest, ReportHeldOpenByAnotherProgramWaitsForTheNextReplay)
{
    writeFile(m_spool.filePath("held.report"), "k=held");
    writeFile(m_spool.filePath("free.report"), "k=free");
    HeldOpen scanner(m_spool.filePath("held.report"), FILE_SHARE_READ);
    ASSERT_TRUE(scanner.isOpen());
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=free"});
    EXPECT_EQ(spoolFiles(m_spool.path()), QStringList{"held.report"});

    scanner.close();
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();
    EXPECT_EQ(m_server.bodies(), (std::vector<std::string>{"k=free", "k=held"}));
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

// An indexer that shares deletion lets the delete go ahead, but Windows keeps the name listed
// until the indexer closes the file: a replay meanwhile must not post the report again.
TEST_F(FaultTest, DeleteThatWindowsDefersDoesNotPostTwice)
{
    writeFile(m_spool.filePath("k.report"), "k=v");
    HeldOpen indexer(m_spool.filePath("k.report"),
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(indexer.isOpen());
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});

    indexer.close();
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}
#endif

// Kill the host at random moments while it writes, posts and replays, and in other rounds stop
// the server under it and start it again: a server that stores each idempotency key once ends
// up holding every report whose reportInfo returned exactly once, none of them truncated.
TEST_F(FaultTest, KilledHostOrServerLosesNothingAndStoresNothingTwice)
{
    const QRegularExpression wellFormed(QStringLiteral("^id=(\\d+)&pad=x{200}$"));
    std::mt19937 random(42);
    std::uniform_int_distribution<int> killAfterMs(5, 150);
    std::set<int> returned;
    std::vector<RecordedRequest> posted;
    auto server = std::make_unique<LoopbackServer>();
    const int port = server->port();
    const QString url = server->url();

    auto runHost = [&](const QStringList& arguments, bool killHost, bool restartServer) {
        HostChild child(arguments);
        EXPECT_TRUE(child.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        if (killHost)
            child.kill();
        if (restartServer) {
            server->stop();
            const std::vector<RecordedRequest> taken = server->takeRequests();
            posted.insert(posted.end(), taken.begin(), taken.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            server = std::make_unique<LoopbackServer>(LoopbackServer::KeepAlive::Off, port);
        }
        EXPECT_TRUE(child.waitForExit(60000));
        for (const QByteArray& line : child.readStandardOutput().split('\n')) {
            if (line.startsWith("returned "))
                returned.insert(line.mid(9).toInt());
        }
    };
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        const bool killHost = round % 2 == 0;
        runHost({"reports", url, m_spool.path(), QString::number(round * 1000), "400"}, killHost,
                !killHost);
    }
    runHost({"reports", url, m_spool.path(), "0", "0"}, false, false);
    server->stop();
    const std::vector<RecordedRequest> rest = server->takeRequests();
    posted.insert(posted.end(), rest.begin(), rest.end());

    std::set<std::string> keys;
    std::map<int, int> stored;
    int repeatsPosted = 0;
    for (const RecordedRequest& request : posted) {
        const QRegularExpressionMatch match
            = wellFormed.match(QString::fromStdString(request.body));
        ASSERT_TRUE(match.hasMatch()) << "truncated or corrupt body: " << request.body;
        ASSERT_EQ(request.headers.count("Idempotency-Key"), 1u) << request.body;
        if (!keys.insert(request.headers.find("Idempotency-Key")->second).second) {
            ++repeatsPosted;
            continue;
        }
        ++stored[match.captured(1).toInt()];
    }
    int lost = 0;
    for (const int id : returned)
        lost += stored.count(id) == 0 ? 1 : 0;
    int repeatsStored = 0;
    for (const auto& report : stored)
        repeatsStored += report.second - 1;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(repeatsStored, 0);
    EXPECT_TRUE(QDir(m_spool.path()).entryList({"*.report"}, QDir::Files).isEmpty());
    std::printf("%d rounds, %zu reports returned, %d lost, %d repeats posted, %d repeats stored\n",
                kRounds, returned.size(), lost, repeatsPosted, repeatsStored);
    RecordProperty("repeats_posted", repeatsPosted);
    RecordProperty("repeats_stored", repeatsStored);
}

} // namespace
