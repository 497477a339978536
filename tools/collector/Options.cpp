/*
 * Turns the command line into a CommandLine: which command to run, and the options for it.
 * parseCommandLine() first looks for help or version, then picks a parser by the first word, with
 * serving as the command when no other is named, and last checks the database for the chosen one.
 * The parsers write into the options as they read, so after a false return the options may be half
 * filled and only the error text is of use. The usage and help texts are kept by hand beside the
 * parsers, and a flag added to one has to be added to the other.
 */
#include "Options.h"

#include "BasePath.h"
#include "TimeZone.h"
#include "UtcTime.h"
#include "http/ClientAddress.h"
#include "store/StoreLocation.h"

#include <OrbelReportVersion.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace OrbelCollector {
namespace {

// Whole decimal numbers within [min, max], nothing else: "12x", "" and "-1" for a size are
// usage errors, never a silent zero.
template <typename Number> bool readNumber(const char* text, Number min, Number max, Number* value)
{
    // from_chars needs the end of the text; comparing where it stopped with that end is what
    // refuses "12x".
    const char* end = text + std::strlen(text);
    Number parsed{};
    const auto [rest, failure] = std::from_chars(text, end, parsed);
    // A number too large for the type arrives as a failure, not as a wrapped value, and a minus
    // sign is a failure for unsigned types. The target is written only after all the tests, so a
    // refused text leaves it as it was.
    if (failure != std::errc() || rest != end || end == text || parsed < min || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// "HOST:PORT", "[v6]:PORT" or ":PORT" (127.0.0.1).
bool readListen(const std::string& text, ServeOptions* options)
{
    // The last colon splits host from port, since an IPv6 address has colons of its own:
    // "[::1]:8080" gives "[::1]" and 8080.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    // The brackets only mark where the address ends and are taken off, so "[::1]" is kept as
    // "::1".
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Reads the port before the host is stored, so a bad port leaves the host alone. An empty
    // port, as in "host:", is refused by readNumber(); 0 is allowed and asks for a free port.
    if (!readNumber(text.c_str() + colon + 1, 0, 65535, &options->port))
        return false;
    // For ":8080" the host already in the options stays.
    if (!host.empty())
        options->host = host;
    return true;
}

// Reads the flags of the serving command, which has no command word, so they start at argv[1]. A
// flag given twice takes its last value, except --trusted-proxy, whose lists are joined.
bool parseServe(int argc, char** argv, ServeOptions* options, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // The two switches without a value are handled before the test for one; below it they
        // would swallow the next word, or fail as the last. A new switch belongs here too.
        if (flag == "--verbose") {
            options->verbose = true;
            continue;
        }
        if (flag == "--confirm-retention") {
            options->confirmRetention = true;
            continue;
        }
        // Comes before the flag is looked up, so an unknown word at the end of the line is also
        // reported as lacking a value.
        if (i + 1 >= argc) {
            *error = flag + " needs a value";
            return false;
        }
        // The next word is the value whatever it looks like: "--keep-days -1" passes -1 to
        // readNumber(), whose range refuses it. The increment keeps the loop from reading it again
        // as a flag.
        const char* value = argv[++i];
        // Cleared by the branches whose readers only say yes or no; they share the message at the
        // end of the loop. The readers that explain what is wrong return at once with their own
        // text. The size limits name size_t outright, because a plain 1 is an int and the template
        // could not deduce one type from both it and the field.
        bool valid = true;
        if (flag == "--db")
            options->database = value;
        else if (flag == "--listen")
            valid = readListen(value, options);
        else if (flag == "--port")
            valid = readNumber(value, 0, 65535, &options->port);
        else if (flag == "--tls-cert")
            options->tlsCert = value;
        else if (flag == "--tls-key")
            options->tlsKey = value;
        else if (flag == "--max-body")
            valid = readNumber<size_t>(value, 1, size_t(1) << 30, &options->maxBodyBytes);
        else if (flag == "--max-items")
            valid = readNumber<size_t>(value, 1, 100000000, &options->maxItems);
        else if (flag == "--max-address-memory")
            valid = readNumber<size_t>(value, 1, size_t(1) << 40, &options->addressBodyMemoryBytes);
        else if (flag == "--max-pending")
            valid = readNumber<size_t>(value, 1, 10000000, &options->maxPending);
        else if (flag == "--workers")
            valid = readNumber(value, 1, 1024, &options->workers);
        else if (flag == "--keep-days")
            valid = readNumber(value, 0, 1000000, &options->keepDays);
        else if (flag == "--status")
            valid = readNumber(value, 100, 599, &options->status);
        else if (flag == "--stall-timeout")
            valid = readNumber(value, 1, 3600, &options->stallTimeoutSeconds);
        else if (flag == "--dashboard-token-file")
            options->dashboardTokenFile = value;
        else if (flag == "--metrics-token-file")
            options->metricsTokenFile = value;
        else if (flag == "--trusted-proxy") {
            // Repeated, the lists add up.
            TrustedProxies proxies;
            std::string problem;
            // The parse only checks the list; its result is dropped, and the text itself goes into
            // the options.
            if (!TrustedProxies::parse(value, &proxies, &problem)) {
                *error = "bad value for --trusted-proxy: " + problem;
                return false;
            }
            // Two flags with lists A and B give "A,B", the same as one flag with both; the first
            // list gets no leading comma.
            options->trustedProxies += (options->trustedProxies.empty() ? "" : ",");
            options->trustedProxies += value;
        } else if (flag == "--base-path") {
            // Takes the error pointer itself, so its message stands without the "bad value for"
            // that the neighbours add.
            if (!readBasePath(value, &options->basePath, error))
                return false;
        } else if (flag == "--time-zone") {
            // Checked now, so that a mistyped zone stops the start rather than the roll-ups.
            std::string problem;
            // As with the proxies, the zone found is dropped and its name is kept.
            if (!TimeZone::named(value, &problem)) {
                *error = "bad value for --time-zone: " + problem;
                return false;
            }
            options->timeZone = value;
        } else {
            *error = "unknown flag " + flag;
            return false;
        }
        // An empty value is refused even where the branch took any text, such as --tls-cert "". An
        // empty --db passes, because parseCommandLine() refuses it for all commands with a message
        // that says what is expected.
        if (!valid || (flag != "--db" && *value == '\0')) {
            *error = "bad value for " + flag + ": " + value;
            return false;
        }
    }
    // True when just one of the two is given. Tested after the loop, as the flags may come in
    // either order.
    if (options->tlsCert.empty() != options->tlsKey.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return false;
    }
    return true;
}

// Reads the arguments of "export", which are all pairs of a flag and a value, from argv[2] on,
// after the command word.
bool parseExport(int argc, char** argv, ExportOptions* options, std::string* error)
{
    // A format has no default and must be named, so this remembers whether one was read.
    bool haveFormat = false;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            *error = flag + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        // The order of the tests sorts the errors. A known flag with a good value is taken by its
        // own branch; with a bad one it falls through to the shared message, so "--format xml"
        // gives "bad value for --format: xml"; what is left is an unknown flag. parseUtc() gets
        // sinceMs within its condition, so the branch for --since has nothing more to do.
        if (flag == "--db") {
            options->database = value;
        } else if (flag == "--format" && (value == "csv" || value == "jsonl")) {
            options->format
                = value == "csv" ? ExportOptions::Format::Csv : ExportOptions::Format::JsonLines;
            haveFormat = true;
        } else if (flag == "--since" && parseUtc(value, &options->sinceMs)) {
        } else if (flag == "--format" || flag == "--since") {
            *error = "bad value for " + flag;
            error->append(": ").append(value);
            return false;
        } else {
            *error = "unknown flag " + flag;
            return false;
        }
    }
    if (!haveFormat) {
        *error = "export needs --format csv|jsonl";
        return false;
    }
    return true;
}

// Reads "backup [--db FILE] DEST", with the flag before or after the destination. Any other word
// that begins with "--" is an error, so a mistyped flag never becomes the name of the file to
// write.
bool parseBackup(int argc, char** argv, BackupOptions* options, std::string* error)
{
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--db") {
            if (i + 1 >= argc) {
                *error = "--db needs a value";
                return false;
            }
            options->database = argv[++i];
        } else if (argument.rfind("--", 0) == 0 || !options->destination.empty()) {
            *error = "unknown argument " + argument;
            return false;
        } else {
            // A destination that is no longer empty marks the place as taken, so a second plain
            // word ends in the error above. The options must therefore come in with an empty
            // destination.
            options->destination = argument;
        }
    }
    // Also catches a destination given as an empty string.
    if (options->destination.empty()) {
        *error = "backup needs the file to write: backup --db FILE DEST";
        return false;
    }
    return true;
}

