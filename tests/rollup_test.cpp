// The daily roll-ups count every committed report exactly once, however writers interleave, on
// SQLite and on a PostgreSQL server of the tests' own, and catching up never fails the writer.
#include "TimeZone.h"
#include "UtcTime.h"
#include "collector/EngineTest.h"
#include "dashboard/ConnectionPool.h"
#include "dashboard/Rollup.h"
#include "dashboard/RollupUpdater.h"
#include "store/Store.h"
#include "support/DashboardSeed.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

using namespace OrbelCollector;

namespace {

// Carries no product fields, so it adds to daily_reports but leaves no row in daily_products; the
// opens checks below rely on that.
const ReportFieldList kFeedback
    = {{"productID", "orbel-studio"}, {"productVersion", "2.4.1"}, {"type", "feedback"}};

// Runs a query that yields one figure. SUM over an empty table gives a single NULL row, which is
// read as 0; -1 stays only when no row arrives, so a failed query cannot pass for a count of zero.
std::int64_t number(Database& db, const std::string& sql)
{
    std::int64_t value = -1;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(db.query(
        sql, {}, [&value](const SqlRow& row) { value = row.isNull(0) ? 0 : row.integer(0); },
        &error))
        << error;
    return value;
}

/** What the roll-ups hold, and what they say they hold. */
struct Counts
{
    std::int64_t stored;
    // The sum over the daily rows and the counter in rollup_state are stored apart. A report
    // counted twice, or a batch that reached just one of them, shows as a difference between the
    // two.
    std::int64_t daily;
    std::int64_t counted;
};

// Three separate queries, run in this order because a braced list is evaluated left to right. They
// share no transaction, so while writers are running the figures may come from different moments.
Counts counts(Database& db)
{
    return {number(db, "SELECT COUNT(*) FROM reports"),
            number(db, "SELECT SUM(reports) FROM daily_reports"),
            number(db, "SELECT rolled_up_reports FROM rollup_state")};
}

class RollupTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (engineMissing())
            return;
        m_roller = openTestDatabase();
        ASSERT_TRUE(m_roller);
    }

    // Each call opens a connection of its own. The tests need that, since a transaction belongs to
    // its connection and two writers can overlap only on two of them.
    std::unique_ptr<Database> connect()
    {
        std::string error;
        std::unique_ptr<Database> db = openDatabase(m_location, &error);
        EXPECT_TRUE(db) << error;
        return db;
    }

    // A failed ASSERT here ends this helper, not the test that called it; the counts checked
    // afterwards then fail as well.
    void rollUp()
    {
        std::string error;
        ASSERT_TRUE(catchUpRollups(*m_roller, &error)) << error;
    }

    // Compares with the engine's name as storeEngines() gives it. Were that name spelt
    // differently, the PostgreSQL tests would skip instead of failing.
    bool postgres() const { return GetParam().name == "PostgreSQL"; }

    // Used both to roll up and to read the results, so it sees what is committed and not what
    // another connection still holds open.
    std::unique_ptr<Database> m_roller;
};

