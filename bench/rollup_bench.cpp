// The dashboard's roll-ups after a bulk import of a million reports (set
// ORBEL_BENCH_ROLLUP_REPORTS for another size; `make bench-rollup-10m` runs ten million), into
// SQLite and into a PostgreSQL server the benchmark starts itself: the catch-up against the floor
// of reading every report once, and the first page while it runs. On both engines (on SQLite the
// roll-ups and the writer share one write lock), bursts of keyed reports posted beside the
// catch-up with the dashboard polled, against the same bursts with the roll-ups current.
#include "GeneratedReports.h"
#include "IngestClients.h"

#include "Stats.h"
#include "UtcTime.h"
#include "dashboard/DashboardRoutes.h"
#include "dashboard/Rollup.h"
#include "http/Listener.h"
#include "ingest/IngestRoutes.h"
#include "store/Migrations.h"
#include "store/Store.h"
#include "support/DashboardSeed.h"
#include "support/DashboardServer.h"
#include "writer/GroupCommitWriter.h"
#ifdef ORBEL_BENCH_WITH_POSTGRESQL
#include "support/PostgresServer.h"
#endif

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace OrbelCollector;

namespace {

const char* const kToken = "bench-token";
const char* const kYear = "from=2025-12-01&to=2026-11-30";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::int64_t backlogReports()
{
    const char* size = std::getenv("ORBEL_BENCH_ROLLUP_REPORTS");
    const long long parsed = size ? std::atoll(size) : 0;
    return parsed > 0 ? parsed : 1000000;
}

std::string sqlitePath()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = length > 0 ? std::string(path, static_cast<size_t>(length)) : "./x";
    return dir.substr(0, dir.rfind('/') + 1) + "rollup-bench-" + std::to_string(backlogReports())
           + "-v" + std::to_string(migrations().back().version) + ".db";
}

bool fillReports(Database& db, std::string* error)
{
    std::fprintf(stderr, "importing %lld reports\n", static_cast<long long>(backlogReports()));
    return importGeneratedYear(db, backlogReports(), error);
}

