// Helper process for the crash tests: writes large reports without end until it is killed.
// Usage: spool_writer_child <url> <spool dir>
#include <OrbelReport.h>

#include <QtCore/QString>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    // Large enough that a kill often lands in the middle of writing one report.
    const QMap<QString, QString> report = {{QStringLiteral("a"), QString(2 * 1024 * 1024, QLatin1Char('x'))},
                                           {QStringLiteral("zz"), QStringLiteral("end")}};
    for (;;)
        reporter->reportInfo(report);
}
