#ifndef ORBELREPORT_BENCH_BENCHSUPPORT_H
#define ORBELREPORT_BENCH_BENCHSUPPORT_H

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <string>

/** A "recommend" status report of @p products products (25 items, about 700 bytes, for 4). */
QMap<QString, QString> statusReport(int products);

/** Writes @p count spool files of @p bytes bytes each into @p dir. */
void writeSpoolFiles(const QString& dir, int count, int bytes);

/**
 * Writes @p count spool files of @p bytes bytes each into @p dir under the names the library
 * gives reports ("{uuid}.report"), as a real spool holds them.
 */
void writeReportFiles(const QString& dir, int count, int bytes);

/** Resets the process's peak resident memory (see peakResidentKilobytes) to the current one. */
void resetPeakMemory();

/** Makes a self-signed certificate for 127.0.0.1 in @p dir; returns false if openssl fails. */
bool makeTestCertificate(const std::string& dir, std::string* certPath, std::string* keyPath);

#endif
