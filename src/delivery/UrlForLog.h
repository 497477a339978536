#ifndef ORBELREPORT_URLFORLOG_H
#define ORBELREPORT_URLFORLOG_H

#include <QtCore/QString>

namespace OrbelDelivery {

/**
 * Returns @p url as it may appear in a log line: the password libcurl would send for it is replaced
 * by "***"; every other character is kept as given.
 */
QString urlForLog(const QString& url);

} // namespace OrbelDelivery

#endif
