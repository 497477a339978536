#include "collector/ReportLoad.h"
#include "collector/StoreEngines.h"
#include "support/CollectorProcess.h"
#include "support/PostgresServer.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <httplib.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>

namespace {

// Collectors sharing one PostgreSQL server that the test starts, and stops, itself.
class CollectorsOnPostgres : public ::testing::Test
{
protected:
    // Without a running server the tests are skipped, not failed. A skip in SetUp also keeps the
    // test body from running.
    void SetUp() override
    {
        m_server = std::make_unique<PostgresServer>();
        if (!m_server->running())
            GTEST_SKIP() << "no PostgreSQL server for this test: " << m_server->failure();
    }

    std::unique_ptr<CollectorProcess> start(const QStringList& flags = {})
    {
        auto collector = std::make_unique<CollectorProcess>(
            QStringList{"--port", "0", "--db", QString::fromStdString(m_server->uri())} + flags);
        EXPECT_NE(collector->port(), 0);
        return collector;
    }

    // Asks the database directly, so the answer doesn't depend on a collector.
    std::int64_t number(const std::string& sql) { return queryNumber(m_server->uri(), sql); }

    std::unique_ptr<PostgresServer> m_server;
};

TEST_F(CollectorsOnPostgres, TwoCollectorsReceivingTheSameKeysStoreOneRowPerKey)
{
    auto first = start();
    auto second = start();
    ASSERT_NE(first->port(), 0);
    ASSERT_NE(second->port(), 0);
    const auto began = std::chrono::steady_clock::now();
    // Connection c of each load posts the same keys in the same order, so the two collectors
    // keep receiving one key at nearly the same moment.
    Load toFirst(first->port(), 8);
    Load toSecond(second->port(), 8);
    // Both loads must reach 10,000, so neither collector can leave the work to the other.
    ASSERT_TRUE(waitUntil(
        [&] { return toFirst.acceptedCount() >= 10000 && toSecond.acceptedCount() >= 10000; }, 60));
    toFirst.stop();
    toSecond.stop();
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    first->stop();
    second->stop();
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(second->exitCode(), 0);

    // A copy, which the loop below grows into the union of both sets.
    std::set<std::string> accepted = toFirst.accepted();
    size_t acceptedByBoth = 0;
    // insert reports false for a key already present, and that counts as one shared key. With {a,
    // b} and {b, c} the overlap is 1 and the union has 3 keys.
    for (const std::string& key : toSecond.accepted())
        acceptedByBoth += !accepted.insert(key).second;
    const std::int64_t rows = number("SELECT count(*) FROM reports");
    // A key stored twice would make the rows outnumber the distinct keys. So would a NULL key,
    // which count(DISTINCT) leaves out.
    EXPECT_EQ(rows, number("SELECT count(DISTINCT idempotency_key) FROM reports"));
    EXPECT_EQ(rows, number("SELECT count(*) FROM idempotency_keys"));
    // Without shared keys the checks above would pass and prove nothing about two collectors
    // competing.
    EXPECT_GT(acceptedByBoth, 0u) << "the collectors never received one key both";
    expectAllIn(accepted, storedKeys(m_server->uri()));
    EXPECT_EQ(toFirst.otherAnswers() + toSecond.otherAnswers(), 0);
    // What docs/performance.md quotes: the rates each collector answered 2xx, and the rows.
    std::cout << "two collectors, 8 connections each, " << seconds
              << " s: " << static_cast<double>(toFirst.acceptedCount()) / seconds << " and "
              << static_cast<double>(toSecond.acceptedCount()) / seconds
              << " reports/s answered 2xx; " << acceptedByBoth << " keys answered by both; " << rows
              << " rows for " << accepted.size() << " keys; 503s "
              << toFirst.unavailable() + toSecond.unavailable() << "; repeats counted "
              << number("SELECT coalesce(sum(repeats), 0) FROM minute_counts") << "\n";
}

TEST_F(CollectorsOnPostgres, ADatabaseStoppedMidLoadGets503WithRetryAfterAndLosesNothing)
{
    auto collector = start();
    ASSERT_NE(collector->port(), 0);
    httplib::Client health("127.0.0.1", collector->port());
    Load load(collector->port(), 8);
    ASSERT_TRUE(waitUntil([&] { return load.acceptedCount() >= 500; }));

    // The load keeps posting while the server goes down, so reports are under way at that moment.
    ASSERT_TRUE(m_server->stop());
    const size_t acceptedBeforeStop = load.acceptedCount();
    EXPECT_TRUE(waitUntil([&] { return load.unavailable() >= 20; }));
    // The result is empty when the request itself failed, so it is tested before its status is
    // read.
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = health.Get("/healthz");
        return answer && answer->status == 503;
    }));
    // Up to one batch may have committed as the server went down.
    EXPECT_LE(load.acceptedCount(), acceptedBeforeStop + 500);

    ASSERT_TRUE(m_server->start());
    // A new starting point: the 500 reports awaited next must be accepted after the restart.
    const size_t acceptedAfterStop = load.acceptedCount();
    EXPECT_TRUE(waitUntil([&] { return load.acceptedCount() >= acceptedAfterStop + 500; }, 60));
    load.stop();
    collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_EQ(load.unavailableWithoutRetryAfter(), 0);
    EXPECT_EQ(load.otherAnswers(), 0);
    // Covers keys accepted before, during and after the outage.
    expectAllIn(load.accepted(), storedKeys(m_server->uri()));
}

