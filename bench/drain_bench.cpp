// Delivery throughput: a spool drained to a loopback server, against a plain libcurl client
// posting the same bodies from 10 threads over keep-alive connections.
#include "BenchSupport.h"

#include "../src/delivery/CurlHandle.h"
#include "../src/delivery/FailureBreaker.h"
#include "../tests/support/LoopbackServer.h"

#include <OrbelReport.h>

#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kClientThreads = 10;
constexpr int kBodyBytes = 1024;

struct TlsFiles {
    QTemporaryDir dir;
    std::string cert;
    std::string key;
    bool ok = false;
    TlsFiles() { ok = makeTestCertificate(dir.path().toStdString(), &cert, &key); }
};

TlsFiles& tlsFiles()
{
    static TlsFiles files;
    return files;
}

std::unique_ptr<LoopbackServer> makeServer(bool https)
{
    std::unique_ptr<LoopbackServer> server;
    if (https)
        server.reset(new LoopbackServer(LoopbackServer::KeepAlive::On, tlsFiles().cert, tlsFiles().key));
    else
        server.reset(new LoopbackServer(LoopbackServer::KeepAlive::On));
    server->setRecording(false);
    return server;
}

void drain(benchmark::State& state, bool https)
{
    if (https && !tlsFiles().ok) {
        state.SkipWithError("openssl could not make a test certificate");
        return;
    }
    const int reports = static_cast<int>(state.range(0));
    std::unique_ptr<LoopbackServer> server = makeServer(https);
    OrbelDelivery::FailureBreaker::afterHttpAnswer();
    OrbelDelivery::ensureCurlGlobalInit();
    OrbelDelivery::trustOnlyCaFileForTesting(https ? QByteArray::fromStdString(tlsFiles().cert) : QByteArray());
    OrbelReport* reporter = OrbelReport::instanse();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir spool;
        writeSpoolFiles(spool.path(), reports, kBodyBytes);
        reporter->reportInitialize(server->url(), spool.path());
        const int before = server->requestCount();
        state.ResumeTiming();
        reporter->reportStartup(QStringLiteral("*.report"));
        QThreadPool::globalInstance()->waitForDone();
        if (server->requestCount() - before != reports)
            state.SkipWithError("not every report was delivered");
    }
    OrbelReport::release();
    OrbelDelivery::trustOnlyCaFileForTesting(QByteArray());
    state.SetItemsProcessed(state.iterations() * reports);
}

void BM_Drain(benchmark::State& state) { drain(state, false); }
void BM_DrainHttps(benchmark::State& state) { drain(state, true); }

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The floor: ten threads, each reusing one easy handle (so one keep-alive connection, and one
// TLS session) for its share of the bodies.
void curlFloor(benchmark::State& state, bool https)
{
    if (https && !tlsFiles().ok) {
        state.SkipWithError("openssl could not make a test certificate");
        return;
    }
    const int reports = static_cast<int>(state.range(0));
    std::unique_ptr<LoopbackServer> server = makeServer(https);
    const std::string url = server->url().toStdString();
    const std::string body = "n=1&pad=" + std::string(kBodyBytes - 8, 'x');
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t) {
            threads.emplace_back([&, t] {
                CURL* curl = curl_easy_init();
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
                if (https)
                    curl_easy_setopt(curl, CURLOPT_CAINFO, tlsFiles().cert.c_str());
                for (int i = t; i < reports; i += kClientThreads)
                    curl_easy_perform(curl);
                curl_easy_cleanup(curl);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    state.SetItemsProcessed(state.iterations() * reports);
}

void BM_CurlFloor(benchmark::State& state) { curlFloor(state, false); }
void BM_CurlFloorHttps(benchmark::State& state) { curlFloor(state, true); }

BENCHMARK(BM_Drain)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlFloor)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DrainHttps)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlFloorHttps)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
