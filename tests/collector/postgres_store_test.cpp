/*
 * Runs the PostgreSQL store against a real server and checks its work from two sides. A test
 * writes batches and reads reports back through the Store interface, then asks the same database
 * over a separate libpq connection what was actually committed. The fixture owns the server and
 * hands out its address, so a test can open several stores on one database, or stop and restart
 * the server under an open store. Tests check that a store opened before using it, because opening
 * reports a failure without ending the test. Counts are exact, so they rely on a database that
 * starts without reports.
 */
#include "collector/ReportRecords.h"
#include "store/Migrations.h"
#include "store/postgres/PostgresStore.h"
#include "support/PostgresServer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace OrbelCollector;

namespace {

/** One value read straight from the database with plain libpq, past the store under test. */
std::string queryText(const std::string& uri, const std::string& sql)
{
    // A connection of its own for each call sees only committed rows, so a batch that was rolled
    // back or left open cannot be mistaken for a stored one.
    PGconn* connection = PQconnectdb(uri.c_str());
    // Failures come back as text in angle brackets instead of ending the test, so a failed
    // comparison prints the reason beside the expected value.
    std::string value = "<no connection>";
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult* result = PQexec(connection, sql.c_str());
        // Exactly one row must come back. A plain INSERT returns no rows and would land in the
        // error branch, so a statement that changes data has to end in RETURNING.
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
            // PQgetvalue gives an empty string for NULL as well, so NULL is told apart here. The
            // value is copied into the string before PQclear frees the result it points into.
            value = PQgetisnull(result, 0, 0) ? "<null>" : PQgetvalue(result, 0, 0);
        } else {
            value = std::string("<error: ") + PQresultErrorMessage(result) + ">";
        }
        PQclear(result);
    }
    // libpq needs PQfinish after a failed connection attempt too, so it stands outside the status
    // check.
    PQfinish(connection);
    return value;
}

// The bracketed failure texts of queryText do not start with a number, so std::stoll throws on
// them and the test fails. A broken query can therefore never pass for a count of 0.
long long queryCount(const std::string& uri, const std::string& sql)
{
    return std::stoll(queryText(uri, sql));
}

// Gives each test its own server object, since GoogleTest builds a new fixture for every test.
// Stores are locals of the test body and are destroyed before the fixture, so they close while
// m_server still exists.
class PostgresStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<PostgresServer>();
        if (!m_server->running()) {
            // A skip raised in SetUp also keeps the test body from running, so bodies may use
            // m_server without checking it.
            GTEST_SKIP() << "no PostgreSQL server for this test: " << m_server->failure();
        }
    }

    // Returns null after recording the error when the store does not open. EXPECT does not leave
    // the function, so callers assert on the result before they use it.
    std::unique_ptr<Store> open()
    {
        std::string error;
        std::unique_ptr<Store> store = openPostgresStore(m_server->uri(), &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // The table name is pasted into the SQL as it stands, so pass only fixed names written in the
    // tests.
    long long count(const std::string& table)
    {
        return queryCount(m_server->uri(), "SELECT count(*) FROM " + table);
    }

    // Collects reports in the order the store visits them; the order is part of what the callers
    // check. A failed read is recorded, and the reports gathered up to then are still returned.
    std::vector<StoredReport> readAll(Store& store, const ReportQuery& query = ReportQuery())
    {
        std::vector<StoredReport> reports;
        std::string error;
        EXPECT_TRUE(store.forEachReport(
            query,
            [&](const StoredReport& stored) {
                reports.push_back(stored);
                // Returning true asks for the next report; false would end the read early.
                return true;
            },
            &error))
            << error;
        return reports;
    }

    std::unique_ptr<PostgresServer> m_server;
};

TEST_F(PostgresStoreTest, StoresABatchAndReadsItBack)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    ReportRecord keyed = reportRecord("key-1", 1700000000123, "status", "editor");
    keyed.rawBody = "type=status&pid=editor";
    keyed.fieldsJson = "{\"type\":\"status\",\"pid\":\"editor\"}";
    ReportRecord unkeyed = reportRecord("", 1700000000456, "template", "viewer");
    unkeyed.productVersion = "2.5";

    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch({keyed, unkeyed}, {}, &outcomes, &error)) << error;
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Stored}));

    const std::vector<StoredReport> stored = readAll(*store);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].idempotencyKey, "key-1");
    EXPECT_EQ(stored[0].receivedAtMs, 1700000000123);
    EXPECT_EQ(stored[0].type, "status");
    EXPECT_EQ(stored[0].productId, "editor");
    EXPECT_EQ(stored[0].productVersion, "1.0");
    EXPECT_EQ(stored[0].fieldsJson, "{\"type\":\"status\",\"pid\":\"editor\"}");
    EXPECT_EQ(stored[1].idempotencyKey, "");
    EXPECT_EQ(stored[1].type, "template");
    EXPECT_EQ(stored[1].productId, "viewer");
    EXPECT_EQ(stored[1].productVersion, "2.5");
    // Ids grow with the place in the batch, which later tests use to check reading order.
    EXPECT_LT(stored[0].id, stored[1].id);
    // PostgreSQL prints bytea as \x and two hex digits per byte: 74 79 70 65 3d is "type=". The
    // raw body is thus compared byte for byte.
    EXPECT_EQ(
        queryText(m_server->uri(), "SELECT body FROM reports WHERE idempotency_key = 'key-1'"),
        "\\x747970653d737461747573267069643d656469746f72");
    // A report without a key is NULL in the table although it reads back as an empty string.
    // Unique indexes treat NULLs as distinct by default, while two empty strings would collide.
    EXPECT_EQ(queryText(m_server->uri(),
                        "SELECT idempotency_key IS NULL FROM reports WHERE type = 'template'"),
              "t");
}

