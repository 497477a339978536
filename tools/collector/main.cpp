// The report server: reports posted by hosts are stored once each in SQLite (or PostgreSQL),
// and a 2xx is answered only after the commit that holds them.
//
//   orbel-collector [--db FILE|postgresql://...] [--listen ADDR:PORT] [flags...]
//     (the dashboard of the store on the same listener, behind --dashboard-token-file)
//   orbel-collector export --db ... --format csv|jsonl [--since DATE]
//   orbel-collector backup --db FILE DEST
#include "ConsoleLog.h"
#include "Maintenance.h"
#include "MemoryReturn.h"
#include "Options.h"
#include "Stats.h"
#include "ThreadStacks.h"
#include "dashboard/DashboardRoutes.h"
#include "dashboard/DashboardToken.h"
#include "export/Export.h"
#include "http/HealthRoutes.h"
#include "http/HttpServer.h"
#include "http/IngestRoutes.h"
#include "http/Listener.h"
#include "store/SqliteBackup.h"
#include "store/StoreLocation.h"
#include "writer/GroupCommitWriter.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

using namespace OrbelCollector;

namespace {

// What a stop waits for requests in flight; the service's stop timeout allows for it.
constexpr auto kDrainBound = std::chrono::seconds(5);
// Writer sessions on a database server: one collector's batches commit side by side, as those
// of several collectors do.
constexpr int kServerStoreWriters = 4;

int runExport(const ExportOptions& options)
{
    // Opening a SQLite path creates the file: a mistyped path would export nothing, silently.
    struct stat file
    {
    };
    if (!isServerLocation(options.database) && ::stat(options.database.c_str(), &file) != 0) {
        std::fprintf(stderr, "export failed: no database at %s\n", options.database.c_str());
        return 1;
    }
    std::string error;
    std::unique_ptr<Store> store = openStore(options.database, &error);
    if (!store || !exportReports(*store, options, stdout, &error)) {
        std::fprintf(stderr, "export failed: %s\n", oneLine(error).c_str());
        return 1;
    }
    return 0;
}

// A PostgreSQL store has its own tools for a consistent copy; no copy is attempted here.
int runBackup(const BackupOptions& options)
{
    if (isServerLocation(options.database)) {
        std::fprintf(stderr, "backup: a PostgreSQL store is backed up with pg_dump "
                             "(pg_dump --format=custom --file=DEST DBNAME); nothing was copied\n");
        return 2;
    }
    std::string error;
    if (!backupSqliteFile(options.database, options.destination, &error)) {
        std::fprintf(stderr, "backup failed: %s\n", oneLine(error).c_str());
        return 1;
    }
    std::printf("backed up %s to %s\n", options.database.c_str(), options.destination.c_str());
    return 0;
}

// The token stays in memory only: it is not printed, and no error message quotes it.
DashboardOptions dashboardOptions(const ServeOptions& options, std::string token)
{
    DashboardOptions dashboard;
    dashboard.databaseLocation = options.database;
    dashboard.token = std::move(token);
    dashboard.loopbackListener = isLoopbackHost(options.host);
    dashboard.tls = !options.tlsCert.empty();
    dashboard.timeZone = options.timeZone;
    return dashboard;
}

// Reads the token file again on SIGHUP; the old token stays when the new one cannot be read.
void reloadDashboardToken(const ServeOptions& options, const ReplaceDashboardToken& replace)
{
    if (options.dashboardTokenFile.empty())
        return; // a drawn token lives as long as the process
    std::string token;
    std::string error;
    if (!readDashboardToken(options.dashboardTokenFile, &token, &error)) {
        logLine("reload: keeping the dashboard token: " + oneLine(error));
        return;
    }
    replace(token);
}

void reloadCertificate(const ServeOptions& options, HttpServer& server)
{
    if (options.tlsCert.empty())
        return;
    std::string error;
    if (!server.reloadTls(&error))
        logLine("reload: keeping the TLS certificate: " + oneLine(error));
}

/**
 * Takes the signals on this thread until one ends the run: SIGHUP reloads the certificate and
 * the token and goes on; SIGINT and SIGTERM return.
 */
void takeSignals(const sigset_t& signals, const ServeOptions& options, HttpServer& server,
                 const ReplaceDashboardToken& replaceToken)
{
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            return;
        if (received != SIGHUP)
            return;
        reloadCertificate(options, server);
        reloadDashboardToken(options, replaceToken);
    }
}

