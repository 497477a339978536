#ifndef ORBELREPORT_BENCH_INGESTCLIENTS_H
#define ORBELREPORT_BENCH_INGESTCLIENTS_H

#include <httplib.h>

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

/** Keep-alive clients, connected once and spread over @p ports, that post keyed reports. */
class Clients
{
public:
    Clients(const std::vector<int>& ports, int connections, int reportsPerRound);
    ~Clients();

    /** Posts one round's reports, each under a new key; false if any was not answered 2xx. */
    bool postAll();

private:
    std::vector<std::unique_ptr<RawConnection>> m_connections;
    int m_reportsPerRound;
};

/** A server on a free port of 127.0.0.1, listening on its own thread until destroyed. */
class RunningServer
{
public:
    explicit RunningServer(std::unique_ptr<httplib::Server> server);
    ~RunningServer();
    int port() const { return m_port; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
};

#endif