TEST_F(PostgresStoreTest, QueriesFilterOrderAndLimit)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch(
        {reportRecord("a", 100, "status", "p1"), reportRecord("b", 200, "template", "p1"),
         reportRecord("c", 300, "status", "p2"), reportRecord("d", 400, "status", "p1")},
        {}, &outcomes, &error))
        << error;

    // One query and the keys it must return. Keys are single letters joined in visiting order, so
    // one string comparison checks both the selection and the order.
    struct Case
    {
        const char* name;
        ReportQuery query;
        std::string keys;
    };
    // Zero for a time or the limit, and an empty type or product, leave that filter off; the first
    // case passes only those and expects all four reports.
    const auto query = [](std::int64_t since, std::int64_t until, const char* type,
                          const char* product, std::int64_t limit, bool newestFirst) {
        ReportQuery q;
        q.sinceMs = since;
        q.untilMs = until;
        q.type = type;
        q.productId = product;
        q.limit = limit;
        q.newestFirst = newestFirst;
        return q;
    };
    // The reports lie at 100, 200, 300 and 400. Since 200 keeps b, which sits on the bound, while
    // until 300 drops c. The limit applies after ordering: two newest first gives "dc", not "ba".
    // The last product contains a quote and must be compared as a plain value, matching nothing
    // and causing no SQL error.
    const Case cases[] = {
        {"everything", query(0, 0, "", "", 0, false), "abcd"},
        {"newest first", query(0, 0, "", "", 0, true), "dcba"},
        {"since is inclusive", query(200, 0, "", "", 0, false), "bcd"},
        {"until is exclusive", query(0, 300, "", "", 0, false), "ab"},
        {"type", query(0, 0, "status", "", 0, false), "acd"},
        {"type and product", query(0, 0, "status", "p1", 0, false), "ad"},
        {"limit", query(0, 0, "", "", 2, false), "ab"},
        {"limit newest first", query(0, 0, "", "", 2, true), "dc"},
        {"nothing matches", query(0, 0, "status", "'; DROP TABLE reports;--", 0, false), ""},
    };
    for (const Case& c : cases) {
        std::string keys;
        for (const StoredReport& stored : readAll(*store, c.query)) {
            keys += stored.idempotencyKey;
        }
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

TEST_F(PostgresStoreTest, ReadsTablesLargerThanOnePageAndStopsWhenAsked)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::vector<WriteOutcome> outcomes;
    std::string error;
    // Equal times across page ends: paging must go by (time, id), not by time alone.
    std::vector<ReportRecord> reports;
    reports.reserve(1234);
    // Integer division gives seven reports in a row the same time: 0 to 6 get 5000, 7 to 13 get
    // 5001, and the last two, 1232 and 1233, get 5176.
    for (int i = 0; i < 1234; ++i) {
        reports.push_back(reportRecord("k" + std::to_string(i), 5000 + i / 7));
    }
    ASSERT_TRUE(store->writeBatch(reports, {}, &outcomes, &error)) << error;

    for (const bool newestFirst : {false, true}) {
        ReportQuery query;
        query.newestFirst = newestFirst;
        const std::vector<StoredReport> stored = readAll(*store, query);
        ASSERT_EQ(stored.size(), 1234u);
        // Ids are compared strictly, so a row read twice fails here. Together with the exact size
        // above, that means no row was skipped or repeated. Ids can stand in for (time, id)
        // because both rise along the batch.
        for (std::size_t i = 1; i < stored.size(); ++i) {
            const bool inOrder
                = newestFirst ? stored[i - 1].id > stored[i].id : stored[i - 1].id < stored[i].id;
            ASSERT_TRUE(inOrder) << "at " << i;
        }
    }

    // The callback returns true for visits 1 and 2 and false for 3, so the read ends there.
    // Stopping on request still counts as success, hence the ASSERT_TRUE.
    int visited = 0;
    ASSERT_TRUE(store->forEachReport(
        ReportQuery(), [&](const StoredReport&) { return ++visited < 3; }, &error));
    EXPECT_EQ(visited, 3);
}

