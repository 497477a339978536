#ifndef ORBELREPORT_URLFORLOG_H
#define ORBELREPORT_URLFORLOG_H

#include <QtCore/QString>

namespace OrbelDelivery {

/**
 * Returns @p url as it may appear in a log line: the password libcurl would send for it is replaced
 * by "***"; every other character is kept as given.
 */
QString urlForLog(const QString& url);

/**
 * Returns @p text, libcurl's words about a transfer to @p url, as it may appear in a log line:
 * the URL's password, as written or decoded, and the password of any "user:password@" in it
 * (a proxy's, say) are replaced by "***".
 */
QString textForLog(const QString& text, const QString& url);

} // namespace OrbelDelivery

#endif