TEST_P(RollupTest, AReportCommittedAfterAHigherIdWasRolledUpIsStillCounted)
{
    if (!postgres())
        GTEST_SKIP() << "one SQLite writer at a time: ids are taken in commit order";
    std::unique_ptr<Database> a = connect();
    std::unique_ptr<Database> b = connect();
    std::string error;
    // A takes id 1 and keeps its transaction open. B has begun none, so its insert takes id 2 and
    // commits at once. A roll-up that merely remembered the highest id it had seen would move on
    // to 2 and pass over id 1 when A commits.
    ASSERT_TRUE(a->beginWrite(&error)) << error;
    ASSERT_TRUE(insertReport(*a, msAt("2026-03-02", 9), kFeedback, &error)) << error;
    ASSERT_TRUE(insertReport(*b, msAt("2026-03-02", 10), kFeedback, &error)) << error;
    EXPECT_EQ(number(*m_roller, "SELECT MAX(id) FROM reports"), 2); // B's id, committed first

    rollUp();
    // B waits behind A's open transaction instead of being counted past A's id.
    Counts now = counts(*m_roller);
    // COUNT(*) sees B's row alone, as A's is not committed yet. The row is stored but deliberately
    // not counted.
    EXPECT_EQ(now.stored, 1);
    EXPECT_EQ(now.daily, 0);
    EXPECT_EQ(now.counted, 0);

    ASSERT_TRUE(a->commit(&error)) << error;
    rollUp();
    now = counts(*m_roller);
    EXPECT_EQ(now.stored, 2);
    EXPECT_EQ(now.daily, 2);
    EXPECT_EQ(now.counted, 2);
    // With nothing new to count, another pass must leave the total at 2 instead of adding the same
    // reports again.
    rollUp();
    EXPECT_EQ(counts(*m_roller).daily, 2);
}

TEST_P(RollupTest, TwoWritersAndARollerInterleavingCountEveryReportOnce)
{
    std::string error;
    std::unique_ptr<Store> store = openStore(m_location, &error);
    ASSERT_TRUE(store) << error;
    std::unique_ptr<Database> holder = connect();
    // Keeps the roller looping until both writers are done. This flag and the failure count are
    // atomic because several threads use them at once.
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    constexpr int kBatches = 150;

    // The collector's own writer, batches of up to 20 reports.
    std::thread collector([&] {
        for (int batch = 0; batch < kBatches; ++batch) {
            // Batch sizes run from 1 to 20 and start over: batch 0 has one report, batch 19 has
            // twenty, batch 20 has one again.
            std::vector<ReportRecord> records(1 + batch % 20);
            for (ReportRecord& record : records) {
                record.receivedAtMs = msAt("2026-03-02", batch % 24);
                record.type = "feedback";
                record.productId = "orbel-studio";
                record.productVersion = "2.4.1";
                record.rawBody = "type=feedback";
                record.fieldsJson = R"({"type":"feedback"})";
            }
            std::vector<WriteOutcome> outcomes;
            std::string why;
            if (!store->writeBatch(records, {}, &outcomes, &why))
                ++failures;
        }
    });
    // A writer that holds its transaction open a little while others commit past it.
    std::thread slow([&] {
        for (int batch = 0; batch < kBatches; ++batch) {
            std::string why;
            // The insert runs on the connection that began the transaction, so it stays invisible
            // to the others until the commit; it is not tried when the begin failed.
            bool ok = holder->beginWrite(&why)
                      && insertReport(*holder, msAt("2026-03-03", batch % 24), kFeedback, &why);
            // The transaction is open during this sleep. On PostgreSQL the other writer can commit
            // higher ids meanwhile; on SQLite the sleep holds the single write lock, so it is
            // shorter.
            std::this_thread::sleep_for(std::chrono::milliseconds(postgres() ? 3 : 1));
            ok = ok && holder->commit(&why);
            if (!ok)
                ++failures;
        }
    });
    std::thread roller([&] {
        std::unique_ptr<Database> db = connect();
        while (writing) {
            std::string why;
            if (!catchUpRollups(*db, &why))
                ++failures;
            // Never more than was stored, and the daily rows agree with the count kept beside.
            const Counts now = counts(*db);
            // No other thread rolls up in this test, so the daily rows stand still between the
            // pass and these reads, while the stored count can only grow.
            EXPECT_LE(now.daily, now.stored);
            EXPECT_EQ(now.daily, now.counted);
        }
    });
    // Both writers are joined before the flag is cleared, so the roller works beside them to the
    // end. Joining the roller first would wait for ever, as its loop ends only on the flag.
    collector.join();
    slow.join();
    writing = false;
    roller.join();
    EXPECT_EQ(failures, 0);

    // The roller's last pass may have begun before the last commit, so one more pass with no
    // writer running picks up what is left.
    rollUp();
    const Counts end = counts(*m_roller);
    // The slow writer adds 150. The collector adds seven full cycles of 210, which is 1470, and
    // ten more batches of 1 to 10, which is 55: 1675 in all.
    std::int64_t expected = kBatches; // the slow writer's
    for (int batch = 0; batch < kBatches; ++batch)
        expected += 1 + batch % 20;
    EXPECT_EQ(end.stored, expected);
    EXPECT_EQ(end.daily, expected);
    EXPECT_EQ(end.counted, expected);
}

