// The report server: reports posted by hosts are stored once each in SQLite (or PostgreSQL),
// and a 2xx is answered only after the commit that holds them.
//
//   orbel-collector [--db FILE|postgresql://...] [--listen ADDR:PORT] [flags...]
//   orbel-collector export --db ... --format csv|jsonl [--since DATE]
#include "ConsoleLog.h"
#include "Maintenance.h"
#include "Options.h"
#include "Stats.h"
#include "export/Export.h"
#include "http/HealthRoutes.h"
#include "http/IngestRoutes.h"
#include "writer/GroupCommitWriter.h"

#include <httplib.h>

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

using namespace OrbelCollector;

namespace {

// cpp-httplib listens with a backlog of 5; bursts of new clients need far more.
constexpr int kListenBacklog = 1024;
// Clients keep their connection for many reports; an idle one holds a worker this long.
constexpr time_t kKeepAliveIdleSeconds = 60;
constexpr size_t kKeepAliveMaxRequests = 100000;

void logError(const std::string& message)
{
    logLine(message);
}

int runExport(const ExportOptions& options)
{
    std::string error;
    std::unique_ptr<Store> store = openStore(options.database, &error);
    if (!store || !exportReports(*store, options, stdout, &error)) {
        std::fprintf(stderr, "export failed: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

std::unique_ptr<httplib::Server> makeServer(const ServeOptions& options)
{
    if (options.tlsCert.empty())
        return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(),
                                                       options.tlsKey.c_str());
    if (!server->is_valid()) {
        std::fprintf(stderr, "cannot load the TLS certificate or key\n");
        return nullptr;
    }
    return server;
}

// Binds as asked and then raises the backlog: listen() on a listening socket only changes it.
int bindServer(httplib::Server& server, const ServeOptions& options)
{
    int listening = -1;
    server.set_socket_options([&listening](int socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = socket;
    });
    const int port = options.port == 0
                         ? server.bind_to_any_port(options.host.c_str())
                         : (server.bind_to_port(options.host.c_str(), options.port) ? options.port
                                                                                   : -1);
    if (port > 0 && listening >= 0)
        ::listen(listening, kListenBacklog);
    return port;
}

int serve(const ServeOptions& options)
{
    // SIGINT/SIGTERM are taken by one thread; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);

    const std::string database = options.database;
    const GroupCommitWriter::StoreOpener open = [database](std::string* error) {
        return openStore(database, error);
    };
    std::string error;
    std::unique_ptr<Store> store = open(&error);
    if (!store) {
        std::fprintf(stderr, "cannot open the database: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<httplib::Server> server = makeServer(options);
    if (!server)
        return 1;

    Stats stats;
    GroupCommitWriter::Limits limits;
    limits.maxPending = options.maxPending;
    GroupCommitWriter writer(std::move(store), open, limits, logError);

    const size_t workers = static_cast<size_t>(options.workers);
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server->set_keep_alive_timeout(kKeepAliveIdleSeconds);
    server->set_keep_alive_max_count(kKeepAliveMaxRequests);
    server->set_tcp_nodelay(true);
    IngestSettings ingest;
    ingest.maxBodyBytes = options.maxBodyBytes;
    ingest.fixedStatus = options.status;
    ingest.verbose = options.verbose;
    addHealthRoutes(*server, writer);
    addIngestRoutes(*server, writer, stats, ingest);

    const int port = bindServer(*server, options);
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", options.host.c_str(), options.port);
        return 1;
    }
    printBlock("listening on " + options.host + ":" + std::to_string(port) + "\n");

    Maintenance::Settings maintenanceSettings;
    maintenanceSettings.keepDays = options.keepDays;
    Maintenance maintenance(open, stats, maintenanceSettings, logLine);

    std::thread stopper([&server, &stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server->stop();
    });
    const bool listened = server->listen_after_bind();
    // listen_after_bind returns once every connection's worker is done: each request in
    // flight has had its verdict. Wake the stopper if it is still waiting.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    writer.stop();
    maintenance.stop();
    return listened ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine commandLine;
    std::string error;
    if (!parseCommandLine(argc, argv, &commandLine, &error)) {
        std::fprintf(stderr, "%s\n%s", error.c_str(), usage(argv[0]).c_str());
        return 2;
    }
    if (commandLine.command == CommandLine::Command::Export)
        return runExport(commandLine.exportOptions);
    return serve(commandLine.serve);
}
