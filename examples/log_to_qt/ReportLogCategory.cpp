#include "ReportLogCategory.h"

#include <Log.h>

#include <QtCore/QString>

Q_LOGGING_CATEGORY(orbelReportLog, "orbel.report", QtInfoMsg)

namespace {

// The levels the reporter logs with.
constexpr int kLogFailure = 2;

} // namespace

void routeReportLogToCategory()
{
    // The stand-in's stderr echo would print every line a second time, unfiltered.
    SetLogEcho(false);
    SetLogSink([](const std::string& tag, int level, const std::string& message) {
        const QString text
            = QString::fromStdString(tag) + QLatin1String(": ") + QString::fromStdString(message);
        if (level >= kLogFailure)
            qCWarning(orbelReportLog, "%s", qUtf8Printable(text));
        else
            qCInfo(orbelReportLog, "%s", qUtf8Printable(text));
    });
}