// The writer's busy timeout is short; a roll-up that kept the write lock would fail its batches.
TEST_P(RollupTest, CatchingUpABacklogNeverFailsTheWriter)
{
    std::string error;
    ASSERT_TRUE(m_roller->beginWrite(&error)) << error;
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(insertReport(*m_roller, msAt("2026-03-02", i % 24),
                                 {{"product[0][open]", "1"},
                                  {"product[0][productID]", "p-" + std::to_string(i % 50)},
                                  {"productID", "orbel-studio"},
                                  {"productVersion", "2.4." + std::to_string(i % 5)},
                                  {"type", "recommend"}},
                                 &error))
            << error;
    }
    ASSERT_TRUE(m_roller->commit(&error)) << error;

    std::unique_ptr<Store> store = openStore(m_location, &error);
    ASSERT_TRUE(store) << error;
    std::atomic<bool> catchingUp{true};
    std::thread roller([&] {
        std::unique_ptr<Database> db = connect();
        std::string why;
        EXPECT_TRUE(catchUpRollups(*db, &why)) << why;
        catchingUp = false;
    });
    int batches = 0;
    int failures = 0;
    // At least one batch, however soon a loaded machine lets the catch-up finish.
    do {
        std::vector<ReportRecord> records(50);
        for (ReportRecord& record : records) {
            record.receivedAtMs = msAt("2026-03-03", 1);
            record.type = "feedback";
            record.productId = "orbel-studio";
            record.productVersion = "2.4.1";
            record.rawBody = "type=feedback";
            record.fieldsJson = R"({"type":"feedback"})";
        }
        std::vector<WriteOutcome> outcomes;
        std::string why;
        if (!store->writeBatch(records, {}, &outcomes, &why)) {
            ++failures;
            ADD_FAILURE() << why;
        }
        ++batches;
    } while (catchingUp);
    roller.join();
    EXPECT_EQ(failures, 0);
    rollUp();
    const Counts end = counts(*m_roller);
    EXPECT_EQ(end.daily, 60000 + 50 * batches);
    EXPECT_EQ(end.daily, end.stored);
    EXPECT_EQ(number(*m_roller, "SELECT SUM(opens) FROM daily_products"), 60000);
}

/** "YYYY-MM-DD" -> the sum of @p column in @p table's rows of that day. */
std::map<std::string, std::int64_t> byDay(Database& db, const std::string& table,
                                          const std::string& column)
{
    std::map<std::string, std::int64_t> sums;
    std::string error;
    // Table and column names cannot be bound as parameters, so they are joined into the text;
    // callers pass literals. A day without rows has no entry in the map, so comparing whole maps
    // also catches rows filed under an unexpected day.
    EXPECT_TRUE(db.query(
        "SELECT day, SUM(" + column + ") FROM " + table + " GROUP BY day", {},
        [&sums](const SqlRow& row) { sums[dayText(row.integer(0))] = row.integer(1); }, &error))
        << error;
    return sums;
}

std::int64_t msOf(const char* text)
{
    std::int64_t ms = 0;
    EXPECT_TRUE(parseUtc(text, &ms)) << text;
    return ms;
}

