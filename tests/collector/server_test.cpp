#include "collector/ReportLoad.h"
#include "collector/StoreEngines.h"
#include "store/Store.h"
#include "support/CollectorProcess.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <httplib.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

using namespace OrbelCollector;

namespace {

const char* const kForm = "application/x-www-form-urlencoded";

// database is a file path in the SQLite tests and whatever freshLocation gave in the tests run for
// each engine.
std::int64_t number(const std::string& database, const std::string& sql)
{
    return queryNumber(database, sql);
}

class CollectorServer : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so tests can count on the
    // directory.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Port 0 lets the system pick a free port, which port() then reports; 0 from port() means that
    // no port became known. The caller owns the process object, and as a local of the test body it
    // goes before m_dir does.
    std::unique_ptr<CollectorProcess> start(QStringList arguments = {})
    {
        arguments << "--port"
                  << "0"
                  << "--db" << QString::fromStdString(m_database);
        auto collector = std::make_unique<CollectorProcess>(arguments);
        EXPECT_NE(collector->port(), 0);
        return collector;
    }

    // Declared before m_database, whose initialiser needs it: members are set up in declaration
    // order. The directory and the database file in it are removed with the fixture.
    QTemporaryDir m_dir;
    std::string m_database = m_dir.filePath("reports.db").toStdString();
};

// The same process against each engine of the build, on a database of its own.
class CollectorOnEachEngine : public CollectorServer,
                              public ::testing::WithParamInterface<StoreEngine>
{
protected:
    // The base check comes first because freshLocation is given the directory. An empty location
    // means that the engine cannot be tested here, so the test is skipped with the reason.
    void SetUp() override
    {
        CollectorServer::SetUp();
        std::string whyNot;
        m_database = GetParam().freshLocation(m_dir.path().toStdString(), &whyNot);
        if (m_database.empty())
            GTEST_SKIP() << whyNot;
    }
};