TEST_F(PostgresStoreTest, RepeatedKeysAreStoredOnce)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::vector<WriteOutcome> outcomes;
    std::string error;
    // The second A repeats a key from its own batch, not from an earlier one. The two reports
    // without a key are never repeats of each other. Outcomes line up with the reports by
    // position.
    ASSERT_TRUE(store->writeBatch({reportRecord("A", 1), reportRecord("B", 2), reportRecord("A", 3),
                                   reportRecord("", 4), reportRecord("", 5)},
                                  {}, &outcomes, &error))
        << error;
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Stored,
                                                   WriteOutcome::Repeat, WriteOutcome::Stored,
                                                   WriteOutcome::Stored}));
    ASSERT_TRUE(
        store->writeBatch({reportRecord("B", 6), reportRecord("C", 7)}, {}, &outcomes, &error))
        << error;
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{WriteOutcome::Repeat, WriteOutcome::Stored}));

    // Five rows are A, B, C and the two without a key; only the first three have an entry in
    // idempotency_keys.
    EXPECT_EQ(count("reports"), 5);
    EXPECT_EQ(count("idempotency_keys"), 3);
    // The report behind a repeat gets its own values, not the repeat's.
    EXPECT_EQ(queryText(m_server->uri(),
                        "SELECT received_at_ms FROM reports WHERE idempotency_key = 'C'"),
              "7");
    // The first arrival of a key is the one kept, and every key points at its own report.
    EXPECT_EQ(queryText(m_server->uri(),
                        "SELECT received_at_ms FROM reports WHERE idempotency_key = 'A'"),
              "1");
    // The join needs both the id and the key to match, so a key pointing at another report's row
    // would bring the count below 3.
    EXPECT_EQ(queryCount(m_server->uri(),
                         "SELECT count(*) FROM idempotency_keys k JOIN reports r "
                         "ON r.id = k.report_id AND r.idempotency_key = k.idempotency_key"),
              3);
    // Ids follow the reports' places in their batches (received_at_ms does here too).
    EXPECT_EQ(queryCount(m_server->uri(), "SELECT count(*) FROM reports a JOIN reports b "
                                          "ON a.received_at_ms < b.received_at_ms AND a.id > b.id"),
              0);
}

// Reports and quarantined bodies travel as one pipeline: they commit together, and a part the
// database refuses undoes the rest of the batch.
TEST_F(PostgresStoreTest, ReportsAndQuarantineOfABatchCommitTogether)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch({reportRecord("m-1", 1)}, {}, &outcomes, &error)) << error;

    // The explicit length 10 carries the NUL into the string; without it the reason would end at
    // "bad". PostgreSQL text cannot hold a NUL byte, so this body makes the database refuse the
    // batch although both reports are valid.
    QuarantinedBody refused{"", 5, std::string("bad\0reason", 10), "x"};
    EXPECT_FALSE(store->writeBatch({reportRecord("m-2", 2), reportRecord("", 3)}, {refused},
                                   &outcomes, &error));
    EXPECT_NE(error.find("0x00"), std::string::npos) << error;
    // Only m-1 from the first batch is left.
    EXPECT_EQ(count("reports"), 1);
    EXPECT_EQ(count("quarantine"), 0);

    QuarantinedBody kept{"q-m", 6, "not a form", "y"};
    ASSERT_TRUE(store->writeBatch({reportRecord("m-1", 7), reportRecord("m-2", 8),
                                   reportRecord("m-2", 9), reportRecord("", 10)},
                                  {kept}, &outcomes, &error))
        << error;
    // m-1 was stored by the first batch. The first m-2 is Stored, which shows that the refused
    // batch left no claim on that key, and the second repeats it within this batch.
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{WriteOutcome::Repeat, WriteOutcome::Stored,
                                                   WriteOutcome::Repeat, WriteOutcome::Stored}));
    EXPECT_EQ(count("reports"), 3);
    EXPECT_EQ(count("idempotency_keys"), 2);
    EXPECT_EQ(count("quarantine"), 1);
}

