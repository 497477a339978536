#include "support/HostChild.h"
#include "support/HostQuit.h"
#include "support/LoopbackServer.h"
#include "support/RawSocketServer.h"
#include "support/SoakRunner.h"
#include "support/TestSupport.h"

#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtGlobal>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QtCore/QTextCodec>
#endif

#include <gtest/gtest.h>

#if !defined(Q_OS_WIN)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kReports = 20;
// Two seconds of grace, then an abort that a wake-up makes prompt. Under Wine on a busy machine a
// process's own end takes up to two seconds more (docs/windows.md, "Quit").
#if defined(Q_OS_WIN)
constexpr long long kQuitBoundMs = 5000;
#else
constexpr long long kQuitBoundMs = 3000;
#endif

// The ways a host ends: QCoreApplication's destructor, a return from main without an
// application, exit() while one is alive.
class QuitTest : public ::testing::TestWithParam<const char*>
{
protected:
    // On Windows the end of the process stops every other thread before the DLL's exit
    // handlers run: only an application's end, seen while the pool still runs, lets transfers
    // finish. After a return from main or exit() what was under way is cut off, and what was
    // spooled stays for the next start.
    static bool poolOutlivesTheEnd()
    {
#if defined(Q_OS_WIN)
        return std::strcmp(GetParam(), "application") == 0;
#else
        return true;
#endif
    }

    QTemporaryDir m_spool;
};

// The server answers the first report at once, which lets ten transfers go, and holds the others
// until the host is told to quit: all ten pool threads wait on answers when it quits. Those answers
// come within the grace and remove their files; the nine reports still waiting stay for the next
// start, which posts each of them once.
TEST_P(QuitTest, AnswersWithinTheGraceRemoveTheirFiles)
{
    std::atomic<bool> quitting{false};
    LoopbackServer server;
    server.setScript(
        [&quitting](int index) { return firstAtOnceOthersAfterRelease(quitting, index); });
    HostChild host({"quit", GetParam(), server.url(), m_spool.path(), "0",
                    QString::number(kReports), "on-cue"});
    ASSERT_TRUE(host.started());
    for (int waited = 0; server.requestCount() < 11 && waited < 30000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.requestCount(), 11);
    quitting = true;
    host.write("quit\n");
    const HostQuit run = finishHostQuit(host);

    EXPECT_TRUE(run.exitedCleanly) << run.log.constData();
    EXPECT_GE(run.quitMs, 0);
    EXPECT_LT(run.quitMs, kQuitBoundMs);
    // Wine passes the cue on late on a busy machine, so more than the first ten may have been
    // answered by then; what must hold everywhere is that each report was answered or kept.
    const ReportFates fates = reportFates(server, m_spool.path());
    EXPECT_FALSE(fates.corrupt);
    EXPECT_EQ(fates.lost(kReports), std::set<int>{});
#if defined(Q_OS_WIN)
    if (!poolOutlivesTheEnd()) {
        const Replay replay = replaySpool(m_spool.path());
        ASSERT_TRUE(replay.finished);
        EXPECT_EQ(replay.received, fates.kept);
        EXPECT_TRUE(replay.spoolEmpty);
        return;
    }
    EXPECT_EQ(fates.answered.size() + fates.kept.size(), static_cast<size_t>(kReports));
    EXPECT_EQ(run.log.count("[Report] 1 report OK!!!"), static_cast<int>(fates.answered.size()));
    return;
#endif
    EXPECT_EQ(fates.answered.size(), 11u);
    EXPECT_EQ(fates.kept.size(), 9u);
    EXPECT_EQ(run.log.count("[Report] 1 report OK!!!"), 11);
    EXPECT_EQ(fates.answeredAndKept(), std::set<int>{});

    const Replay replay = replaySpool(m_spool.path());
    ASSERT_TRUE(replay.finished);
    EXPECT_EQ(replay.received, fates.kept);
    EXPECT_EQ(replay.requests, 9);
    EXPECT_TRUE(replay.spoolEmpty);
}

