// The runner behind the quit, unload and TLS-exit soaks: a fault in its tally would let each of
// them pass whatever the hosts did.
#include "support/HostQuit.h"
#include "support/SoakRunner.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Seven runs on three threads, each of them ended differently: every run is made once and
// every figure of the tally sums them.
TEST(SoakRunnerTest, TalliesEveryRunOnce)
{
    constexpr int kRuns = 7;
    std::vector<std::atomic<int>> made(kRuns);
    const SoakTally tally = runSoak(kRuns, 3, [&made](int run) {
        ++made[static_cast<size_t>(run)];
        SoakRun outcome;
        outcome.clean = run != 2 && run != 5;
        outcome.crashed = run == 5;
        outcome.corrupt = run == 6;
        outcome.lost = run == 3 ? 4 : 0;
        outcome.posted = 10;
        const long long quitMs[kRuns] = {700, 100, 300, 500, 200, 600, 400};
        outcome.quitMs = quitMs[run];
        outcome.unloadMs = run;
        if (!outcome.clean)
            outcome.failure = run == 2 ? "hung" : "crashed";
        return outcome;
    });

    for (int run = 0; run < kRuns; ++run)
        EXPECT_EQ(made[static_cast<size_t>(run)].load(), 1) << "run " << run;
    EXPECT_EQ(tally.runs, kRuns);
    EXPECT_EQ(tally.unclean, 2);
    EXPECT_EQ(tally.crashes, 1);
    EXPECT_EQ(tally.corrupt, 1);
    EXPECT_EQ(tally.lost, 4);
    EXPECT_EQ(tally.posted, 70);
    EXPECT_EQ(tally.quitMs.least, 100);
    EXPECT_EQ(tally.quitMs.median, 400);
    EXPECT_EQ(tally.quitMs.most, 700);
    EXPECT_EQ(tally.unloadMs.least, 0);
    EXPECT_EQ(tally.unloadMs.median, 3);
    EXPECT_EQ(tally.unloadMs.most, 6);
    ASSERT_EQ(tally.failures.size(), 2u);
    EXPECT_EQ(tally.failures[0].run, 2);
    EXPECT_EQ(tally.failures[0].text, "hung");
    EXPECT_EQ(tally.failures[1].run, 5);
    EXPECT_EQ(tally.failures[1].text, "crashed");
}

// A run that never measured a timing shows in its spread as -1, the figure the soaks reject.
TEST(SoakRunnerTest, AnUnmeasuredTimingIsTheLeast)
{
    const SoakTally tally = runSoak(4, 8, [](int run) {
        SoakRun outcome;
        outcome.clean = true;
        outcome.quitMs = run == 1 ? -1 : 1000 + run;
        return outcome;
    });
    EXPECT_EQ(tally.quitMs.least, -1);
    EXPECT_EQ(tally.quitMs.median, 1002);
    EXPECT_EQ(tally.quitMs.most, 1003);
    EXPECT_TRUE(tally.failures.empty());
}

// A report is lost only when it was neither received nor kept; a body of any other form, received
// or spooled, is a corrupt one.
TEST(SoakRunnerTest, CountsLostAndCorruptReports)
{
    const QByteArray pad(200, 'x');
    QTemporaryDir spool;
    writeFile(QDir(spool.path()).filePath(QStringLiteral("a.report")), "id=12&pad=" + pad);
    writeFile(QDir(spool.path()).filePath(QStringLiteral("b.report")), "id=11&pad=" + pad);
    writeFile(QDir(spool.path()).filePath(QStringLiteral("c.other")), "torn");

    SoakRun whole;
    whole.countReports(reportFates({"id=10&pad=" + pad, "id=11&pad=" + pad}, spool.path()), 10, 4);
    EXPECT_EQ(whole.lost, 1) << "id=13 was neither posted nor kept";
    EXPECT_FALSE(whole.corrupt);
    EXPECT_EQ(reportFates({"id=10&pad=" + pad, "id=11&pad=" + pad}, spool.path()).answeredAndKept(),
              std::set<int>{11})
        << "id=11 was posted and kept";

    SoakRun tornPost;
    tornPost.countReports(
        reportFates({"id=10&pad=" + pad.left(150), "id=13&pad=" + pad}, spool.path()), 10, 4);
    EXPECT_EQ(tornPost.lost, 1) << "the torn id=10 counts as not received";
    EXPECT_TRUE(tornPost.corrupt);

    writeFile(QDir(spool.path()).filePath(QStringLiteral("d.report")), "id=13&pad=");
    SoakRun tornFile;
    tornFile.countReports(reportFates({"id=10&pad=" + pad}, spool.path()), 10, 4);
    EXPECT_EQ(tornFile.lost, 1) << "id=13's file is torn";
    EXPECT_TRUE(tornFile.corrupt);
}

} // namespace