TEST_F(PostgresStoreTest, QuarantineKeepsEveryByte)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    QuarantinedBody withKey;
    withKey.idempotencyKey = "q-1";
    withKey.receivedAtMs = 42;
    withKey.reason = "not UTF-8";
    // Five bytes with a NUL in the middle and two that are never valid in UTF-8, so the body
    // survives only if it travels as binary with its length: 61 00 62 ff fe.
    withKey.rawBody = std::string("a\0b\xff\xfe", 5);
    QuarantinedBody withoutKey;
    withoutKey.receivedAtMs = 43;
    withoutKey.reason = "not a form";
    withoutKey.rawBody = std::string("\0", 1);

    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch({}, {withKey, withoutKey}, &outcomes, &error)) << error;
    // Outcomes describe reports only; quarantined bodies get none.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(queryText(m_server->uri(), "SELECT body FROM quarantine WHERE received_at_ms = 42"),
              "\\x610062fffe");
    // Joining with || yields NULL if either side is NULL, so one query checks that both columns
    // were filled.
    EXPECT_EQ(
        queryText(
            m_server->uri(),
            "SELECT reason || '|' || idempotency_key FROM quarantine WHERE received_at_ms = 42"),
        "not UTF-8|q-1");
    EXPECT_EQ(queryText(m_server->uri(), "SELECT body FROM quarantine WHERE received_at_ms = 43"),
              "\\x00");
    EXPECT_EQ(queryText(m_server->uri(),
                        "SELECT idempotency_key IS NULL FROM quarantine WHERE received_at_ms = 43"),
              "t");
    EXPECT_EQ(count("reports"), 0);
}

// Puts quotes, a comment marker, parameter-like text and a backslash into the fields, and expects
// the same characters back from storing, reading, repeat detection and filtering.
TEST_F(PostgresStoreTest, HostileValuesAreStoredVerbatim)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    const std::string sql = "'); DROP TABLE reports;--";
    ReportRecord hostile;
    hostile.idempotencyKey = sql + "\"$1\\";
    hostile.receivedAtMs = 1;
    hostile.type = sql;
    hostile.productId = "x' OR '1'='1";
    hostile.productVersion = "$2::bigint";
    hostile.rawBody = std::string("a=%00\0\r\n'\0", 10); // a NUL inside and at the end
    hostile.fieldsJson = "{\"a\":\"\\u0000\"}";

    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch({hostile}, {}, &outcomes, &error)) << error;
    // Sending the record again shows that the odd key is also matched exactly: it is a Repeat, and
    // one row remains.
    ASSERT_TRUE(store->writeBatch({hostile}, {}, &outcomes, &error)) << error;
    EXPECT_EQ(outcomes, std::vector<WriteOutcome>{WriteOutcome::Repeat});

    const std::vector<StoredReport> stored = readAll(*store);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].idempotencyKey, "'); DROP TABLE reports;--\"$1\\");
    EXPECT_EQ(stored[0].type, "'); DROP TABLE reports;--");
    EXPECT_EQ(stored[0].productId, "x' OR '1'='1");
    EXPECT_EQ(stored[0].productVersion, "$2::bigint");
    EXPECT_EQ(stored[0].fieldsJson, "{\"a\":\"\\u0000\"}");
    EXPECT_EQ(queryText(m_server->uri(), "SELECT body FROM reports"), "\\x613d253030000d0a2700");

    ReportQuery query;
    query.type = sql;
    query.productId = "x' OR '1'='1";
    // The same strings now act as filters and must find the row they were stored in.
    EXPECT_EQ(readAll(*store, query).size(), 1u);
}

