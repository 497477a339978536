#include "Metrics.h"
#include "store/sqlite/SqliteStore.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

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

// Answers go out on a thread of their own while the writer goes on: each still comes after its
// commit (a reader of its own sees the key), and stop() with answers in flight gives every one,
// once, before it returns.
TEST_F(WriterTest, StopGivesEveryAnswerInFlightOnceAndEachAfterItsCommit)
{
    GroupCommitWriter::Limits limits;
    limits.maxBatch = 32; // many batches, queued behind each other
    auto writer = makeWriter(limits);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* lookup = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT 1 FROM reports WHERE idempotency_key = ?1", -1,
                                 &lookup, nullptr),
              SQLITE_OK);

    constexpr int kReports = 320;
    std::vector<std::atomic<int>> answers(kReports);
    std::atomic<int> stored{0};
    std::atomic<int> storedBeforeVisible{0};
    for (int n = 0; n < kReports; ++n) {
        ReportRecord record = report(n);
        record.idempotencyKey = "once-" + std::to_string(n);
        const std::string key = record.idempotencyKey;
        writer->submit(writer->expect(), std::move(record), [&, n, key](Verdict verdict) {
            // Only the one sync thread runs this, so the reader's statement is its own.
            sqlite3_bind_text(lookup, 1, key.data(), static_cast<int>(key.size()),
                              SQLITE_TRANSIENT);
            const bool visible = sqlite3_step(lookup) == SQLITE_ROW;
            sqlite3_reset(lookup);
            stored += verdict == Verdict::Stored;
            storedBeforeVisible += verdict == Verdict::Stored && !visible;
            ++answers[static_cast<size_t>(n)];
        });
    }
    writer->stop();

    int answeredOnce = 0;
    for (const std::atomic<int>& count : answers)
        answeredOnce += count.load() == 1;
    EXPECT_EQ(answeredOnce, kReports);
    EXPECT_EQ(stored.load(), kReports);
    EXPECT_EQ(storedBeforeVisible.load(), 0);
    sqlite3_finalize(lookup);
    sqlite3_close(reader);
}

