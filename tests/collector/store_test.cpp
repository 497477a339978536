/*
 * Exercises the report store through its interface and compares the answers with what plain SQL
 * finds at the same location. The StoreTest cases take their engine as a parameter and cover
 * migration, idempotency keys, concurrent writers, retention, queries and counts. The remaining
 * cases check the list of migration steps as data, or work on SQLite files in temporary
 * directories, where an earlier schema is built by hand or file sizes are watched. Reports go in
 * as batches, and the outcomes come back in the order of the reports, which is what the expected
 * lists of S and R rely on.
 */
#include "collector/EngineTest.h"
#include "collector/ReportRecords.h"
#include "store/Migrations.h"
#include "store/Store.h"
#include "store/StoreLocation.h"
#include "store/sqlite/SqliteMigrations.h"
#include "store/sqlite/SqliteStore.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

using namespace OrbelCollector;

namespace {

// Holds one open store on the test's location. Further calls to openTestStore() reach the same
// data, which is how the cases reopen a store or set a second writer beside the first.
class StoreTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so this one
        // has to ask before it opens a store. On this path m_store stays null.
        if (engineMissing())
            return;
        m_store = openTestStore();
        ASSERT_TRUE(m_store);
    }

    // The store is a parameter so that a case can write through a second session. A failed batch
    // is recorded with EXPECT_TRUE, because the ASSERT macros cannot be used in a function that
    // returns a value.
    std::vector<WriteOutcome> write(Store& store, const std::vector<ReportRecord>& reports,
                                    const std::vector<QuarantinedBody>& quarantined = {})
    {
        std::vector<WriteOutcome> outcomes;
        std::string error;
        EXPECT_TRUE(store.writeBatch(reports, quarantined, &outcomes, &error)) << error;
        return outcomes;
    }

    std::vector<StoredReport> read(const ReportQuery& query = {})
    {
        std::vector<StoredReport> reports;
        std::string error;
        // The callback's comma expression appends the report and then returns true, which asks for
        // the next one.
        EXPECT_TRUE(m_store->forEachReport(
            query, [&](const StoredReport& r) { return reports.push_back(r), true; }, &error))
            << error;
        return reports;
    }

    // Goes by the location and not through m_store, so it checks the tables independently of the
    // session under test.
    std::int64_t number(const std::string& sql) { return queryNumber(m_location, sql); }

    std::unique_ptr<Store> m_store;
};

constexpr auto S = WriteOutcome::Stored;
constexpr auto R = WriteOutcome::Repeat;

TEST_P(StoreTest, MigratesOnceAndReopensAtTheLatestVersion)
{
    // The first session is closed before the second opens, so the second finds a finished schema.
    // A step taken twice would add a row to schema_version and push the count above the number of
    // migrations.
    m_store.reset();
    ASSERT_TRUE(openTestStore());
    EXPECT_EQ(number("SELECT COUNT(*) FROM schema_version"),
              static_cast<std::int64_t>(migrations().size()));
    EXPECT_EQ(number("SELECT MAX(version) FROM schema_version"), migrations().back().version);
}

// A step added to the schema but left out of one engine's list would leave that engine's stores
// a version short, or record a version whose tables it never made.
TEST_P(StoreTest, TheEngineListsEveryStepOfTheSchemaInOrder)
{
    std::string whyNot;
    const OrbelCollector::BuiltEngine* engine = builtEngineFor(m_location, &whyNot);
    ASSERT_TRUE(engine) << whyNot;
    // An empty string means the engine's scripts match the schema's steps; otherwise the text
    // names the first difference.
    EXPECT_EQ(scriptsOutOfStep(engine->migrationScripts()), "");
}

