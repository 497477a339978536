#ifndef HOSTREPORTING_H
#define HOSTREPORTING_H

#include <QtCore/QString>

// What this host tells the reporter about itself.
inline const QString kHostProductId = QStringLiteral("widgets-host");
inline const QString kHostVersion = QStringLiteral("1.0.0");
constexpr int kClassicTemplateId = 1;
constexpr int kFilmTemplateId = 2;

/**
 * The spool folder a host keeps its reports in: per user and per application, kept across
 * runs, writable without special rights.
 */
QString defaultSpoolDir();

/**
 * Points the reporter at @p url and @p spoolDir, registers the host's templates and posts what
 * earlier runs left behind. Templates are registered here, after the URL is set, because
 * registering with reporting off records nothing.
 */
void startReporting(const QString& url, const QString& spoolDir);

/**
 * Sends this session's status reports and releases the reporter; the host connects it to
 * QCoreApplication::aboutToQuit, so it runs once per session.
 */
void finishReporting();

#endif // HOSTREPORTING_H
