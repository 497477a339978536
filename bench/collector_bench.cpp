// Report server ingestion: keyed reports posted from 10, 100 and 1,000 keep-alive connections to
// the collector (the SQLite store, durable group commits), against two floors from the same run:
// the same HTTP server answering 200 without storing, and bare batched inserts into
// SQLite with the same durability.
#include "IngestClients.h"

#include "Stats.h"
#include "ingest/IngestRoutes.h"
#include "store/sqlite/SqliteStore.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr int kReportsPerIteration = 20000;

void runClients(benchmark::State& state, int port)
{
    Clients clients({port}, static_cast<int>(state.range(0)), kReportsPerIteration);
    const double cpuBefore = processCpuSeconds();
    const double writtenBefore = storageWrittenBytes();
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    const double reports = static_cast<double>(state.iterations()) * kReportsPerIteration;
    setCpuCounters(state, clients.cpuSeconds(), processCpuSeconds() - cpuBefore, reports);
    state.counters["written_kB"] = (storageWrittenBytes() - writtenBefore) / 1024 / reports;
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

void BM_CollectorIngest(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    std::string error;
    const GroupCommitWriter::StoreOpener open
        = [path](std::string* e) { return openSqliteStore(path, e); };
    GroupCommitWriter::Limits limits;
    limits.window = std::chrono::microseconds(state.range(1));
    limits.quietGap = std::chrono::microseconds(state.range(2));
    GroupCommitWriter writer(open(&error), open, limits, [](const std::string&) {});
    Stats stats;
    RunningServer running(
        [&](HttpServer& server) { addIngestRoutes(server, writer, stats, IngestSettings{}); });
    const WriterBatchCounters batches;
    runClients(state, running.port());
    batches.set(state);
}

// The same server with the same settings, answering 200 as soon as each body is read.
void BM_HttpOnlyFloor(benchmark::State& state)
{
    RunningServer running(addHttpOnlyRoute);
    runClients(state, running.port());
}

// What SQLite alone does with the same bytes: one table with a unique key, the body and the
// decoded fields, one prepared insert per report in transactions of state.range(0) rows, WAL and
// synchronous=FULL, from one thread. No second table, no time or type index.
void BM_SqliteBatchFloor(benchmark::State& state)
{
    QTemporaryDir dir;
    sqlite3* db = nullptr;
    sqlite3_open(dir.filePath(QStringLiteral("floor.db")).toUtf8().constData(), &db);
    sqlite3_exec(
        db,
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE reports (id INTEGER PRIMARY KEY, key TEXT UNIQUE, body BLOB, fields TEXT)",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO reports (key, body, fields) VALUES (?1, ?2, ?3)", -1,
                       &insert, nullptr);
    const std::string body = reportBody();
    const std::string fields = reportFieldsJson();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int first = 0; first < kReportsPerIteration; first += batch) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int n = first; n < first + batch; ++n) {
                const std::string key = newKey();
                sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()),
                                  SQLITE_STATIC);
                sqlite3_bind_text(insert, 3, fields.data(), static_cast<int>(fields.size()),
                                  SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

// The collector's store alone, without HTTP: batches of state.range(0) keyed reports.
void BM_StoreWriteBatch(benchmark::State& state)
{
    QTemporaryDir dir;
    std::string error;
    std::unique_ptr<Store> store
        = openSqliteStore(dir.filePath(QStringLiteral("reports.db")).toStdString(), &error);
    std::vector<ReportRecord> batch(static_cast<size_t>(state.range(0)));
    for (ReportRecord& report : batch) {
        report.rawBody = reportBody();
        report.fieldsJson = reportFieldsJson();
        report.type = "recommend";
        report.productId = "bench";
        report.productVersion = "1.0";
    }
    std::vector<WriteOutcome> outcomes;
    std::int64_t receivedAtMs = 1700000000000;
    for (auto _ : state) {
        for (int first = 0; first < kReportsPerIteration; first += static_cast<int>(batch.size())) {
            for (ReportRecord& report : batch) {
                report.idempotencyKey = newKey();
                report.receivedAtMs = ++receivedAtMs; // as the clock gives them
            }
            if (!store->writeBatch(batch, {}, &outcomes, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            store->betweenBatches(); // as the writer does once the batch is answered
        }
    }
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

} // namespace

// 10, 100 and 1,000 connections; the collector's with the writer's window and quiet gap
// (microseconds) too.
BENCHMARK(BM_CollectorIngest)
    ->ArgsProduct({{10, 100, 1000}, {500}, {0, 200}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpOnlyFloor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Batches as large as the connections can make them: one report in flight per connection.
BENCHMARK(BM_SqliteBatchFloor)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWriteBatch)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
