// A host that loads the library itself (LoadLibrary of OrbelReport.dll, dlopen of
// libOrbelReport.so) and unloads it (FreeLibrary, dlclose) while transfers run, then ends at
// once ("end") or goes on for a while first ("go-on"). Unlike the end of a process, an unload
// leaves the pool threads running: none may be left in the code of an unloaded library, and Qt
// may not call into it later.
#include "support/HostChild.h"
#include "support/HostQuit.h"
#include "support/LoopbackServer.h"
#include "support/SoakRunner.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifndef UNLOAD_HOST
#error "UNLOAD_HOST must name the helper host"
#endif

namespace {

constexpr int kReports = 20;
// As the quit tests allow: the application's end gives transfers under way their two seconds,
// and under Wine a process's own end takes up to two more on a busy machine.
#if defined(_WIN32)
constexpr long long kQuitBoundMs = 5000;
#else
constexpr long long kQuitBoundMs = 3000;
#endif
// The unload itself waits for nothing.
constexpr long long kUnloadBoundMs = 500;

struct Unload
{
    HostQuit quit;
    long long unloadMs = -1;
};

Unload finishUnload(HostChild& host)
{
    Unload run;
    run.quit = finishHostQuit(host);
    const QByteArray& output = run.quit.output;
    const int at = output.indexOf("unloaded in ");
    if (at >= 0)
        run.unloadMs = output.mid(at + 12, output.indexOf('\n', at) - at - 12).toLongLong();
    return run;
}

QStringList hostArguments(const char* how, const LoopbackServer& server, const QString& spool,
                          int firstId)
{
    return {QString::fromLatin1(how), server.url(), spool, QString::number(firstId),
            QString::number(kReports)};
}

class UnloadTest : public ::testing::TestWithParam<const char*>
{
protected:
    bool goesOn() const { return std::string(GetParam()) == "go-on"; }

    // Reports an earlier run left behind, for the host's replay.
    void spoolOldReports()
    {
        const QByteArray pad(200, 'x');
        for (int id = 0; id < kReports; ++id)
            writeFile(QDir(m_spool.path()).filePath(QStringLiteral("old-%1.report").arg(id)),
                      "id=" + QByteArray::number(id) + "&pad=" + pad);
    }