/** The SQLite store, imported once and kept beside the benchmark. */
bool importSqlite(const std::string& path, std::string* error)
{
    if (access(path.c_str(), R_OK) == 0)
        return true;
    const std::string partial = path + ".partial";
    std::remove(partial.c_str());
    std::unique_ptr<Database> db;
    if (createStore(partial, error))
        db = openDatabase(partial, error);
    if (!db || !fillReports(*db, error))
        return false;
    db.reset();
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

#ifdef ORBEL_BENCH_WITH_POSTGRESQL
/** A database of a server of the benchmark's own, imported on first use in this run. */
bool importPostgres(std::string* location, std::string* error)
{
    static PostgresServer server;
    static std::string made;
    static std::string failure;
    if (made.empty() && failure.empty()) {
        std::unique_ptr<Database> admin;
        if (!server.running())
            failure = "no PostgreSQL server: " + server.failure();
        else if (!(admin = openDatabase(server.uri(), &failure))
                 || !admin->executeScript("CREATE DATABASE rollup_bench", &failure))
            admin.reset();
        std::unique_ptr<Database> db;
        if (admin && createStore(server.uri("rollup_bench"), &failure))
            db = openDatabase(server.uri("rollup_bench"), &failure);
        if (db && fillReports(*db, &failure))
            made = server.uri("rollup_bench");
    }
    *location = made;
    *error = failure;
    return !made.empty();
}
#endif

/** The store of engine @p postgres, imported; empty when there is none (with @p error). */
std::string importedStore(bool postgres, std::string* error)
{
    std::string location;
    if (!postgres)
        return importSqlite(sqlitePath(), error) ? sqlitePath() : std::string();
#ifdef ORBEL_BENCH_WITH_POSTGRESQL
    importPostgres(&location, error);
#else
    *error = "built without PostgreSQL";
#endif
    return location;
}

/** The imported store with nothing rolled up and nothing posted since; empty on failure. */
std::string freshBacklog(bool postgres, std::string* error)
{
    const std::string path = importedStore(postgres, error);
    if (path.empty())
        return path;
    std::unique_ptr<Database> db = openDatabase(path, error);
    const std::string last = std::to_string(backlogReports());
    const bool reset
        = db
          && db->executeScript(
              "DELETE FROM daily_reports; DELETE FROM daily_products; DELETE FROM "
              "daily_templates; "
              "DELETE FROM daily_title_credits; DELETE FROM product_names; "
              "UPDATE rollup_state SET last_commit_order = '0', last_report_id = 0, "
              "rolled_up_reports = 0, time_zone = 'UTC'; DELETE FROM reports WHERE id > "
                  + last + "; DELETE FROM idempotency_keys WHERE report_id > " + last + ";",
              error);
    return reset ? path : std::string();
}

std::int64_t rolledUp(const std::string& path)
{
    std::string error;
    std::int64_t counted = 0;
    std::unique_ptr<Database> db = openDatabase(path, &error);
    if (db)
        readRolledUpCount(*db, &counted, &error);
    return counted;
}

DashboardOptions dashboardOn(const std::string& path)
{
    DashboardOptions options;
    options.databaseLocation = path;
    options.token = kToken;
    options.loopbackListener = true;
    return options;
}

const httplib::Headers& bearer()
{
    static const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    return headers;
}

void BM_RollupCatchUp(benchmark::State& state)
{
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Database> db;
        const std::string path = freshBacklog(state.range(0) != 0, &error);
        if (!path.empty())
            db = openDatabase(path, &error);
        state.ResumeTiming();
        if (!db || !catchUpRollups(*db, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * backlogReports());
}
BENCHMARK(BM_RollupCatchUp)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A store counted in UTC given a new zone: the daily rows are dropped and every report is
// counted again in local days, against the first catch-up above.
void BM_RollupRecountInNewZone(benchmark::State& state)
{
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Database> db;
        const std::string path = freshBacklog(state.range(0) != 0, &error);
        if (!path.empty())
            db = openDatabase(path, &error);
        if (!db || !catchUpRollups(*db, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.ResumeTiming();
        bool changed = false;
        if (!setRollupTimeZone(*db, "Europe/Berlin", &changed, &error) || !changed
            || !catchUpRollups(*db, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * backlogReports());
}
BENCHMARK(BM_RollupRecountInNewZone)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Every report read once, in the same order, on the same kind of connection: what no roll-up
// can beat.
void BM_RollupScanFloor(benchmark::State& state)
{
    std::string error;
    const std::string path = importedStore(state.range(0) != 0, &error);
    std::unique_ptr<Database> db;
    if (!path.empty())
        db = openDatabase(path, &error);
    if (!db) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        db->query(
            "SELECT id, received_at_ms, type, product_id, product_version, fields_json "
            "FROM reports WHERE id <= ?1 ORDER BY id",
            {backlogReports()},
            [&bytes](const SqlRow& row) {
                bytes += row.text(2).size() + row.text(3).size() + row.text(4).size()
                         + row.text(5).size();
            },
            &error);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * backlogReports());
}
BENCHMARK(BM_RollupScanFloor)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// From starting the dashboard on a store with nothing rolled up to the overview of a year.
void BM_FirstPageAfterBulkImport(benchmark::State& state)
{
    std::string error;
    bool counting = false;
    for (auto _ : state) {
        const std::string path = freshBacklog(state.range(0) != 0, &error);
        if (path.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        DashboardServer server(dashboardOn(path));
        httplib::Client client("127.0.0.1", server.port());
        const auto result = client.Get((std::string("/?") + kYear).c_str(), bearer());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!result || result->status != 200) {
            state.SkipWithError("the first page was not answered 200");
            return;
        }
        counting = result->body.find("id=\"counting\"") != std::string::npos;
    }
    state.counters["says_counting"] = counting ? 1 : 0;
}
BENCHMARK(BM_FirstPageAfterBulkImport)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

/**
 * Bursts of keyed reports, range(3) from range(2) connections, to one collector (store, writer,
 * ingest and dashboard on one listener) while a client polls the overview every 20 ms; with
 * range(0) the roll-ups start from the whole backlog, else they are current; range(1) picks
 * PostgreSQL. Any report not answered 2xx (a 503 from a locked store) fails the run.
 */
void BM_IngestBesideRollups(benchmark::State& state)
{
    const bool catchingUp = state.range(0) != 0;
    const int connections = static_cast<int>(state.range(2));
    const int burstReports = static_cast<int>(state.range(3));
    std::string error;
    const std::string path = freshBacklog(state.range(1) != 0, &error);
    if (path.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (!catchingUp) {
        std::unique_ptr<Database> db = openDatabase(path, &error);
        if (!db || !catchUpRollups(*db, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    const GroupCommitWriter::StoreOpener open
        = [path](std::string* e) { return openStore(path, e); };
    GroupCommitWriter writer(open(&error), open, GroupCommitWriter::Limits{},
                             [](const std::string&) {});
    Stats stats;
    RunningServer running([&](HttpServer& server) {
        addIngestRoutes(server, writer, stats, IngestSettings{});
        registerDashboardRoutes(server, dashboardOn(path));
    });

    std::atomic<bool> polling{true};
    std::atomic<int> pageFailures{0};
    std::thread poller([&] {
        httplib::Client client("127.0.0.1", running.port());
        client.set_keep_alive(true);
        while (polling) {
            const auto page = client.Get((std::string("/api/overview?") + kYear).c_str(), bearer());
            if (!page || page->status != 200)
                ++pageFailures;
            std::this_thread::sleep_for(kPollInterval);
        }
    });
    Clients clients({running.port()}, connections, burstReports);
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    polling = false;
    poller.join();
    state.SetItemsProcessed(state.iterations() * burstReports);
    state.counters["page_failures"] = pageFailures.load();
    state.counters["rolled_up_share"]
        = static_cast<double>(rolledUp(path))
          / static_cast<double>(backlogReports() + state.iterations() * burstReports);
}
// A fleet's morning: 150,000 reports from 1,000 connections, beside the smaller bursts.
BENCHMARK(BM_IngestBesideRollups)
    ->ArgsProduct({{0, 1}, {0, 1}, {100}, {20000}})
    ->ArgsProduct({{0, 1}, {0, 1}, {1000}, {150000}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
