// Helper host process for the fault tests.
//   host_child reports <url> <spool dir> <first id> <count>
//       replays the spool, then sends reports id=<first id>... one by one, printing
//       "returned <id>" once each reportInfo has returned, and waits for delivery.
//   host_child replay <url> <spool dir>
//       replays the spool and quits the way a Qt application does: QCoreApplication's
//       destructor waits for the global pool.
//   host_child flood <url> <spool dir>
//       replays the spool, then sends 2 MB reports without end until it is killed, printing
//       "returned" as each call returns.
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThreadPool>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 2;
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    reporter->reportStartup(QStringLiteral("*.report"));

    if (std::strcmp(argv[1], "reports") == 0 && argc == 6) {
        const int first = std::atoi(argv[4]);
        const int count = std::atoi(argv[5]);
        const QString pad(200, QLatin1Char('x'));
        for (int id = first; id < first + count; ++id) {
            reporter->reportInfo({{QStringLiteral("id"), QString::number(id)},
                                  {QStringLiteral("pad"), pad}});
            std::printf("returned %d\n", id);
            std::fflush(stdout);
        }
        QThreadPool::globalInstance()->waitForDone();
    } else if (std::strcmp(argv[1], "flood") == 0) {
        // Large enough that a kill often lands in the middle of writing one report.
        const QMap<QString, QString> report = {
            {QStringLiteral("a"), QString(2 * 1024 * 1024, QLatin1Char('x'))},
            {QStringLiteral("zz"), QStringLiteral("end")}};
        for (;;) {
            reporter->reportInfo(report);
            std::puts("returned");
            std::fflush(stdout);
        }
    } else if (std::strcmp(argv[1], "replay") != 0) {
        return 2;
    }
    return 0;
}