// While a written batch waits for its sync and its answers, its bodies count against the queue's
// byte limit: the memory is not given back until that batch is freed.
TEST_F(WriterTest, BodiesHeldForAnsweringCountAgainstTheQueuesBytes)
{
    constexpr size_t kBatch = 16;
    constexpr size_t kReportBytes = size_t{64} * 1024; // body and fields
    GroupCommitWriter::Limits limits;
    limits.maxBatch = kBatch;
    limits.maxPendingBytes = kBatch * kReportBytes;
    limits.window = std::chrono::seconds(10); // the batch goes when full
    auto writer = makeWriter(limits);
    const auto heavyReport = [&](const std::string& key) {
        ReportRecord record = report(0);
        record.idempotencyKey = key;
        record.rawBody.assign(kReportBytes - record.fieldsJson.size(), 'b');
        return record;
    };

    std::promise<void> answering;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> answered{0};
    std::vector<GroupCommitWriter::Expected> begun;
    for (size_t n = 0; n < kBatch; ++n)
        begun.push_back(writer->expect());
    for (size_t n = 0; n < kBatch; ++n) {
        writer->submit(std::move(begun[n]), heavyReport("held-" + std::to_string(n)),
                       [&, n](Verdict verdict) {
                           EXPECT_EQ(verdict, Verdict::Stored);
                           if (n == 0) {
                               answering.set_value();
                               released.wait();
                           }
                           ++answered;
                       });
    }
    answering.get_future().wait(); // written, synced, and still being answered
    EXPECT_EQ(writer->submit(writer->expect(), heavyReport("one-more")).get(), Verdict::Busy);

    release.set_value();
    Verdict later = Verdict::Busy;
    for (int attempt = 0; attempt < 200 && later == Verdict::Busy; ++attempt) {
        later = writer->submit(writer->expect(), heavyReport("after")).get();
        if (later == Verdict::Busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(later, Verdict::Stored);
    EXPECT_EQ(answered.load(), static_cast<int>(kBatch));
}

// With no request begun, a report that arrives within the quiet gap still joins the batch, and
// the batch goes once the gap has passed, long before its window. The gap is wide enough for the
// second report to arrive within it on a loaded machine.
TEST_F(WriterTest, AReportWithinTheQuietGapJoinsTheBatch)
{
    GroupCommitWriter::Limits limits;
    limits.window = std::chrono::seconds(60);
    limits.quietGap = std::chrono::seconds(3);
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_EQ(batches.count() - batchesBefore, 1U);
    EXPECT_EQ(batches.sum() - reportsBefore, 2.0);
}

// The writer is stuck behind another connection's lock: the queue fills, and what does not fit
// is refused at once instead of waiting; what was queued is answered Unavailable, not lost.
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

/**
 * The SQLite store, with its commits' syncs held back until the test lets them go, or failed.
 * Every call reaches the real store and the real sync.
 */
struct SyncGate
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool failNext = false;
    int syncs = 0;
};

class GatedSync final : public CommitSync
{
public:
    GatedSync(std::shared_ptr<CommitSync> real, std::shared_ptr<SyncGate> gate)
        : m_real(std::move(real))
        , m_gate(std::move(gate))
    {
    }

    bool syncCommitted(std::string* error) override
    {
        std::unique_lock<std::mutex> lock(m_gate->mutex);
        m_gate->opened.wait(lock, [this] { return m_gate->open; });
        ++m_gate->syncs;
        if (std::exchange(m_gate->failNext, false)) {
            *error = "the disk refused the sync";
            return false;
        }
        return m_real->syncCommitted(error);
    }

private:
    const std::shared_ptr<CommitSync> m_real;
    const std::shared_ptr<SyncGate> m_gate;
};

class GatedStore final : public Store
{
public:
    GatedStore(std::unique_ptr<Store> real, std::shared_ptr<SyncGate> gate)
        : m_real(std::move(real))
        , m_gate(std::move(gate))
    {
    }

    bool writeBatch(const std::vector<ReportRecord>& reports,
                    const std::vector<QuarantinedBody>& quarantined,
                    std::vector<WriteOutcome>* outcomes, std::string* error) override
    {
        return m_real->writeBatch(reports, quarantined, outcomes, error);
    }
    bool deleteReceivedBefore(std::int64_t cutoffMs, std::int64_t* deleted,
                              std::string* error) override
    {
        return m_real->deleteReceivedBefore(cutoffMs, deleted, error);
    }
    bool forEachReport(const ReportQuery& query,
                       const std::function<bool(const StoredReport&)>& visit,
                       std::string* error) override
    {
        return m_real->forEachReport(query, visit, error);
    }
    bool ping(std::string* error) override { return m_real->ping(error); }
    std::shared_ptr<CommitSync> deferCommitSyncs() override
    {
        std::shared_ptr<CommitSync> real = m_real->deferCommitSyncs();
        return real ? std::make_shared<GatedSync>(std::move(real), m_gate) : nullptr;
    }

private:
    const std::unique_ptr<Store> m_real;
    const std::shared_ptr<SyncGate> m_gate;
};

std::int64_t storedReports(const std::string& path)
{
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM reports", -1, &count, nullptr) == SQLITE_OK
            && sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

// The writer goes on to its next batch while the last one syncs, but a report is answered only
// once the sync after its commit has finished; a failed sync answers Unavailable, and the
// client's retry of a report committed then is a repeat, not a second copy.
TEST_F(WriterTest, AReportIsAnsweredOnlyAfterTheSyncOfItsCommit)
{
    auto gate = std::make_shared<SyncGate>();
    const std::string path = m_path;
    GroupCommitWriter::StoreOpener open
        = [path, gate](std::string* error) -> std::unique_ptr<Store> {
        std::unique_ptr<Store> store = openSqliteStore(path, error);
        if (!store)
            return nullptr;
        return std::make_unique<GatedStore>(std::move(store), gate);
    };
    std::string error;
    GroupCommitWriter::Limits limits;
    limits.pauseAfterFailure = std::chrono::milliseconds(50);
    GroupCommitWriter writer(open(&error), open, limits, [](const std::string&) {});

    std::future<Verdict> first = writer.submit(writer.expect(), report(1));
    for (int wait = 0; wait < 500 && storedReports(m_path) < 1; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(storedReports(m_path), 1) << "the report was never committed";
    // Committed, and the next batch commits too, but neither is answered before its sync.
    std::future<Verdict> second = writer.submit(writer.expect(), report(2));
    for (int wait = 0; wait < 500 && storedReports(m_path) < 2; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(storedReports(m_path), 2);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->failNext = true;
    }
    gate->opened.notify_all();
    // The second was committed on the store whose sync failed: it does not count either.
    EXPECT_EQ(first.get(), Verdict::Unavailable);
    EXPECT_EQ(second.get(), Verdict::Unavailable);
    EXPECT_FALSE(writer.available());

    Verdict retried = Verdict::Unavailable;
    for (int attempt = 0; attempt < 300 && retried == Verdict::Unavailable; ++attempt) {
        retried = writer.submit(writer.expect(), report(1)).get();
        if (retried == Verdict::Unavailable)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(retried, Verdict::Repeat);
    EXPECT_EQ(writer.submit(writer.expect(), report(3)).get(), Verdict::Stored);
    EXPECT_TRUE(writer.available());
    writer.stop();
    EXPECT_EQ(storedReports(m_path), 3);
    std::lock_guard<std::mutex> lock(gate->mutex);
    EXPECT_EQ(gate->syncs, 3);
}

bool waitUntilTrue(const std::function<bool()>& done)
{
    for (int wait = 0; wait < 3000; ++wait) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/** The SQLite store, with each write held until the test lets it go: a writer stuck in it. */
struct WriteGate
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int waiting = 0;
};

class HeldStore final : public Store
{
public:
    HeldStore(std::unique_ptr<Store> real, std::shared_ptr<WriteGate> gate)
        : m_real(std::move(real))
        , m_gate(std::move(gate))
    {
    }

    bool writeBatch(const std::vector<ReportRecord>& reports,
                    const std::vector<QuarantinedBody>& quarantined,
                    std::vector<WriteOutcome>* outcomes, std::string* error) override
    {
        {
            std::unique_lock<std::mutex> lock(m_gate->mutex);
            ++m_gate->waiting;
            m_gate->opened.wait(lock, [this] { return m_gate->open; });
        }
        return m_real->writeBatch(reports, quarantined, outcomes, error);
    }
    bool deleteReceivedBefore(std::int64_t cutoffMs, std::int64_t* deleted,
                              std::string* error) override
    {
        return m_real->deleteReceivedBefore(cutoffMs, deleted, error);
    }
    bool forEachReport(const ReportQuery& query,
                       const std::function<bool(const StoredReport&)>& visit,
                       std::string* error) override
    {
        return m_real->forEachReport(query, visit, error);
    }
    bool ping(std::string* error) override { return m_real->ping(error); }

private:
    const std::unique_ptr<Store> m_real;
    const std::shared_ptr<WriteGate> m_gate;
};

// A writer stuck in its store answers what it holds Stalled once its time is up, instead of
// keeping the clients waiting for as long as the store does. The report in the stuck batch is
// still stored when the store lets go (its key makes the client's next post a repeat); the one
// still queued is taken out and never written.
TEST_F(WriterTest, AReportWithNoVerdictInTimeIsAnsweredStalled)
{
    auto gate = std::make_shared<WriteGate>();
    const std::string path = m_path;
    GroupCommitWriter::StoreOpener open
        = [path, gate](std::string* error) -> std::unique_ptr<Store> {
        std::unique_ptr<Store> store = openSqliteStore(path, error);
        if (!store)
            return nullptr;
        return std::make_unique<HeldStore>(std::move(store), gate);
    };
    std::string error;
    GroupCommitWriter::Limits limits;
    limits.answerWithin = std::chrono::milliseconds(300);
    GroupCommitWriter writer(open(&error), open, limits, [](const std::string&) {});

    std::future<Verdict> inBatch = writer.submit(writer.expect(), report(1));
    ASSERT_TRUE(waitUntilTrue([&] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        return gate->waiting == 1;
    }));
    std::future<Verdict> queued = writer.submit(writer.expect(), report(2));
    ASSERT_EQ(inBatch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(inBatch.get(), Verdict::Stalled);
    EXPECT_EQ(queued.get(), Verdict::Stalled);

    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    EXPECT_EQ(writer.submit(writer.expect(), report(1)).get(), Verdict::Repeat);
    writer.stop();
    EXPECT_EQ(storedReports(m_path), 1);
}

} // namespace
