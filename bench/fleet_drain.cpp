// A fleet of desktop installs against one collector, each started once with reports left by
// earlier runs (fleet_host.cpp is one install's session):
//
//   orbel_fleet_drain <orbel-collector> <orbel_fleet_host> [hosts] [reports per host]
//
// 1. Capacity: the collector with --max-pending 20 and a plain client of as many keep-alive
//    connections as there are hosts, each posting fresh reports back to back for 3 s; what it
//    stores per second is the floor the fleet's drain is set against.
// 2. Fleet: a fresh collector with the same flags; every host starts at once with its spool
//    and a 70 s session. Printed: how many reports were stored and how many of them once,
//    how many spools were empty at the end of their session, and the time until the last was.
// 3. Late network: one host with 100 spooled reports whose collector comes up 2 s after it
//    started, and a 70 s session.
//
// Everything runs on 127.0.0.1 in a temporary folder; it takes about a minute and a half.
#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessionSeconds = 70;
constexpr int kCapacitySeconds = 3;
constexpr int kLateNetworkReports = 100;
constexpr int kLateNetworkDelayMs = 2000;

QString collectorPath;
QString hostPath;

struct Collector
{
    std::unique_ptr<QProcess> process;
    int port = 0;
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/report").arg(port); }
};

Collector startCollector(const QString& database, int port)
{
    Collector collector;
    collector.process.reset(new QProcess);
    collector.process->setProcessChannelMode(QProcess::SeparateChannels);
    collector.process->start(collectorPath,
                             {QStringLiteral("--db"), database, QStringLiteral("--listen"),
                              QStringLiteral("127.0.0.1:%1").arg(port),
                              QStringLiteral("--max-pending"), QStringLiteral("20")});
    if (!collector.process->waitForStarted() || !collector.process->waitForReadyRead(10000))
        return collector;
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"))
              .match(QString::fromUtf8(collector.process->readLine()));
    if (match.hasMatch())
        collector.port = match.captured(1).toInt();
    return collector;
}

void stopCollector(Collector& collector)
{
    collector.process->terminate();
    if (!collector.process->waitForFinished(20000))
        collector.process->kill();
}

// The keys of every stored report, read through the collector's own export.
std::vector<QByteArray> storedKeys(const QString& database)
{
    QProcess exporter;
    exporter.start(collectorPath, {QStringLiteral("export"), QStringLiteral("--db"), database,
                                   QStringLiteral("--format"), QStringLiteral("jsonl")});
    exporter.waitForFinished(60000);
    std::vector<QByteArray> keys;
    const QRegularExpression key(QStringLiteral("\"key\":\"([^\"]*)\""));
    for (const QByteArray& line : exporter.readAllStandardOutput().split('\n')) {
        const QRegularExpressionMatch match = key.match(QString::fromUtf8(line));
        if (match.hasMatch())
            keys.push_back(match.captured(1).toUtf8());
    }
    return keys;
}

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Reports stored per second by a plain client of @p connections keep-alive connections.
double capacity(const QString& url, int connections)
{
    std::atomic<bool> stop{false};
    std::atomic<long> stored{0};
    std::vector<std::thread> clients;
    const QByteArray target = url.toUtf8();
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, target.constData());
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
            const QByteArray body = "type=fleet&capacity=1";
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
            while (!stop) {
                const QByteArray key = "Idempotency-Key: \""
                                       + QUuid::createUuid().toByteArray(QUuid::WithoutBraces)
                                       + "\"";
                curl_slist* headers = curl_slist_append(nullptr, key.constData());
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                long status = 0;
                if (curl_easy_perform(curl) == CURLE_OK
                    && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK
                    && status / 100 == 2)
                    ++stored;
                curl_slist_free_all(headers);
            }
            curl_easy_cleanup(curl);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(kCapacitySeconds));
    stop = true;
    for (std::thread& client : clients)
        client.join();
    return static_cast<double>(stored) / kCapacitySeconds;
}

// Writes @p reports spool files under the names the library gives, bodies unique to the host.
QSet<QByteArray> fillSpool(const QString& dir, int host, int reports)
{
    QDir().mkpath(dir);
    QSet<QByteArray> keys;
    for (int i = 0; i < reports; ++i) {
        const QUuid uuid = QUuid::createUuid();
        QFile file(dir + QLatin1Char('/') + uuid.toString() + QStringLiteral(".report"));
        if (file.open(QIODevice::WriteOnly))
            file.write("type=fleet&host=" + QByteArray::number(host)
                       + "&n=" + QByteArray::number(i));
        keys.insert(uuid.toByteArray(QUuid::WithoutBraces));
    }
    return keys;
}

struct HostResult
{
    long long emptyAfterMs = -1;
    int left = -1;
};