    QTemporaryDir m_spool;
};

// Once the server has answered a first report at once, all ten pool threads wait on answers it
// holds until the host unloads the library. The library stays loaded for what it has
// begun: a host that goes on sees every report delivered, and one that ends at once ends as its
// application does, each report answered or kept for the next start, which posts it once.
TEST_P(UnloadTest, TransfersUnderWayAreDeliveredOrKept)
{
    std::atomic<bool> quitting{false};
    LoopbackServer server;
    server.setScript(
        [&quitting](int index) { return firstAtOnceOthersAfterRelease(quitting, index); });
    HostChild host(QStringLiteral(UNLOAD_HOST), hostArguments(GetParam(), server, m_spool.path(), 0)
                                                    << QStringLiteral("on-cue"));
    ASSERT_TRUE(host.started());
    for (int waited = 0; server.requestCount() < 11 && waited < 30000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.requestCount(), 11);
    quitting = true;
    host.write("quit\n");
    const Unload run = finishUnload(host);

    ASSERT_TRUE(run.quit.exitedCleanly) << run.quit.log.constData();
    EXPECT_GE(run.unloadMs, 0);
    EXPECT_LT(run.unloadMs, kUnloadBoundMs);
    EXPECT_GE(run.quit.quitMs, 0);
    EXPECT_LT(run.quit.quitMs, kQuitBoundMs);
    const ReportFates fates = reportFates(server, m_spool.path());
    EXPECT_FALSE(fates.corrupt);
    if (goesOn()) {
        EXPECT_EQ(fates.answered.size(), static_cast<size_t>(kReports));
        EXPECT_TRUE(fates.kept.empty());
        EXPECT_EQ(run.quit.log.count("[Report] 1 report OK!!!"), kReports);
        return;
    }
    EXPECT_EQ(fates.lost(kReports), std::set<int>{});
    const Replay replay = replaySpool(m_spool.path());
    ASSERT_TRUE(replay.finished);
    EXPECT_EQ(replay.received, fates.kept);
    EXPECT_EQ(replay.requests, static_cast<int>(fates.kept.size()));
    EXPECT_TRUE(replay.spoolEmpty);
}

// The host unloads the library just after it asked for a replay, before any pool thread has
// begun a transfer: the library has jobs queued and started threads, and nothing of the host's
// keeps it loaded. Nothing waits in the unload, the host ends cleanly, and every report is
// delivered or kept.
TEST_P(UnloadTest, UnloadJustAfterAReplayLosesNothing)
{
    LoopbackServer server;
    server.setDelayMs(1000);
    spoolOldReports();
    HostChild host(QStringLiteral(UNLOAD_HOST),
                   {QString::fromLatin1(GetParam()), server.url(), m_spool.path(),
                    QStringLiteral("0"), QStringLiteral("0")});
    const Unload run = finishUnload(host);

    ASSERT_TRUE(run.quit.exitedCleanly) << run.quit.log.constData();
    EXPECT_GE(run.unloadMs, 0);
    EXPECT_LT(run.unloadMs, kUnloadBoundMs);
    EXPECT_LT(run.quit.quitMs, kQuitBoundMs);
    const ReportFates fates = reportFates(server, m_spool.path());
    EXPECT_FALSE(fates.corrupt);
    EXPECT_EQ(fates.lost(kReports), std::set<int>{});
    if (goesOn()) {
        EXPECT_EQ(fates.answered.size(), static_cast<size_t>(kReports));
    }
}

// Every pool thread runs a job of the host's when it replays and unloads the library at once:
// the replay's jobs are all queued and none has run, so neither the host's thread nor a pool
// thread holds anything of the library. Qt's post routine and the queued jobs still point into
// it. A host that ends at once keeps every report (queued jobs skip at the end) and the next
// start posts each once; one that goes on has them all delivered once its jobs are done.
TEST_P(UnloadTest, UnloadWithTheReplayQueuedBehindBusyThreads)
{
    LoopbackServer server;
    spoolOldReports();
    HostChild host(QStringLiteral(UNLOAD_HOST),
                   {QString::fromLatin1(GetParam()), server.url(), m_spool.path(),
                    QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("busy-pool")});
    const Unload run = finishUnload(host);

    ASSERT_TRUE(run.quit.exitedCleanly) << run.quit.log.constData();
    EXPECT_GE(run.unloadMs, 0);
    EXPECT_LT(run.unloadMs, kUnloadBoundMs);
    EXPECT_LT(run.quit.quitMs, kQuitBoundMs);
    const ReportFates fates = reportFates(server, m_spool.path());
    EXPECT_FALSE(fates.corrupt);
    if (goesOn()) {
        EXPECT_EQ(fates.answered.size(), static_cast<size_t>(kReports));
        EXPECT_TRUE(fates.kept.empty());
        return;
    }
    EXPECT_TRUE(fates.answered.empty());
    EXPECT_EQ(fates.kept.size(), static_cast<size_t>(kReports));
    const Replay replay = replaySpool(m_spool.path());
    ASSERT_TRUE(replay.finished);
    EXPECT_EQ(replay.received, fates.kept);
    EXPECT_EQ(replay.requests, kReports);
    EXPECT_TRUE(replay.spoolEmpty);
}

// Many unloads with reports in flight against a slow server: no host may crash or hang and
// every report must be delivered or kept. As the quit tests, ORBELREPORT_QUIT_RUNS=40 measures.
TEST_P(UnloadTest, RepeatedUnloadsCrashNothingAndLoseNothing)
{
    const char* how = GetParam();
    const SoakTally tally = runSoak(soakRuns(), 8, [how](int run) {
        LoopbackServer server;
        server.setDelayMs(run % 2 == 0 ? 1000 : 2500);
        QTemporaryDir spool;
        const int first = run * 100;
        HostChild host(QStringLiteral(UNLOAD_HOST),
                       hostArguments(how, server, spool.path(), first));
        const Unload unload = finishUnload(host);
        SoakRun outcome;
        outcome.clean = unload.quit.exitedCleanly;
        outcome.quitMs = unload.quit.quitMs;
        outcome.unloadMs = unload.unloadMs;
        outcome.failure = unload.quit.log.toStdString();
        outcome.countReports(reportFates(server, spool.path()), first, kReports);
        return outcome;
    });

    for (const SoakFailure& failure : tally.failures)
        ADD_FAILURE() << "host crashed or hung: " << failure.text;
    // A hang or a failed status counts as a crash here: any end that is not clean.
    EXPECT_EQ(tally.unclean, 0);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.corrupt, 0);
    EXPECT_GE(tally.quitMs.least, 0);
    EXPECT_LT(tally.quitMs.most, kQuitBoundMs);
    EXPECT_GE(tally.unloadMs.least, 0);
    EXPECT_LT(tally.unloadMs.most, kUnloadBoundMs);
    std::printf("%s: %d runs, %d crashes, %d reports lost, unload in %lld ms median, %lld ms "
                "max, quit in %lld ms median, %lld ms max\n",
                how, tally.runs, tally.unclean, tally.lost, tally.unloadMs.median,
                tally.unloadMs.most, tally.quitMs.median, tally.quitMs.most);
    RecordProperty("crashes", tally.unclean);
    RecordProperty("lost", tally.lost);
    RecordProperty("quit_ms_max", static_cast<int>(tally.quitMs.most));
}

INSTANTIATE_TEST_SUITE_P(EveryWayAfterTheUnload, UnloadTest, ::testing::Values("end", "go-on"),
                         [](const ::testing::TestParamInfo<const char*>& mode) {
                             return mode.param[0] == 'e' ? std::string("end")
                                                         : std::string("go_on");
                         });

} // namespace
