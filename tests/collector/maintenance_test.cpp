// Retention under a clock that jumps: the maintenance thread on a real SQLite store, with the
// wall clock it reads set by the test.
#include "Maintenance.h"
#include "collector/ReportLoad.h"
#include "store/sqlite/SqliteStore.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr std::int64_t kDayMs = std::int64_t{24} * 3600 * 1000;
constexpr std::int64_t kStartMs = 1796083200000; // 2026-12-01T00:00:00.000Z

class MaintenanceTest : public ::testing::Test
{
protected:
    void write(const std::string& prefix, int count, std::int64_t receivedAtMs)
    {
        std::string error;
        std::unique_ptr<Store> store = openSqliteStore(m_path, &error);
        ASSERT_TRUE(store) << error;
        std::vector<ReportRecord> reports(count);
        for (int i = 0; i < count; ++i) {
            reports[i].idempotencyKey = prefix + std::to_string(i);
            reports[i].receivedAtMs = receivedAtMs;
            reports[i].fieldsJson = "{}";
        }
        std::vector<WriteOutcome> outcomes;
        ASSERT_TRUE(store->writeBatch(reports, {}, &outcomes, &error)) << error;
    }

    std::unique_ptr<Maintenance> start(int keepDays, bool confirmRetention = false)
    {
        Maintenance::Settings settings;
        settings.keepDays = keepDays;
        settings.confirmRetention = confirmRetention;
        settings.interval = std::chrono::milliseconds(20);
        settings.clock = [this] { return m_clockMs.load(); };
        const std::string path = m_path;
        return std::make_unique<Maintenance>(
            [path](std::string* error) { return openSqliteStore(path, error); }, m_stats, settings,
            [this](LogLevel, const std::string& line) {
                std::lock_guard<std::mutex> lock(m_logMutex);
                m_log.push_back(line);
            });
    }

    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_log;
    }

    bool logged(const std::string& line)
    {
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    size_t linesStartingWith(const std::string& prefix)
    {
        const std::vector<std::string> lines = log();
        return std::count_if(lines.begin(), lines.end(), [&prefix](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        });
    }

    // Waits for @p count more passes, so that what they might have deleted is deleted.
    void waitPasses(size_t count)
    {
        const size_t before = passes();
        ASSERT_TRUE(waitUntil([&] { return passes() >= before + count; }));
    }

    // The minute's counts are logged at every pass, so their lines count the passes.
    size_t passes()
    {
        const std::vector<std::string> lines = log();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("stored ", 0) == 0; });
    }

    QTemporaryDir m_dir;
    std::string m_path = m_dir.filePath("reports.db").toStdString();
    std::atomic<std::int64_t> m_clockMs{kStartMs};
    Stats m_stats;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

TEST_F(MaintenanceTest, AClockJumpAheadDeletesNothingThisRunReceived)
{
    write("earlier-", 1200, kStartMs - 31 * kDayMs);
    // More than a quarter of the store goes in the first pass, so it is confirmed.
    auto maintenance = start(30, true);
    // Received during this run, as it began.
    write("this-run-", 1000, kStartMs);
    // The line follows the deletion, so both are waited for.
    ASSERT_TRUE(waitUntil([&] {
        return storedKeys(m_path).size() == 1000
               && logged("deleted 1200 reports older than 30 days");
    }));
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "retention will delete 1000 or more reports received before "
                        "2026-11-01T00:00:00.000Z (--keep-days 30)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "deleted 1200 reports older than 30 days"),
              lines.end());

    // Forty days ahead, the window would reach past everything this run was sent.
    m_clockMs = kStartMs + 40 * kDayMs;
    const size_t before = passes();
    ASSERT_TRUE(waitUntil([&] { return passes() >= before + 5; }));
    EXPECT_EQ(storedKeys(m_path).size(), 1000u);
    maintenance->stop();
}

// The case: one report stamped by a clock 400 days ahead, then the collector restarted
// under that clock. Without the share guard the pass deleted every report before it.
TEST_F(MaintenanceTest, AReportFromAClockFarAheadCannotEmptyTheStore)
{
    write("earlier-", 2000, kStartMs - 10 * kDayMs);
    m_clockMs = kStartMs + 400 * kDayMs;
    write("ahead-", 1, m_clockMs);
    auto maintenance = start(30);
    const std::string refusal
        = "retention refused: deleting 2000 reports received before "
          "2027-12-06T00:00:00.000Z (--keep-days 30) would take more than a quarter of the "
          "store in one pass; start with --confirm-retention to allow it";
    ASSERT_TRUE(waitUntil([&] { return logged(refusal); }));
    waitPasses(5);
    EXPECT_EQ(storedKeys(m_path).size(), 2001u);
    EXPECT_EQ(linesStartingWith("retention refused: "), 1u) << "logged once, not every pass";
    EXPECT_EQ(linesStartingWith("deleted "), 0u);
    maintenance->stop();

    // The operator who means it says so.
    maintenance = start(30, true);
    ASSERT_TRUE(waitUntil([&] { return logged("deleted 2000 reports older than 30 days"); }));
    EXPECT_EQ(storedKeys(m_path), std::set<std::string>{"ahead-0"});
    maintenance->stop();
}

// A clock that went back: the store's newest report is ahead of it, so its days are not
// trusted, whether the clock went back while running or was back at the start; once the clock
// has passed the newest report again, retention goes on as before.
TEST_F(MaintenanceTest, NothingIsDeletedWhileTheNewestReportIsAheadOfTheClock)
{
    const std::string paused
        = "retention paused: the newest report was received at 2026-12-01T00:00:00.000Z, ahead "
          "of the clock (2026-05-15T00:00:00.000Z); nothing is deleted until the clock passes it";
    write("recent-", 100, kStartMs);
    auto maintenance = start(30);
    waitPasses(1);
    m_clockMs = kStartMs - 200 * kDayMs;
    write("old-", 10, kStartMs - 100 * kDayMs); // imported meanwhile
    ASSERT_TRUE(waitUntil([&] { return logged(paused); }));
    waitPasses(3);
    EXPECT_EQ(storedKeys(m_path).size(), 110u);
    maintenance->stop();

    // Started again under the same clock.
    const size_t pausedBefore = linesStartingWith(paused);
    maintenance = start(30);
    ASSERT_TRUE(waitUntil([&] { return linesStartingWith(paused) > pausedBefore; }));
    waitPasses(3);
    EXPECT_EQ(storedKeys(m_path).size(), 110u);
    maintenance->stop();

    // Back on time: the old reports go.
    m_clockMs = kStartMs;
    maintenance = start(30);
    ASSERT_TRUE(waitUntil([&] { return logged("deleted 10 reports older than 30 days"); }));
    EXPECT_EQ(storedKeys(m_path).size(), 100u);
    maintenance->stop();
}

// Reports received this run under a clock that went back, before any pass read it: when the
// clock comes forward again they look old, but the receive times stamped on them hold.
TEST_F(MaintenanceTest, ReportsStampedThisRunSurviveTheClockComingBackAhead)
{
    write("before-", 300, kStartMs);
    auto maintenance = start(30, true);
    waitPasses(1);
    const std::int64_t backMs = kStartMs - 60 * kDayMs;
    m_stats.noteReceived(backMs);
    write("back-", 10, backMs);
    waitPasses(3);
    EXPECT_EQ(storedKeys(m_path).size(), 310u);
    maintenance->stop();
}

} // namespace