// A collector that starts while its database is down answers 503 until the database is back,
// and then stores what it is sent: the load balancer in front keeps it in rotation meanwhile.
TEST_F(CollectorsOnPostgres, ADatabaseDownAtStartGets503UntilItIsBack)
{
    ASSERT_TRUE(m_server->stop());
    auto collector = start();
    ASSERT_NE(collector->port(), 0) << "the collector did not start without its database";
    // libpq's error comes as two lines, the second a tab-indented hint; the log keeps it on one,
    // a warning that comes before the listener's line.
    const QByteArray errors = collector->linesBeforeListening();
    EXPECT_EQ(errors.count('\n'), 1) << errors.data();
    EXPECT_TRUE(errors.contains(
        "Z warning cannot reach the database yet, answering 503 until it answers: "))
        << errors.data();
    EXPECT_TRUE(errors.contains("failed: Connection refused; Is the server running on that host "
                                "and accepting TCP/IP connections?\n"))
        << errors.data();
    httplib::Client health("127.0.0.1", collector->port());
    const auto downHealth = health.Get("/healthz");
    ASSERT_TRUE(downHealth);
    EXPECT_EQ(downHealth->status, 503);
    Load load(collector->port(), 2);
    EXPECT_TRUE(waitUntil([&] { return load.unavailable() >= 5; }));
    EXPECT_EQ(load.acceptedCount(), 0u);

    ASSERT_TRUE(m_server->start());
    EXPECT_TRUE(waitUntil([&] { return load.acceptedCount() >= 100; }, 60));
    load.stop();
    const auto upHealth = health.Get("/healthz");
    ASSERT_TRUE(upHealth);
    EXPECT_EQ(upHealth->status, 200);
    const QByteArray output = collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_EQ(load.unavailableWithoutRetryAfter(), 0);
    EXPECT_EQ(load.otherAnswers(), 0);
    expectAllIn(load.accepted(), storedKeys(m_server->uri()));
    for (const QByteArray& line : output.split('\n'))
        EXPECT_FALSE(line.startsWith('\t') || line.startsWith(' ')) << line.data();
}

// A writer waiting on a table lock fails no write, so only the time since its last commit can
// tell a load balancer to stop sending it reports.
TEST_F(CollectorsOnPostgres, AWriterStuckBehindATableLockFailsTheHealthCheckWithinSeconds)
{
    auto collector = start();
    ASSERT_NE(collector->port(), 0);
    httplib::Client client("127.0.0.1", collector->port());
    const auto first = client.Post("/report", "type=before", "application/x-www-form-urlencoded");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);

    PGconn* locker = PQconnectdb(m_server->uri().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
    PQclear(PQexec(locker, "BEGIN"));
    PGresult* locked = PQexec(locker, "LOCK TABLE reports IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(locker);
    PQclear(locked);

    auto stuck = std::async(std::launch::async, [port = collector->port()] {
        httplib::Client poster("127.0.0.1", port);
        poster.set_read_timeout(60);
        const auto answer
            = poster.Post("/report", "type=stuck", "application/x-www-form-urlencoded");
        return answer ? answer->status : -1;
    });
    httplib::Client health("127.0.0.1", collector->port());
    const auto began = std::chrono::steady_clock::now();
    std::string body;
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = health.Get("/healthz");
        body = answer ? answer->body : std::string();
        return answer && answer->status == 503 && answer->has_header("Retry-After");
    }));
    const auto seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The writer counts as stalled 3 s after its last commit; a loaded machine may answer later.
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(body, "writer stalled: reports wait and no commit finishes\n");

    PQclear(PQexec(locker, "COMMIT"));
    PQfinish(locker);
    EXPECT_EQ(stuck.get(), 200) << "the report waited through the lock and was stored";
    const auto healthy = health.Get("/healthz");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200);
    collector->stop();
    EXPECT_EQ(number("SELECT count(*) FROM reports WHERE type = 'stuck'"), 1);
}

