/*
 * Generates HTTP load for the ingestion benchmarks and measures what it costs. Clients opens its
 * connections once; each round then starts one thread per connection, which posts its share of the
 * reports and waits for each answer before sending the next. The CPU time of those threads is
 * summed separately, so the cost of a server in the same process can be found by subtraction.
 * Metrics and storage figures are running totals, so callers take a reading before and after a run
 * and use the difference.
 */
#include "IngestClients.h"

#include "BenchSupport.h"
#include "Metrics.h"
#include "delivery/ReportBody.h"
#include "format/FormDecoding.h"
#include "format/ReportRecordBuilder.h"
#include "http/Listener.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

using namespace OrbelCollector;

const std::string& reportBody()
{
    // Encoded on first use; initialization of a local static is thread-safe, so the posting
    // threads can share it.
    static const std::string body = OrbelDelivery::encodeReportBody(statusReport(4)).toStdString();
    return body;
}

std::string reportFieldsJson()
{
    std::vector<FormItem> items;
    std::string reason;
    decodeFormBody(reportBody(), &items, &reason);
    ReportRecord record;
    fillReportRecord(items, &record);
    return record.fieldsJson;
}

std::string newKey()
{
    return QUuid::createUuid().toString().toStdString();
}

namespace {

// Counts only time spent running on a core, so a thread blocked waiting for an answer adds
// nothing.
std::int64_t threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/**
 * Pins the calling thread to the cores listed in ORBEL_BENCH_CLIENT_CPUS ("7,8"), if set, so that
 * the load generator and the server it loads can be kept on cores of their own.
 */
void pinToClientCores()
{
    const char* list = std::getenv("ORBEL_BENCH_CLIENT_CPUS");
    if (!list || !*list)
        return;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // For "7,8" this reads 7, steps over the comma and reads 8. The first text that is not a
    // number ends the list, keeping the cores found before it.
    for (const char* at = list; *at;) {
        char* end = nullptr;
        const long core = std::strtol(at, &end, 10);
        if (end == at)
            break;
        // CPU_SET must not be given an index outside the fixed-size set.
        if (core >= 0 && core < CPU_SETSIZE)
            CPU_SET(static_cast<size_t>(core), &cores);
        at = *end == ',' ? end + 1 : end;
    }
    pthread_setaffinity_np(pthread_self(), sizeof cores, &cores);
}

} // namespace

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double storageWrittenBytes(const std::string& pid)
{
    std::ifstream io("/proc/" + pid + "/io");
    std::string field;
    double bytes = 0;
    // The file is made of "name: number" pairs, and the name is read with its colon. If the file
    // cannot be opened, the first read fails and the result is 0.
    while (io >> field >> bytes) {
        if (field == "write_bytes:")
            return bytes;
    }
    return 0;
}

void setCpuCounters(benchmark::State& state, double clientCpuSeconds, double processCpuSeconds,
                    double reports)
{
    if (reports <= 0)
        return;
    state.counters["client_cpu_us"] = clientCpuSeconds * 1e6 / reports;
    // With 3 s for the process, 1 s of it in clients, and 60,000 reports, this gives about 33 µs,
    // and the clients' counter about 17 µs.
    state.counters["server_cpu_us"] = (processCpuSeconds - clientCpuSeconds) * 1e6 / reports;
}

// Remembers the totals at construction, so it must be created before the load whose batches it is
// to describe.
WriterBatchCounters::WriterBatchCounters()
    : m_reports(collectorMetrics().batchReports.sum())
    , m_seconds(collectorMetrics().commitSeconds.sum())
    , m_batches(static_cast<double>(collectorMetrics().batchReports.count()))
{
}

void WriterBatchCounters::set(benchmark::State& state) const
{
    const Histogram& batches = collectorMetrics().batchReports;
    const double count = static_cast<double>(batches.count()) - m_batches;
    if (count <= 0)
        return;
    // 60,000 reports written in 600 new batches give a mean of 100.
    state.counters["mean_batch"] = (batches.sum() - m_reports) / count;
    state.counters["commit_ms"]
        = (collectorMetrics().commitSeconds.sum() - m_seconds) * 1e3 / count;
}