// Values PostgreSQL cannot hold in a text column or a btree index fail the whole batch
// (nothing of it is stored, never a shortened value) and leave the store usable.
TEST_F(PostgresStoreTest, ValuesTheDatabaseRefusesFailTheBatchCleanly)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::mt19937 random(7);
    std::string longKey;
    // Printable ASCII from ! to ~ contains no NUL and is valid UTF-8, so the length of the key is
    // the only thing the database can object to.
    std::uniform_int_distribution<int> letter('!', '~');
    for (int i = 0; i < 4096; ++i) {
        longKey += static_cast<char>(letter(random)); // random, so compression cannot shrink it
    }
    struct Case
    {
        const char* name;
        ReportRecord bad;
        const char* errorPart;
    };
    ReportRecord nulInKey = reportRecord(std::string("a\0b", 3), 10);
    ReportRecord nulInType = reportRecord("k-type", 10, std::string("st\0atus", 7));
    // The literal is split because a hex escape takes as many hex digits as follow: in one piece,
    // the a of "atus" would be read as part of \xff.
    ReportRecord notUtf8 = reportRecord("k-utf8", 10,
                                        "st\xff"
                                        "atus");
    // A btree entry must fit in about a third of a page, roughly 2.7 KB with 8 KB pages, and 4096
    // random characters stay above that even after compression.
    ReportRecord tooLong = reportRecord(longKey, 10);
    const Case cases[] = {
        {"NUL in the key", nulInKey, "0x00"},
        {"NUL in a text field", nulInType, "0x00"},
        {"invalid UTF-8", notUtf8, "UTF8"},
        {"4 KB key", tooLong, "index row size"},
    };
    // The valid report goes first in each batch, so the zero counts show that it was undone along
    // with the bad one. Using the same key every time also needs the previous case to have left
    // nothing behind.
    for (const Case& c : cases) {
        std::vector<WriteOutcome> outcomes;
        std::string error;
        EXPECT_FALSE(
            store->writeBatch({reportRecord("good-before", 1), c.bad}, {}, &outcomes, &error))
            << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(outcomes.empty()) << c.name;
        EXPECT_EQ(count("reports"), 0) << c.name;
        EXPECT_EQ(count("idempotency_keys"), 0) << c.name;
    }
    std::vector<WriteOutcome> outcomes;
    std::string error;
    // A batch long enough to travel in several pieces, refused in a later one: the earlier
    // pieces are undone too.
    std::vector<ReportRecord> large = keyedReports("large-", 0, 700);
    // Index 600 of 700 puts the refused value late in the batch, after many reports that are valid
    // by themselves.
    large[600].type = std::string("\0", 1);
    EXPECT_FALSE(store->writeBatch(large, {}, &outcomes, &error));
    EXPECT_EQ(count("reports"), 0);

    ASSERT_TRUE(store->writeBatch({reportRecord("good-before", 1)}, {}, &outcomes, &error))
        << error;
    // Stored rather than Repeat: the key good-before was refused with its batch four times, and
    // none of those attempts kept it.
    EXPECT_EQ(outcomes, std::vector<WriteOutcome>{WriteOutcome::Stored});
}

// Two collectors on one database: each key ends up in exactly one row. The second writer
// sends its batches in the opposite order, which deadlocks unless keys are claimed in one order.
TEST_F(PostgresStoreTest, TwoWritersWithTheSameKeysStoreEachOnce)
{
    constexpr int kKeys = 1000;
    constexpr int kBatch = 100;
    std::unique_ptr<Store> first = open();
    std::unique_ptr<Store> second = open();
    ASSERT_TRUE(first && second);

    std::atomic<int> ready{0};
    std::atomic<int> stored{0};
    std::atomic<int> failures{0};
    std::string firstError;
    // Runs in both threads. Each waits until the other has started, so that their batches overlap,
    // then sends the same ten batches of 100 keys.
    const auto write = [&](Store* store, bool reversed) {
        ++ready;
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
        for (int start = 0; start < kKeys; start += kBatch) {
            std::vector<ReportRecord> batch = keyedReports("same-", start, kBatch);
            if (reversed) {
                std::reverse(batch.begin(), batch.end());
            }
            std::vector<WriteOutcome> outcomes;
            std::string error;
            if (!store->writeBatch(batch, {}, &outcomes, &error)) {
                // The increment is atomic, so only one thread sees 0 and writes firstError. The
                // test reads it after both joins, so the string needs no lock.
                if (failures++ == 0) {
                    firstError = error;
                }
                continue;
            }
            for (const WriteOutcome outcome : outcomes) {
                stored += outcome == WriteOutcome::Stored ? 1 : 0;
            }
        }
    };
    std::thread a(write, first.get(), false);
    std::thread b(write, second.get(), true);
    a.join();
    b.join();

    EXPECT_EQ(failures.load(), 0) << firstError;
    // The writers get 2000 outcomes between them. Exactly 1000 may be Stored, so each key was
    // reported as new to one writer and as a repeat to the other.
    EXPECT_EQ(stored.load(), kKeys);
    EXPECT_EQ(count("reports"), kKeys);
    EXPECT_EQ(queryCount(m_server->uri(), "SELECT count(DISTINCT idempotency_key) FROM reports"),
              kKeys);
}