// A load balancer that takes a node out on 503 sends it no report that could bring it back: the
// collector tries its database by itself, and migrates it once it answers.
TEST_F(CollectorsOnPostgres, ADatabaseDownAtStartIsMigratedAndHealthyOnceUpWithNoReport)
{
    ASSERT_TRUE(m_server->stop());
    auto collector = start();
    ASSERT_NE(collector->port(), 0);
    httplib::Client health("127.0.0.1", collector->port());
    const auto down = health.Get("/healthz");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);

    ASSERT_TRUE(m_server->start());
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto answer = health.Get("/healthz");
            return answer && answer->status == 200;
        },
        60));
    // Nothing was posted: the tables are there because the collector made them.
    EXPECT_EQ(number("SELECT count(*) FROM reports"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM information_schema.tables WHERE table_name = "
                     "'rollup_state'"),
              1);
    collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
}

// A writer stuck behind a lock answers 503 writer_stalled once the bound has passed, instead of
// keeping its client waiting as long as the lock lasts, and counts it. What it was writing is
// stored when the lock goes, once: the client's second post of the key is a repeat.
TEST_F(CollectorsOnPostgres, AStalledWriterAnswers503WithinItsBoundAndCountsIt)
{
    QTemporaryDir dir;
    const QString tokenPath = dir.filePath(QStringLiteral("token"));
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    {
        QFile file(tokenPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(token + "\n"));
    }
    auto collector = start({"--stall-timeout", "2", "--dashboard-token-file", tokenPath});
    ASSERT_NE(collector->port(), 0);
    httplib::Client client("127.0.0.1", collector->port());
    const httplib::Headers keyed = {{"Idempotency-Key", "stalled-1"}};
    const char* const form = "application/x-www-form-urlencoded";
    const auto before = client.Post("/report", "type=before", form);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);

    PGconn* locker = PQconnectdb(m_server->uri().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
    PQclear(PQexec(locker, "BEGIN"));
    PGresult* locked = PQexec(locker, "LOCK TABLE reports IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(locker);
    PQclear(locked);

    client.set_read_timeout(60);
    const auto stalled = client.Post("/report", keyed, "type=stalled", form);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, 503);
    EXPECT_TRUE(stalled->has_header("Retry-After"));
    const auto metrics = client.Get("/metrics", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("orbel_collector_unavailable_total{cause=\"writer_stalled\"} 1\n"),
              std::string::npos)
        << metrics->body;

    PQclear(PQexec(locker, "COMMIT"));
    PQfinish(locker);
    const auto again = client.Post("/report", keyed, "type=stalled", form);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    collector->stop();
    EXPECT_EQ(number("SELECT count(*) FROM reports WHERE type = 'stalled'"), 1);
}

// As on SQLite, an older collector on a database a newer one migrated stops at start rather
// than answer 503 for good: the database answers, and trying again mends nothing.
TEST_F(CollectorsOnPostgres, AnOlderCollectorRefusesANewerDatabaseAtStart)
{
    start()->stop();
    EXPECT_EQ(number("WITH added AS (INSERT INTO schema_version (version) VALUES (999) "
                     "RETURNING version) SELECT count(*) FROM added"),
              1);
    QProcess process;
    process.start(QStringLiteral(ORBEL_COLLECTOR),
                  {"--port", "0", "--db", QString::fromStdString(m_server->uri())});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    const QByteArray errors = process.readAllStandardOutput();
    EXPECT_TRUE(errors.contains(" error cannot open the database: the database schema is at "
                                "version 999, newer than this collector knows ("))
        << errors.data();
}

} // namespace