TEST(MigrationScriptsTest, AMissingOrMisplacedStepIsNamed)
{
    // The scripts are compared by position and the first difference is reported. In {1, 3} the
    // second place should hold version 2, so version 3 is out of place; {1, 2} is right as far as
    // it goes and ends before 3.
    const struct
    {
        std::vector<MigrationScript> scripts;
        std::string outOfStep;
    } cases[] = {
        {{{1, ""}, {2, ""}}, "no script for version 3"},
        {{{1, ""}, {3, ""}}, "a script for version 3 out of place"},
        {{{2, ""}}, "a script for version 2 out of place"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(scriptsOutOfStep(test.scripts), test.outOfStep);
}

TEST_P(StoreTest, AKeyIsStoredOnceWithinABatchAcrossBatchesAndAcrossRestarts)
{
    // The third report repeats k1 from the same batch, which is not yet committed, so the check
    // must see the batch's own rows. The empty key means no key: such reports are stored however
    // many there are.
    EXPECT_EQ(write(*m_store, {reportRecord("k1", 1), reportRecord("", 2), reportRecord("k1", 3)}),
              (std::vector<WriteOutcome>{S, S, R}));
    EXPECT_EQ(write(*m_store, {reportRecord("k1", 4), reportRecord("k2", 5), reportRecord("", 6)}),
              (std::vector<WriteOutcome>{R, S, S}));
    // The new session is opened before the assignment closes the old one, so both exist for a
    // moment. The k2 written earlier must be known to the new session from the tables.
    m_store = openTestStore();
    EXPECT_EQ(write(*m_store, {reportRecord("k2", 7)}), (std::vector<WriteOutcome>{R}));

    const std::vector<StoredReport> stored = read();
    // Seven reports were sent and three were repeats. The first arrival wins: k1 keeps the time 1,
    // not 3 or 4.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].idempotencyKey, "k1");
    EXPECT_EQ(stored[0].receivedAtMs, 1);
    EXPECT_EQ(stored[1].idempotencyKey, "");
    EXPECT_EQ(stored[2].idempotencyKey, "k2");
    EXPECT_EQ(number("SELECT COUNT(*) FROM idempotency_keys"), 2);
    // The join proves that both keys point at a report that exists; the count before it would not
    // notice a dangling report_id.
    EXPECT_EQ(
        number("SELECT COUNT(*) FROM idempotency_keys k JOIN reports r ON r.id = k.report_id"), 2);
}

TEST_P(StoreTest, HostileValuesAreBoundNotInterpreted)
{
    ReportRecord hostile = reportRecord("'); DROP TABLE reports; --", 10, "x' OR '1'='1");
    hostile.productId = "\"; DELETE FROM idempotency_keys; --";
    hostile.productVersion = std::string(1000000, 'k'); // a 1 MB value
    // The explicit length matters: built from the literal alone, the string would end at the zero
    // byte after two characters. The 5 bytes counted below show that the store does not cut there
    // either.
    hostile.rawBody = std::string("a=\0\xff\xfe", 5);
    hostile.fieldsJson = "{\"k\":\"\\u0000 ' \\\" ;\"}";
    QuarantinedBody body{"q", 11, "body is not UTF-8", std::string("\xff\0\x01", 3)};
    EXPECT_EQ(write(*m_store, {hostile}, {body}), (std::vector<WriteOutcome>{S}));

    const std::vector<StoredReport> stored = read();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].idempotencyKey, hostile.idempotencyKey);
    EXPECT_EQ(stored[0].type, hostile.type);
    EXPECT_EQ(stored[0].productId, hostile.productId);
    EXPECT_EQ(stored[0].productVersion, hostile.productVersion);
    EXPECT_EQ(stored[0].fieldsJson, hostile.fieldsJson);
    EXPECT_EQ(number("SELECT length(body) FROM reports"), 5);
    EXPECT_EQ(number("SELECT length(body) FROM quarantine"), 3);
    // The key is still there, so the DELETE held in productId was kept as text and not run.
    EXPECT_EQ(number("SELECT COUNT(*) FROM idempotency_keys"), 1);
}

TEST_P(StoreTest, TwoWritersReceivingTheSameKeysStoreOneRowEach)
{
    constexpr int kKeys = 300;
    std::unique_ptr<Store> other = openTestStore();
    ASSERT_TRUE(other);
    int stored[2] = {0, 0};
    // Each thread has its own store and its own counter, so nothing in the test needs a lock and
    // the only contention is inside the database.
    auto writeAll = [&](Store* store, int* count) {
        for (int first = 0; first < kKeys; first += 10) {
            std::vector<ReportRecord> batch;
            for (int key = first; key < first + 10; ++key)
                batch.push_back(reportRecord("key-" + std::to_string(key), key));
            // An outcome equal to S adds 1. Which thread wins a key is left to chance, but it can
            // be won only once, so the two counters add up to 300 in any interleaving.
            for (const WriteOutcome outcome : write(*store, batch))
                *count += outcome == S;
        }
    };
    std::thread a(writeAll, m_store.get(), &stored[0]);
    std::thread b(writeAll, other.get(), &stored[1]);
    a.join();
    b.join();
    EXPECT_EQ(stored[0] + stored[1], kKeys);
    EXPECT_EQ(number("SELECT COUNT(*) FROM reports"), kKeys);
}

