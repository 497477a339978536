// Scale-out on one PostgreSQL: 1, 2 and 4 collectors (each its own HTTP server, writer and
// database session, as separate machines would run them) share 64 keep-alive connections and
// one database server that the benchmark starts itself. The floor is one collector in the same
// run; the HTTP-only server with 64 connections shows what HTTP alone would allow, and pgbench
// with 64 sessions, each inserting one report per transaction into a table like the reports
// table, what the database gives without any batching.
#include "IngestClients.h"

#include "Stats.h"
#include "format/FormDecoding.h"
#include "format/ReportRecordBuilder.h"
#include "ingest/IngestRoutes.h"
#include "store/postgres/PostgresStore.h"
#include "support/PostgresServer.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

double ticksToSeconds(long long ticks)
{
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/** Parent, and user + system CPU ticks (with those of reaped children when asked), of @p pid. */
bool processTicks(const std::string& pid, bool withChildren, long long* parent, long long* ticks)
{
    std::ifstream file("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    // The command name may hold spaces; the fields after it are plain numbers.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    std::istringstream fields(line.substr(nameEnd + 2));
    std::string field;
    std::vector<long long> values;
    while (fields >> field && values.size() < 15)
        values.push_back(std::atoll(field.c_str()));
    if (values.size() < 15)
        return false;
    *parent = values[1];              // ppid
    *ticks = values[11] + values[12]; // utime, stime
    if (withChildren)
        *ticks += values[13] + values[14]; // cutime, cstime
    return true;
}

/**
 * CPU seconds the database server has used so far: the postmaster, every process it runs now
 * (sessions, WAL writer, checkpointer) and those it has reaped. The server shares this machine's
 * cores with the collectors and the clients, so this says where their time went.
 */
double databaseCpuSeconds(long long postmaster)
{
    if (postmaster <= 0)
        return 0;
    long long parent = 0;
    long long total = 0;
    if (!processTicks(std::to_string(postmaster), true, &parent, &total))
        return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        long long ticks = 0;
        if (pid.find_first_not_of("0123456789") == std::string::npos
            && processTicks(pid, false, &parent, &ticks) && parent == postmaster)
            total += ticks;
    }
    return ticksToSeconds(total);
}

/** The postmaster of server(): the parent of a session's process. */
long long postmasterPid()
{
    static const long long pid = [] {
        PGconn* connection = PQconnectdb(server().uri().c_str());
        PGresult* result = PQexec(connection, "SELECT pg_backend_pid()");
        long long parent = 0;
        long long ticks = 0;
        if (PQresultStatus(result) == PGRES_TUPLES_OK
            && !processTicks(PQgetvalue(result, 0, 0), false, &parent, &ticks))
            parent = 0;
        PQclear(result);
        PQfinish(connection);
        return parent;
    }();
    return pid;
}

/** Bytes of WAL the server has written since it was made: what each commit had to flush. */
double walBytes()
{
    PGconn* connection = PQconnectdb(server().uri().c_str());
    PGresult* result
        = PQexec(connection, "SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '0/0')");
    const double bytes
        = PQresultStatus(result) == PGRES_TUPLES_OK ? std::atof(PQgetvalue(result, 0, 0)) : 0;
    PQclear(result);
    PQfinish(connection);
    return bytes;
}

/** CPU seconds of this process's children that have ended and been waited for. */
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
    const double databaseCpuBefore = databaseCpuSeconds(postmasterPid());
    const double walBefore = walBytes();
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    const double reports = static_cast<double>(state.iterations()) * kReportsPerRound;
    setCpuCounters(state, clients.cpuSeconds(), processCpuSeconds() - cpuBefore, reports);
    state.counters["db_cpu_us"]
        = (databaseCpuSeconds(postmasterPid()) - databaseCpuBefore) * 1e6 / reports;
    state.counters["wal_bytes"] = (walBytes() - walBefore) / reports;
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

/** @p value as an SQL string literal, quoted and escaped by libpq. */
std::string literal(PGconn* connection, const std::string& value)
{
    char* quoted = PQescapeLiteral(connection, value.data(), value.size());
    std::string out = quoted ? quoted : "''";
    PQfreemem(quoted);
    return out;
}

/** Runs @p sql on a session of its own; false when it fails. */
bool execute(const std::string& uri, const std::string& sql)
{
    PGconn* connection = PQconnectdb(uri.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    const bool ok
        = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    PQfinish(connection);
    return ok;
}

/**
 * The peer's one transaction: the report the clients post, stored as a server that commits
 * each request on its own would store it in the collector's schema (the same tables, indexes
 * and defaults): a new id, the key claimed in the key table, then the row.
 */
std::string peerInsert(PGconn* connection)
{
    std::vector<FormItem> items;
    std::string reason;
    decodeFormBody(reportBody(), &items, &reason);
    ReportRecord record;
    fillReportRecord(items, &record);
    return "WITH claimed AS (INSERT INTO idempotency_keys (idempotency_key, report_id, "
           "received_at_ms) VALUES ('{' || gen_random_uuid()::text || '}', "
           "nextval('reports_id_seq'), 1700000000000) ON CONFLICT (idempotency_key) DO NOTHING "
           "RETURNING idempotency_key, report_id, received_at_ms) INSERT INTO reports (id, "
           "idempotency_key, received_at_ms, type, product_id, product_version, body, "
           "fields_json) SELECT report_id, idempotency_key, received_at_ms, "
           + literal(connection, record.type) + ", " + literal(connection, record.productId) + ", "
           + literal(connection, record.productVersion) + ", decode('" + hex(reportBody())
           + "', 'hex'), " + literal(connection, record.fieldsJson) + " FROM claimed;\n";
}

// The peer: pgbench's 64 sessions, each committing one report at a time into the collector's
// own schema (in a database of its own, so neither sees the other's rows), with the same
// durability: what the database gives a server that stores each request in its own transaction.
void BM_PgbenchOneInsertPerCommit(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError(server().failure().c_str());
        return;
    }
    static const bool created = execute(server().uri(), "CREATE DATABASE orbel_peer");
    const std::string peerUri = server().uri("orbel_peer");
    std::string error;
    if (!created || !openPostgresStore(peerUri, &error)) {
        state.SkipWithError(("cannot create the peer's schema: " + error).c_str());
        return;
    }
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("insert.sql")).toStdString();
    {
        PGconn* connection = PQconnectdb(peerUri.c_str());
        std::ofstream(script) << peerInsert(connection);
        PQfinish(connection);
    }
    const std::string command = pgbenchPath() + " -n -M prepared -c " + std::to_string(kConnections)
                                + " -j 8 -T 5 -f " + script + " '" + peerUri + "' 2>&1";
    double transactionsDone = 0;
    const double clientCpuBefore = childrenCpuSeconds();
    const double databaseCpuBefore = databaseCpuSeconds(postmasterPid());
    const double walBefore = walBytes();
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
        transactionsDone += static_cast<double>(transactions);
    }
    state.counters["client_cpu_us"]
        = (childrenCpuSeconds() - clientCpuBefore) * 1e6 / transactionsDone;
    state.counters["db_cpu_us"]
        = (databaseCpuSeconds(postmasterPid()) - databaseCpuBefore) * 1e6 / transactionsDone;
    state.counters["wal_bytes"] = (walBytes() - walBefore) / transactionsDone;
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