// A server pause holds the rest of the reports back in memory, with a timer waiting for its
// end, when the host quits: the quit is as quick as ever and every report not answered 200 is
// kept.
TEST_P(QuitTest, ReportsHeldBackByAPauseAreKeptAndTheQuitIsPrompt)
{
    LoopbackServer server;
    server.setScript([](int index) {
        ScriptedAnswer answer;
        if (index == 0) {
            answer.status = 503;
            answer.headers = {{"Retry-After", "30"}};
        } else {
            answer.delayMs = 300; // the pool stays busy until the pause has opened
        }
        return answer;
    });
    HostChild host({"quit", GetParam(), server.url(), m_spool.path(), "0",
                    QString::number(kReports), "on-cue"});
    ASSERT_TRUE(host.started());
    for (int waited = 0; server.requestCount() == 0 && waited < 30000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Long enough for the posts begun before the 503 to arrive; then they are answered, and
    // the rest held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (int waited = 0; server.answering() > 0 && waited < 30000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int posted = server.requestCount();
    host.write("quit\n");
    const HostQuit run = finishHostQuit(host);

    EXPECT_TRUE(run.exitedCleanly) << run.log.constData();
    EXPECT_LT(run.quitMs, 1000) << "nothing under way to wait for";
    EXPECT_EQ(server.requestCount(), posted) << "posted in the pause";
    EXPECT_LT(posted, kReports);
    const ReportFates fates = reportFates(server, m_spool.path());
    EXPECT_FALSE(fates.corrupt);
    EXPECT_EQ(run.log.count("[Report] 1 report OK!!!"), posted - 1);
    EXPECT_EQ(fates.lost(kReports), std::set<int>{});
    EXPECT_EQ(fates.answeredAndKept().size(), 1u) << "only the 503'd report was posted and kept";
}

// The reports a host sends as it quits (its status reports, from aboutToQuit) are on their way
// to idle pool threads when the end begins: they are posted, not left for the next start.
TEST_P(QuitTest, ReportsSentJustBeforeTheEndAreDelivered)
{
    LoopbackServer server;
    const HostQuit run = runHostQuit(GetParam(), server.url(), m_spool.path(), 0, 2);

    EXPECT_TRUE(run.exitedCleanly) << run.log.constData();
    EXPECT_LT(run.quitMs, kQuitBoundMs);
    if (!poolOutlivesTheEnd()) {
        const ReportFates fates = reportFates(server, m_spool.path());
        EXPECT_FALSE(fates.corrupt);
        EXPECT_EQ(fates.lost(2), std::set<int>{});
        return;
    }
    EXPECT_EQ(server.requestCount(), 2) << run.log.constData();
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

// A report with no spool file of its own has nothing to wait in: it is still posted when the
// process ends, within the grace.
TEST_P(QuitTest, ReportsWithoutASpoolFileAreStillPosted)
{
    if (!poolOutlivesTheEnd())
        GTEST_SKIP() << "the end of a Windows process stops the pool threads first";
    LoopbackServer server;
    server.setDelayMs(300);
    HostChild host(
        {"quit", GetParam(), server.url(), "", "0", QString::number(kReports), "on-cue"});
    ASSERT_TRUE(host.started());
    for (int waited = 0; server.requestCount() < 10 && waited < 30000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host.write("quit\n");
    const HostQuit run = finishHostQuit(host);

    EXPECT_TRUE(run.exitedCleanly) << run.log.constData();
    EXPECT_LT(run.quitMs, kQuitBoundMs);
    bool corrupt = false;
    EXPECT_EQ(reportIds(receivedBodies(server), &corrupt).size(), static_cast<size_t>(kReports));
    EXPECT_FALSE(corrupt);
}

// A server that never answers: the transfers under way are aborted when the grace is over, with
// libcurl's code for an abort in their failure lines, and every report stays as it was written.
TEST_P(QuitTest, SilentServerIsAbortedAfterTheGrace)
{
    RawSocketServer server(RawSocketServer::Behaviour::NeverAnswer);
    const HostQuit run = runHostQuit(GetParam(), server.url(), m_spool.path(), 0, kReports);

    EXPECT_TRUE(run.exitedCleanly) << run.log.constData();
    EXPECT_LT(run.quitMs, kQuitBoundMs);
    const int started = run.log.count("start report");
    if (poolOutlivesTheEnd()) {
        EXPECT_EQ(run.log.count("[Report] 2 report failed!!!, curl error code: 42"), started);
        if (started > 0) {
            EXPECT_GE(run.quitMs, 1900) << "a transfer under way was not given its grace";
        }
    }
    bool corrupt = false;
    const std::set<int> kept = reportIds(spooledBodies(m_spool.path()), &corrupt);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(kept.size(), static_cast<size_t>(kReports));
}

#if !defined(Q_OS_WIN) // a resolver given through a mount namespace's own resolv.conf
// A UDP socket on a loopback address of its own, port 53, that takes every question and answers
// none: a resolver behind a dead VPN. Binding port 53 needs root.
class SilentResolver
{
public:
    SilentResolver()
    {
        std::random_device random;
        m_address = "127.0." + std::to_string(1 + random() % 250) + "."
                    + std::to_string(2 + random() % 250);
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        if (m_socket < 0 || ::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1
            || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closeSocket();
        }
    }
    ~SilentResolver() { closeSocket(); }
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    bool listening() const { return m_socket >= 0; }
    const std::string& address() const { return m_address; }

    /** True once a question has come within @p ms; it stays unread, and unanswered. */
    bool questionArrives(int ms) const
    {
        pollfd ready{m_socket, POLLIN, 0};
        return ::poll(&ready, 1, ms) == 1;
    }

private:
    void closeSocket()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    std::string m_address;
    int m_socket = -1;
};

// The system resolver never answers (a dead VPN, a captive portal): the transfers under way are
// stopped after the grace without waiting for the resolver's thread, the host ends within its
// bound, and every report stays as it was written. The host runs in a mount namespace whose
// /etc/resolv.conf names the silent resolver alone.
TEST_P(QuitTest, SilentResolverDoesNotHoldTheQuit)
{
    SilentResolver resolver;
    if (!resolver.listening())
        GTEST_SKIP() << "cannot bind a loopback port 53 (needs root)";
    QTemporaryDir etc;
    const QString resolvConf = etc.filePath(QStringLiteral("resolv.conf"));
    writeFile(resolvConf, QByteArray("nameserver ") + resolver.address().c_str() + "\n");
    if (QProcess::execute(QStringLiteral("unshare"),
                          {QStringLiteral("--mount"), QStringLiteral("mount"),
                           QStringLiteral("--bind"), resolvConf,
                           QStringLiteral("/etc/resolv.conf")})
        != 0)
        GTEST_SKIP() << "cannot make a mount namespace with its own /etc/resolv.conf";

    HostChild host(QStringLiteral("unshare"),
                   {QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\""),
                    resolvConf},
                   {QStringLiteral("quit"), QString::fromLatin1(GetParam()),
                    QStringLiteral("http://reports.orbel.test/report"), m_spool.path(),
                    QStringLiteral("0"), QString::number(kReports), QStringLiteral("on-cue")});
    ASSERT_TRUE(host.started());
    // A transfer is under way once the resolver hears its question, however late a loaded
    // machine starts the host.
    ASSERT_TRUE(resolver.questionArrives(60000)) << "no transfer asked the resolver";
    host.write("quit\n");
    const HostQuit run = finishHostQuit(host);

    EXPECT_TRUE(run.exitedCleanly) << run.log.constData();
    EXPECT_GE(run.quitMs, 0) << run.log.constData();
    EXPECT_LT(run.quitMs, kQuitBoundMs);
    const int started = run.log.count("start report");
    EXPECT_GT(started, 0) << "no transfer was under way";
    EXPECT_EQ(run.log.count("[Report] 2 report failed!!!, curl error code: 42"), started);
    bool corrupt = false;
    const std::set<int> kept = reportIds(spooledBodies(m_spool.path()), &corrupt);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(kept.size(), static_cast<size_t>(kReports));
}
#endif

// Many quits with reports in flight against a slow server, some answered within the grace and
// some aborted: no host may crash and every report must be delivered or kept. `make soak-quit`
// runs 300 of each.
TEST_P(QuitTest, RepeatedQuitsCrashNothingAndLoseNothing)
{
    const char* how = GetParam();
    const SoakTally tally = runSoak(soakRuns(), 8, [how](int run) {
        // Each run has its own server, so that one run's transfers never wait behind
        // another's in the server's queue.
        LoopbackServer server;
        server.setDelayMs(run % 2 == 0 ? 1000 : 2500);
        QTemporaryDir spool;
        const int first = run * 100;
        const HostQuit quit = runHostQuit(how, server.url(), spool.path(), first, kReports);
        SoakRun outcome;
        outcome.clean = quit.exitedCleanly;
        outcome.quitMs = quit.quitMs;
        outcome.countReports(reportFates(server, spool.path()), first, kReports);
        return outcome;
    });

    // A hang or a failed status counts as a crash here: any end that is not clean.
    EXPECT_EQ(tally.unclean, 0);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.corrupt, 0);
    EXPECT_GE(tally.quitMs.least, 0);
    EXPECT_LT(tally.quitMs.most, kQuitBoundMs);
    std::printf("%s: %d runs, %d crashes, %d reports lost, quit in %lld ms median, %lld ms max\n",
                how, tally.runs, tally.unclean, tally.lost, tally.quitMs.median, tally.quitMs.most);
    RecordProperty("crashes", tally.unclean);
    RecordProperty("lost", tally.lost);
    RecordProperty("quit_ms_max", static_cast<int>(tally.quitMs.most));
}

INSTANTIATE_TEST_SUITE_P(EveryWayToEnd, QuitTest,
                         ::testing::Values("application", "return", "exit"),
                         [](const ::testing::TestParamInfo<const char*>& mode) {
                             return std::string(mode.param);
                         });

// Qt 6 has no locale codec to install: its 8-bit conversions are UTF-8 on Unix.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Latin-1 as the locale's encoding, keeping the texts converted on threads other than the one
// that installed it.
class ThreadRecordingCodec : public QTextCodec
{
public:
    QStringList convertedElsewhere() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_elsewhere;
    }

    QByteArray name() const override { return "orbel-thread-recording"; }
    int mibEnum() const override { return -4242; }

protected:
    QString convertToUnicode(const char* in, int length, ConverterState*) const override
    {
        QString text = QString::fromLatin1(in, length);
        record(text);
        return text;
    }
    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState*) const override
    {
        const QString text(in, length);
        record(text);
        return text.toLatin1();
    }