TEST_F(PostgresStoreTest, RecoversWhenTheDatabaseComesBack)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch(keyedReports("r-", 0, 10), {}, &outcomes, &error)) << error;

    ASSERT_TRUE(m_server->stop()) << m_server->failure();
    EXPECT_FALSE(store->writeBatch(keyedReports("r-", 10, 10), {}, &outcomes, &error));
    EXPECT_FALSE(error.empty());
    // The earlier success had filled outcomes, so an empty vector shows that a failed write clears
    // old results instead of leaving them to be misread.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_FALSE(store->ping(&error));

    ASSERT_TRUE(m_server->start()) << m_server->failure();
    // The same store object is used throughout: it has to connect again by itself, without being
    // reopened.
    EXPECT_TRUE(store->ping(&error)) << error;
    ASSERT_TRUE(store->writeBatch(keyedReports("r-", 10, 10), {}, &outcomes, &error)) << error;
    // Ten from before the stop and ten from the batch sent again; the attempt made while the
    // server was down added nothing.
    EXPECT_EQ(count("reports"), 20);

    // A restart while the store sits idle: the first call afterwards, a write or a read, goes
    // through on a new session.
    ASSERT_TRUE(m_server->stop() && m_server->start()) << m_server->failure();
    ASSERT_TRUE(store->writeBatch(keyedReports("r-", 20, 10), {}, &outcomes, &error)) << error;
    EXPECT_EQ(count("reports"), 30);
    ASSERT_TRUE(m_server->stop() && m_server->start()) << m_server->failure();
    EXPECT_EQ(readAll(*store).size(), 30u);
}

// The server stops while batches are in flight: a batch that failed stored nothing and goes
// through when sent again; one that succeeded is there. No key is lost or doubled.
TEST_F(PostgresStoreTest, DatabaseStoppedMidLoadLosesNothing)
{
    constexpr int kBatches = 40;
    constexpr int kBatch = 50;
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);

    std::atomic<int> batchesDone{0};
    std::atomic<int> failures{0};
    std::atomic<bool> gaveUp{false};
    std::thread writer([&] {
        // Bounds the retries, so a database that never comes back ends the test instead of hanging
        // it. The time is checked only after a failed write.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int batch = 0; batch < kBatches; ++batch) {
            const std::vector<ReportRecord> reports = keyedReports("load-", batch * kBatch, kBatch);
            std::vector<WriteOutcome> outcomes;
            std::string error;
            // Each retry sends the same keys, so a batch that had already been stored would come
            // back as repeats, not as second rows.
            while (!store->writeBatch(reports, {}, &outcomes, &error)) {
                ++failures;
                if (std::chrono::steady_clock::now() > deadline) {
                    gaveUp = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ++batchesDone;
        }
    });
    // Five finished batches out of 40 show that the load is under way with plenty left to send.
    // Checking gaveUp keeps the loop from waiting forever when the writer has already quit.
    while (batchesDone.load() < 5 && !gaveUp.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Results are kept and asserted only after the join. An ASSERT here would return while the
    // thread is still joinable, and destroying a joinable std::thread ends the whole process.
    const bool stopped = m_server->stop();
    // The pause is much longer than the writer's 20 ms between tries, which leaves room for
    // several refused attempts during the outage.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool started = m_server->start();
    writer.join();

    ASSERT_TRUE(stopped && started) << m_server->failure();
    ASSERT_FALSE(gaveUp.load());
    EXPECT_EQ(count("reports"), kBatches * kBatch);
    EXPECT_EQ(queryCount(m_server->uri(), "SELECT count(DISTINCT idempotency_key) FROM reports"),
              kBatches * kBatch);
    // Printed and not asserted, because the number of refusals depends on timing.
    std::printf("batches refused while the database was down: %d\n", failures.load());
}

TEST_F(PostgresStoreTest, DeletesOldReportsWithTheirKeys)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    std::vector<WriteOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store->writeBatch({reportRecord("old", 1000), reportRecord("", 1500),
                                   reportRecord("edge", 2500), reportRecord("new", 3000)},
                                  {}, &outcomes, &error))
        << error;
    // Starts at a value no deletion can produce, so a count that was never filled in does not
    // pass.
    std::int64_t deleted = -1;
    ASSERT_TRUE(store->deleteReceivedBefore(2500, &deleted, &error)) << error;
    // The bound is exclusive: with 2500, the reports at 1000 and 1500 go, while the one at exactly
    // 2500 stays.
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(count("reports"), 2);
    EXPECT_EQ(count("idempotency_keys"), 2);
    // The key went with its report, so the same key is new again.
    ASSERT_TRUE(store->writeBatch({reportRecord("old", 4000), reportRecord("edge", 4000)}, {},
                                  &outcomes, &error));
    // edge is still a Repeat although it arrives with a later time: its report was kept, so its
    // key was too.
    EXPECT_EQ(outcomes, (std::vector<WriteOutcome>{WriteOutcome::Stored, WriteOutcome::Repeat}));
}

