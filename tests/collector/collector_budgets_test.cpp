// The collector process against clients that try to take its memory: heads that declare much
// and send nothing, bodies of millions of tiny items, TLS connections that never speak. Each
// attack is measured by the peak memory the process reached (which no timing can change), and
// honest posts made meanwhile must be answered 2xx.
#include "collector/HttpTestClient.h"
#include "support/CollectorProcess.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr size_t kMiB = size_t{1024} * 1024;

// A sanitizer's collector keeps shadow memory beside its own (and freed blocks in quarantine),
// so its peak says nothing of what the attack cost; the answers are checked all the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMeasuresTheCollector = false;
#else
constexpr bool kPeakMeasuresTheCollector = true;
#endif

std::string post(const std::string& body, const std::string& key = {})
{
    return "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           + (key.empty() ? std::string() : "Idempotency-Key: " + key + "\r\n")
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/** A field of /proc/PID/status in KiB ("VmHWM": the peak resident memory), or -1. */
long long statusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

size_t peakBytes(qint64 pid)
{
    return static_cast<size_t>(statusKiB(pid, "VmHWM")) * 1024;
}

void expectPeakBelow(qint64 pid, size_t bound)
{
    if (kPeakMeasuresTheCollector) {
        EXPECT_LT(peakBytes(pid), bound);
    }
}

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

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

/** A plain TCP connection that only connects, as a client that never speaks. */
class SilentConnection
{
public:
    explicit SilentConnection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;
    bool connected() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

class CollectorBudgets : public ::testing::Test
{
protected:
    std::unique_ptr<CollectorProcess> start(QStringList extra = {})
    {
        extra << QStringLiteral("--port") << QStringLiteral("0") << QStringLiteral("--db")
              << QString::fromStdString(m_database);
        auto collector = std::make_unique<CollectorProcess>(extra);
        EXPECT_GT(collector->port(), 0) << collector->standardError().toStdString();
        return collector;
    }

    /** @p count honest posts, one connection each; how many were answered 200. */
    static int honestPosts(int port, int count, const std::string& keyPrefix)
    {
        int stored = 0;
        for (int i = 0; i < count; ++i) {
            RawHttpClient client(port);
            client.send(post("type=honest&n=" + std::to_string(i), keyPrefix + std::to_string(i)));
            stored += client.readResponse(30000ms).status == 200 ? 1 : 0;
        }
        return stored;
    }

    std::int64_t count(const char* sql) const
    {
        sqlite3* db = nullptr;
        std::int64_t value = -1;
        if (sqlite3_open_v2(m_database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
                && sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return value;
    }

    QTemporaryDir m_dir;
    std::string m_database = m_dir.filePath(QStringLiteral("reports.db")).toStdString();
};

// Four heads that each declare the hard cap (64 MiB, all four the whole 256 MiB budget) and
// never send a body byte hold nothing: posts from the same address are stored meanwhile.
TEST_F(CollectorBudgets, HeadsThatDeclareTheHardCapAndSendNothingTakeNoMemory)
{
    auto collector = start();
    ASSERT_GT(collector->port(), 0);
    const size_t before = peakBytes(collector->pid());
    std::vector<std::unique_ptr<RawHttpClient>> heads;
    for (int i = 0; i < 4; ++i) {
        heads.push_back(std::make_unique<RawHttpClient>(collector->port()));
        heads.back()->send("POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864"
                           "\r\n\r\nsome");
    }
    EXPECT_EQ(honestPosts(collector->port(), 20, "slow-heads-"), 20);
    expectPeakBelow(collector->pid(), before + 32 * kMiB);
    heads.clear();
    collector->stop();
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports WHERE type = 'honest'"), 20);
}

// Bodies of a million 4-byte items cost their bytes, not ten times them: past --max-items they
// are quarantined unread (202, their first 4 KiB kept), and a body of exactly the limit is
// stored.
TEST_F(CollectorBudgets, BodiesOfMillionsOfTinyItemsAreQuarantinedAtTheirBytesCost)
{
    auto collector = start({QStringLiteral("--max-items"), QStringLiteral("1000")});
    ASSERT_GT(collector->port(), 0);
    const auto items = [](int n) {
        std::string body = "type=items";
        for (int i = 1; i < n; ++i)
            body += "&a=1";
        return body;
    };
    const struct
    {
        int items;
        int status;
    } limits[] = {{1000, 200}, {1001, 202}};
    for (const auto& limit : limits) {
        RawHttpClient client(collector->port());
        client.send(post(items(limit.items)));
        EXPECT_EQ(client.readResponse().status, limit.status) << limit.items << " items";
    }

    const size_t before = peakBytes(collector->pid());
    const std::string million = items(1000000);
    ASSERT_EQ(million.size(), 4000006u);
    std::atomic<int> quarantined{0};
    constexpr int kAttackers = 8;
    std::vector<std::thread> attackers;
    attackers.reserve(kAttackers);
    for (int i = 0; i < kAttackers; ++i) {
        attackers.emplace_back([&collector, &million, &quarantined] {
            RawHttpClient client(collector->port());
            client.send(post(million));
            quarantined += client.readResponse(60000ms).status == 202 ? 1 : 0;
        });
    }
    const int stored = honestPosts(collector->port(), 20, "items-");
    for (std::thread& attacker : attackers)
        attacker.join();
    EXPECT_EQ(stored, 20);
    EXPECT_EQ(quarantined, kAttackers);
    // The eight bodies' bytes (32 MB) and room for the process's own; decoded, they took 1 GB.
    expectPeakBelow(collector->pid(), before + 128 * kMiB);

    collector->stop();
    EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE reason = 'body of 1000000 items is "
                    "over --max-items 1000; its first 4096 bytes kept' AND length(body) = 4096"),
              8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE reason = 'body of 1001 items is over "
                    "--max-items 1000; its first 4010 bytes kept'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports WHERE type = 'items'"), 1);
}

// A body whose decoded form could never fit in the memory budget is quarantined, not answered
// 503 for good: 45 MB of raw tabs are 270 MB as JSON, past the 256 MiB bodies may hold.
TEST_F(CollectorBudgets, ABodyThatCouldNeverBeDecodedWithinTheBudgetIsQuarantined)
{
    auto collector = start({QStringLiteral("--max-body"), QStringLiteral("50000000")});
    ASSERT_GT(collector->port(), 0);
    RawHttpClient client(collector->port());
    std::string tabs = "type=tabs&t=";
    tabs.resize(45000012, '\t');
    client.send(post(tabs));
    EXPECT_EQ(client.readResponse(60000ms).status, 202);
    EXPECT_EQ(honestPosts(collector->port(), 3, "after-tabs-"), 3);
    collector->stop();
    EXPECT_EQ(count("SELECT COUNT(*) FROM quarantine WHERE reason = 'body of 45000012 bytes "
                    "would take 270000022 bytes as JSON, past the 268435456 bytes bodies may "
                    "hold in memory; its first 4096 bytes kept' AND length(body) = 4096"),
              1);
}

// TLS connections that never send cost what plain ones do: no TLS session is made for them.
// (Each cost about 92 KB, 500 of them 46 MB.)
TEST_F(CollectorBudgets, SilentTlsConnectionsCostWhatPlainOnesDo)
{
    TlsFiles files;
    ASSERT_TRUE(files.make("127.0.0.1"));
    auto collector = start({QStringLiteral("--tls-cert"), QString::fromStdString(files.cert()),
                            QStringLiteral("--tls-key"), QString::fromStdString(files.key())});
    ASSERT_GT(collector->port(), 0);
    const std::string honest = "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Length: 11\r\n\r\ntype=honest";
    ASSERT_NE(tlsRequest(collector->port(), honest).answer.rfind("HTTP/1.1 200 OK\r\n", 0),
              std::string::npos);
    const size_t before = peakBytes(collector->pid());
    const int descriptors = openDescriptors(collector->pid());

    constexpr size_t kSilent = 500;
    std::vector<std::unique_ptr<SilentConnection>> silent;
    for (size_t i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<SilentConnection>(collector->port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Accepted, each is a descriptor of the collector's (those closed meanwhile for their
    // silence cost nothing more, so the peak below can only be lower).
    waitUntil(
        [&] {
            return openDescriptors(collector->pid()) >= descriptors + static_cast<int>(kSilent);
        },
        3000ms);
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        const TlsExchange exchange = tlsRequest(collector->port(), honest);
        answered += exchange.answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 5);
    expectPeakBelow(collector->pid(), before + kSilent * 24 * 1024);
    silent.clear();
    collector->stop();
    EXPECT_EQ(count("SELECT COUNT(*) FROM reports WHERE type = 'honest'"), 6);
}

} // namespace
