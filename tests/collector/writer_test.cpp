#include "Metrics.h"
#include "store/SqliteStore.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

using namespace OrbelCollector;

namespace {

class WriterTest : public ::testing::Test
{
protected:
    std::unique_ptr<GroupCommitWriter> makeWriter(GroupCommitWriter::Limits limits)
    {
        const std::string path = m_path;
        GroupCommitWriter::StoreOpener open
            = [path](std::string* error) { return openSqliteStore(path, error); };
        std::string error;
        std::unique_ptr<Store> store = open(&error);
        EXPECT_TRUE(store) << error;
        return std::make_unique<GroupCommitWriter>(std::move(store), open, limits,
                                                   [](const std::string&) {});
    }

    static ReportRecord report(int n)
    {
        ReportRecord record;
        record.idempotencyKey = "key-" + std::to_string(n % 50); // every key twice
        record.fieldsJson = "{}";
        return record;
    }

    QTemporaryDir m_dir;
    std::string m_path = m_dir.filePath("reports.db").toStdString();
};

TEST_F(WriterTest, StopCommitsAndAnswersEverythingQueued)
{
    auto writer = makeWriter({});
    std::vector<std::future<Verdict>> verdicts;
    verdicts.reserve(101);
    for (int n = 0; n < 100; ++n)
        verdicts.push_back(writer->submit(writer->expect(), report(n)));
    verdicts.push_back(writer->submit(writer->expect(), QuarantinedBody{"", 1, "empty body", ""}));
    writer->stop();
    int stored = 0, repeats = 0;
    for (size_t i = 0; i + 1 < verdicts.size(); ++i) {
        const Verdict verdict = verdicts[i].get();
        stored += verdict == Verdict::Stored;
        repeats += verdict == Verdict::Repeat;
    }
    EXPECT_EQ(stored, 50);
    EXPECT_EQ(repeats, 50);
    EXPECT_EQ(verdicts.back().get(), Verdict::Quarantined);
    EXPECT_EQ(writer->submit(writer->expect(), report(1)).get(), Verdict::Unavailable);
}

// The writer is stuck behind another connection's lock: the queue fills, and what does not fit
// is refused at once instead of waiting; what was queued is answered Unavailable, not lost.
// With no request begun, a report that arrives within the quiet gap still joins the batch, and
// the batch goes once the gap has passed, long before its window.
TEST_F(WriterTest, AReportWithinTheQuietGapJoinsTheBatch)
{
    GroupCommitWriter::Limits limits;
    limits.window = std::chrono::seconds(20);
    limits.quietGap = std::chrono::seconds(1);
    auto writer = makeWriter(limits);
    const Histogram& batches = collectorMetrics().batchReports;
    const std::uint64_t batchesBefore = batches.count();
    const double reportsBefore = batches.sum();
    const auto started = std::chrono::steady_clock::now();
    std::future<Verdict> first = writer->submit(writer->expect(), report(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::future<Verdict> second = writer->submit(writer->expect(), report(2));
    EXPECT_EQ(first.get(), Verdict::Stored);
    EXPECT_EQ(second.get(), Verdict::Stored);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(batches.count() - batchesBefore, 1U);
    EXPECT_EQ(batches.sum() - reportsBefore, 2.0);
}

TEST_F(WriterTest, AFullQueueRefusesAtOnceAndAFailedBatchIsUnavailable)
{
    GroupCommitWriter::Limits limits;
    limits.maxPending = 3;
    auto writer = makeWriter(limits);
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::vector<std::future<Verdict>> verdicts;
    verdicts.reserve(20);
    for (int n = 0; n < 20; ++n)
        verdicts.push_back(writer->submit(writer->expect(), report(n)));
    int refusedAtOnce = 0;
    for (auto& verdict : verdicts) {
        if (verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            refusedAtOnce += verdict.get() == Verdict::Busy;
    }
    EXPECT_GE(refusedAtOnce, 20 - 3 - 3); // the queue, and one batch the writer may hold
    EXPECT_TRUE(writer->available());
    for (auto& verdict : verdicts) {
        if (verdict.valid()) {
            EXPECT_EQ(verdict.get(), Verdict::Unavailable);
        }
    }
    EXPECT_FALSE(writer->available());
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);

    // After the pause the writer opens the store again and stores.
    Verdict later = Verdict::Unavailable;
    for (int attempt = 0; attempt < 300 && later == Verdict::Unavailable; ++attempt) {
        later = writer->submit(writer->expect(), report(7)).get();
        if (later == Verdict::Unavailable)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(later, Verdict::Stored);
    EXPECT_TRUE(writer->available());
}

} // namespace
