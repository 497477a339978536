#include "HostReporting.h"

#include <OrbelReport.h>

#include <QtCore/QStandardPaths>

QString defaultSpoolDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
           + QLatin1String("/reports");
}

void startReporting(const QString& url, const QString& spoolDir)
{
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(url, spoolDir);
    reporter->init(kHostProductId, kHostVersion);
    reporter->recordTemplateName(kClassicTemplateId, QStringLiteral("Classic"));
    reporter->recordTemplateName(kFilmTemplateId, QStringLiteral("Film & TV"));
    // Only the first call counts, so calling it again on opting back in changes nothing.
    reporter->setTemplateDefaultValue({QStringLiteral("My Movie"), QStringLiteral("Me"),
                                       QStringLiteral("Today"), QStringLiteral("Thanks")});
    reporter->reportStartup(QStringLiteral("*.report"));
}

void finishReporting()
{
    OrbelReport* reporter = OrbelReport::instanse();
    // Both carry totals since the instance was made: sent once, they are this session's counts.
    reporter->reportProductStatus();
    reporter->reportTemplateStatus();
    OrbelReport::release();
}