// Letters that do not compress: PostgreSQL compresses a long index entry before it measures it.
std::string incompressibleText(size_t length)
{
    // A linear congruential generator with a fixed start, so the text is the same on each run; the
    // unsigned product wraps at 32 bits. Letters come from the high half because the low bits of
    // such a generator repeat after few steps. The first step gives 3554416254, its high half is
    // 54236, and that modulo 26 is 0, so the text starts with 'a'.
    std::string text;
    std::uint32_t state = 12345;
    while (text.size() < length) {
        state = state * 1103515245u + 12345u;
        text.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    return text;
}

TEST_P(CollectorOnEachEngine, AnswersEachKindOfBodyAndStoresWhatItAccepts)
{
    auto collector = start({"--max-body", "1048576"});
    httplib::Client client("127.0.0.1", collector->port());
    struct Case
    {
        const char* what;
        // A std::string and not a plain literal, since one case has a NUL byte inside.
        std::string body;
        int status;
        httplib::Headers headers = {};
    };
    // The sizes around the limit are exact: "k=" and 1048574 bytes make 1048576, which is
    // accepted, and one byte more gets 202. A 202 means that the body was quarantined, as the
    // counts at the end confirm.
    const Case cases[] = {
        {"a report", "type=crash&note=caf%C3%A9", 200},
        {"SQL in the values", "type=%27%3B%20DROP%20TABLE%20reports%3B--&q=%22%20OR%201%3D1", 200},
        {"SQL in a key", "type=x&%27)%3B%20DELETE%20FROM%20reports%3B--=1", 200},
        {"a 1 MB form key", std::string(1000000, 'k') + "=1", 200},
        {"a body at the limit", "k=" + std::string(1048576 - 2, 'v'), 200},
        {"a body over the limit", "k=" + std::string(1048576 - 1, 'v'), 202},
        {"not UTF-8", "a=\xFF\xFE", 202},
        {"a decoded value that is not UTF-8", "a=%ff", 202},
        {"a NUL", "a=%00", 202},
        {"a raw NUL", std::string("a=\0b", 4), 202},
        {"no item", "", 202},
        {"an item without =", "no-equals-sign", 202},
        {"a broken escape", "a=%ZZ", 202},
        {"a key that is neither form", "type=x", 200, {{"Idempotency-Key", "\"unterminated"}}},
        {"an 8000-byte key", "type=x", 200, {{"Idempotency-Key", std::string(8000, 'k')}}},
        // Too long for an index entry on PostgreSQL: it would fail every batch it joined.
        {"a type of 3000 bytes", "type=" + incompressibleText(3000), 202},
        {"a productID of 257 bytes", "type=x&productID=" + std::string(257, 'p'), 202},
        {"a productVersion of 256 bytes", "type=x&productVersion=" + std::string(256, 'v'), 200},
    };
    // The result is asserted before its status is read, because without an answer there is no
    // status.
    for (const Case& c : cases) {
        const auto result = client.Post("/report", c.headers, c.body, kForm);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what;
    }
    // Past the server's limit on the header's size the request is refused before any handler
    // runs; it is never answered 2xx and the collector keeps serving.
    // The collector closes the connection as soon as it refuses the head, while the client is
    // still sending it: that write must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    // A header value of 1 MiB. The answer can be lost when the connection closes, so no answer
    // counts as well as a refusal.
    const auto huge
        = client.Post("/report", {{"Idempotency-Key", std::string(1 << 20, 'k')}}, "type=x", kForm);
    EXPECT_TRUE(!huge || huge->status < 200 || huge->status > 299);
    // A fresh client, so the check does not depend on the connection that was just refused. The
    // path is /x, and the report count below includes this post, so reports are taken there too.
    const auto after = httplib::Client("127.0.0.1", collector->port()).Post("/x", "a=1", kForm);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);

    // Counting waits until the process has ended, so nothing is written between the queries.
    collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
    // Eight cases answered 200 and the post to /x make nine reports; the ten cases answered 202
    // are the ten quarantined bodies. The request with the huge header left a row in neither
    // table.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports"), 9);
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM quarantine"), 10);
    // A doubled quote is one quote inside an SQL literal, so the type compared is the decoded
    // value, stored as plain text.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports WHERE type = ''';"
                                 " DROP TABLE reports;--'"),
              1);
    // a=%ff is five bytes as sent and three once decoded, so a length of 5 shows that the raw body
    // is kept.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM quarantine WHERE reason = "
                                 "'decoded text is not UTF-8' AND length(body) = 5"),
              1);
    // Five bytes of "type=" and 3000 letters: the body is kept whole although its type was too
    // long to accept.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM quarantine WHERE reason = "
                                 "'type longer than 256 bytes' AND length(body) = 3005"),
              1);
    // Two cases sent keys that are not stored as they came, the unterminated one and the one of
    // 8000 bytes. Each becomes "sha256:" and a digest of 64 hex digits, 7 + 64 = 71 characters.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key "
                                 "LIKE 'sha256:%' AND length(idempotency_key) = 71"),
              2);
}

// Form encoding makes '+' a space in a value; the reporter sends keys unencoded, so a '+' in a
// key is its own. The export (and the dashboard's downloads, which write the same bytes) show
// the decoded text.
TEST_P(CollectorOnEachEngine, APlusInAValueIsStoredAndExportedAsASpace)
{
    auto collector = start();
    httplib::Client client("127.0.0.1", collector->port());
    const auto result = client.Post("/report", "type=plus&note=b+c%2Bd&template[C++]=1", kForm);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    collector->stop();

    QProcess exporter;
    exporter.start(QStringLiteral(ORBEL_COLLECTOR),
                   {"export", "--db", QString::fromStdString(m_database), "--format", "jsonl"});
    ASSERT_TRUE(exporter.waitForFinished(30000));
    const QByteArray lines = exporter.readAllStandardOutput();
    EXPECT_TRUE(lines.contains(R"("fields":{"type":"plus","note":"b c+d","template[C++]":"1"})"))
        << lines.data();
}