// Reports half an hour either side of local midnight in Berlin, around both its changes of the
// clocks, and around New York's autumn change; both engines must file them under the same days.
TEST_P(RollupTest, DailyRowsAreTheZonesLocalDaysAndANewZoneCountsEveryReportAgain)
{
    const ReportFieldList recommend = {{"product[0][open]", "1"},
                                       {"product[0][productID]", "p-1"},
                                       {"productID", "orbel-studio"},
                                       {"productVersion", "2.4.1"},
                                       {"type", "recommend"}};
    std::string error;
    // In Berlin, still an hour ahead of UTC, these are 23:30 on 28 March and 00:30 on 29 March.
    // They are the only two reports with an opened product.
    for (const char* instant : {"2026-03-28T22:30:00.000Z", "2026-03-28T23:30:00.000Z"})
        ASSERT_TRUE(insertReport(*m_roller, msOf(instant), recommend, &error)) << error;
    // With Berlin two hours ahead from 29 March, the first pair is 23:30 that day and 00:30 on the
    // 30th. Back at one hour, the October pair is 23:30 on the 25th and 00:30 on the 26th. New
    // York, four hours behind, has the last pair at 23:30 on 31 October and 00:30 on 1 November.
    for (const char* instant :
         {"2026-03-29T21:30:00.000Z", "2026-03-29T22:30:00.000Z", "2026-10-25T22:30:00.000Z",
          "2026-10-25T23:30:00.000Z", "2026-11-01T03:30:00.000Z", "2026-11-01T04:30:00.000Z"})
        ASSERT_TRUE(insertReport(*m_roller, msOf(instant), kFeedback, &error)) << error;

    rollUp(); // a new store counts UTC days
    using Days = std::map<std::string, std::int64_t>;
    EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"),
              (Days{{"2026-03-28", 2}, {"2026-03-29", 2}, {"2026-10-25", 2}, {"2026-11-01", 2}}));

    bool changed = false;
    ASSERT_TRUE(setRollupTimeZone(*m_roller, "Europe/Berlin", &changed, &error)) << error;
    EXPECT_TRUE(changed);
    // Changing the zone empties the daily tables and the counter together but counts nothing
    // itself; the reports stay, and the next roll-up files them anew.
    Counts now = counts(*m_roller);
    EXPECT_EQ(now.daily, 0);
    EXPECT_EQ(now.counted, 0);
    EXPECT_EQ(number(*m_roller, "SELECT COUNT(*) FROM daily_products"), 0);
    rollUp();
    now = counts(*m_roller);
    EXPECT_EQ(now.daily, now.stored);
    EXPECT_EQ(now.counted, now.stored);
    EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"), (Days{{"2026-03-28", 1},
                                                                  {"2026-03-29", 2},
                                                                  {"2026-03-30", 1},
                                                                  {"2026-10-25", 1},
                                                                  {"2026-10-26", 1},
                                                                  {"2026-11-01", 2}}));
    EXPECT_EQ(byDay(*m_roller, "daily_products", "opens"),
              (Days{{"2026-03-28", 1}, {"2026-03-29", 1}}));

    // The same zone again changes nothing.
    ASSERT_TRUE(setRollupTimeZone(*m_roller, "Europe/Berlin", &changed, &error)) << error;
    // The variable still held true from the first change, so the call has to write false and not
    // merely leave it alone.
    EXPECT_FALSE(changed);
    // Read without another roll-up: had the call cleared the counts, this would be 0.
    EXPECT_EQ(counts(*m_roller).counted, 8);

    ASSERT_TRUE(setRollupTimeZone(*m_roller, "America/New_York", &changed, &error)) << error;
    EXPECT_TRUE(changed);
    rollUp();
    now = counts(*m_roller);
    EXPECT_EQ(now.daily, 8);
    EXPECT_EQ(now.counted, 8);
    EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"), (Days{{"2026-03-28", 2},
                                                                  {"2026-03-29", 2},
                                                                  {"2026-10-25", 2},
                                                                  {"2026-10-31", 1},
                                                                  {"2026-11-01", 1}}));
    EXPECT_EQ(byDay(*m_roller, "daily_products", "opens"), (Days{{"2026-03-28", 2}}));
    RollupProgress progress;
    ASSERT_TRUE(readRollupProgress(*m_roller, &progress, &error)) << error;
    EXPECT_EQ(progress.timeZone, "America/New_York");
    EXPECT_EQ(progress.pending, 0);
}

