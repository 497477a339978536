// The cost of counting into the collector's metrics on a request's path, against a bare atomic
// increment, and of a whole scrape.
#include "Metrics.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

using namespace OrbelCollector;

namespace {

Metrics& shared()
{
    static Metrics metrics;
    return metrics;
}

// The floor: one relaxed atomic increment, the least a shared count can cost.
void BM_MetricsFloorAtomicIncrement(benchmark::State& state)
{
    static std::atomic<std::uint64_t> count{0};
    for (auto _ : state)
        count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(count.load());
}

void BM_MetricsCounterAdd(benchmark::State& state)
{
    for (auto _ : state)
        shared().stored.add();
}

// What the writer adds to each commit: a latency and a batch size.
void BM_MetricsObserveCommit(benchmark::State& state)
{
    std::uint64_t i = 0;
    for (auto _ : state)
        shared().observeCommit(++i % 500, std::chrono::microseconds(i % 20000));
}

// What a dashboard request adds: a timer around it.
void BM_MetricsScopedTimer(benchmark::State& state)
{
    Histogram& route = shared().dashboardRoute("/products");
    for (auto _ : state) {
        const ScopedTimer timer(route);
    }
}

// A scrape with a dozen dashboard routes.
void BM_MetricsRender(benchmark::State& state)
{
    Metrics metrics;
    for (int i = 0; i < 12; ++i)
        metrics.dashboardRoute("/route" + std::to_string(i)).observe(0.01 * i);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = renderMetrics(metrics);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(BM_MetricsFloorAtomicIncrement)->Threads(1)->Threads(4);
BENCHMARK(BM_MetricsCounterAdd)->Threads(1)->Threads(4);
BENCHMARK(BM_MetricsObserveCommit)->Threads(1)->Threads(4);
BENCHMARK(BM_MetricsScopedTimer)->Threads(1)->Threads(4);
BENCHMARK(BM_MetricsRender);