// Reads "import [--db FILE] [EXPORT.jsonl]". A single "-" doesn't begin with "--" and so is kept
// as the file.
bool parseImport(int argc, char** argv, ImportOptions* options, std::string* error)
{
    // Kept apart from the file's text, so a second plain word is refused even when the first was
    // an empty string.
    bool haveFile = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--db") {
            if (i + 1 >= argc) {
                *error = "--db needs a value";
                return false;
            }
            options->database = argv[++i];
        } else if ((argument.rfind("--", 0) == 0 && argument != "-") || haveFile) {
            *error = "unknown argument " + argument;
            return false;
        } else {
            options->file = argument;
            haveFile = true;
        }
    }
    // No file is no error here, unlike in parseBackup(): the export may come from stdin.
    return true;
}

} // namespace

// Returns false when the line can't be used. Help and version succeed without a look at the rest,
// so they work beside flags that would be refused.
bool parseCommandLine(int argc, char** argv, CommandLine* commandLine, std::string* error)
{
    // Asked for anywhere, help and the version win over the rest of the line, as operators
    // append them to the command they were about to run.
    for (int i = 1; i < argc; ++i) {
        // The first of these on the line decides: "--version --help" prints the version. The scan
        // doesn't know which words are values, so "--db --help" asks for help too.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            commandLine->command = CommandLine::Command::Help;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            commandLine->command = CommandLine::Command::Version;
            return true;
        }
    }
    bool parsed = false;
    // A copy of the chosen command's database, so the checks at the end are written once for all
    // four commands.
    std::string database;
    // Only the first word can name a command. In "--db x export" the line goes to parseServe(),
    // which takes "export" for a flag and reports that it needs a value.
    if (argc > 1 && std::strcmp(argv[1], "export") == 0) {
        commandLine->command = CommandLine::Command::Export;
        parsed = parseExport(argc, argv, &commandLine->exportOptions, error);
        database = commandLine->exportOptions.database;
    } else if (argc > 1 && std::strcmp(argv[1], "import") == 0) {
        commandLine->command = CommandLine::Command::Import;
        parsed = parseImport(argc, argv, &commandLine->import, error);
        database = commandLine->import.database;
    } else if (argc > 1 && std::strcmp(argv[1], "backup") == 0) {
        commandLine->command = CommandLine::Command::Backup;
        parsed = parseBackup(argc, argv, &commandLine->backup, error);
        database = commandLine->backup.database;
    } else {
        commandLine->command = CommandLine::Command::Serve;
        parsed = parseServe(argc, argv, &commandLine->serve, error);
        database = commandLine->serve.database;
    }
    // Looked at only after a good parse, so that a parser's own message is not replaced by this
    // one.
    if (parsed && database.empty()) {
        *error = "--db needs a file or a postgresql:// URI";
        return false;
    }
    // A backup of a store whose engine has its own tools is pointed to them: no engine of ours.
    if (parsed && commandLine->command != CommandLine::Command::Backup
        && !engineBuiltFor(database, error))
        return false;
    return parsed;
}