// A counter's roll-up column is added by the roll-up itself, from the counter tables: a store
// without it (here: it is dropped) gets it back before the next count, and the reports already
// stored that carry the counter are counted once more from the first, each exactly once.
TEST_P(RollupTest, ACounterColumnTheStoreLacksIsAddedAndEveryReportCountedOnceAgain)
{
    const auto recommend = [](const char* buynow) {
        return ReportFieldList{{"product[0][buynow]", buynow},   {"product[0][open]", "1"},
                               {"product[0][productID]", "p-1"}, {"productID", "orbel-studio"},
                               {"productVersion", "2.4.1"},      {"type", "recommend"}};
    };
    const ReportFieldList titleCredits = {{"author", "4"},
                                          {"mainTitle", "1"},
                                          {"productID", "orbel-studio"},
                                          {"productVersion", "2.4.1"},
                                          {"type", "titleCredits"}};
    std::string error;
    ASSERT_TRUE(insertReport(*m_roller, msAt("2026-03-02", 9), recommend("2"), &error)) << error;
    ASSERT_TRUE(insertReport(*m_roller, msAt("2026-03-02", 10), recommend("3"), &error)) << error;
    ASSERT_TRUE(insertReport(*m_roller, msAt("2026-03-03", 9), titleCredits, &error)) << error;
    rollUp();
    ASSERT_EQ(counts(*m_roller).counted, 3);

    for (const char* drop : {"ALTER TABLE daily_products DROP COLUMN buynow",
                             "ALTER TABLE daily_title_credits DROP COLUMN author_changes"})
        ASSERT_TRUE(m_roller->executeScript(drop, &error)) << error;
    ASSERT_TRUE(insertReport(*m_roller, msAt("2026-03-03", 10), recommend("5"), &error)) << error;

    // A collector starting on that store, as after an upgrade that brought the counters.
    using Days = std::map<std::string, std::int64_t>;
    std::unique_ptr<Database> upgraded = connect();
    ASSERT_TRUE(upgraded);
    ASSERT_TRUE(catchUpRollups(*upgraded, &error)) << error;
    EXPECT_EQ(byDay(*m_roller, "daily_products", "buynow"),
              (Days{{"2026-03-02", 5}, {"2026-03-03", 5}}));
    EXPECT_EQ(byDay(*m_roller, "daily_products", "opens"),
              (Days{{"2026-03-02", 2}, {"2026-03-03", 1}}));
    EXPECT_EQ(byDay(*m_roller, "daily_title_credits", "author_changes"), (Days{{"2026-03-03", 4}}));
    EXPECT_EQ(byDay(*m_roller, "daily_title_credits", "main_title_changes"),
              (Days{{"2026-03-03", 1}}));
    Counts now = counts(*m_roller);
    EXPECT_EQ(now.daily, 4);
    EXPECT_EQ(now.counted, 4);

    // With every column there, a collector starting again neither adds one nor counts again: a
    // recount would have put the marked row back to its sum.
    ASSERT_TRUE(m_roller->execute("UPDATE daily_products SET opens = opens + 100 WHERE day = ?1",
                                  {std::int64_t{20514}}, &error))
        << error;
    std::unique_ptr<Database> restarted = connect();
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(catchUpRollups(*restarted, &error)) << error;
    ASSERT_TRUE(catchUpRollups(*upgraded, &error)) << error;
    EXPECT_EQ(byDay(*m_roller, "daily_products", "opens"),
              (Days{{"2026-03-02", 102}, {"2026-03-03", 1}}));
    EXPECT_EQ(byDay(*m_roller, "daily_products", "buynow"),
              (Days{{"2026-03-02", 5}, {"2026-03-03", 5}}));
    now = counts(*m_roller);
    EXPECT_EQ(now.daily, 4);
    EXPECT_EQ(now.counted, 4);
}