// A writer with several sessions commits batches side by side: every report is answered once,
// and a key that two of its batches carry at the same moment is stored once. A session that
// meets the lock held past its wait (a loaded disk) answers its batch Unavailable, as a 503
// would; those reports are sent again, as their clients would, until each has its answer.
TEST_P(StoreTest, AWriterOfSeveralSessionsAnswersEachReportOnceAndStoresEachKeyOnce)
{
    constexpr int kKeys = 200;
    constexpr int kRounds = 20;
    // The opener captures a copy of the location, so it does not depend on the fixture when the
    // writer calls it.
    const std::string location = m_location;
    const GroupCommitWriter::StoreOpener reopen
        = [location](std::string* error) { return openStore(location, error); };
    GroupCommitWriter::Limits limits;
    limits.writers = 4;
    // Small batches spread the 400 reports over at least 50 commits, giving the four sessions work
    // at the same time.
    limits.maxBatch = 8;
    int stored = 0, repeats = 0;
    {
        GroupCommitWriter writer(openTestStore(), reopen, limits, [](const std::string&) {});
        // Both posters send every key; what comes back Unavailable goes again next round.
        std::vector<int> toSend;
        // Every key from 0 to 199 enters the list twice, so 400 reports must end as 200 stored and
        // 200 repeats.
        for (int poster = 0; poster < 2; ++poster)
            for (int key = 0; key < kKeys; ++key)
                toSend.push_back(key);
        for (int round = 0; round < kRounds && !toSend.empty(); ++round) {
            std::vector<std::future<Verdict>> verdicts(toSend.size());
            std::vector<std::thread> posters;
            posters.reserve(2);
            for (size_t half = 0; half < 2; ++half) {
                posters.emplace_back([&, half] {
                    // The two threads take alternate positions, and verdicts is sized beforehand.
                    // No slot is written by both, so the vector needs no lock; it is read only
                    // after both threads are joined.
                    for (size_t i = half; i < toSend.size(); i += 2)
                        verdicts[i] = writer.submit(
                            writer.expect(),
                            reportRecord("key-" + std::to_string(toSend[i]), toSend[i]));
                });
            }
            for (std::thread& poster : posters)
                poster.join();
            std::vector<int> again;
            for (size_t i = 0; i < verdicts.size(); ++i) {
                // get() blocks until the writer has answered this report. An Unavailable answer
                // enters neither total and only sends the report round again, so a retry does not
                // disturb the sums checked at the end.
                const Verdict outcome = verdicts[i].get();
                stored += outcome == Verdict::Stored;
                repeats += outcome == Verdict::Repeat;
                if (outcome == Verdict::Unavailable)
                    again.push_back(toSend[i]);
                else
                    EXPECT_TRUE(outcome == Verdict::Stored || outcome == Verdict::Repeat)
                        << static_cast<int>(outcome);
            }
            toSend = std::move(again);
        }
        // The rounds are limited so that a writer that keeps answering Unavailable fails the test
        // instead of hanging it.
        EXPECT_TRUE(toSend.empty())
            << toSend.size() << " reports unanswered after " << kRounds << " rounds";
    }
    EXPECT_EQ(stored, kKeys);
    EXPECT_EQ(repeats, kKeys);
    EXPECT_EQ(number("SELECT COUNT(*) FROM reports"), kKeys);
}

TEST_P(StoreTest, RetentionDeletesOldReportsTheirKeysAndOldQuarantine)
{
    write(*m_store, {reportRecord("old", 1000), reportRecord("", 2000), reportRecord("new", 3000)},
          {QuarantinedBody{"", 1000, "empty body", ""}});
    std::int64_t deleted = -1;
    std::string error;
    ASSERT_TRUE(m_store->deleteReceivedBefore(2500, &deleted, &error)) << error;
    // The cut-off 2500 takes the reports of 1000 and 2000. The quarantined body of 1000 goes as
    // well but is not part of this number.
    EXPECT_EQ(deleted, 2);
    const std::vector<StoredReport> left = read();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].idempotencyKey, "new");
    EXPECT_EQ(number("SELECT COUNT(*) FROM quarantine"), 0);
    // The old key went with its report: a report under it now is new.
    EXPECT_EQ(write(*m_store, {reportRecord("old", 4000), reportRecord("new", 4000)}),
              (std::vector<WriteOutcome>{S, R}));
}

