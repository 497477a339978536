// PostgreSQL ingestion: batches of keyed ~1 KB reports through PostgresStore::writeBatch, on
// a server of its own, next to two references in the same run, each one transaction per batch
// into a table without keys or indexes: the floor, COPY of the same bodies (the fastest way in),
// and plain libpq inserting them one round trip per row (what a simple store would do).
#include "store/postgres/PostgresStore.h"
#include "support/PostgresServer.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

using namespace OrbelCollector;

namespace {

// Length of the whole form body, not of the payload alone: the prefix "type=status&payload=" is 20
// characters, so the bodies below add 1024 - 20 = 1004 x's.
constexpr int kBodyBytes = 1024;

PostgresServer& server()
{
    // Built on the first call and then shared by the three benchmarks, so tables and rows written
    // by one run are still there for the next.
    static PostgresServer instance;
    return instance;
}

// Leaves the idempotency key and the receive time unset; storeWriteBatch fills them in before each
// write.
std::vector<ReportRecord> batchOf(int reports)
{
    std::vector<ReportRecord> batch(static_cast<std::size_t>(reports));
    for (ReportRecord& report : batch) {
        report.type = "status";
        report.productId = "editor";
        report.productVersion = "4.2.1";
        report.rawBody = "type=status&payload=" + std::string(kBodyBytes - 20, 'x');
        report.fieldsJson = "{\"type\":\"status\"}";
    }
    return batch;
}

void storeWriteBatch(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError(server().failure().c_str());
        return;
    }
    std::string error;
    std::unique_ptr<Store> store = openPostgresStore(server().uri(), &error);
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    static long long nextKey = 0; // keys stay unique across repetitions
    std::vector<ReportRecord> batch = batchOf(static_cast<int>(state.range(0)));
    std::vector<WriteOutcome> outcomes;
    for (auto _ : state) {
        // Each iteration gives the same records new keys, so the bodies are built once and only
        // the short key strings add to the measured time.
        for (ReportRecord& report : batch) {
            report.idempotencyKey = "bench-" + std::to_string(nextKey++);
            // A counter, not a clock: the increment above has already happened, so "bench-0" is
            // stored with time 1.
            report.receivedAtMs = nextKey;
        }
        if (!store->writeBatch(batch, {}, &outcomes, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void copyFloor(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError(server().failure().c_str());
        return;
    }
    PGconn* connection = PQconnectdb(server().uri().c_str());
    PQclear(PQexec(connection, "CREATE TABLE IF NOT EXISTS floor_reports (body BYTEA NOT NULL)"));
    const std::string body = "type=status&payload=" + std::string(kBodyBytes - 20, 'x');
    // The literal holds two backslashes and an x. COPY's text format reads the pair as one
    // backslash, so bytea's input sees \x and then the digits.
    std::string line = "\\\\x"; // a backslash, escaped for COPY, starts bytea's hex form
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char byte : body) {
        // High half first: 't' is 0x74 and becomes "74". The finished line is 3 + 2048 + 1 = 2052
        // bytes, encoded once, outside the timed loop.
        line += kHex[byte >> 4];
        line += kHex[byte & 15];
    }
    line += '\n';
    for (auto _ : state) {
        PQclear(PQexec(connection, "BEGIN"));
        PQclear(PQexec(connection, "COPY floor_reports (body) FROM STDIN"));
        for (int i = 0; i < state.range(0); ++i) {
            PQputCopyData(connection, line.data(), static_cast<int>(line.size()));
        }
        PQputCopyEnd(connection, nullptr);
        // The server's verdict on the COPY arrives here, after the end marker; queuing the rows
        // does not show whether they were accepted.
        PGresult* copied = PQgetResult(connection);
        bool ok = PQresultStatus(copied) == PGRES_COMMAND_OK;
        PQclear(copied);
        // libpq counts the command as finished only once PQgetResult returns null.
        while (PGresult* rest = PQgetResult(connection)) {
            PQclear(rest);
        }
        PGresult* commit = PQexec(connection, "COMMIT");
        // Both results matter: COMMIT on a failed transaction rolls back yet still reports
        // PGRES_COMMAND_OK.
        ok = ok && PQresultStatus(commit) == PGRES_COMMAND_OK;
        PQclear(commit);
        if (!ok) {
            state.SkipWithError(PQerrorMessage(connection));
            // Leaves the loop rather than the function, so that the connection is still closed
            // below.
            break;
        }
    }
    PQfinish(connection);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void rowByRowReference(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError(server().failure().c_str());
        return;
    }
    PGconn* connection = PQconnectdb(server().uri().c_str());
    PQclear(PQexec(connection, "CREATE TABLE IF NOT EXISTS floor_reports (body BYTEA NOT NULL)"));
    const std::string body = "type=status&payload=" + std::string(kBodyBytes - 20, 'x');
    const char* values[] = {body.data()};
    const int lengths[] = {static_cast<int>(body.size())};
    // Format 1 is binary: the raw bytes travel without hex, and libpq takes their size from
    // lengths.
    const int formats[] = {1};
    for (auto _ : state) {
        PQclear(PQexec(connection, "BEGIN"));
        for (int i = 0; i < state.range(0); ++i) {
            // PQexecParams waits for the server's answer, which makes each row a round trip.
            PQclear(PQexecParams(connection, "INSERT INTO floor_reports (body) VALUES ($1::bytea)",
                                 1, nullptr, values, lengths, formats, 0));
        }
        PGresult* commit = PQexec(connection, "COMMIT");
        const bool ok = PQresultStatus(commit) == PGRES_COMMAND_OK;
        PQclear(commit);
        if (!ok) {
            state.SkipWithError(PQerrorMessage(connection));
            break;
        }
    }
    PQfinish(connection);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Wall time, because much of the work happens in the server's processes, which this process's CPU
// time would leave out.
BENCHMARK(storeWriteBatch)
    ->Arg(1)
    ->Arg(100)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(copyFloor)->Arg(1)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rowByRowReference)
    ->Arg(1)
    ->Arg(100)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