// Column names become part of the statement text, so only plain identifiers get that far.
TEST_P(RollupTest, ACounterColumnNameThatIsNotAPlainIdentifierIsRefused)
{
    std::string error;
    ASSERT_TRUE(m_roller->beginWrite(&error)) << error;
    bool added = true;
    EXPECT_FALSE(m_roller->addMissingCounterColumns(
        "daily_products", {"uninstalls", "x INTEGER; DROP TABLE reports"}, &added, &error));
    EXPECT_EQ(error,
              "refused the column name \"x INTEGER; DROP TABLE reports\": not of [a-z_][a-z0-9_]*");
    EXPECT_FALSE(added);
    m_roller->rollback();
    EXPECT_EQ(number(*m_roller, "SELECT COUNT(*) FROM reports"), 0);
}

TEST(CounterColumnNames, OnlyPlainLowerCaseIdentifiersPass)
{
    for (const char* name : {"downloaded", "main_title_changes", "_x", "a1"})
        EXPECT_TRUE(isPlainIdentifier(name)) << name;
    for (const char* name : {"", "1st", "Opens", "buy-now", "a b", "x;", "\"opens\"", "é"})
        EXPECT_FALSE(isPlainIdentifier(name)) << name;
}

// A collector given a new zone starts counting again at its first request, which answers from
// what it could count in its share and says how much is left; no row of the old zone remains.
// The share is bounded by its batch count here: the time budget is shown apart, by a zero one.
TEST_P(RollupTest, ARequestAfterANewZoneSaysHowFarTheCountHasCome)
{
    std::string error;
    ASSERT_TRUE(m_roller->beginWrite(&error)) << error;
    for (int i = 0; i < 12000; ++i) // 23:00 UTC is midnight in Berlin, the next day
        ASSERT_TRUE(insertReport(*m_roller, msAt("2026-03-02", 23), kFeedback, &error)) << error;
    ASSERT_TRUE(m_roller->commit(&error)) << error;
    rollUp();
    using Days = std::map<std::string, std::int64_t>;
    EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"), (Days{{"2026-03-02", 12000}}));

    ConnectionPool pool(m_location);
    ConnectionPool::Lease lease = pool.take();
    ASSERT_TRUE(lease) << pool.lastOpenError();
    RollupProgress progress;
    {
        // Out of time before the first batch: the zone is still changed, and nothing counted.
        RollupPace outOfTime;
        outOfTime.requestTimeBudget = std::chrono::milliseconds(0);
        RollupUpdater updater(pool, false, "Europe/Berlin", outOfTime);
        ASSERT_TRUE(updater.catchUpForRequest(*lease, &progress, &error)) << error;
        EXPECT_EQ(progress.timeZone, "Europe/Berlin");
        EXPECT_EQ(progress.counted, 0);
        EXPECT_EQ(progress.pending, 12000);
        EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"), Days{});
    }

    RollupPace byCount;
    byCount.requestTimeBudget = std::nullopt;
    RollupUpdater updater(pool, false, "Europe/Berlin", byCount);
    ASSERT_TRUE(updater.catchUpForRequest(*lease, &progress, &error)) << error;
    EXPECT_EQ(progress.timeZone, "Europe/Berlin");
    EXPECT_EQ(progress.counted, 2 * kRollupBatchReports);
    EXPECT_EQ(progress.pending, 12000 - 2 * kRollupBatchReports);
    EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"),
              (Days{{"2026-03-03", 2 * kRollupBatchReports}}));

    ASSERT_TRUE(updater.catchUpForRequest(*lease, &progress, &error)) << error;
    EXPECT_EQ(progress.counted, 12000);
    EXPECT_EQ(progress.pending, 0);
    EXPECT_EQ(byDay(*m_roller, "daily_reports", "reports"), (Days{{"2026-03-03", 12000}}));
}

