// The collector process as operators and hostile clients meet it: framing it must refuse,
// SIGTERM with idle keep-alive clients, SIGHUP reloading the certificate and the token.
#include "collector/HttpTestClient.h"
#include "support/CollectorProcess.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Starts a real collector process on a database in a temporary directory, speaks to it over raw or
// TLS sockets, and reads the SQLite file directly to learn what was kept. A test starts the
// process, sends requests, perhaps signals it, and stops it. Rows are counted only after the stop,
// when the process can add no more. The report requests carry distinct keys, so the row count can
// be compared with the number of 200 answers. Reloads happen some time after the signal, so their
// effect is polled for within a bound.
std::string reportRequest(const std::string& key, const std::string& extraFields = {})
{
    // The key goes in unescaped, so it may hold only characters that mean themselves in a form
    // body and in a quoted header value. The key "after" gives a body of 14 + 5 = 19 bytes.
    const std::string body = "type=signal&n=" + key;
    // extraFields is spliced in between two header lines, so a non-empty value must be whole
    // lines, with "\r\n" at the end of the last one.
    return "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nIdempotency-Key: \""
           + key + "\"\r\n" + extraFields + "Content-Length: " + std::to_string(body.size())
           + "\r\n\r\n" + body;
}

// The condition is tested before the clock, so it runs at least once and gets a last try after the
// final sleep. A slow condition is not interrupted: the wait can overrun the bound by one call of
// it.
template <typename Condition> bool waitUntil(Condition condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Counts lines and not occurrences: a line that holds the text twice adds one.
int countLines(const QByteArray& output, const char* text)
{
    int count = 0;
    for (const QByteArray& line : output.split('\n'))
        count += line.contains(text) ? 1 : 0;
    return count;
}

class CollectorSignals : public ::testing::Test
{
protected:
    // Returns the process even when it has no port. The check is an EXPECT because ASSERT macros
    // need a function that returns void.
    std::unique_ptr<CollectorProcess> start(QStringList extra = {})
    {
        extra << QStringLiteral("--db") << QString::fromStdString(m_database);
        auto collector = std::make_unique<CollectorProcess>(extra);
        EXPECT_GT(collector->port(), 0) << collector->standardError().toStdString();
        return collector;
    }

    // Any failure gives -1, which can't be mistaken for an empty table. Opening read-only matters
    // too: a missing database is an error here and is not created empty.
    long long count(const char* sql) const
    {
        sqlite3* db = nullptr;
        long long value = -1;
        if (sqlite3_open_v2(m_database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
                && sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        // SQLite may hand out a handle even when the open fails, so it is closed on both paths.
        sqlite3_close(db);
        return value;
    }

    // Must stay declared before m_database, whose initialiser calls it; members are initialised in
    // declaration order.
    QTemporaryDir m_dir;
    const std::string m_database = m_dir.filePath(QStringLiteral("reports.db")).toStdString();
};

// What a proxy in front may read as a second request is never stored, and the collector serves
// on after each refusal.
TEST_F(CollectorSignals, HostileFramingIsRefusedAndNothingOfItIsStored)
{
    auto collector = start({QStringLiteral("--max-body"), QStringLiteral("1000")});
    for (const HostileCase& hostile : hostileFramingCases()) {
        // The collector quarantines a report past --max-body up to its hard cap, whose refusals
        // the collector's server test covers.
        if (std::string(hostile.statusLine).find(" 413 ") != std::string::npos)
            continue;
        SCOPED_TRACE(hostile.name);
        // A new connection for each case, since the collector is expected to close the one it
        // refused.
        RawHttpClient client(collector->port());
        ASSERT_TRUE(client.connected());
        client.send(hostile.request);
        bool closed = false;
        const std::string answer = client.readUntilClosed(3000ms, &closed);
        EXPECT_TRUE(closed);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(answer.rfind(hostile.statusLine, 0), 0u) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
    }
    RawHttpClient client(collector->port());
    client.send(reportRequest("after"));
    EXPECT_EQ(client.readResponse().status, 200);
    collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine"), 0);
}

TEST_F(CollectorSignals, SigtermWithAHundredIdleKeptConnectionsExitsAtOnceWithEveryReportStored)
{
    auto collector = start();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    // The requests go out before any answer is read, so the hundred connections are open together.
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(collector->port()));
        ASSERT_TRUE(clients.back()->send(reportRequest("idle-" + std::to_string(i))));
    }
    for (const auto& client : clients) {
        const RawHttpClient::Response answer = client->readResponse();
        ASSERT_EQ(answer.status, 200);
        // Without this check a collector that closed after each answer would pass, and no idle
        // connection would be there at the stop.
        ASSERT_EQ(answer.head.find("Connection: close"), std::string::npos) << answer.head;
    }
    const auto before = std::chrono::steady_clock::now();
    collector->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports"), 100);
    for (const auto& client : clients)
        EXPECT_TRUE(client->closesWithin(100ms));
}

TEST_F(CollectorSignals, SighupSwapsTheCertificateUnderLoadAndABadOneKeepsTheOld)
{
    TlsFiles files;
    ASSERT_TRUE(files.make("first")) << "openssl could not make the test certificate";
    auto collector = start({QStringLiteral("--tls-cert"), QString::fromStdString(files.cert()),
                            QStringLiteral("--tls-key"), QString::fromStdString(files.key())});
    const int port = collector->port();
    const auto commonName = [port] {
        return tlsRequest(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            .commonName;
    };
    ASSERT_EQ(commonName(), "first");

    std::atomic<bool> loading{true};
    std::atomic<int> stored{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> load;
    // Joined however the test ends, so that a failed assertion does not end the process.
    const std::shared_ptr<void> joinLoad(nullptr, [&](void*) {
        loading = false;
        for (std::thread& thread : load)
            if (thread.joinable())
                thread.join();
    });
    for (int t = 0; t < 4; ++t) {
        load.emplace_back([&, t] {
            for (int n = 0; loading; ++n) {
                const TlsExchange exchange = tlsRequest(
                    port, reportRequest("tls-" + std::to_string(t) + "-" + std::to_string(n),
                                        "Connection: close\r\n"));
                if (exchange.answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
                    ++stored;
                else
                    ++failed;
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return stored > 20; }, 10s));
    ASSERT_TRUE(files.make("second"));
    collector->signal(SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return commonName() == "second"; }, 5s));
    const int storedAtSwap = stored;
    EXPECT_TRUE(waitUntil([&] { return stored > storedAtSwap + 20; }, 10s));

    // A certificate cut short: the reload fails and the one in use stays.
    std::ofstream(files.cert(), std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nMIIB\n";
    collector->signal(SIGHUP);
    const int storedAtBadReload = stored;
    EXPECT_TRUE(waitUntil([&] { return stored > storedAtBadReload + 20; }, 10s));
    EXPECT_EQ(commonName(), "second");
    loading = false;
    for (std::thread& thread : load)
        thread.join();

    const QByteArray output = collector->stop();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports"), stored.load());
    // Each reload says what it did, at the level journalctl -p filters on.
    EXPECT_EQ(countLines(output, " error reload: keeping the TLS certificate: "), 1)
        << output.constData();
    EXPECT_EQ(countLines(output, " info reload: read the TLS certificate from "), 1)
        << output.constData();
}

TEST_F(CollectorSignals, SighupRereadsTheTokenFileAndAnUnreadableOneKeepsTheOld)
{
    const std::string tokenFile = m_dir.filePath(QStringLiteral("token")).toStdString();
    std::ofstream(tokenFile) << "first-token-of-this-test\n";
    auto collector
        = start({QStringLiteral("--dashboard-token-file"), QString::fromStdString(tokenFile)});
    const int port = collector->port();
    const auto statusWith = [port](const std::string& token) {
        RawHttpClient client(port);
        client.send("GET /api/overview HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
                    + "\r\n\r\n");
        return client.readResponse().status;
    };
    ASSERT_EQ(statusWith("first-token-of-this-test"), 200);

    std::ofstream(tokenFile, std::ios::trunc) << "second-token-of-this-test\n";
    collector->signal(SIGHUP);
    // Polled with the old token: a poll with a new one before the reload would be a wrong
    // token, which the sign-in throttle counts.
    EXPECT_TRUE(waitUntil([&] { return statusWith("first-token-of-this-test") == 401; }, 5s));
    EXPECT_EQ(statusWith("second-token-of-this-test"), 200);

    std::ofstream(tokenFile, std::ios::trunc) << "\n";
    collector->signal(SIGHUP);
    RawHttpClient reporter(port);
    reporter.send(reportRequest("after-reload"));
    EXPECT_EQ(reporter.readResponse().status, 200);
    EXPECT_EQ(statusWith("second-token-of-this-test"), 200);

    const QByteArray output = collector->stop();
    EXPECT_EQ(countLines(output, " error reload: keeping the dashboard token: "), 1)
        << output.constData();
    const std::string readAgain = " info reload: read the dashboard token from " + tokenFile;
    EXPECT_EQ(countLines(output, readAgain.c_str()), 1) << output.constData();
    EXPECT_FALSE(output.contains("second-token"));
}

} // namespace