private:
    void record(const QString& text) const
    {
        if (std::this_thread::get_id() == m_home)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_elsewhere.append(text);
    }

    const std::thread::id m_home = std::this_thread::get_id();
    mutable std::mutex m_mutex;
    mutable QStringList m_elsewhere;
};

// The locale's codec is among what the end of a process destroys while pool threads may still
// run: neither a new report nor a replayed one uses it on a pool thread, in its log line or in
// reading and removing its file. (Qt's own start of a pool thread converts the thread's name;
// the end of the process waits for the threads its jobs started.)
TEST(PoolThreadTest, NoJobUsesTheLocaleCodec)
{
#if defined(ORBELREPORT_PORTABLE_IO) && defined(Q_OS_UNIX)
    GTEST_SKIP() << "QFile itself encodes names with the locale's codec on Unix; the portable "
                    "file code relies on Windows, where it passes them as UTF-16";
#endif
    // Qt owns codecs once made: this one is never deleted.
    auto* codec = new ThreadRecordingCodec;
    QTextCodec* const previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(codec);
    LoopbackServer server;
    QTemporaryDir spool;
    writeFile(QDir(spool.path()).filePath("{old}.report"), "n=0");
    OrbelReport::instanse()->reportInitialize(server.url(), spool.path());
    OrbelReport::instanse()->reportStartup(QStringLiteral("*.report"));
    OrbelReport::instanse()->reportInfo({{"n", "1"}});
    waitForDelivery();
    OrbelReport::release();
    QTextCodec::setCodecForLocale(previous);

    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_TRUE(spoolFiles(spool.path()).isEmpty());
    QStringList converted = codec->convertedElsewhere();
    converted.removeAll(QStringLiteral("Thread (pooled)"));
    EXPECT_EQ(converted, QStringList()) << converted.join(QLatin1Char('\n')).toStdString();
}
#endif

// A host that makes a new QCoreApplication after the first has gone keeps reporting as before.
// (Between the two, Qt's global pool can neither start nor wait for anything.)
TEST(KeepRunningTest, ReportsUnderTheNextApplicationAreDelivered)
{
    LoopbackServer server;
    QTemporaryDir spool;
    int argc = 1;
    char name[] = "host";
    char* argv[] = {name, nullptr};
    OrbelReport::instanse()->reportInitialize(server.url(), spool.path());
    for (const char* number : {"1", "2"}) {
        QCoreApplication application(argc, argv);
        OrbelReport::instanse()->reportInfo({{"n", number}});
        waitForDelivery();
    }
    OrbelReport::release();
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"n=1", "n=2"}));
    EXPECT_TRUE(spoolFiles(spool.path()).isEmpty());
}

} // namespace
