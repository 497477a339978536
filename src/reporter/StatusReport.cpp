/*
 * Builds the base map of a status report, to which the caller adds its own items; inserting one of
 * these keys again replaces its value.
 */
#include "reporter/StatusReport.h"

namespace OrbelReporting {

QMap<QString, QString> newStatusReport(const QString& productId, const QString& productVersion,
                                       const QString& type)
{
    QMap<QString, QString> report;
    report.insert(QStringLiteral("productID"), productId);
    report.insert(QStringLiteral("productVersion"), productVersion);
    report.insert(QStringLiteral("type"), type);
    return report;
}

} // namespace OrbelReporting