// Gives a connected loopback socket that the caller must close, or -1 when the connection fails.
int connectTo(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Sends @p head, @p bodyBytes of 'a' and @p tail (as far as the server reads them) and gives the
// answer's status line.
std::string statusLineAfter(int port, const std::string& head, size_t bodyBytes,
                            const std::string& tail)
{
    const int socket = connectTo(port);
    if (socket < 0)
        return "no connection";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // by default end the test process.
    bool open = ::send(socket, head.data(), head.size(), MSG_NOSIGNAL)
                == static_cast<ssize_t>(head.size());
    const std::string piece(size_t{1} << 20, 'a');
    // send may take only part of a piece, so the count follows what was really written. If the
    // server closes early the loop ends, and the answer is still looked for below.
    for (size_t sent = 0; open && sent < bodyBytes;) {
        const size_t now = std::min(piece.size(), bodyBytes - sent);
        const ssize_t wrote = ::send(socket, piece.data(), now, MSG_NOSIGNAL);
        open = wrote > 0;
        sent += open ? static_cast<size_t>(wrote) : 0;
    }
    if (open)
        ::send(socket, tail.data(), tail.size(), MSG_NOSIGNAL);
    std::string line;
    char c = 0;
    // Reads byte by byte up to the line end, which stays in the returned text, so expected values
    // need their "\r\n". If the connection closes first, the result is whatever had arrived.
    while (line.find("\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1)
        line.push_back(c);
    ::close(socket);
    return line;
}

// A body over --max-body is let go with 202 (its client would send it for good otherwise), kept
// as its size and first bytes; past the hard cap it is refused as before.
TEST_P(CollectorOnEachEngine, QuarantinesABodyOverTheLimitAndRefusesOnePastTheHardCap)
{
    auto collector = start({"--max-body", "1000"});
    httplib::Client client("127.0.0.1", collector->port());
    // "type=big&note=" is 14 bytes, and 14 + 9986 + 100 = 10100. The z's at the end lie far beyond
    // the first 4096 bytes, so they must not reach the database.
    const std::string body = "type=big&note=" + std::string(9986, 'a') + std::string(100, 'z');
    ASSERT_EQ(body.size(), 10100u);
    const httplib::Headers keyed = {{"Idempotency-Key", "big-1"}};
    // Three posts under one key must leave one quarantined row, while each of them still gets 202.
    for (int i = 0; i < 3; ++i) {
        const auto posted = client.Post("/report", keyed, body, kForm);
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 202);
    }
    // Chunked, so the server learns its size only as it reads.
    const auto chunked = client.Post(
        "/report", {},
        [&body](size_t offset, httplib::DataSink& sink) {
            // At most 700 bytes a call: fourteen full pieces make 9800, the fifteenth carries the
            // last 300, and the call at offset 10100 ends the body.
            if (offset < body.size())
                sink.write(body.data() + offset, std::min<size_t>(700, body.size() - offset));
            else
                sink.done();
            return true;
        },
        kForm);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 202);

    // 64 MiB is 67108864 bytes, or 4000000 in hex, the chunk size sent further down. There the
    // tail closes that chunk and announces one more byte without sending it; the announcement is
    // enough for a refusal.
    const size_t hardCap = size_t{64} * 1024 * 1024;
    // One byte over the cap is announced and no body is sent, so the refusal has to rest on the
    // head alone. The first status line must be 413 and not 100 Continue, although the request
    // asks to be told to go on.
    EXPECT_EQ(statusLineAfter(collector->port(),
                              "POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                  + std::to_string(hardCap + 1)
                                  + "\r\nExpect: 100-continue\r\n\r\n",
                              0, std::string()),
              "HTTP/1.1 413 Content Too Large\r\n");
    // A chunk of the whole cap (0x4000000 bytes) is read; the next byte is one too many.
    EXPECT_EQ(statusLineAfter(collector->port(),
                              "POST /report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                              "\r\n4000000\r\n",
                              hardCap, "\r\n1\r\n"),
              "HTTP/1.1 413 Content Too Large\r\n");
    // Both refusals must leave the collector able to take the next report.
    const auto after = client.Post("/report", "type=small", kForm);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);

    collector->stop();
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM quarantine"), 2);
    // Both ways of sending end in the same reason. The chunked body's size of 10100 is known only
    // after reading to its end, even though just the first 4096 bytes are stored.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM quarantine WHERE reason = 'body of 10100 "
                                 "bytes is over --max-body 1000; its first 4096 bytes kept' "
                                 "AND length(body) = 4096"),
              2);
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM quarantine WHERE idempotency_key = 'big-1'"),
              1);
    // SQLite does not treat a blob as equal to text with the same bytes, and PostgreSQL needs a
    // bytea value here, so the 17 bytes are written in each engine's own binary form.
    const std::string bytes = GetParam().name == "PostgreSQL" ? "'type=big&note=aaa'::bytea"
                                                              : "CAST('type=big&note=aaa' AS BLOB)";
    EXPECT_EQ(
        number(m_database, "SELECT COUNT(*) FROM quarantine WHERE substr(body, 1, 17) = " + bytes),
        2);
    // Only the small report; neither the quarantined nor the refused bodies count as reports.
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports"), 1);
}

