#ifndef ORBELREPORT_STATUSREPORT_H
#define ORBELREPORT_STATUSREPORT_H

#include <QtCore/QMap>
#include <QtCore/QString>

namespace OrbelReporting {

/**
 * The items every status report starts with: "productID", "productVersion" and "type" = @p type.
 */
QMap<QString, QString> newStatusReport(const QString& productId, const QString& productVersion,
                                       const QString& type);

} // namespace OrbelReporting

#endif
