#ifndef ORBELREPORT_SPOOLFILE_H
#define ORBELREPORT_SPOOLFILE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace OrbelDelivery {

/**
 * Writes @p body to @p finalPath so that the file never exists there half-written: the bytes go
 * to a temporary file in a hidden subfolder of the spool directory, which no replay lists, and
 * are renamed into place once complete. Returns false, leaving nothing behind, on any failure.
 */
bool writeSpoolFileAtomically(const QString& finalPath, const QByteArray& body);

/**
 * The bytes of the spool file at @p path, or an empty array when it cannot be opened or read
 * whole: a report is posted complete or not at all.
 */
QByteArray readSpoolFile(const QString& path);

/** Deletes the spool file at @p path; a file already gone is no error. */
void removeSpoolFile(const QString& path);

/**
 * Removes temporaries that an interrupted write left in @p spoolDir. Only files old enough that
 * no running write can own them are touched, since another process may share the directory.
 */
void removeStaleTemporaries(const QString& spoolDir);

} // namespace OrbelDelivery

#endif
