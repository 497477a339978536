// Scale-out on one PostgreSQL: 1, 2 and 4 collectors (each its own HTTP server, writer and
// database session, as separate machines would run them) share 64 keep-alive connections and
// one database server that the benchmark starts itself. The floor is one collector in the same
// run; the HTTP-only server with 64 connections shows what HTTP alone would allow, and pgbench
// with 64 sessions, each inserting one report per transaction into a table like the reports
// table, what the database gives without any batching.
#include "IngestClients.h"

#include "Stats.h"
#include "http/IngestRoutes.h"
#include "store/PostgresStore.h"
#include "support/PostgresServer.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr int kConnections = 64;
constexpr int kReportsPerRound = 12800;

PostgresServer& server()
{
    // pgbench's sessions and the collectors' own, with room to spare.
    static PostgresServer instance(kConnections + 36);
    return instance;
}

/** One collector process's parts: a writer on its own session, and the server in front. */
class InProcessCollector
{
public:
    InProcessCollector(const std::string& uri, GroupCommitWriter::Limits limits)
    {
        const GroupCommitWriter::StoreOpener open
            = [uri](std::string* error) { return openPostgresStore(uri, error); };
        std::string error;
        m_writer = std::make_unique<GroupCommitWriter>(open(&error), open, limits,
                                                       [](const std::string&) {});
        m_running = std::make_unique<RunningServer>([this](HttpServer& http) {
            addIngestRoutes(http, *m_writer, m_stats, IngestSettings{});
        });
    }
    int port() const { return m_running->port(); }

private:
    Stats m_stats;
    std::unique_ptr<GroupCommitWriter> m_writer;
    std::unique_ptr<RunningServer> m_running; // stops before the writer goes
};

void BM_PostgresCollectors(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError(server().failure().c_str());
        return;
    }
    GroupCommitWriter::Limits limits;
    limits.writers = static_cast<int>(state.range(1));
    std::vector<std::unique_ptr<InProcessCollector>> collectors;
    std::vector<int> ports;
    for (int i = 0; i < state.range(0); ++i) {
        collectors.push_back(std::make_unique<InProcessCollector>(server().uri(), limits));
        ports.push_back(collectors.back()->port());
    }
    Clients clients(ports, kConnections, kReportsPerRound);
    const WriterBatchCounters batches;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    const double reports = static_cast<double>(state.iterations()) * kReportsPerRound;
    setCpuCounters(state, clients.cpuSeconds(), processCpuSeconds() - cpuBefore, reports);
    batches.set(state);
    state.SetItemsProcessed(state.iterations() * kReportsPerRound);
}

// The same 64 connections to one server that answers 200 without storing.
void BM_PostgresScalingHttpFloor(benchmark::State& state)
{
    RunningServer running(addHttpOnlyRoute);
    Clients clients({running.port()}, kConnections, kReportsPerRound);
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kReportsPerRound);
}

std::string pgbenchPath()
{
    std::string dir;
    if (FILE* pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[512];
        if (fgets(line, sizeof line, pipe))
            dir = line;
        pclose(pipe);
    }
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' '))
        dir.pop_back();
    const std::string candidate = dir + "/pgbench";
    if (!dir.empty() && std::ifstream(candidate).good())
        return candidate;
    return "/usr/lib/postgresql/15/bin/pgbench";
}

std::string hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// The peer: pgbench's 64 sessions, each committing one insert of one report at a time into a
// table with a unique key, as a server that stores each request in its own transaction does.
void BM_PgbenchOneInsertPerCommit(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError(server().failure().c_str());
        return;
    }
    PGconn* connection = PQconnectdb(server().uri().c_str());
    PGresult* created
        = PQexec(connection, "DROP TABLE IF EXISTS pgbench_reports; CREATE TABLE "
                             "pgbench_reports (id BIGSERIAL PRIMARY KEY, idempotency_key TEXT "
                             "UNIQUE NOT NULL, received_at_ms BIGINT NOT NULL, body BYTEA NOT "
                             "NULL, fields_json TEXT NOT NULL)");
    const bool ready = PQresultStatus(created) == PGRES_COMMAND_OK;
    PQclear(created);
    PQfinish(connection);
    if (!ready) {
        state.SkipWithError("cannot create pgbench's table");
        return;
    }
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("insert.sql")).toStdString();
    std::ofstream(script) << "INSERT INTO pgbench_reports (idempotency_key, received_at_ms, body, "
                             "fields_json) VALUES (gen_random_uuid()::text, 1700000000000, "
                             "decode('"
                          << hex(reportBody()) << "', 'hex'), $json$" << reportFieldsJson()
                          << "$json$);\n";
    const std::string command = pgbenchPath() + " -n -M prepared -c " + std::to_string(kConnections)
                                + " -j 8 -T 5 -f " + script + " '" + server().uri() + "' 2>&1";
    for (auto _ : state) {
        double tps = 0;
        long long transactions = 0;
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char line[512];
            while (fgets(line, sizeof line, pipe)) {
                output += line;
                std::sscanf(line, "number of transactions actually processed: %lld", &transactions);
                std::sscanf(line, "tps = %lf", &tps);
            }
            pclose(pipe);
        }
        if (tps <= 0 || transactions <= 0) {
            state.SkipWithError(("pgbench gave no figure: " + output).c_str());
            return;
        }
        state.SetIterationTime(static_cast<double>(transactions) / tps);
        state.SetItemsProcessed(state.items_processed() + transactions);
    }
}

} // namespace

BENCHMARK(BM_PgbenchOneInsertPerCommit)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Collectors, and the writer threads (database sessions) of each.
BENCHMARK(BM_PostgresCollectors)
    ->ArgsProduct({{1, 2, 4}, {1, 4}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresScalingHttpFloor)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