TEST_F(CollectorServer, ARepeatGetsTheSame2xxAndStoresNothing)
{
    auto collector = start();
    httplib::Client client("127.0.0.1", collector->port());
    // The quoted and the bare spelling stand for the same key, so the second and third posts are
    // repeats. The two posts without a key are both stored although their bodies are equal: 1 + 2
    // = 3 rows.
    const std::pair<const char*, const char*> posts[] = {
        {"\"{6f9619ff-8b86-d011-b42d-00c04fc964ff}\"", "type=first"},
        {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "type=again-bare"},
        {"\"{6f9619ff-8b86-d011-b42d-00c04fc964ff}\"", "type=again-quoted"},
        {"", "type=unkeyed"},
        {"", "type=unkeyed"},
    };
    for (const auto& [key, body] : posts) {
        httplib::Headers headers;
        // An unkeyed report is sent with no header at all, not with an empty one.
        if (*key)
            headers.emplace("Idempotency-Key", key);
        const auto result = client.Post("/report", headers, body, kForm);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << body;
    }
    const QByteArray output = collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports"), 3);
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports WHERE type = 'first'"), 1);
    // The minute's line, and the counts filed for the dashboard when it stopped.
    EXPECT_TRUE(output.contains(" stored 3, repeats 2, unkeyed 2, quarantined 0, 503s 0\n"))
        << output.constData();
    // Packs four counts into one number, a decimal place for each, which works while each is below
    // ten: 3 stored, 2 repeats, 2 unkeyed and 0 unavailable give 3220.
    EXPECT_EQ(number(m_database, "SELECT SUM(stored) * 1000 + SUM(repeats) * 100 + SUM(unkeyed) "
                                 "* 10 + SUM(unavailable) FROM minute_counts"),
              3220);
}

// --verbose shows each stored report readably, on one log line like every other, whatever
// line breaks or escape bytes its values hold.
TEST_F(CollectorServer, VerboseShowsEachReportOnOneLogLine)
{
    auto collector = start({"--verbose"});
    httplib::Client client("127.0.0.1", collector->port());
    const auto result = client.Post(
        "/report", "type=feedback&productID=host&productVersion=2.0&text=two%0Alines%1B%5B31m",
        kForm);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const QByteArray output = collector->stop();
    EXPECT_TRUE(output.contains(
        "Z info report: type=feedback product=host 2.0: type = feedback; productID = host; "
        "productVersion = 2.0; text = two\\x0alines\\x1b[31m\n"))
        << output.constData();
}