/** One keep-alive connection speaking just enough HTTP/1.1 to post and read the status. */
class RawConnection
{
public:
    explicit RawConnection(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        // Sends small requests at once instead of letting the kernel hold them back to merge them.
        setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected
            = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_socket); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    /** Posts @p request (a whole HTTP request) and returns the answer's status, or 0. */
    int post(const std::string& request)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. A partial send counts as a failure.
        if (!m_connected
            || ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL)
                   != static_cast<ssize_t>(request.size()))
            return 0;
        size_t headEnd = std::string::npos;
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receive())
                return 0;
        }
        // The status follows the nine characters of "HTTP/1.1 ".
        const int status = std::atoi(m_buffer.c_str() + 9);
        size_t length = 0;
        const size_t field = m_buffer.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". A match beyond the head belongs to the body and
        // is ignored; without the header the body is taken as empty.
        if (field != std::string::npos && field < headEnd)
            length = std::strtoul(m_buffer.c_str() + field + 16, nullptr, 10);
        while (m_buffer.size() < headEnd + 4 + length) {
            if (!receive())
                return 0;
        }
        // Removes exactly one response, so the next post starts at the beginning of its own
        // answer.
        m_buffer.erase(0, headEnd + 4 + length);
        return status;
    }

private:
    bool receive()
    {
        char chunk[4096];
        const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }

    int m_socket = -1;
    bool m_connected = false;
    std::string m_buffer;
};

Clients::Clients(const std::vector<int>& ports, int connections, int reportsPerRound)
    : m_reportsPerRound(reportsPerRound)
{
    for (int i = 0; i < connections; ++i)
        m_connections.push_back(
            std::make_unique<RawConnection>(ports[static_cast<size_t>(i) % ports.size()]));
}

// Defined here, where RawConnection is complete, because unique_ptr needs the full type to delete
// it.
Clients::~Clients() = default;

bool Clients::postAll()
{
    // Rounds down, so the full number is posted only when it divides evenly: 20,000 over 1,000
    // connections is 20 each.
    const int each = m_reportsPerRound / static_cast<int>(m_connections.size());
    std::atomic<bool> allAccepted{true};
    std::atomic<std::int64_t> cpuNs{0};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < m_connections.size(); ++c) {
        // Each thread uses just its own connection, so those need no lock. The index is captured
        // by value because the loop goes on changing it.
        threads.emplace_back([&, c] {
            pinToClientCores();
            const std::int64_t started = threadCpuNs();
            for (int n = 0; n < each; ++n) {
                const std::string request
                    = "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nIdempotency-Key: \""
                      + newKey() + "\"\r\nContent-Length: " + std::to_string(reportBody().size())
                      + "\r\n\r\n" + reportBody();
                const int status = m_connections[c]->post(request);
                if (status < 200 || status > 299)
                    allAccepted = false;
            }
            cpuNs += threadCpuNs() - started;
        });
    }
    // The threads refer to locals of this function, so they must all end before it returns and
    // before cpuNs is read.
    for (std::thread& thread : threads)
        thread.join();
    m_cpuSeconds += static_cast<double>(cpuNs.load()) / 1e9;
    return allAccepted;
}

namespace {

OrbelCollector::HttpServerOptions collectorDefaults()
{
    OrbelCollector::ServeOptions serve;
    serve.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which port() reports after the start.
    serve.port = 0;
    return OrbelCollector::listenerOptions(
        serve, OrbelCollector::GroupCommitWriter::Limits{}.maxPendingBytes);
}

} // namespace

RunningServer::RunningServer(const std::function<void(OrbelCollector::HttpServer&)>& addRoutes)
    : m_server(collectorDefaults())
{
    addRoutes(m_server);
    std::string error;
    if (!m_server.start(&error))
        std::fprintf(stderr, "the benchmark's server did not start: %s\n", error.c_str());
}

RunningServer::~RunningServer()
{
    m_server.stop();
}

void addHttpOnlyRoute(OrbelCollector::HttpServer& server)
{
    server.route("POST", OrbelCollector::pathPrefix("/"),
                 [](OrbelCollector::HttpRequest, OrbelCollector::HttpResponder responder) {
                     responder.send(OrbelCollector::plainResponse(200, std::string()));
                 });
}
