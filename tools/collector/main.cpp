// The report server: reports posted by hosts are stored once each in SQLite (or PostgreSQL),
// and a 2xx is answered only after the commit that holds them.
//
//   orbel-collector [--db FILE|postgresql://...] [--listen ADDR:PORT] [flags...]
//     (the dashboard of the store on the same listener, behind --dashboard-token-file)
//   orbel-collector export --db ... --format csv|jsonl [--since DATE]
//   orbel-collector backup --db FILE DEST
//   orbel-collector import --db ... [EXPORT.jsonl]
#include "ConsoleLog.h"
#include "DrawnTokenFile.h"
#include "Maintenance.h"
#include "MemoryReturn.h"
#include "Options.h"
#include "Stats.h"
#include "ThreadStacks.h"
#include "dashboard/DashboardRoutes.h"
#include "dashboard/DashboardToken.h"
#include "export/ExportReports.h"
#include "export/Import.h"
#include "http/ClientAddress.h"
#include "http/HttpServer.h"
#include "http/Listener.h"
#include "ingest/HealthRoutes.h"
#include "ingest/IngestRoutes.h"
#include "store/Migrations.h"
#include "store/StoreLocation.h"
#include "writer/GroupCommitWriter.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

using namespace OrbelCollector;

namespace {

const char* const kMetricsTokenWhat = "metrics token";

// What a stop waits for requests in flight; the service's stop timeout allows for it.
constexpr auto kDrainBound = std::chrono::seconds(5);

int runExport(const ExportOptions& options)
{
    // Opening a file creates it: a mistyped path would export nothing, silently.
    std::string error;
    const BuiltEngine* engine = builtEngineFor(options.database, &error);
    if (engine && engine->exists && !engine->exists(options.database)) {
        std::fprintf(stderr, "export failed: no database at %s\n", options.database.c_str());
        return 1;
    }
    std::unique_ptr<Store> store = openStore(options.database, &error);
    if (!store || !exportReports(*store, options, stdout, &error)) {
        std::fprintf(stderr, "export failed: %s\n", oneLine(error).c_str());
        return 1;
    }
    return 0;
}

// A store whose engine has its own tools for a consistent copy is pointed to them; no copy is
// attempted here, and the engine need not be in this build.
int runBackup(const BackupOptions& options)
{
    if (const char* ownBackup = engineLocationFor(options.database).ownBackup) {
        std::fprintf(stderr, "backup: %s; nothing was copied\n", ownBackup);
        return 2;
    }
    std::string error;
    const BuiltEngine* engine = builtEngineFor(options.database, &error);
    if (!engine || !engine->backup(options.database, options.destination, &error)) {
        std::fprintf(stderr, "backup failed: %s\n", oneLine(error).c_str());
        return 1;
    }
    std::printf("backed up %s to %s\n", options.database.c_str(), options.destination.c_str());
    return 0;
}

// Reports stored after a backup are put back into the restored store from an export.
int runImport(const ImportOptions& options)
{
    std::FILE* in = stdin;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    if (!options.file.empty() && options.file != "-") {
        file.reset(std::fopen(options.file.c_str(), "rb"));
        if (!file) {
            std::fprintf(stderr, "import failed: cannot open %s\n", options.file.c_str());
            return 1;
        }
        in = file.get();
    }
    std::string error;
    std::unique_ptr<Store> store = openStore(options.database, &error);
    ImportCounts counts;
    const bool imported = store && importReports(*store, in, &counts, &error);
    std::printf("imported %lld reports, skipped %lld already stored\n",
                static_cast<long long>(counts.imported), static_cast<long long>(counts.repeats));
    if (!imported) {
        std::fprintf(stderr, "import failed: %s\n", oneLine(error).c_str());
        return 1;
    }
    return 0;
}

// The tokens stay in memory only: no error message quotes them.
DashboardOptions dashboardOptions(const ServeOptions& options, std::string token,
                                  std::string metricsToken)
{
    DashboardOptions dashboard;
    dashboard.databaseLocation = options.database;
    dashboard.token = std::move(token);
    dashboard.metricsToken = std::move(metricsToken);
    std::string unused; // the flag was checked when it was read
    TrustedProxies::parse(options.trustedProxies, &dashboard.trustedProxies, &unused);
    dashboard.loopbackListener = isLoopbackHost(options.host);
    dashboard.tls = !options.tlsCert.empty();
    dashboard.timeZone = options.timeZone;
    dashboard.basePath = options.basePath;
    return dashboard;
}

// Reads the token files again on SIGHUP; an old token stays when its new one cannot be read
// (a drawn token lives as long as the process).
void reloadDashboardTokens(const ServeOptions& options, const ReplaceDashboardTokens& replace,
                           std::string* token, std::string* metricsToken)
{
    std::string read;
    std::string error;
    if (options.dashboardTokenFile.empty()) {
        logLine("reload: the dashboard token drawn at start stays (no --dashboard-token-file)");
    } else if (readDashboardToken(options.dashboardTokenFile, &read, &error)) {
        *token = read;
        logLine("reload: read the dashboard token from " + options.dashboardTokenFile);
    } else {
        logError("reload: keeping the dashboard token: " + oneLine(error));
    }
    if (!options.metricsTokenFile.empty()) {
        if (readTokenFile(options.metricsTokenFile, kMetricsTokenWhat, &read, &error)) {
            *metricsToken = read;
            logLine("reload: read the metrics token from " + options.metricsTokenFile);
        } else {
            logError("reload: keeping the metrics token: " + oneLine(error));
        }
    }
    replace(*token, *metricsToken);
}

void reloadCertificate(const ServeOptions& options, HttpServer& server)
{
    if (options.tlsCert.empty())
        return;
    std::string error;
    if (!server.reloadTls(&error)) {
        logError("reload: keeping the TLS certificate: " + oneLine(error));
        return;
    }
    logLine("reload: read the TLS certificate from " + options.tlsCert + " and its key from "
            + options.tlsKey);
}

/**
 * Hands a drawn token to the operator, and only to them: on a terminal, the sign-in address
 * once; elsewhere (the journal, a log file) the token goes into a file only this user reads,
 * and the log names the file.
 */
void announceDrawnToken(const ServeOptions& options, const DashboardOptions& dashboard, int port)
{
    const std::string signIn = dashboardSignInAddress(dashboard.tls, options.host, port);
    // As a notebook server prints its own; the token is typed into the form, so that no address
    // (and no proxy's access log) carries it.
    if (::isatty(STDOUT_FILENO) == 1) {
        logLine("dashboard: sign in at " + signIn + " with the token " + dashboard.token);
        return;
    }
    const std::string path = drawnTokenPath(options.database);
    std::string error;
    if (!writeDrawnToken(path, dashboard.token, &error)) {
        logError("dashboard: the token drawn for this run could not be kept (" + oneLine(error)
                 + "); give one with --dashboard-token-file");
        return;
    }
    logLine("dashboard: the token drawn for this run is in " + path + " (mode 0600); sign in at "
            + signIn);
}

/**
 * Takes the signals on this thread until one ends the run: SIGHUP reloads the certificate and
 * the token and goes on; SIGINT and SIGTERM return.
 */
void takeSignals(const sigset_t& signals, const ServeOptions& options, HttpServer& server,
                 const ReplaceDashboardTokens& replaceTokens, DashboardOptions tokens)
{
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            return;
        if (received != SIGHUP)
            return;
        reloadCertificate(options, server);
        reloadDashboardTokens(options, replaceTokens, &tokens.token, &tokens.metricsToken);
    }
}