// Raw HTTP/1.1 on one socket: the connection must outlive many reports, not five.
TEST_F(CollectorServer, KeepsOneConnectionOpenForManyReports)
{
    auto collector = start();
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(collector->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Content-Length must match the three bytes of a=1 exactly, or the next request on this
    // connection would be read from the wrong place.
    const std::string request = "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
    int answered = 0;
    std::string lastHead;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(::send(socket, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string head;
        char c = 0;
        // Stops at the blank line that ends the head, so the next round begins at the next answer.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1)
            head.push_back(c);
        // Leaves the loop instead of failing here, so the count below tells how many answers came
        // before the first one that was not 200.
        if (head.rfind("HTTP/1.1 200", 0) != 0)
            break;
        // The answers carry no body (Content-Length: 0), so the next request can follow.
        ASSERT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
        ++answered;
        lastHead = head;
    }
    ::close(socket);
    EXPECT_EQ(answered, 50);
    EXPECT_EQ(lastHead.find("Connection: close"), std::string::npos) << lastHead;
}

TEST_F(CollectorServer, SigtermAnswersEveryRequestInFlightAndExitsZero)
{
    auto collector = start();
    Load load(collector->port(), 16);
    // Waits until reports are flowing, so that the stop meets requests in progress.
    ASSERT_TRUE(waitUntil([&] { return load.acceptedCount() >= 500; }));
    // The collector is stopped before the load; the other way round, no request would be in flight
    // when it ends.
    collector->stop();
    load.stop();
    EXPECT_EQ(collector->exitCode(), 0);
    // The rule runs one way: what was answered must be stored. A report may also be stored without
    // its answer getting through.
    expectAllIn(load.accepted(), storedKeys(m_database));
}

TEST_F(CollectorServer, AKill9LosesNoReportAnswered2xx)
{
    auto collector = start();
    Load load(collector->port(), 16);
    ASSERT_TRUE(waitUntil([&] { return load.acceptedCount() >= 2000; }));
    // The process gets no chance to finish or flush anything, so what it has answered must already
    // be committed.
    collector->kill();
    load.stop();
    EXPECT_EQ(collector->exitCode(), -1);
    // The next start recovers the write-ahead log; then every answered report must be there.
    auto restarted = start();
    expectAllIn(load.accepted(), storedKeys(m_database));
    EXPECT_EQ(load.otherAnswers(), 0);
}

// Another connection holds the database's write lock, as a stuck migration or a backup tool
// might: the collector answers 503 with Retry-After, and nothing it answered 2xx is missing.
TEST_F(CollectorServer, ALockedDatabaseGets503WithRetryAfterAndLosesNothing)
{
    auto collector = start({"--max-pending", "4"});
    httplib::Client health("127.0.0.1", collector->port());
    Load load(collector->port(), 8);
    ASSERT_TRUE(waitUntil([&] { return load.acceptedCount() >= 300; }));

    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(m_database.c_str(), &locker), SQLITE_OK);
    // The collector is writing at this moment, so taking the lock waits up to five seconds for a
    // gap instead of failing with SQLITE_BUSY at once.
    sqlite3_busy_timeout(locker, 5000);
    // EXCLUSIVE takes the lock right away, whereas a plain BEGIN takes none until a later
    // statement needs it.
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Read once the lock is held: from here no further batch can commit, so the count may grow
    // only by answers to what was already written.
    const size_t acceptedBeforeLock = load.acceptedCount();
    // EXPECT and not ASSERT while the lock is held, because an early return would skip the COMMIT
    // below and leave the database locked.
    EXPECT_TRUE(waitUntil([&] { return load.unavailable() >= 20; }));
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = health.Get("/healthz");
        return answer && answer->status == 503;
    }));
    // Up to one batch may have committed just before the lock was taken.
    EXPECT_LE(load.acceptedCount(), acceptedBeforeLock + 500);
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);

    // A new mark after the release, so the 300 further reports show that the collector went back
    // to accepting work.
    const size_t acceptedAfterLock = load.acceptedCount();
    EXPECT_TRUE(waitUntil([&] { return load.acceptedCount() >= acceptedAfterLock + 300; }));
    const auto healthy = health.Get("/healthz");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200);
    load.stop();
    collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_EQ(load.unavailableWithoutRetryAfter(), 0);
    EXPECT_EQ(load.otherAnswers(), 0);
    expectAllIn(load.accepted(), storedKeys(m_database));
}

bool healthIs(httplib::Client& health, int status)
{
    const auto answer = health.Get("/healthz");
    return answer && answer->status == status;
}

// A load balancer that takes a node out on 503 sends it no report that could bring it back, so
// the collector tries its store by itself: once the lock is gone, /healthz is 200 again with
// nothing posted.
TEST_F(CollectorServer, TheHealthCheckHealsByItselfOnceALockIsReleased)
{
    auto collector = start();
    httplib::Client client("127.0.0.1", collector->port());
    const auto before = client.Post("/report", "type=before", kForm);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);

    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(m_database.c_str(), &locker), SQLITE_OK);
    sqlite3_busy_timeout(locker, 5000);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto refused = client.Post("/report", "type=locked", kForm);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // The store's own tries fail too while the lock is held.
    EXPECT_TRUE(healthIs(client, 503));
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);

    EXPECT_TRUE(waitUntil([&] { return healthIs(client, 200); }, 30));
    collector->stop();
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports"), 1);
}

