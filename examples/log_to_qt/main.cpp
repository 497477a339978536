// A console host whose reporter logs through Qt's logging instead of stderr lines of its own:
// it sends one report, waits for its delivery and exits. Try it with
//   QT_LOGGING_RULES="orbel.report.info=false" log_to_qt <url> <spool dir>
// to see failures only, or "orbel.report=false" to see nothing.
//
//   log_to_qt <report url> <spool dir>
#include "ReportLogCategory.h"

#include <OrbelReport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QThreadPool>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: log_to_qt <report url> <spool dir>\n");
        return 2;
    }
    routeReportLogToCategory();

    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(args.at(1), args.at(2));
    reporter->init(QStringLiteral("log-to-qt"), QStringLiteral("1.0.0"));
    reporter->reportInfo({{QStringLiteral("type"), QStringLiteral("hello")},
                          {QStringLiteral("productID"), QStringLiteral("log-to-qt")}});
    QThreadPool::globalInstance()->waitForDone();
    OrbelReport::release();
    // Success is a delivered report: nothing left waiting in the spool folder.
    return QDir(args.at(2)).entryList({QStringLiteral("*.report")}, QDir::Files).isEmpty() ? 0 : 1;
}
