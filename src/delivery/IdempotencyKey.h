#ifndef ORBELREPORT_IDEMPOTENCYKEY_H
#define ORBELREPORT_IDEMPOTENCYKEY_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace OrbelDelivery {

/**
 * The key that every post of one report carries, so that a server can store a report once
 * however often it arrives: the UUID of the spool file's name when this library gave the name
 * ("{uuid}.report"), in lower case without braces. A file named otherwise gets a name-based
 * UUID (version 5) of its name and @p body: the same for every replay of that file, and
 * different for files of one name in two spools that hold different reports.
 */
QByteArray idempotencyKey(const QString& fileName, const QByteArray& body);

} // namespace OrbelDelivery

#endif
