// Report server ingestion: keyed reports posted from 10 and 100 keep-alive connections to the
// collector (the SQLite store, durable group commits), against two floors from the same run:
// the same cpp-httplib server answering 200 without storing, and bare batched inserts into
// SQLite with the same durability.
#include "BenchSupport.h"

#include "../src/delivery/ReportBody.h"

#include "Stats.h"
#include "http/IngestRoutes.h"
#include "http/Listener.h"
#include "ingest/FormDecoding.h"
#include "ingest/ReportRecordBuilder.h"
#include "store/SqliteStore.h"
#include "writer/GroupCommitWriter.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace OrbelCollector;

namespace {

constexpr int kReportsPerIteration = 20000;
constexpr int kWorkers = 512; // the collector's default

std::string reportBody()
{
    static const std::string body = OrbelDelivery::encodeReportBody(statusReport(4)).toStdString();
    return body;
}

// The body's decoded items as the collector stores them.
std::string reportFieldsJson()
{
    std::vector<FormItem> items;
    std::string reason;
    decodeFormBody(reportBody(), &items, &reason);
    ReportRecord record;
    fillReportRecord(items, &record);
    return record.fieldsJson;
}

// Keys as clients make them: random UUIDs, so each lands anywhere in the key index.
std::string newKey()
{
    return QUuid::createUuid().toString().toStdString();
}

/** One keep-alive connection speaking just enough HTTP/1.1 to post and read the status. */
class RawConnection
{
public:
    explicit RawConnection(int port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_socket); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    /** Posts @p request (a whole HTTP request) and returns the answer's status, or 0. */
    int post(const std::string& request)
    {
        if (!m_connected || ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL)
                                != static_cast<ssize_t>(request.size()))
            return 0;
        size_t headEnd = std::string::npos;
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receive())
                return 0;
        }
        const int status = std::atoi(m_buffer.c_str() + 9);
        size_t length = 0;
        const size_t field = m_buffer.find("Content-Length: ");
        if (field != std::string::npos && field < headEnd)
            length = std::strtoul(m_buffer.c_str() + field + 16, nullptr, 10);
        while (m_buffer.size() < headEnd + 4 + length) {
            if (!receive())
                return 0;
        }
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

/** @p connections clients, connected once, each posting its share of an iteration's reports. */
class Clients
{
public:
    Clients(int port, int connections)
    {
        for (int i = 0; i < connections; ++i)
            m_connections.push_back(std::make_unique<RawConnection>(port));
    }

    /** Posts one iteration's reports, each under a new key; false if any was not answered 2xx. */
    bool postAll()
    {
        const int each = kReportsPerIteration / static_cast<int>(m_connections.size());
        std::atomic<bool> allAccepted{true};
        std::vector<std::thread> threads;
        for (size_t c = 0; c < m_connections.size(); ++c) {
            threads.emplace_back([&, c] {
                for (int n = 0; n < each; ++n) {
                    const std::string request =
                        "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nIdempotency-Key: \"" + newKey()
                        + "\"\r\nContent-Length: " + std::to_string(reportBody().size())
                        + "\r\n\r\n" + reportBody();
                    const int status = m_connections[c]->post(request);
                    if (status < 200 || status > 299)
                        allAccepted = false;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        return allAccepted;
    }

private:
    std::vector<std::unique_ptr<RawConnection>> m_connections;
};

/** A server on a free port of 127.0.0.1, listening on its own thread until destroyed. */
class RunningServer
{
public:
    explicit RunningServer(std::unique_ptr<httplib::Server> server) : m_server(std::move(server))
    {
        m_port = bindServer(*m_server, "127.0.0.1", 0);
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        for (int i = 0; i < 5000 && !m_server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RunningServer()
    {
        m_server->stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
};

void runClients(benchmark::State& state, int port)
{
    Clients clients(port, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!clients.postAll()) {
            state.SkipWithError("a report was not answered 2xx");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

void BM_CollectorIngest(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("reports.db")).toStdString();
    std::string error;
    const GroupCommitWriter::StoreOpener open = [path](std::string* e) {
        return openSqliteStore(path, e);
    };
    GroupCommitWriter::Limits limits;
    limits.window = std::chrono::microseconds(state.range(1));
    GroupCommitWriter writer(open(&error), open, limits, [](const std::string&) {});
    Stats stats;
    auto server = std::make_unique<httplib::Server>();
    configureConnections(*server, kWorkers);
    addIngestRoutes(*server, writer, stats, IngestSettings{});
    RunningServer running(std::move(server));
    runClients(state, running.port());
}

// The same server with the same settings, reading each body and answering 200 at once.
void BM_HttpOnlyFloor(benchmark::State& state)
{
    auto server = std::make_unique<httplib::Server>();
    configureConnections(*server, kWorkers);
    server->Post(".*", [](const httplib::Request&, httplib::Response& response,
                          const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, size_t length) { return body.append(data, length), true; });
        response.status = 200;
    });
    RunningServer running(std::move(server));
    runClients(state, running.port());
}

// What SQLite alone does with the same bytes: one table with a unique key, the body and the
// decoded fields, one prepared insert per report in transactions of state.range(0) rows, WAL and
// synchronous=FULL, from one thread. No second table, no time or type index.
void BM_SqliteBatchFloor(benchmark::State& state)
{
    QTemporaryDir dir;
    sqlite3* db = nullptr;
    sqlite3_open(dir.filePath(QStringLiteral("floor.db")).toUtf8().constData(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE reports (id INTEGER PRIMARY KEY, key TEXT UNIQUE, body BLOB, fields TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO reports (key, body, fields) VALUES (?1, ?2, ?3)", -1,
                       &insert, nullptr);
    const std::string body = reportBody();
    const std::string fields = reportFieldsJson();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int first = 0; first < kReportsPerIteration; first += batch) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int n = first; n < first + batch; ++n) {
                const std::string key = newKey();
                sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
                sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
                sqlite3_bind_text(insert, 3, fields.data(), static_cast<int>(fields.size()), SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

// The collector's store alone, without HTTP: batches of state.range(0) keyed reports.
void BM_StoreWriteBatch(benchmark::State& state)
{
    QTemporaryDir dir;
    std::string error;
    std::unique_ptr<Store> store =
        openSqliteStore(dir.filePath(QStringLiteral("reports.db")).toStdString(), &error);
    std::vector<ReportRecord> batch(static_cast<size_t>(state.range(0)));
    for (ReportRecord& report : batch) {
        report.rawBody = reportBody();
        report.fieldsJson = reportFieldsJson();
        report.type = "recommend";
        report.productId = "bench";
        report.productVersion = "1.0";
    }
    std::vector<WriteOutcome> outcomes;
    for (auto _ : state) {
        for (int first = 0; first < kReportsPerIteration; first += static_cast<int>(batch.size())) {
            for (ReportRecord& report : batch)
                report.idempotencyKey = newKey();
            if (!store->writeBatch(batch, {}, &outcomes, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
}

} // namespace

// 10 and 100 connections; the collector's with the writer's window (microseconds) too.
BENCHMARK(BM_CollectorIngest)->Args({10, 2000})->Args({100, 2000})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpOnlyFloor)->Arg(10)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Batches as large as the connections can make them: one report in flight per connection.
BENCHMARK(BM_SqliteBatchFloor)->Arg(10)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWriteBatch)->Arg(10)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
