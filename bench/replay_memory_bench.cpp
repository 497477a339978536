// What a host's first start with a large spool costs: the host's thread in reportStartup next
// to a bare readdir + stat of the folder, and the growth of resident memory until the spool is
// drained, each in a fresh host process (replay_memory_child.cpp) against a loopback server.
// Reports are 40 bytes under the names the library gives them; past the spool's bound of
// 10,000 files the oldest are removed, so the larger spools post 10,000. ORBEL_REPLAY_CHILD
// names another build's child, to set one version of the library against another.
#include "BenchSupport.h"

#include "support/LoopbackServer.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void BM_ReplayFreshHost(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    LoopbackServer server(LoopbackServer::KeepAlive::On);
    server.setRecording(false);
    double hostUs = 0;
    double floorUs = 0;
    double growthKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir spool;
        writeReportFiles(spool.path(), files, 40);
        state.ResumeTiming();
        const char* other = std::getenv("ORBEL_REPLAY_CHILD");
        const std::string command = std::string(other ? other : ORBEL_REPLAY_MEMORY_CHILD) + " '"
                                    + server.url().toStdString() + "' '"
                                    + spool.path().toStdString() + "'";
        FILE* child = ::popen(command.c_str(), "r");
        long long host = -1;
        long long floor = -1;
        long before = -1;
        long peak = -1;
        const int read
            = child ? std::fscanf(child, "%lld %lld %ld %ld", &host, &floor, &before, &peak) : 0;
        const int status = child ? ::pclose(child) : -1;
        if (read != 4 || status != 0) {
            state.SkipWithError("the host process failed");
            return;
        }
        hostUs += static_cast<double>(host);
        floorUs += static_cast<double>(floor);
        growthKb += static_cast<double>(peak - before);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["host_thread_ms"] = hostUs / runs / 1000;
    state.counters["readdir_stat_ms"] = floorUs / runs / 1000;
    state.counters["ratio"] = floorUs > 0 ? hostUs / floorUs : 0;
    state.counters["rss_growth_kB"] = growthKb / runs;
    state.counters["posted"] = static_cast<double>(server.requestCount()) / runs;
}

BENCHMARK(BM_ReplayFreshHost)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
