// Dashboard pages and API answers on a store of one million reports (a year of them), against
// the floor of fetching a small static file from the same server over the same connection. The
// store is generated once (one transaction, then the roll-up) and kept beside the executable.
#include "GeneratedReports.h"
#include "UtcTime.h"
#include "dashboard/DashboardRoutes.h"
#include "dashboard/Rollup.h"
#include "store/Migrations.h"
#include "support/DashboardSeed.h"
#include "support/DashboardServer.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace OrbelCollector;

namespace {

constexpr std::int64_t kReports = 1000000;
constexpr int kDays = 365;
const char* const kToken = "bench-token";
const char* const kYear = "from=2025-12-01&to=2026-11-30";
const char* const kQuarter = "from=2026-09-01&to=2026-11-29";

std::string besideExecutable(const std::string& name)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = length > 0 ? std::string(path, static_cast<size_t>(length)) : "./x";
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

bool fillStore(Database& db, std::string* error)
{
    if (!db.beginWrite(error))
        return false;
    std::int64_t first = 0;
    parseDayText("2025-12-01", &first);
    const std::int64_t startMs = first * kMsPerDay;
    const std::int64_t stepMs = kDays * kMsPerDay / kReports;
    std::string type, host, version, fields;
    for (std::int64_t i = 0; i < kReports; ++i) {
        generatedReport(i, &type, &host, &version, &fields);
        if (!db.execute("INSERT INTO reports (idempotency_key, received_at_ms, type, product_id, "
                        "product_version, body, fields_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        {"key-" + std::to_string(i), startMs + i * stepMs, type, host, version,
                         "generated", fields},
                        error))
            return false;
    }
    if (!db.commit(error))
        return false;
    const auto rollupStart = std::chrono::steady_clock::now();
    if (!catchUpRollups(db, error))
        return false;
    std::fprintf(
        stderr, "rolled up in %.1f s\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - rollupStart).count());
    return true;
}

/** A SQLite file beside the executable, written under another name until it is complete. */
bool prepareSqliteStore(const std::string& path, std::string* error)
{
    if (access(path.c_str(), R_OK) == 0)
        return true;
    const std::string partial = path + ".partial";
    std::remove(partial.c_str());
    std::unique_ptr<Database> db;
    if (createStore(partial, error))
        db = openDatabase(partial, error);
    if (!db || !fillStore(*db, error))
        return false;
    db.reset();
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

/** A schema of its own in the database ORBEL_BENCH_POSTGRES_URI names; kept when complete. */
bool preparePostgresStore(const std::string& uri, const std::string& schema, std::string* error)
{
    auto admin = openDatabase(uri, error);
    if (!admin)
        return false;
    std::int64_t watermark = -1;
    std::string ignored;
    admin->query(
        "SELECT last_report_id FROM " + schema + ".rollup_state", {},
        [&watermark](const SqlRow& row) { watermark = row.integer(0); }, &ignored);
    if (watermark == kReports)
        return true;
    if (!admin->executeScript(
            "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema, error))
        return false;
    const std::string location = uri + (uri.find('?') == std::string::npos ? "?" : "&")
                                 + "options=-csearch_path%3D" + schema;
    std::unique_ptr<Database> db;
    if (createStore(location, error))
        db = openDatabase(location, error);
    return db && fillStore(*db, error);
}

/** The generated store and a server on it, made on first use and kept for every benchmark. */
struct BenchStore
{
    std::unique_ptr<DashboardServer> server;
    std::string problem;

    explicit BenchStore(bool postgres)
    {
        // Named after the schema it was made with, so a new migration makes a new store.
        const std::string made = "v" + std::to_string(migrations().back().version);
        std::string location = besideExecutable("dashboard-bench-1m-" + made + ".db");
        const char* uri = std::getenv("ORBEL_BENCH_POSTGRES_URI");
        if (postgres && (!uri || !*uri)) {
            problem = "set ORBEL_BENCH_POSTGRES_URI to measure PostgreSQL";
            return;
        }
        const std::string schema = "dashboard_bench_" + made;
        if (postgres)
            location = std::string(uri) + (std::strchr(uri, '?') ? "&" : "?")
                       + "options=-csearch_path%3D" + schema;
        const auto start = std::chrono::steady_clock::now();
        std::fprintf(stderr, "preparing a store of %lld reports (%s)\n",
                     static_cast<long long>(kReports), postgres ? "PostgreSQL" : location.c_str());
        if (!(postgres ? preparePostgresStore(uri, schema, &problem)
                       : prepareSqliteStore(location, &problem)))
            return;
        std::fprintf(
            stderr, "ready in %.1f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        DashboardOptions options;
        options.databaseLocation = location;
        options.token = kToken;
        server.reset(new DashboardServer(options));
    }
};

BenchStore& benchStore(bool postgres)
{
    if (postgres) {
        static BenchStore store(true);
        return store;
    }
    static BenchStore store(false);
    return store;
}

struct Route
{
    const char* label;
    std::string path;
};

const Route& route(int index)
{
    static const Route routes[] = {
        {"overview page, a year", std::string("/?") + kYear},
        {"products page, a year by day", std::string("/products?") + kYear},
        {"products page, a year by week", std::string("/products?") + kYear + "&group=week"},
        {"templates page, a year by month", std::string("/templates?") + kYear + "&group=month"},
        {"reports page, newest 50", std::string("/reports?") + kYear},
        {"reports page, type+host+version",
         std::string("/reports?") + kYear + "&type=feedback&product=orbel-lite&version=1.2"},
        {"API overview, a year", std::string("/api/overview?") + kYear},
        {"API products, a year", std::string("/api/products?") + kYear},
        {"API templates, a year", std::string("/api/templates?") + kYear},
        {"API reports, newest 500", std::string("/api/reports?") + kYear + "&limit=500"},
        {"CSV export, one day (2,740 rows)", "/api/export.csv?from=2026-06-01&to=2026-06-01"},
        {"products page, 90 days, min 100, major.minor",
         std::string("/products?") + kQuarter + "&min=100&versions=minor"},
        {"templates page, 90 days (rising)", std::string("/templates?") + kQuarter},
        {"CSV of the product table, a year",
         std::string("/api/table.csv?table=product-totals&") + kYear},
    };
    return routes[index];
}

void fetch(benchmark::State& state, const std::string& path, bool postgres)
{
    BenchStore& store = benchStore(postgres);
    if (!store.server || store.server->port() <= 0) {
        state.SkipWithError(("no store: " + store.problem).c_str());
        return;
    }
    httplib::Client client("127.0.0.1", store.server->port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    size_t bytes = 0;
    for (auto _ : state) {
        const auto result = client.Get(path.c_str(), headers);
        if (!result || result->status != 200) {
            state.SkipWithError(("GET " + path + " failed").c_str());
            return;
        }
        bytes += result->body.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DashboardPage(benchmark::State& state)
{
    const Route& r = route(static_cast<int>(state.range(0)));
    state.SetLabel(r.label);
    fetch(state, r.path, false);
}
BENCHMARK(BM_DashboardPage)->DenseRange(0, 13)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same server and connection answering a 2 KB static file: HTTP and access check alone.
void BM_DashboardFloor(benchmark::State& state)
{
    fetch(state, "/static/dashboard.css", false);
}
BENCHMARK(BM_DashboardFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on PostgreSQL, when ORBEL_BENCH_POSTGRES_URI names a database (skipped otherwise).
void BM_DashboardPagePostgres(benchmark::State& state)
{
    const Route& r = route(static_cast<int>(state.range(0)));
    state.SetLabel(r.label);
    fetch(state, r.path, true);
}
BENCHMARK(BM_DashboardPagePostgres)
    ->DenseRange(0, 13)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DashboardFloorPostgres(benchmark::State& state)
{
    fetch(state, "/static/dashboard.css", true);
}
BENCHMARK(BM_DashboardFloorPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