/** A tmpfs of its own (needs root): a disk the test can fill and free. */
class SmallDisk
{
public:
    SmallDisk()
    {
        if (m_dir.isValid()
            && mount("tmpfs", m_dir.path().toLocal8Bit().constData(), "tmpfs", 0, "size=16m") == 0)
            m_mounted = true;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            umount2(m_dir.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    std::string path(const char* name) const { return m_dir.filePath(name).toStdString(); }

    /** Writes a file of zeros until the disk has no room left. */
    void fill(const std::string& file)
    {
        FILE* filler = std::fopen(file.c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string chunk(size_t{64} * 1024, '\0');
        while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size()
               && std::fflush(filler) == 0) {}
        std::fclose(filler);
    }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

TEST_F(CollectorServer, TheHealthCheckHealsByItselfOnceAFullDiskHasRoomAgain)
{
    SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    m_database = disk.path("reports.db");
    auto collector = start();
    httplib::Client client("127.0.0.1", collector->port());
    const auto before = client.Post("/report", "type=before", kForm);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);

    const std::string filler = disk.path("filler");
    disk.fill(filler);
    // Bodies that make the log grow: the disk cannot hold more than a few hundred.
    const std::string body = "type=full&pad=" + std::string(size_t{100} * 1024, 'a');
    int status = 200;
    for (int attempt = 0; attempt < 1000 && status == 200; ++attempt) {
        const auto answer = client.Post("/report", body, kForm);
        ASSERT_TRUE(answer);
        status = answer->status;
    }
    ASSERT_EQ(status, 503);

    ASSERT_EQ(std::remove(filler.c_str()), 0);
    EXPECT_TRUE(waitUntil([&] { return healthIs(client, 200); }, 30));
    const auto after = client.Post("/report", "type=after", kForm);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    collector->stop();
    EXPECT_EQ(collector->exitCode(), 0);
}

// A 64-bit type matters for the multiples: 31 days are 2678400000 ms, more than a 32-bit int can
// hold.
constexpr std::int64_t kDayMs = std::int64_t{24} * 3600 * 1000;

// Stores reports received at each of @p ages before now (keys "<prefix>-<n>"), as earlier runs
// of the collector would have.
void storeReceived(const std::string& database, const std::string& prefix,
                   const std::vector<std::int64_t>& agesMs)
{
    // Opens the database in the test's own process; the store is destroyed on return, before a
    // collector starts on the file. ASSERT needs a function that returns void, and a failure
    // leaves only this helper, not the calling test.
    std::string error;
    std::unique_ptr<Store> store = openStore(database, &error);
    ASSERT_TRUE(store) << error;
    // Read once, so the ages in one call are measured from the same moment.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::vector<ReportRecord> reports(agesMs.size());
    for (size_t i = 0; i < reports.size(); ++i) {
        reports[i].idempotencyKey = prefix + "-" + std::to_string(i);
        reports[i].receivedAtMs = now - agesMs[i];
        reports[i].fieldsJson = "{}";
    }
    std::vector<WriteOutcome> outcomes;
    ASSERT_TRUE(store->writeBatch(reports, {}, &outcomes, &error)) << error;
}

TEST_F(CollectorServer, RetentionDeletesOldReportsInTheBackground)
{
    storeReceived(m_database, "old", {31 * kDayMs});
    storeReceived(m_database, "recent", {29 * kDayMs, 0});
    // A third of this small store: more than one pass takes unless confirmed.
    auto collector = start({"--keep-days", "30", "--confirm-retention"});
    EXPECT_TRUE(waitUntil([&] {
        return storedKeys(m_database) == std::set<std::string>{"recent-0", "recent-1"};
    }));
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM idempotency_keys"), 2);
}

// A clock that jumped ahead, or hosts that went quiet, look the same to the store: its newest
// report is older than the window. Nothing newer than that report minus the window goes.
TEST_F(CollectorServer, RetentionKeepsAStoreWhoseNewestReportIsOlderThanTheWindow)
{
    storeReceived(m_database, "quiet", {40 * kDayMs, 45 * kDayMs, 75 * kDayMs});
    auto collector = start({"--keep-days", "30", "--confirm-retention"});
    // The first pass runs as the collector starts; stopping waits for it.
    const QByteArray output = collector->stop();
    EXPECT_EQ(storedKeys(m_database), (std::set<std::string>{"quiet-0", "quiet-1"}))
        << output.data();
}

TEST_F(CollectorServer, RetentionAnnouncesALargeDeletionBeforeItRuns)
{
    storeReceived(m_database, "old", std::vector<std::int64_t>(1200, 31 * kDayMs));
    storeReceived(m_database, "new", {0});
    auto collector = start({"--keep-days", "30", "--confirm-retention"});
    EXPECT_TRUE(waitUntil([&] { return storedKeys(m_database).size() == 1; }));
    const std::string output = collector->stop().toStdString();
    const size_t announced
        = output.find(" retention will delete 1000 or more reports received before ");
    const size_t done = output.find(" deleted 1200 reports older than 30 days\n");
    ASSERT_NE(announced, std::string::npos) << output;
    ASSERT_NE(done, std::string::npos) << output;
    EXPECT_LT(announced, done);
    EXPECT_NE(output.find(" (--keep-days 30)\n", announced), std::string::npos) << output;
}

// The preload library that shows a process a clock of the test's choosing.
const char* const kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

/** While it lives, a collector started sees its clock @p offset ahead ("+400d"). */
class ClockAhead
{
public:
    explicit ClockAhead(const char* offset)
    {
        qputenv("LD_PRELOAD", kFakeTimeLibrary);
        qputenv("FAKETIME", offset);
    }
    ~ClockAhead()
    {
        qunsetenv("LD_PRELOAD");
        qunsetenv("FAKETIME");
    }
    ClockAhead(const ClockAhead&) = delete;
    ClockAhead& operator=(const ClockAhead&) = delete;
};

// One report received under a clock 400 days ahead, then --keep-days 30: the 2,000 reports
// before it stay, whether the next start has the right clock (the newest report is then ahead
// of it) or the one that was ahead (the pass would take all but one of the store).
TEST_F(CollectorServer, AClockFarAheadCannotEmptyTheStoreAcrossRestarts)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes refuse a preload library before them";
#endif
    if (!QFileInfo::exists(QString::fromLatin1(kFakeTimeLibrary)))
        GTEST_SKIP() << "no " << kFakeTimeLibrary << " (Debian's libfaketime)";
    storeReceived(m_database, "old", std::vector<std::int64_t>(2000, kDayMs));
    {
        const ClockAhead ahead("+400d");
        auto collector = start();
        const auto posted
            = httplib::Client("127.0.0.1", collector->port()).Post("/report", "type=ahead", kForm);
        ASSERT_TRUE(posted);
        ASSERT_EQ(posted->status, 200);
    }
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    ASSERT_EQ(number(m_database, "SELECT COUNT(*) FROM reports WHERE type = 'ahead' AND "
                                 "received_at_ms > "
                                     + std::to_string(now + 399 * kDayMs)),
              1)
        << "the collector did not see the clock ahead";

    // The first pass runs as the collector starts; stopping waits for it.
    const std::string onTime = start({"--keep-days", "30"})->stop().toStdString();
    EXPECT_NE(onTime.find(" retention paused: the newest report was received at "),
              std::string::npos)
        << onTime;
    std::string ahead;
    {
        const ClockAhead clock("+400d");
        ahead = start({"--keep-days", "30"})->stop().toStdString();
    }
    EXPECT_NE(ahead.find(" retention refused: deleting 2000 reports received before "),
              std::string::npos)
        << ahead;
    EXPECT_EQ(storedKeys(m_database).size(), 2001u);
}

TEST_F(CollectorServer, ServesReportsOverTls)
{
    const std::string cert = m_dir.filePath("cert.pem").toStdString();
    const std::string key = m_dir.filePath("key.pem").toStdString();
    // A self-signed certificate valid for one day. The client connects by address, so the address
    // has to appear as an IP entry in subjectAltName. -nodes leaves the key without a passphrase,
    // so the collector can load it unattended.
    const std::string command
        = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
          " -addext subjectAltName=IP:127.0.0.1 -keyout "
          + key + " -out " + cert + " >/dev/null 2>&1";
    // The test needs the openssl program and fails without it.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto collector = start(
        {"--tls-cert", QString::fromStdString(cert), "--tls-key", QString::fromStdString(key)});
    httplib::SSLClient client("127.0.0.1", collector->port());
    // A self-signed certificate is its own authority, so it serves as the CA file. With
    // verification on, a 200 also shows that the collector presented this certificate.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    const auto result = client.Post("/report", "type=tls", kForm);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    collector->stop();
    EXPECT_EQ(number(m_database, "SELECT COUNT(*) FROM reports WHERE type = 'tls'"), 1);
}