// More old reports than one chunk of the deletion holds, keyed and not, interleaved in time.
TEST_P(StoreTest, RetentionTakesEveryChunkAndEachOldKey)
{
    std::vector<ReportRecord> old(12001);
    // Every third report, from 0 to 12000, has no key: 4001 without and 8000 with one. The times
    // run from 1000 to 13000, all below the cut-off of 500000, while "kept" lies above it.
    for (int i = 0; i < 12001; ++i)
        old[static_cast<size_t>(i)]
            = reportRecord(i % 3 == 0 ? "" : "k" + std::to_string(i), 1000 + i);
    write(*m_store, old);
    write(*m_store, {reportRecord("kept", 900000)});
    std::int64_t deleted = -1;
    std::string error;
    ASSERT_TRUE(m_store->deleteReceivedBefore(500000, &deleted, &error)) << error;
    EXPECT_EQ(deleted, 12001);
    EXPECT_EQ(number("SELECT COUNT(*) FROM reports"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM idempotency_keys"), 1);
    // k2 was one of the keyed reports, since 2 is not divisible by 3. Being stored anew shows that
    // its key was deleted, and "kept" as a repeat shows that the deletion stopped at the cut-off.
    EXPECT_EQ(write(*m_store, {reportRecord("k2", 900001), reportRecord("kept", 900001)}),
              (std::vector<WriteOutcome>{S, R}));
}

TEST_P(StoreTest, QueriesFilterByTimeAndTypeAndOrder)
{
    write(*m_store, {reportRecord("a", 100, "x"), reportRecord("b", 200, "y"),
                     reportRecord("c", 300, "x"), reportRecord("d", 400, "x")});
    // Joins the keys in the order the store returns them, so one string checks both the selection
    // and the order.
    auto keys = [&](const ReportQuery& query) {
        std::string joined;
        for (const StoredReport& r : read(query))
            joined += r.idempotencyKey;
        return joined;
    };
    ReportQuery query;
    EXPECT_EQ(keys(query), "abcd");
    query.sinceMs = 200;
    query.untilMs = 400;
    // The lower bound is inclusive and the upper exclusive: b at 200 is in, d at 400 is out.
    EXPECT_EQ(keys(query), "bc");
    query = {};
    query.type = "x";
    query.newestFirst = true;
    query.limit = 2;
    // Type x matches a, c and d. Newest first that is d, c, a, and the limit applies after the
    // ordering, leaving "dc".
    EXPECT_EQ(keys(query), "dc");
}

// Retention weighs what a pass would delete against what it keeps with these counts.
TEST_P(StoreTest, CountsReceivedWithinBoundsUpToALimit)
{
    write(*m_store, {reportRecord("a", 100), reportRecord("b", 200), reportRecord("c", 300),
                     reportRecord("d", 400)});
    struct Case
    {
        std::int64_t sinceMs, untilMs, limit, count;
    };
    const Case cases[] = {
        {0, 0, 0, 4},     // no bounds
        {0, 300, 0, 2},   // until is exclusive
        {200, 0, 0, 3},   // since is inclusive
        {200, 400, 0, 2}, // both
        {0, 0, 3, 3},     // stops at the limit
        {500, 0, 0, 0},   // none there
    };
    for (const Case& c : cases) {
        // Starting from -1 keeps a call that never sets the count from passing the case that
        // expects 0.
        std::int64_t count = -1;
        std::string error;
        ASSERT_TRUE(m_store->countReceived(c.sinceMs, c.untilMs, c.limit, &count, &error)) << error;
        EXPECT_EQ(count, c.count) << c.sinceMs << " " << c.untilMs << " " << c.limit;
    }
}

TEST_P(StoreTest, MinuteCountsAddUpPerMinute)
{
    std::string error;
    MinuteCounts counts{60000, 5, 4, 3, 2, 1};
    ASSERT_TRUE(m_store->addMinuteCounts(counts, &error)) << error;
    ASSERT_TRUE(m_store->addMinuteCounts(counts, &error)) << error;
    counts.minuteStartMs = 120000;
    ASSERT_TRUE(m_store->addMinuteCounts(counts, &error)) << error;
    EXPECT_EQ(number("SELECT COUNT(*) FROM minute_counts"), 2);
    // Packs the five columns into one number so that swapped columns show. After two additions
    // they hold 10, 8, 6, 4 and 2: 100000 + 8000 + 600 + 40 + 2 = 108642.
    EXPECT_EQ(number("SELECT stored * 10000 + repeats * 1000 + unkeyed * 100 + quarantined * 10 "
                     "+ unavailable FROM minute_counts WHERE minute_start_ms = 60000"),
              108642);
}

// A store made before the key table held its keys in order: its keys still count after the move.
// A key older than every report, left by a retention run stopped between reports and keys, goes.
TEST(SqliteStoreMigrationTest, KeysOfAnEarlierSchemaStillMakeRepeats)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string script = "CREATE TABLE schema_version (version INTEGER NOT NULL);";
    for (const MigrationScript& migration : sqliteMigrations()) {
        // Steps 7 and up are left for openSqliteStore. The earlier ones are run here and recorded
        // in schema_version, so the store finds a database that stands at version 6.
        if (migration.version >= 7)
            continue;
        script += migration.sql;
        script += "INSERT INTO schema_version VALUES (" + std::to_string(migration.version) + ");";
    }
    // The first report gets id 1, which the key 'old' refers to. The key 'orphan' names report 7,
    // which does not exist, with a time of 0, before the only report's 1.
    script += "INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, "
              "product_version, body, fields_json) VALUES ('old', 1, 't', 'p', '1.0', x'', '{}');"
              "INSERT INTO idempotency_keys VALUES ('old', 1, 1);"
              "INSERT INTO idempotency_keys VALUES ('orphan', 7, 0);";
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    std::string error;
    std::unique_ptr<Store> store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    std::vector<WriteOutcome> outcomes;
    ASSERT_TRUE(store->writeBatch({reportRecord("old", 2), reportRecord("new", 3),
                                   reportRecord("new", 4), reportRecord("orphan", 5)},
                                  {}, &outcomes, &error))
        << error;
    // "old" is a repeat through its migrated key, "new" is stored once and then repeated within
    // the batch, and "orphan" is stored because its leftover key did not survive the migration.
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{R, S, R, S}));
    // Three keys, old, new and orphan, each match a report both by id and by key text, so the move
    // has not mixed up the pairs.
    EXPECT_EQ(queryNumber(path, "SELECT COUNT(*) FROM idempotency_keys k JOIN reports r "
                                "ON r.id = k.report_id AND r.idempotency_key = k.idempotency_key"),
              3);
    EXPECT_EQ(queryNumber(path, "SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                                "'idempotency_keys' AND sql LIKE '%WITHOUT ROWID%'"),
              1);
    EXPECT_EQ(queryNumber(path, "SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                                "'idempotency_keys_received'"),
              0);
}

// A step that fails is rolled back whole: the store stays at the version before it, says which
// step failed, and takes the step again once what stopped it is gone.
TEST(SqliteStoreMigrationTest, AFailedStepLeavesTheVersionBeforeAndIsTakenAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string script = "CREATE TABLE schema_version (version INTEGER NOT NULL);";
    for (const MigrationScript& migration : sqliteMigrations()) {
        if (migration.version >= 7)
            continue;
        script += migration.sql;
        script += "INSERT INTO schema_version VALUES (" + std::to_string(migration.version) + ");";
    }
    // Step 7 copies the keys into a new table, drops the old one and renames the new one, which
    // this view of the old table stops half way.
    script += "INSERT INTO idempotency_keys VALUES ('k', 1, 1);"
              "CREATE VIEW stray AS SELECT * FROM idempotency_keys;";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);

    std::string error;
    // The connection used for the set-up is still open here. It holds no transaction, so it does
    // not block the attempt, and it is needed later to drop the view.
    EXPECT_FALSE(openSqliteStore(path, &error));
    EXPECT_EQ(error,
              "migration 7 failed: error in view stray: no such table: main.idempotency_keys");
    // These three checks show the whole step undone: the version is still 6, the new table is
    // gone, and the old table, dropped before the rename failed, is back with its row. SQLite
    // rolls back schema changes together with data.
    EXPECT_EQ(queryNumber(path, "SELECT MAX(version) FROM schema_version"), 6);
    EXPECT_EQ(queryNumber(path, "SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                                "'idempotency_keys_by_key'"),
              0);
    EXPECT_EQ(queryNumber(path, "SELECT COUNT(*) FROM idempotency_keys"), 1);

    ASSERT_EQ(sqlite3_exec(db, "DROP VIEW stray", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(openSqliteStore(path, &error)) << error;
    // Both remaining steps, 7 and 8, are taken on this opening. The number is written out, so
    // adding a step to the schema means changing it here.
    EXPECT_EQ(queryNumber(path, "SELECT MAX(version) FROM schema_version"), 8);
}

// Back-to-back batches leave the log's checkpoints no pause to catch up in: it must still start
// over, here within 40 MiB while 120 MB pass through it.
TEST(SqliteStoreLogTest, TheLogStaysBoundedUnderBackToBackBatches)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    std::string error;
    std::unique_ptr<Store> store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    const QFileInfo log(QString::fromStdString(path + "-wal"));
    // A batch carries 100 bodies of 30000 bytes, 3 MB, and 40 batches make the 120 MB.
    std::vector<ReportRecord> batch(100, reportRecord("", 0));
    for (ReportRecord& record : batch)
        record.rawBody = std::string(30000, 'b');
    std::int64_t longest = 0;
    std::vector<WriteOutcome> outcomes;
    for (int n = 0; n < 40; ++n) {
        // Fresh keys such as k3-17 keep the reports from being repeats, which would put no bodies
        // into the log.
        for (size_t i = 0; i < batch.size(); ++i)
            batch[i].idempotencyKey = "k" + std::to_string(n) + "-" + std::to_string(i);
        ASSERT_TRUE(store->writeBatch(batch, {}, &outcomes, &error)) << error;
        store->betweenBatches();
        // QFileInfo caches what it has read, so a new object is made from the path to get the
        // current size.
        longest = std::max(longest, static_cast<std::int64_t>(QFileInfo(log.filePath()).size()));
    }
    // A file that does not exist has size 0 and would pass the upper bound unnoticed; this makes
    // sure a log was really measured.
    EXPECT_GT(longest, 0);
    EXPECT_LT(longest, 40 * 1024 * 1024);
    EXPECT_EQ(queryNumber(path, "SELECT COUNT(*) FROM reports"), 4000);
}

// A batch that takes the log past its checkpoint length reaches the database file on the
// checkpointer's own thread, while the store stays open and the writer has no next batch.
TEST(SqliteStoreLogTest, TheCheckpointerThreadCopiesTheLogIntoTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    std::string error;
    std::unique_ptr<Store> store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    const qint64 before = QFileInfo(QString::fromStdString(path)).size();
    // About 9,000 pages of bodies: past the 8,000 frames at which the log is checkpointed.
    std::vector<ReportRecord> batch(90, reportRecord("", 0));
    // The keys stay empty, so the 90 otherwise equal reports are all stored. Their bodies come to
    // 36 MB.
    for (ReportRecord& record : batch)
        record.rawBody = std::string(400000, 'b');
    std::vector<WriteOutcome> outcomes;
    ASSERT_TRUE(store->writeBatch(batch, {}, &outcomes, &error)) << error;
    qint64 size = before;
    // Polls every 50 ms, up to 600 times, and stops as soon as the file has grown by 30 MB, a
    // margin below the 36 MB written. The store has to stay open meanwhile, because closing
    // SQLite's last connection checkpoints the log by itself and would hide an idle thread.
    for (int waited = 0; waited < 600 && size < before + 30000000; ++waited) { // 30 s
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size = QFileInfo(QString::fromStdString(path)).size();
    }
    EXPECT_GE(size, before + 30000000);
}

// Supplies the engines to the TEST_P cases of StoreTest; the plain TEST cases above do not depend
// on it.
INSTANTIATE_ENGINE_TEST_SUITE(StoreTest);

} // namespace