TEST_F(PostgresStoreTest, MigratesOnceAcrossReopens)
{
    std::vector<WriteOutcome> outcomes;
    std::string error;
    {
        // The inner block closes this store before the next one opens, so the second open finds a
        // database that is already migrated.
        std::unique_ptr<Store> store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->writeBatch({reportRecord("kept", 1)}, {}, &outcomes, &error)) << error;
    }
    std::unique_ptr<Store> reopened = open();
    ASSERT_TRUE(reopened);
    // One row per migration: opening again recorded none a second time.
    EXPECT_EQ(count("schema_version"), static_cast<long long>(migrations().size()));
    EXPECT_EQ(queryText(m_server->uri(), "SELECT max(version) FROM schema_version"),
              std::to_string(migrations().back().version));
    ASSERT_TRUE(reopened->writeBatch({reportRecord("kept", 2)}, {}, &outcomes, &error)) << error;
    // A Repeat shows that the data written before the reopening is still there.
    EXPECT_EQ(outcomes, std::vector<WriteOutcome>{WriteOutcome::Repeat});

    // A database that a newer collector has migrated is left alone.
    queryText(m_server->uri(), "INSERT INTO schema_version VALUES (9999) RETURNING version");
    EXPECT_FALSE(openPostgresStore(m_server->uri(), &error));
    // The error has to name the version it found, so that an operator can see why the store would
    // not open.
    EXPECT_NE(error.find("9999"), std::string::npos) << error;
}

TEST_F(PostgresStoreTest, CollectorsStartingTogetherMigrateOnce)
{
    constexpr int kCollectors = 4;
    // Holds the threads back until all four are running, so that their first opens, and with them
    // the migrations, happen at nearly the same time.
    std::atomic<int> ready{0};
    // Both vectors get their full size up front, so each thread writes only to its own element and
    // nothing is reallocated; that is why no lock is needed.
    std::vector<std::unique_ptr<Store>> stores(kCollectors);
    std::vector<std::string> errors(kCollectors);
    std::vector<std::thread> threads;
    threads.reserve(kCollectors);
    for (int i = 0; i < kCollectors; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kCollectors) {
                std::this_thread::yield();
            }
            stores[i] = openPostgresStore(m_server->uri(), &errors[i]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kCollectors; ++i) {
        EXPECT_TRUE(stores[i]) << errors[i];
    }
    // Each migration was recorded once in total, not once per store.
    EXPECT_EQ(count("schema_version"), static_cast<long long>(migrations().size()));
}

// A plain TEST without the fixture: it needs no server, so it also runs where the
// PostgresStoreTest cases are skipped.
TEST(PostgresStoreOpen, ReportsWhyItCannotConnect)
{
    std::string error;
    // Nothing listens on port 1 of the loopback: the connection is refused at once.
    EXPECT_FALSE(
        openPostgresStore("postgresql://nobody@127.0.0.1:1/postgres?connect_timeout=2", &error));
    EXPECT_NE(error.find("cannot connect to PostgreSQL"), std::string::npos) << error;
}

} // namespace