std::vector<HostResult> runHosts(const QString& url, const QStringList& spools)
{
    std::vector<std::unique_ptr<QProcess>> hosts;
    for (const QString& spool : spools) {
        hosts.emplace_back(new QProcess);
        hosts.back()->start(hostPath, {url, spool, QString::number(kSessionSeconds)});
    }
    std::vector<HostResult> results;
    for (auto& host : hosts) {
        host->waitForFinished((kSessionSeconds + 30) * 1000);
        HostResult result;
        std::sscanf(host->readAllStandardOutput().constData(), "%lld %d", &result.emptyAfterMs,
                    &result.left);
        results.push_back(result);
    }
    return results;
}

void report(const char* what, const std::vector<HostResult>& results,
            const QSet<QByteArray>& spooled, const std::vector<QByteArray>& keys, double seconds)
{
    const QSet<QByteArray> distinct(keys.begin(), keys.end());
    int stored = 0;
    for (const QByteArray& key : spooled)
        stored += distinct.contains(key) ? 1 : 0;
    int empty = 0;
    long long last = 0;
    int left = 0;
    for (const HostResult& result : results) {
        if (result.emptyAfterMs >= 0)
            ++empty;
        last = std::max(last, result.emptyAfterMs);
        left += std::max(0, result.left);
    }
    std::printf("%s: %d of %d spooled reports stored, %zu rows for %d keys (%zu stored twice); "
                "%d of %zu spools empty within the session (%d reports left); the last after "
                "%.1f s; the whole run %.1f s\n",
                what, stored, static_cast<int>(spooled.size()), keys.size(),
                static_cast<int>(distinct.size()),
                keys.size() - static_cast<size_t>(distinct.size()), empty, results.size(), left,
                static_cast<double>(last) / 1000, seconds);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: orbel_fleet_drain <orbel-collector> <orbel_fleet_host> "
                             "[hosts] [reports per host]\n");
        return 2;
    }
    collectorPath = QString::fromLocal8Bit(argv[1]);
    hostPath = QString::fromLocal8Bit(argv[2]);
    const int hostCount = argc > 3 ? std::atoi(argv[3]) : 50;
    const int reportsPerHost = argc > 4 ? std::atoi(argv[4]) : 200;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QTemporaryDir work;

    Collector measured = startCollector(work.filePath(QStringLiteral("capacity.db")), 0);
    if (measured.port == 0)
        return 1;
    const double perSecond = capacity(measured.url(), hostCount);
    stopCollector(measured);
    const double total = static_cast<double>(hostCount) * reportsPerHost;
    std::printf("collector capacity (--max-pending 20, %d connections): %.0f reports/s, so %.0f "
                "reports take %.1f s at capacity\n",
                hostCount, perSecond, total, total / perSecond);

    Collector fleet = startCollector(work.filePath(QStringLiteral("fleet.db")), 0);
    if (fleet.port == 0)
        return 1;
    QStringList spools;
    QSet<QByteArray> spooled;
    for (int h = 0; h < hostCount; ++h) {
        spools.append(work.filePath(QStringLiteral("host%1").arg(h)));
        spooled.unite(fillSpool(spools.back(), h, reportsPerHost));
    }
    const Clock::time_point fleetStart = Clock::now();
    const std::vector<HostResult> fleetResults = runHosts(fleet.url(), spools);
    const double fleetSeconds = std::chrono::duration<double>(Clock::now() - fleetStart).count();
    stopCollector(fleet);
    report("fleet", fleetResults, spooled, storedKeys(work.filePath(QStringLiteral("fleet.db"))),
           fleetSeconds);

    // The network comes up two seconds after the host starts.
    const int port = freeLoopbackPort();
    const QString lateSpool = work.filePath(QStringLiteral("late"));
    const QSet<QByteArray> lateSpooled = fillSpool(lateSpool, 0, kLateNetworkReports);
    const Clock::time_point lateStart = Clock::now();
    QProcess host;
    host.start(hostPath, {QStringLiteral("http://127.0.0.1:%1/report").arg(port), lateSpool,
                          QString::number(kSessionSeconds)});
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateNetworkDelayMs));
    Collector late = startCollector(work.filePath(QStringLiteral("late.db")), port);
    host.waitForFinished((kSessionSeconds + 30) * 1000);
    HostResult lateResult;
    std::sscanf(host.readAllStandardOutput().constData(), "%lld %d", &lateResult.emptyAfterMs,
                &lateResult.left);
    const double lateSeconds = std::chrono::duration<double>(Clock::now() - lateStart).count();
    stopCollector(late);
    report("late network", {lateResult}, lateSpooled,
           storedKeys(work.filePath(QStringLiteral("late.db"))), lateSeconds);
    curl_global_cleanup();
    return 0;
}
