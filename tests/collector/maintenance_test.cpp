// Retention under a clock that jumps: the maintenance thread on a real SQLite store, with the
// wall clock it reads set by the test.
#include "Maintenance.h"
#include "collector/ReportLoad.h"
#include "store/SqliteStore.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

    std::unique_ptr<Maintenance> start(int keepDays)
    {
        Maintenance::Settings settings;
        settings.keepDays = keepDays;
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
    auto maintenance = start(30);
    // Received during this run, as it began.
    write("this-run-", 1000, kStartMs);
    const auto logged = [this](const std::string& line) {
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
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

} // namespace