// The short form, a line or more for each command; helpText() starts with it, so the syntax is
// written once.
std::string usage(const char* program)
{
    const std::string name = program;
    return "usage: " + name
           + " [--db FILE|postgresql://...] [--listen ADDR:PORT | --port N]\n"
             "           [--tls-cert FILE --tls-key FILE] [--max-body BYTES] [--max-items N]\n"
             "           [--max-address-memory BYTES] [--max-pending N]\n"
             "           [--workers N] [--keep-days N [--confirm-retention]] [--status N]\n"
             "           [--stall-timeout SECONDS] [--verbose]\n"
             "           [--dashboard-token-file FILE] [--metrics-token-file FILE]\n"
             "           [--trusted-proxy ADDR[,ADDR...]] [--time-zone ZONE] [--base-path PATH]\n"
             "       "
           + name
           + " export [--db FILE|postgresql://...] --format csv|jsonl [--since DATE]\n"
             "       "
           + name
           + " backup [--db FILE] DEST\n"
             "       "
           + name
           + " import [--db FILE|postgresql://...] [EXPORT.jsonl]\n"
             "       "
           + name + " --help | --version\n";
}

// The defaults and limits named here are plain text, not read from the options, so a changed
// default has to be changed here as well. Long entries go on at the column where the descriptions
// start.
std::string helpText(const char* program)
{
    return usage(program)
           + "\n"
             "Stores the reports posted to it, answering 2xx only after their commit, and serves\n"
             "a dashboard of its store on the same listener.\n"
             "\n"
             "  --db FILE|URI              SQLite file (default orbel-reports.db) or "
             "postgresql://...\n"
             "  --listen ADDR:PORT         where to listen (default 127.0.0.1:0, a free port)\n"
             "  --port N                   the same as --listen 127.0.0.1:N\n"
             "  --tls-cert FILE            serve HTTPS with this PEM certificate chain...\n"
             "  --tls-key FILE             ...and this PEM key\n"
             "  --max-body BYTES           largest body accepted (default 33554432, 32 MiB);\n"
             "                             a larger one is quarantined and answered 202 up to\n"
             "                             64 MiB (or BYTES, when larger), and refused 413 beyond\n"
             "  --max-items N              most items in a body (default 100000); a body of more\n"
             "                             is quarantined and answered 202\n"
             "  --max-address-memory BYTES request bodies one client address may hold in memory\n"
             "                             at once (default 67108864, 64 MiB; all addresses\n"
             "                             together: 256 MiB); 503 past it. Behind a proxy every\n"
             "                             client has the proxy's address\n"
             "  --max-pending N            reports that may wait for the writer (default 10000)\n"
             "  --workers N                threads for dashboard queries and exports (default\n"
             "                             4); connections and waiting reports need none\n"
             "  --keep-days N              delete reports older than N days (default 0: keep all)\n"
             "  --confirm-retention        let one retention pass delete more than a quarter of\n"
             "                             the store (refused without it)\n"
             "  --status N                 answer N to every report and store nothing\n"
             "  --stall-timeout SECONDS    answer 503 to a report the writer has not stored\n"
             "                             within SECONDS (default 30)\n"
             "  --verbose                  print each stored report\n"
             "  --dashboard-token-file F   the dashboard's token, F's first line, of 128 bits or\n"
             "                             more (default: one is drawn at start and printed)\n"
             "  --metrics-token-file F     a second token, which reads /metrics and nothing else\n"
             "  --trusted-proxy ADDR,...   reverse proxies whose X-Forwarded-For and\n"
             "                             X-Forwarded-Proto count for the sign-in\n"
             "  --time-zone ZONE           count the dashboard's days in ZONE, an IANA name such\n"
             "                             as Europe/Berlin, or UTC; kept in the store for every\n"
             "                             collector, and a new zone counts all reports again\n"
             "                             (default: the store's zone, at first UTC)\n"
             "  --base-path PATH           the path a reverse proxy serves the collector under,\n"
             "                             such as /orbel, stripped before it passes requests\n"
             "                             on: every link, form, redirect, asset and cookie of\n"
             "                             the dashboard starts with it (default: none)\n"
             "  export                     write the stored reports to stdout, oldest first\n"
             "  backup                     copy a SQLite store to the new file DEST, also while\n"
             "                             a collector writes to it (PostgreSQL: use pg_dump)\n"
             "  import                     store the reports of a JSON-lines export (a file, or\n"
             "                             stdin) with their keys and times; those the store\n"
             "                             holds already are skipped\n"
             "  --help, --version          print this or the version, and exit\n";
}

// Adds no newline, unlike usage() and helpText(), whose texts end with one.
std::string versionLine()
{
    return std::string("orbel-collector ") + ORBELREPORT_BUILD_VERSION;
}

} // namespace OrbelCollector
