#ifndef ORBELREPORT_REPORTBODY_H
#define ORBELREPORT_REPORTBODY_H

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace OrbelDelivery {

/**
 * Encodes @p info as the form body that goes on the wire and into the spool file: items
 * "key=value" in ascending key order, joined by "&". Values are UTF-8, percent-encoded except
 * for A-Z a-z 0-9 - . _ ~; keys stay verbatim except for the bytes that would break the item
 * structure (& = % + and control bytes). An empty map gives an empty body.
 */
QByteArray encodeReportBody(const QMap<QString, QString>& info);

} // namespace OrbelDelivery

#endif
