#ifndef ORBELREPORT_SPOOLLISTING_H
#define ORBELREPORT_SPOOLLISTING_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace OrbelReporting {

/**
 * The plain files of @p dir whose names match the wildcard @p nameFilter, in the order of
 * QDir::Time: newest modification first, equal times by name. Each file's time is read once;
 * QDir's own time sort reads it again for every comparison, which made a replay of a large
 * spool cost the host's thread a hundred times the listing.
 */
QStringList listSpoolFiles(const QString& dir, const QString& nameFilter);

} // namespace OrbelReporting

#endif
