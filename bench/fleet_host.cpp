// One desktop install's session, for the fleet drain measurement:
//   orbel_fleet_host <url> <spool dir> <session seconds>
// replays the spool at start and runs until the spool holds no report or the session is over,
// then quits as a host does. Prints "<milliseconds until the spool was empty, or -1> <reports
// left>".
#include <Log.h>
#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    QCoreApplication app(argc, argv);
    SetLogEcho(false);
    const QString spool = QString::fromLocal8Bit(argv[2]);
    const auto session = std::chrono::seconds(std::atoi(argv[3]));
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), spool);
    const auto start = std::chrono::steady_clock::now();
    reporter->reportStartup(QStringLiteral("*.report"));
    long long emptyAfterMs = -1;
    int left = 0;
    for (;;) {
        left = static_cast<int>(
            QDir(spool).entryList(QStringList(QStringLiteral("*.report")), QDir::Files).size());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (left == 0) {
            emptyAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            break;
        }
        if (elapsed > session)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%lld %d\n", emptyAfterMs, left);
    std::fflush(stdout);
    OrbelReport::release();
    return 0;
}