// The engine's name becomes part of the test name, where GoogleTest accepts only letters, digits
// and underscores, and no two may be equal.
INSTANTIATE_TEST_SUITE_P(Engines, CollectorOnEachEngine, ::testing::ValuesIn(storeEngines()),
                         [](const ::testing::TestParamInfo<StoreEngine>& engine) {
                             return engine.param.name;
                         });

TEST_F(CollectorServer, ABadFlagIsAUsageError)
{
    // "1M" fails because --max-body takes a plain number without a unit, and "xml" because export
    // does not offer that format.
    for (const QStringList& arguments :
         {QStringList{"--port", "eighty"}, QStringList{"--max-body", "1M"},
          QStringList{"export", "--format", "xml"}}) {
        // Run directly and not through start(), which expects the collector to come up with a
        // port.
        QProcess process;
        process.start(QStringLiteral(ORBEL_COLLECTOR), arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        // 2 stands for a command line that cannot be used; a database that cannot be opened gives
        // 1, as the next test shows.
        EXPECT_EQ(process.exitCode(), 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("usage:"));
    }
}

// An older collector started on a database a newer one migrated (a rollback without its backup)
// stops rather than write into a schema it does not know.
TEST_F(CollectorServer, AnOlderCollectorRefusesANewerDatabase)
{
    start()->stop();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version (version) VALUES (999)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    QProcess process;
    process.start(QStringLiteral(ORBEL_COLLECTOR),
                  {"--port", "0", "--db", QString::fromStdString(m_database)});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 1);
    const QByteArray errors = process.readAllStandardOutput();
    EXPECT_TRUE(errors.contains(" error cannot open the database: the database schema is at "
                                "version 999, newer than this collector knows ("))
        << errors.data();
}

