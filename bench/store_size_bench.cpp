// Ingest into a store that already holds many reports against an empty one: the collector's
// SQLite store alone, batches of 100 keyed reports (what the writer makes at 100 connections).
// The filled store holds ORBEL_BENCH_FILLED_STORE_REPORTS reports (1,000,000 unless set;
// `make bench-large-store` runs it with 10,000,000), each under a random key as hosts send them.
#include "IngestClients.h"

#include "store/sqlite/SqliteStore.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr int kReportsPerIteration = 20000;
constexpr int kBatch = 100;
constexpr int kFillBatch = 10000;
constexpr std::int64_t kDefaultFilledReports = 1000000;

std::int64_t filledReports()
{
    const char* value = std::getenv("ORBEL_BENCH_FILLED_STORE_REPORTS");
    return value && *value ? std::strtoll(value, nullptr, 10) : kDefaultFilledReports;
}

std::vector<ReportRecord> reports(int count)
{
    std::vector<ReportRecord> batch(static_cast<size_t>(count));
    for (ReportRecord& report : batch) {
        report.rawBody = reportBody();
        report.fieldsJson = reportFieldsJson();
        report.type = "recommend";
        report.productId = "bench";
        report.productVersion = "1.0";
    }
    return batch;
}

bool writeBatches(Store& store, std::vector<ReportRecord>& batch, std::int64_t total,
                  std::int64_t* receivedAtMs, std::string* error)
{
    std::vector<WriteOutcome> outcomes;
    for (std::int64_t written = 0; written < total;
         written += static_cast<std::int64_t>(batch.size())) {
        for (ReportRecord& report : batch) {
            report.idempotencyKey = newKey();
            report.receivedAtMs = ++*receivedAtMs;
        }
        if (!store.writeBatch(batch, {}, &outcomes, error))
            return false;
        store.betweenBatches(); // as the writer does once the batch is answered
    }
    return true;
}

/** The filled store, built once per process: repetitions add to it rather than build it again. */
struct FilledStore
{
    QTemporaryDir dir;
    std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    std::int64_t receivedAtMs = 1700000000000;
    bool filled = false;
};

void BM_StoreIngestBySize(benchmark::State& state)
{
    static FilledStore filledStore;
    QTemporaryDir emptyDir;
    const bool empty = state.range(0) == 0;
    const std::string path
        = empty ? emptyDir.filePath(QStringLiteral("reports.db")).toStdString() : filledStore.path;
    std::int64_t emptyReceivedAtMs = 1700000000000;
    std::int64_t& receivedAtMs = empty ? emptyReceivedAtMs : filledStore.receivedAtMs;
    std::string error;
    std::unique_ptr<Store> store = openSqliteStore(path, &error);
    if (store && !empty && !filledStore.filled) {
        std::vector<ReportRecord> fill = reports(kFillBatch);
        filledStore.filled = writeBatches(*store, fill, state.range(0), &receivedAtMs, &error);
        if (!filledStore.filled)
            store.reset();
    }
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<ReportRecord> batch = reports(kBatch);
    for (auto _ : state) {
        if (!writeBatches(*store, batch, kReportsPerIteration, &receivedAtMs, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("BM_StoreIngestBySize", BM_StoreIngestBySize)
        ->Arg(0)
        ->Arg(filledReports())
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