int serve(const ServeOptions& options, const std::string& dashboardToken, bool drawnToken)
{
    // The signals are taken by the main thread; every thread started from here inherits the
    // mask, so none of them ends the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that hangs up mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    useCollectorThreadStacks();

    const std::string database = options.database;
    const GroupCommitWriter::StoreOpener open
        = [database](std::string* error) { return openStore(database, error); };
    std::string error;
    std::unique_ptr<Store> store = open(&error);
    if (!store && !isServerLocation(database)) {
        std::fprintf(stderr, "cannot open the database: %s\n", oneLine(error).c_str());
        return 1;
    }
    // A database server that is down is a passing condition: reports get 503 with Retry-After,
    // and the writer connects at the first batch after it is back.
    if (!store)
        std::fprintf(stderr, "cannot reach the database yet, answering 503 until it answers: %s\n",
                     oneLine(error).c_str());

    Stats stats;
    GroupCommitWriter::Limits limits;
    limits.maxPending = options.maxPending;
    // A database server commits transactions side by side, one server process per session.
    if (isServerLocation(database))
        limits.writers = kServerStoreWriters;
    GroupCommitWriter writer(std::move(store), open, limits, logLine);

    HttpServer server(listenerOptions(options, limits.maxPendingBytes));
    IngestSettings ingest;
    ingest.fixedStatus = options.status;
    ingest.verbose = options.verbose;
    ingest.maxBodyBytes = options.maxBodyBytes;
    ingest.maxItems = options.maxItems;
    addHealthRoutes(server, writer);
    // The reports' POST route leaves the dashboard's paths (/api/..., /login) to it.
    const DashboardOptions dashboard = dashboardOptions(options, dashboardToken);
    const ReplaceDashboardToken replaceToken = registerDashboardRoutes(server, dashboard);
    addIngestRoutes(server, writer, stats, ingest);

    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", oneLine(error).c_str());
        return 1;
    }
    const int port = server.port();
    printBlock("listening on " + options.host + ":" + std::to_string(port) + "\n");
    // The one line that holds a drawn token, as a notebook server prints its own.
    if (drawnToken)
        printBlock("dashboard: "
                   + dashboardSignInUrl(dashboard.tls, options.host, port, dashboard.token) + "\n");

    Maintenance::Settings maintenanceSettings;
    maintenanceSettings.keepDays = options.keepDays;
    Maintenance maintenance(open, stats, maintenanceSettings, logLine);
    const MemoryReturn memoryReturn;

    takeSignals(signals, options, server, replaceToken);
    // Idle connections close at once; a report in flight is answered once its batch is
    // committed, within the bound. Then the writer commits whatever is still queued.
    server.stop(kDrainBound);
    writer.stop();
    maintenance.stop();
    return 0;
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
    if (commandLine.command == CommandLine::Command::Help) {
        std::fputs(helpText(argv[0]).c_str(), stdout);
        return 0;
    }
    if (commandLine.command == CommandLine::Command::Version) {
        std::printf("%s\n", versionLine().c_str());
        return 0;
    }
    if (commandLine.command == CommandLine::Command::Export)
        return runExport(commandLine.exportOptions);
    if (commandLine.command == CommandLine::Command::Backup)
        return runBackup(commandLine.backup);
    // The dashboard is never open: without a token file, a token is drawn for this run, so a
    // proxy in front of a loopback collector exposes nothing.
    const bool drawnToken = commandLine.serve.dashboardTokenFile.empty();
    std::string dashboardToken;
    if (drawnToken) {
        dashboardToken = drawDashboardToken();
    } else if (!readDashboardToken(commandLine.serve.dashboardTokenFile, &dashboardToken, &error)) {
        std::fprintf(stderr, "%s\n%s", error.c_str(), usage(argv[0]).c_str());
        return 2;
    }
    return serve(commandLine.serve, dashboardToken, drawnToken);
}