// Two collectors on one SQLite file would take turns at its write lock and fail each other's
// batches: the second is refused at start, while export and backup read the store as before.
TEST_F(CollectorServer, ASecondCollectorOnTheSameFileIsRefusedButExportAndBackupWork)
{
    auto collector = start();
    const auto stored
        = httplib::Client("127.0.0.1", collector->port()).Post("/report", "type=claimed", kForm);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200);

    QProcess second;
    second.start(QStringLiteral(ORBEL_COLLECTOR),
                 {"--port", "0", "--db", QString::fromStdString(m_database)});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    const std::string output = second.readAllStandardOutput().toStdString();
    const std::string refusal = " error cannot open the database: another collector is serving "
                                + m_database + " (it holds " + m_database + ".lock)\n";
    EXPECT_TRUE(output.size() >= refusal.size()
                && output.compare(output.size() - refusal.size(), refusal.size(), refusal) == 0)
        << output;

    QProcess exporter;
    exporter.start(QStringLiteral(ORBEL_COLLECTOR),
                   {"export", "--db", QString::fromStdString(m_database), "--format", "jsonl"});
    ASSERT_TRUE(exporter.waitForFinished(30000));
    EXPECT_EQ(exporter.exitCode(), 0);
    EXPECT_TRUE(exporter.readAllStandardOutput().contains(R"("type":"claimed")"));
    const QString copy = m_dir.filePath(QStringLiteral("copy.db"));
    QProcess backup;
    backup.start(QStringLiteral(ORBEL_COLLECTOR),
                 {"backup", "--db", QString::fromStdString(m_database), copy});
    ASSERT_TRUE(backup.waitForFinished(30000));
    EXPECT_EQ(backup.exitCode(), 0) << backup.readAllStandardError().data();

    // Once the first has stopped, the file is free again.
    collector->stop();
    EXPECT_NE(start()->port(), 0);
}

TEST_F(CollectorServer, HelpAndVersionPrintAndExitZeroWhereverTheyStand)
{
    struct Case
    {
        QStringList arguments;
        const char* begins; // what stdout starts with
    };
    for (const Case& c :
         {Case{{"--help"}, "usage: "}, Case{{"--db", "x.db", "-h"}, "usage: "},
          Case{{"export", "--help"}, "usage: "}, Case{{"--version"}, "orbel-collector 1."},
          Case{{"--port", "eighty", "--version"}, "orbel-collector 1."}}) {
        QProcess process;
        process.start(QStringLiteral(ORBEL_COLLECTOR), c.arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        const std::string what = c.arguments.join(' ').toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << what;
        EXPECT_EQ(process.exitCode(), 0) << what;
        const QByteArray out = process.readAllStandardOutput();
        EXPECT_TRUE(out.startsWith(c.begins)) << what << ": " << out.data();
        EXPECT_TRUE(process.readAllStandardError().isEmpty()) << what;
    }
    QProcess help;
    help.start(QStringLiteral(ORBEL_COLLECTOR), {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    const QByteArray text = help.readAllStandardOutput();
    for (const char* flag : {"--db", "--listen", "--tls-cert", "--keep-days", "--max-body",
                             "--dashboard-token-file", "export", "--version"})
        EXPECT_TRUE(text.contains(flag)) << flag;
}

} // namespace