// PostgreSQL reads the same zone files: its AT TIME ZONE must give every instant the local day
// the collector gives it, every quarter hour across the weeks the clocks change.
TEST_P(RollupTest, LocalDaysAgreeWithPostgresqlAtTimeZone)
{
    if (!postgres())
        GTEST_SKIP() << "SQLite has no zone rules of its own to compare with";
    struct Span
    {
        const char* from;
        const char* until;
    };
    // The 2041 spans lie beyond 2037, where zone files commonly stop listing single changes and
    // leave later years to a closing rule, so that rule is compared too.
    const Span spans[] = {{"2026-03-05T00:00:00Z", "2026-04-08T00:00:00Z"},
                          {"2026-10-22T00:00:00Z", "2026-11-05T00:00:00Z"},
                          {"2041-03-28T00:00:00Z", "2041-04-10T00:00:00Z"},
                          {"2041-09-28T00:00:00Z", "2041-11-08T00:00:00Z"}};
    for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney"}) {
        std::string error;
        const std::shared_ptr<const TimeZone> zone = TimeZone::named(name, &error);
        ASSERT_TRUE(zone) << error;
        for (const Span& span : spans) {
            int compared = 0;
            int mismatches = 0;
            // The series steps by 900000 ms, a quarter hour, with both ends included. Dividing by
            // 1000.0 keeps fractions of a second, and subtracting two dates gives whole days since
            // 1970-01-01, the same numbering dayOfMs uses.
            ASSERT_TRUE(m_roller->query(
                "SELECT ms, (to_timestamp(ms / 1000.0) AT TIME ZONE ?1)::date - DATE '1970-01-01' "
                "FROM generate_series(?2::bigint, ?3::bigint, 900000) AS ms",
                {name, msOf(span.from), msOf(span.until)},
                [&](const SqlRow& row) {
                    ++compared;
                    if (zone->dayOfMs(row.integer(0)) != row.integer(1)) {
                        ++mismatches;
                        ADD_FAILURE() << name << " " << formatUtc(row.integer(0)) << ": "
                                      << dayText(zone->dayOfMs(row.integer(0))) << ", PostgreSQL "
                                      << dayText(row.integer(1));
                    }
                },
                &error))
                << error;
            // An empty result would have no mismatches either. The shortest span, 13 days, gives
            // 13 * 96 + 1 = 1249 instants, so each span clears the bound.
            EXPECT_GT(compared, 1000) << name << " " << span.from;
            EXPECT_EQ(mismatches, 0) << name << " " << span.from;
        }
    }
}

// Within one process the writer and the roll-ups queue for the write lock; a turn held too long
// still fails the writer's batch in its busy time, never hangs it, and the next one goes in.
TEST(SqliteWriteTurns, AWriterKeptWaitingTooLongFailsItsBatchAndThenWritesAgain)
{
    QTemporaryDir dir;
    const std::string location = dir.filePath(QStringLiteral("reports.db")).toStdString();
    std::string error;
    std::unique_ptr<Store> store = openStore(location, &error);
    ASSERT_TRUE(store) << error;
    std::unique_ptr<Database> holder = openDatabase(location, &error);
    ASSERT_TRUE(holder) << error;
    ReportRecord record;
    record.type = "feedback";
    record.productId = "orbel-studio";
    record.productVersion = "2.4.1";
    record.fieldsJson = R"({"type":"feedback"})";
    std::vector<WriteOutcome> outcomes;

    ASSERT_TRUE(holder->beginWrite(&error)) << error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->writeBatch({record}, {}, &outcomes, &error));
    // The writer's busy time is a second; the other connections wait five.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
    ASSERT_TRUE(holder->commit(&error)) << error;
    EXPECT_TRUE(store->writeBatch({record}, {}, &outcomes, &error)) << error;
}

INSTANTIATE_ENGINE_TEST_SUITE(RollupTest);

} // namespace
