// Helper host process for the fault and quit tests.
//   host_child reports <url> <spool dir> <first id> <count>
//       replays the spool, then sends reports id=<first id>... one by one, printing
//       "returned <id>" once each reportInfo has returned, and waits for delivery.
//   host_child quit <how> <url> <spool dir> <first id> <count> [on-cue]
//       replays the spool, sends reports id=<first id>... as above (then, with on-cue, waits
//       for a line on its standard input), prints "quitting <ms>" (the
//       monotonic clock in milliseconds) and ends at once, without waiting for delivery, the way
//       <how> says: "application", QCoreApplication's destructor, which waits for the global
//       pool; "return", a return from main with no application ever made; "exit", exit() while
//       an application is alive.
//   host_child flood <url> <spool dir>
//       replays the spool, then sends 2 MB reports without end until it is killed, printing
//       "returned" as each call returns.
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reachable until the end, so that a leak checker does not take the application that exit()
// leaves behind for a leak.
QCoreApplication* g_application = nullptr;

OrbelReport* startReporting(const char* url, const char* spool)
{
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(url), QString::fromLocal8Bit(spool));
    reporter->reportStartup(QStringLiteral("*.report"));
    return reporter;
}

void sendNumbered(OrbelReport* reporter, int first, int count)
{
    const QString pad(200, QLatin1Char('x'));
    for (int id = first; id < first + count; ++id) {
        reporter->reportInfo(
            {{QStringLiteral("id"), QString::number(id)}, {QStringLiteral("pad"), pad}});
        std::printf("returned %d\n", id);
        std::fflush(stdout);
    }
}

int quit(int argc, char** argv)
{
    if (argc != 7 && !(argc == 8 && std::strcmp(argv[7], "on-cue") == 0))
        return 2;
    const char* how = argv[2];
    const bool withApplication = std::strcmp(how, "return") != 0;
    if (withApplication)
        g_application = new QCoreApplication(argc, argv);
    sendNumbered(startReporting(argv[3], argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (argc == 8) {
        char cue[16];
        if (!std::fgets(cue, sizeof cue, stdin))
            return 3;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf(
        "quitting %lld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    std::fflush(stdout);
    if (std::strcmp(how, "exit") == 0)
        std::exit(0);
    if (std::strcmp(how, "application") == 0) {
        delete g_application;
        g_application = nullptr;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "quit") == 0)
        return quit(argc, argv);
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 2;
    OrbelReport* reporter = startReporting(argv[2], argv[3]);

    if (std::strcmp(argv[1], "reports") == 0 && argc == 6) {
        sendNumbered(reporter, std::atoi(argv[4]), std::atoi(argv[5]));
        QThreadPool::globalInstance()->waitForDone();
    } else if (std::strcmp(argv[1], "flood") == 0) {
        // Large enough that a kill often lands in the middle of writing one report.
        const QMap<QString, QString> report
            = {{QStringLiteral("a"), QString(2 * 1024 * 1024, QLatin1Char('x'))},
               {QStringLiteral("zz"), QStringLiteral("end")}};
        for (;;) {
            reporter->reportInfo(report);
            std::puts("returned");
            std::fflush(stdout);
        }
    } else {
        return 2;
    }
    return 0;
}
