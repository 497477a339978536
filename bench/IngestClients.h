#ifndef ORBELREPORT_BENCH_INGESTCLIENTS_H
#define ORBELREPORT_BENCH_INGESTCLIENTS_H

#include "http/HttpServer.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// What the ingestion benchmarks post and how: one status report's body, keys as clients make
// them, raw keep-alive connections, and a server on a thread of its own.

/** The body every benchmark report carries: an encoded 4-product status report (780 bytes). */
const std::string& reportBody();

/** That body's decoded items as the collector stores them. */
std::string reportFieldsJson();

/** A random UUID in braces, so that each key lands anywhere in the key index. */
std::string newKey();

class RawConnection;

/**
 * Keep-alive clients, connected once and spread over @p ports, that post keyed reports. Their
 * threads run on the cores ORBEL_BENCH_CLIENT_CPUS lists ("7,8"), when it is set.
 */
class Clients
{
public:
    Clients(const std::vector<int>& ports, int connections, int reportsPerRound);
    ~Clients();

    /** Posts one round's reports, each under a new key; false if any was not answered 2xx. */
    bool postAll();

    /** CPU seconds the posting threads have used so far, summed over all rounds. */
    double cpuSeconds() const { return m_cpuSeconds; }

private:
    std::vector<std::unique_ptr<RawConnection>> m_connections;
    int m_reportsPerRound;
    double m_cpuSeconds = 0;
};

/** CPU seconds this whole process has used so far, all threads (user and system). */
double processCpuSeconds();

/**
 * Bytes the process @p pid ("self" for this one) has had written to storage so far: its commits
 * and checkpoints, as the disk sees them. 0 where /proc does not say.
 */
double storageWrittenBytes(const std::string& pid = "self");

/**
 * Counters that show whether the load generator or the server was the limit: the CPU time per
 * report of the posting threads, and of everything else in the process (server and store).
 */
void setCpuCounters(benchmark::State& state, double clientCpuSeconds, double processCpuSeconds,
                    double reports);

/**
 * The collector's HTTP server with the collector's default settings on a free port of 127.0.0.1,
 * serving the routes @p addRoutes adds until destroyed.
 */
class RunningServer
{
public:
    explicit RunningServer(const std::function<void(OrbelCollector::HttpServer&)>& addRoutes);
    ~RunningServer();
    int port() const { return m_server.port(); }

private:
    OrbelCollector::HttpServer m_server;
};

/**
 * How full the collector's writer made its batches while it lived, and how long each took to
 * write and commit: the counters "mean_batch" and "commit_ms" when set().
 */
class WriterBatchCounters
{
public:
    WriterBatchCounters();
    void set(benchmark::State& state) const;

private:
    double m_reports;
    double m_seconds;
    double m_batches;
};

/** A POST route on every path that answers 200 as soon as the body is read: HTTP alone. */
void addHttpOnlyRoute(OrbelCollector::HttpServer& server);

#endif
