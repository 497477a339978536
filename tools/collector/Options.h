#ifndef ORBELREPORT_COLLECTOR_OPTIONS_H
#define ORBELREPORT_COLLECTOR_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace OrbelCollector {

constexpr const char* kDefaultDatabase = "orbel-reports.db";
// Above the largest status report the library builds for a host at the bounds the operating
// guide names (10,000 products with ids of 64 and names of 128 characters, none of them ASCII:
// 18.8 MB once percent-encoded), with room to spare.
constexpr size_t kDefaultMaxBodyBytes = size_t{32} * 1024 * 1024;
// A body past --max-body but within this is quarantined with 202, so that its client lets go
// of it; past it (or past --max-body, when that is larger) it is refused 413.
constexpr size_t kHardBodyCapBytes = size_t{64} * 1024 * 1024;
// Above the items of that largest status report (five per product: 50,003), with room to spare;
// a body of more is quarantined with 202, as one past --max-body is.
constexpr size_t kDefaultMaxItems = 100000;
// What the bodies of one client address may hold in memory at once: the largest body taken.
constexpr size_t kDefaultAddressBodyMemoryBytes = kHardBodyCapBytes;

/** How `orbel-collector [flags]` serves. */
struct ServeOptions
{
    std::string database = kDefaultDatabase;
    std::string host = "127.0.0.1";
    int port = 0; // 0 picks a free one
    std::string tlsCert;
    std::string tlsKey;
    size_t maxBodyBytes = kDefaultMaxBodyBytes;
    size_t maxItems = kDefaultMaxItems;
    size_t addressBodyMemoryBytes = kDefaultAddressBodyMemoryBytes;
    size_t maxPending = 10000;
    int workers = 4;  // threads for dashboard queries and exports; connections need none
    int keepDays = 0; // 0 keeps every report
    int status = 0;   // answer this without storing; 0 stores
    bool confirmRetention = false; // a retention pass may delete more than a quarter of the store
    int stallTimeoutSeconds = 30;  // a report not stored by then is answered 503
    bool verbose = false;
    std::string dashboardTokenFile; // empty: a token is drawn at start
    std::string metricsTokenFile;   // empty: /metrics takes the dashboard's token only
    // Comma-separated addresses of the reverse proxies whose X-Forwarded-For and
    // X-Forwarded-Proto count; checked when read.
    std::string trustedProxies;
    std::string timeZone; // the dashboard's days; empty: the zone the store's roll-ups hold
    std::string basePath; // what a proxy serves it under ("/orbel"); empty: the root
};

/** What `orbel-collector export [flags]` writes. */
struct ExportOptions
{
    std::string database = kDefaultDatabase;
    enum class Format { Csv, JsonLines } format = Format::JsonLines;
    std::int64_t sinceMs = 0;
};

/** What `orbel-collector backup --db FILE DEST` copies, and where to. */
struct BackupOptions
{
    std::string database = kDefaultDatabase;
    std::string destination;
};

/** What `orbel-collector import --db ... [FILE]` reads (FILE empty or "-": stdin), and where to. */
struct ImportOptions
{
    std::string database = kDefaultDatabase;
    std::string file;
};

struct CommandLine
{
    enum class Command { Serve, Export, Backup, Import, Help, Version } command = Command::Serve;
    ServeOptions serve;
    ExportOptions exportOptions;
    BackupOptions backup;
    ImportOptions import;
};

/** Reads the command line; false with @p error for a usage error (an unknown flag, a bad value). */
bool parseCommandLine(int argc, char** argv, CommandLine* commandLine, std::string* error);

std::string usage(const char* program);

/** What --help prints: the usage, then a line for each flag. */
std::string helpText(const char* program);

/** "orbel-collector VERSION", the line --version prints. */
std::string versionLine();

} // namespace OrbelCollector

#endif
