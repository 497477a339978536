// Drains over a link with real round-trip delay: 500 spooled 1 KB reports posted by the
// library, by the floor (a plain libcurl client whose ten threads each reuse one easy handle,
// so one keep-alive connection each) and by a client that opens a new connection per post.
// Each process runs one benchmark once: a second run would find the library's connections of
// the first still open, and the connection count is the point. tools/bench-network.sh makes
// the link and runs this in the client's network namespace.
//
//   orbel_network_bench --url=URL [--ca=FILE] [--stats-url=URL] --benchmark_filter=NAME
#include "NetworkSupport.h"

#include "delivery/CurlGlobal.h"
#include "delivery/TestCertificateAuthority.h"

#include <Log.h>
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kReports = 500;
constexpr int kBodyBytes = 1024;
constexpr int kClientThreads = 10;
constexpr std::chrono::seconds kRunDeadline(60);
constexpr long kTransferTimeoutSeconds = 30;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void recordRun(benchmark::State& state, int delivered, double seconds, long connections)
{
    state.SetIterationTime(seconds);
    const ServerTally tally = takeServerTally();
    state.counters["delivered"] = delivered;
    state.counters["reports_per_s"] = seconds > 0 ? delivered / seconds : 0;
    state.counters["connections"] = static_cast<double>(connections);
    state.counters["server_connections"] = static_cast<double>(tally.connections);
    state.counters["tls_resumed"] = static_cast<double>(tally.resumed);
    if (delivered != kReports)
        state.SkipWithError("not every report was delivered in time");
}

void BM_LibraryDrain(benchmark::State& state)
{
    const NetworkTarget& target = networkTarget();
    OrbelDelivery::ensureCurlGlobalInit();
    // The library's own hook for a test CA, as the loopback benchmarks use it.
    OrbelDelivery::trustOnlyCaFileForTesting(QByteArray::fromStdString(target.caFile));
    OrbelReport* reporter = OrbelReport::instanse();
    for (auto _ : state) {
        QTemporaryDir spool;
        writeReportSpool(spool.path(), kReports, kBodyBytes);
        reporter->reportInitialize(QString::fromStdString(target.url), spool.path());
        const long opensBefore = tcpActiveOpens();
        const Clock::time_point start = Clock::now();
        reporter->reportStartup(QStringLiteral("*.report"));
        const bool finished = QThreadPool::globalInstance()->waitForDone(
            static_cast<int>(std::chrono::milliseconds(kRunDeadline).count()));
        const double seconds = secondsSince(start);
        const long connections = tcpActiveOpens() - opensBefore;
        const int delivered = kReports - countReportFiles(spool.path());
        if (!finished) {
            // Jobs still wait on the network; the pool would hold the exit until they end.
            std::fprintf(stderr, "the drain did not end within %lld s (%d delivered)\n",
                         static_cast<long long>(kRunDeadline.count()), delivered);
            std::_Exit(3);
        }
        recordRun(state, delivered, seconds, connections);
    }
    OrbelReport::release();
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

struct EasyCleanup
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

enum class Connections {
    KeepAlive,  // each thread reuses its easy handle's connection
    NewPerPost, // each post opens a connection and closes it after the answer
};

// Ten threads, each with one easy handle for its share of the bodies. With a new connection per
// post the handle still keeps its TLS session, so every reconnect may resume it.
void postFromThreads(benchmark::State& state, Connections connections)
{
    const NetworkTarget& target = networkTarget();
    std::vector<std::string> bodies;
    for (int i = 0; i < kReports; ++i)
        bodies.push_back(reportBody(i, kBodyBytes));
    for (auto _ : state) {
        std::atomic<int> delivered{0};
        const long opensBefore = tcpActiveOpens();
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + kRunDeadline;
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t) {
            threads.emplace_back([&, t] {
                const EasyHandle curl(curl_easy_init());
                if (!curl)
                    return;
                curl_easy_setopt(curl.get(), CURLOPT_URL, target.url.c_str());
                curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
                curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discard);
                if (!target.caFile.empty())
                    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, target.caFile.c_str());
                if (connections == Connections::NewPerPost)
                    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
                for (int i = t; i < kReports && Clock::now() < deadline; i += kClientThreads) {
                    const std::string& body = bodies[static_cast<size_t>(i)];
                    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                                     static_cast<curl_off_t>(body.size()));
                    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
                    long status = 0;
                    if (curl_easy_perform(curl.get()) == CURLE_OK
                        && curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status)
                               == CURLE_OK
                        && status >= 200 && status <= 299)
                        ++delivered;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        const double seconds = secondsSince(start);
        recordRun(state, delivered.load(), seconds, tcpActiveOpens() - opensBefore);
    }
}

void BM_KeepAliveFloor(benchmark::State& state)
{
    postFromThreads(state, Connections::KeepAlive);
}
void BM_NewConnectionPerPost(benchmark::State& state)
{
    postFromThreads(state, Connections::NewPerPost);
}

BENCHMARK(BM_LibraryDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAliveFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnectionPerPost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Takes this program's own --name=value flags out of argv; false on one it does not know.
bool takeTargetFlags(int* argc, char** argv, NetworkTarget* target)
{
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        const auto valueOf = [&arg](const char* flag) -> const char* {
            const size_t length = std::strlen(flag);
            return arg.compare(0, length, flag) == 0 ? arg.c_str() + length : nullptr;
        };
        if (const char* url = valueOf("--url="))
            target->url = url;
        else if (const char* ca = valueOf("--ca="))
            target->caFile = ca;
        else if (const char* stats = valueOf("--stats-url="))
            target->statsUrl = stats;
        else if (arg.compare(0, 12, "--benchmark_") == 0)
            argv[kept++] = argv[i];
        else
            return false;
    }
    *argc = kept;
    return !target->url.empty();
}

} // namespace

int main(int argc, char** argv)
{
    // The stand-in logger's stderr lines would only slow the pool threads.
    SetLogEcho(false);
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    NetworkTarget target;
    if (!takeTargetFlags(&argc, argv, &target)) {
        std::fprintf(stderr,
                     "usage: %s --url=URL [--ca=FILE] [--stats-url=URL] [--benchmark_...]\n",
                     argv[0]);
        return 2;
    }
    setNetworkTarget(target);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