int serve(const ServeOptions& options, const std::string& dashboardToken,
          const std::string& metricsToken, bool drawnToken)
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
    // Held until the process ends: every store of this run is closed before it.
    std::string unbuilt;
    const BuiltEngine* engine = builtEngineFor(database, &unbuilt);
    if (!engine) {
        logError("cannot open the database: " + unbuilt);
        return 1;
    }
    std::unique_ptr<StoreClaim> claim;
    if (engine->claim) {
        std::string claimError;
        claim = engine->claim(database, &claimError);
        if (!claim) {
            logError("cannot open the database: " + oneLine(claimError));
            return 1;
        }
    }
    const GroupCommitWriter::StoreOpener open
        = [database](std::string* error) { return openStore(database, error); };
    std::string error;
    std::unique_ptr<Store> store = open(&error);
    // A database server that answers with a schema this build does not know will not mend.
    if (!store && (!isServerLocation(database) || isNewerSchemaError(error))) {
        logError("cannot open the database: " + oneLine(error));
        return 1;
    }
    // A database server that is down is a passing condition: reports get 503 with Retry-After,
    // and the writer connects at the first batch after it is back.
    if (!store)
        logWarning("cannot reach the database yet, answering 503 until it answers: " + error);

    Stats stats;
    GroupCommitWriter::Limits limits;
    limits.maxPending = options.maxPending;
    limits.answerWithin = std::chrono::seconds(options.stallTimeoutSeconds);
    limits.writers = engine->writers;
    GroupCommitWriter writer(std::move(store), open, limits,
                             [](const std::string& line) { logError(line); });

    // A database server's store has no checkpointer, and a writer thread for each session.
    const int threadsBesideServer = isServerLocation(database)
                                        ? kThreadsBesideServer - 1 + (limits.writers - 1)
                                        : kThreadsBesideServer;
    HttpServer server(listenerOptions(options, limits.maxPendingBytes, threadsBesideServer));
    IngestSettings ingest;
    ingest.fixedStatus = options.status;
    ingest.verbose = options.verbose;
    ingest.maxBodyBytes = options.maxBodyBytes;
    ingest.maxItems = options.maxItems;
    addHealthRoutes(server, writer);
    // The reports' POST route leaves the dashboard's paths (/api/..., /login) to it.
    const DashboardOptions dashboard = dashboardOptions(options, dashboardToken, metricsToken);
    const ReplaceDashboardTokens replaceTokens = registerDashboardRoutes(server, dashboard);
    addIngestRoutes(server, writer, stats, ingest);

    if (!server.start(&error)) {
        logError(error);
        return 1;
    }
    const int port = server.port();
    logLine("listening on " + options.host + ":" + std::to_string(port));
    if (drawnToken)
        announceDrawnToken(options, dashboard, port);

    Maintenance::Settings maintenanceSettings;
    maintenanceSettings.keepDays = options.keepDays;
    maintenanceSettings.confirmRetention = options.confirmRetention;
    Maintenance maintenance(open, stats, maintenanceSettings,
                            [](LogLevel level, const std::string& line) { logLine(level, line); });
    const MemoryReturn memoryReturn;

    takeSignals(signals, options, server, replaceTokens, dashboard);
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
    if (commandLine.command == CommandLine::Command::Import)
        return runImport(commandLine.import);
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
    std::string metricsToken;
    if (!commandLine.serve.metricsTokenFile.empty()
        && !readTokenFile(commandLine.serve.metricsTokenFile, kMetricsTokenWhat, &metricsToken,
                          &error)) {
        std::fprintf(stderr, "%s\n%s", error.c_str(), usage(argv[0]).c_str());
        return 2;
    }
    return serve(commandLine.serve, dashboardToken, metricsToken, drawnToken);
}
