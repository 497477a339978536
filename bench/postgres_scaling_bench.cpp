// Scale-out on one PostgreSQL: 1, 2 and 4 collectors (each its own HTTP server, writer and
// database session, as separate machines would run them) share 64 keep-alive connections and
// one database server that the benchmark starts itself. The floor is one collector in the same
// run; the HTTP-only server with 64 connections shows what HTTP alone would allow.
#include "IngestClients.h"

#include "Stats.h"
#include "http/IngestRoutes.h"
#include "store/PostgresStore.h"
#include "support/PostgresServer.h"
#include "writer/GroupCommitWriter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr int kConnections = 64;
constexpr int kReportsPerRound = 12800;

PostgresServer& server()
{
    static PostgresServer instance;
    return instance;
}

/** One collector process's parts: a writer on its own session, and the server in front. */
class InProcessCollector
{
public:
    explicit InProcessCollector(const std::string& uri)
    {
        const GroupCommitWriter::StoreOpener open
            = [uri](std::string* error) { return openPostgresStore(uri, error); };
        std::string error;
        m_writer = std::make_unique<GroupCommitWriter>(
            open(&error), open, GroupCommitWriter::Limits{}, [](const std::string&) {});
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
    std::vector<std::unique_ptr<InProcessCollector>> collectors;
    std::vector<int> ports;
    for (int i = 0; i < state.range(0); ++i) {
        collectors.push_back(std::make_unique<InProcessCollector>(server().uri()));
        ports.push_back(collectors.back()->port());
    }
    Clients clients(ports, kConnections, kReportsPerRound);
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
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

} // namespace

BENCHMARK(BM_PostgresCollectors)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresScalingHttpFloor)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
