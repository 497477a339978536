// Dashboard pages and API answers on a generated store of a year of reports (a million; set
// ORBEL_BENCH_DASHBOARD_REPORTS for another size, `make bench-dashboard-10m` runs ten million),
// on SQLite and on a PostgreSQL server the benchmark starts itself. Warm: the same server and
// connection asked again and again. Cold: a dashboard started afresh (new connections, nothing
// rolled up in memory) answering its first request, on a PostgreSQL server just restarted and,
// where this process may (root), with the OS page cache dropped first. Each beside its floor:
// the same server answering its 2 KB style sheet, warm or cold. The SQLite store is generated
// once and kept beside the executable; the PostgreSQL one is made in each run.
#include "GeneratedReports.h"
#include "dashboard/DashboardRoutes.h"
#include "dashboard/Rollup.h"
#include "store/Migrations.h"
#include "support/DashboardSeed.h"
#include "support/DashboardServer.h"
#ifdef ORBEL_BENCH_WITH_POSTGRESQL
#include "support/PostgresServer.h"
#endif

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace OrbelCollector;

namespace {

const char* const kToken = "bench-token";
const char* const kYear = "from=2025-12-01&to=2026-11-30";
const char* const kQuarter = "from=2026-09-01&to=2026-11-29";
const char* const kFloorPath = "/static/dashboard.css";

std::int64_t storeReports()
{
    const char* size = std::getenv("ORBEL_BENCH_DASHBOARD_REPORTS");
    const long long parsed = size ? std::atoll(size) : 0;
    return parsed > 0 ? parsed : 1000000;
}

std::string besideExecutable(const std::string& name)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = length > 0 ? std::string(path, static_cast<size_t>(length)) : "./x";
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool fillStore(Database& db, std::string* error)
{
    if (!importGeneratedYear(db, storeReports(), error))
        return false;
    const auto rollupStart = std::chrono::steady_clock::now();
    if (!catchUpRollups(db, error))
        return false;
    std::fprintf(stderr, "rolled up in %.1f s\n", secondsSince(rollupStart));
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

/**
 * Drops the kernel's page cache, so that a cold answer reads the store from the disk; false where
 * this process may not (not root, or in a container that forbids it).
 */
bool dropPageCache()
{
    sync();
    std::ofstream control("/proc/sys/vm/drop_caches");
    control << "3\n";
    control.flush();
    return control.good();
}

/** The generated store and a warm server on it, made on first use and kept for every benchmark. */
class BenchStore
{
public:
    explicit BenchStore(bool postgres)
        : m_postgres(postgres)
    {
        const auto start = std::chrono::steady_clock::now();
        std::fprintf(stderr, "preparing a store of %lld reports (%s)\n",
                     static_cast<long long>(storeReports()), postgres ? "PostgreSQL" : "SQLite");
        if (!(postgres ? preparePostgres() : prepareSqlite()))
            return;
        std::fprintf(stderr, "ready in %.1f s\n", secondsSince(start));
        startWarmServer();
    }

    const std::string& problem() const { return m_problem; }
    int warmPort() const { return m_server && m_server->port() > 0 ? m_server->port() : -1; }

    DashboardOptions options() const
    {
        DashboardOptions options;
        options.databaseLocation = m_location;
        options.token = kToken;
        return options;
    }

    /**
     * Makes the next dashboard start cold: PostgreSQL restarted (its shared buffers empty, and
     * the warm server's connections with it), the page cache dropped where this process may.
     */
    bool coolDown(bool* pageCacheDropped)
    {
#ifdef ORBEL_BENCH_WITH_POSTGRESQL
        if (m_postgres) {
            m_server.reset();
            if (!m_pg.stop() || !m_pg.start()) {
                m_problem = "PostgreSQL did not restart: " + m_pg.failure();
                return false;
            }
        }
#endif
        *pageCacheDropped = dropPageCache();
        return true;
    }

    void startWarmServer()
    {
        if (!m_server)
            m_server.reset(new DashboardServer(options()));
    }

private:
    bool prepareSqlite()
    {
        // Named after its size and the schema it was made with: a new migration makes a new one.
        m_location = besideExecutable("dashboard-bench-" + std::to_string(storeReports()) + "-v"
                                      + std::to_string(migrations().back().version) + ".db");
        return prepareSqliteStore(m_location, &m_problem);
    }

    bool preparePostgres()
    {
#ifdef ORBEL_BENCH_WITH_POSTGRESQL
        std::unique_ptr<Database> admin;
        if (!m_pg.running())
            m_problem = "no PostgreSQL server: " + m_pg.failure();
        else if ((admin = openDatabase(m_pg.uri(), &m_problem))
                 && !admin->executeScript("CREATE DATABASE dashboard_bench", &m_problem))
            admin.reset();
        std::unique_ptr<Database> db;
        if (admin && createStore(m_pg.uri("dashboard_bench"), &m_problem))
            db = openDatabase(m_pg.uri("dashboard_bench"), &m_problem);
        if (!db || !fillStore(*db, &m_problem))
            return false;
        m_location = m_pg.uri("dashboard_bench");
        return true;
#else
        m_problem = "built without PostgreSQL";
        return false;
#endif
    }

    bool m_postgres;
#ifdef ORBEL_BENCH_WITH_POSTGRESQL
    PostgresServer m_pg;
#endif
    std::string m_location;
    std::string m_problem;
    std::unique_ptr<DashboardServer> m_server;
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

const Route kRoutes[] = {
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
    {"CSV export, one day", "/api/export.csv?from=2026-06-01&to=2026-06-01"},
    {"products page, 90 days, min 100, major.minor",
     std::string("/products?") + kQuarter + "&min=100&versions=minor"},
    {"templates page, 90 days (rising)", std::string("/templates?") + kQuarter},
    {"CSV of the product table, a year",
     std::string("/api/table.csv?table=product-totals&") + kYear},
    {"products page, a year, one product picked", std::string("/products?") + kYear + "&pick=p13"},
    {"API products, 90 days, min 100, major.minor",
     std::string("/api/products?") + kQuarter + "&min=100&versions=minor"},
    {"CSV of the host versions, a year",
     std::string("/api/table.csv?table=host-versions&") + kYear},
    {"CSV of the template ranking, 90 days",
     std::string("/api/table.csv?table=template-ranking&") + kQuarter},
};
constexpr int kRouteCount = static_cast<int>(sizeof kRoutes / sizeof kRoutes[0]);

const httplib::Headers& bearer()
{
    static const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    return headers;
}

void fetchWarm(benchmark::State& state, const std::string& path, bool postgres)
{
    BenchStore& store = benchStore(postgres);
    store.startWarmServer();
    if (store.warmPort() <= 0) {
        state.SkipWithError(("no store: " + store.problem()).c_str());
        return;
    }
    httplib::Client client("127.0.0.1", store.warmPort());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    // Once untimed: a cold run before this one may have left the caches empty.
    client.Get(path.c_str(), bearer());
    size_t bytes = 0;
    for (auto _ : state) {
        const auto result = client.Get(path.c_str(), bearer());
        if (!result || result->status != 200) {
            state.SkipWithError(("GET " + path + " failed").c_str());
            return;
        }
        bytes += result->body.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["store_reports"] = static_cast<double>(storeReports());
}

/** From starting a dashboard on the cooled store to the whole answer of its first request. */
void fetchCold(benchmark::State& state, const std::string& path, bool postgres)
{
    BenchStore& store = benchStore(postgres);
    if (store.warmPort() <= 0 && !store.problem().empty()) {
        state.SkipWithError(("no store: " + store.problem()).c_str());
        return;
    }
    bool dropped = false;
    for (auto _ : state) {
        if (!store.coolDown(&dropped)) {
            state.SkipWithError(store.problem().c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        bool answered = false;
        {
            DashboardServer server(store.options());
            httplib::Client client("127.0.0.1", server.port());
            const auto result = client.Get(path.c_str(), bearer());
            answered = result && result->status == 200;
            state.SetIterationTime(secondsSince(start));
        }
        store.startWarmServer();
        if (!answered) {
            state.SkipWithError(("cold GET " + path + " failed").c_str());
            return;
        }
    }
    state.counters["page_cache_dropped"] = dropped ? 1 : 0;
    state.counters["store_reports"] = static_cast<double>(storeReports());
}

void BM_DashboardPage(benchmark::State& state)
{
    const Route& r = kRoutes[state.range(0)];
    state.SetLabel(r.label);
    fetchWarm(state, r.path, false);
}
BENCHMARK(BM_DashboardPage)
    ->DenseRange(0, kRouteCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same server and connection answering a 2 KB static file: HTTP and access check alone.
void BM_DashboardFloor(benchmark::State& state)
{
    fetchWarm(state, kFloorPath, false);
}
BENCHMARK(BM_DashboardFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three cold starts each (not the run's repetitions: each one drops the machine's page cache).
void BM_DashboardPageCold(benchmark::State& state)
{
    const Route& r = kRoutes[state.range(0)];
    state.SetLabel(r.label);
    fetchCold(state, r.path, false);
}
BENCHMARK(BM_DashboardPageCold)
    ->DenseRange(0, kRouteCount - 1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// A fresh dashboard's first answer that reads nothing from the store.
void BM_DashboardFloorCold(benchmark::State& state)
{
    fetchCold(state, kFloorPath, false);
}
BENCHMARK(BM_DashboardFloorCold)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

#ifdef ORBEL_BENCH_WITH_POSTGRESQL
void BM_DashboardPagePostgres(benchmark::State& state)
{
    const Route& r = kRoutes[state.range(0)];
    state.SetLabel(r.label);
    fetchWarm(state, r.path, true);
}
BENCHMARK(BM_DashboardPagePostgres)
    ->DenseRange(0, kRouteCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DashboardFloorPostgres(benchmark::State& state)
{
    fetchWarm(state, kFloorPath, true);
}
BENCHMARK(BM_DashboardFloorPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DashboardPageColdPostgres(benchmark::State& state)
{
    const Route& r = kRoutes[state.range(0)];
    state.SetLabel(r.label);
    fetchCold(state, r.path, true);
}
BENCHMARK(BM_DashboardPageColdPostgres)
    ->DenseRange(0, kRouteCount - 1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_DashboardFloorColdPostgres(benchmark::State& state)
{
    fetchCold(state, kFloorPath, true);
}
BENCHMARK(BM_DashboardFloorColdPostgres)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
#endif

} // namespace
