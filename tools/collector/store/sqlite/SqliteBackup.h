#ifndef ORBELREPORT_COLLECTOR_SQLITEBACKUP_H
#define ORBELREPORT_COLLECTOR_SQLITEBACKUP_H

#include <string>

namespace OrbelCollector {

/**
 * Copies the SQLite store at @p source to the new file @p destination while a collector may be
 * writing to it. The copy is one consistent snapshot: it holds every report committed before the
 * copy began and none of a transaction that was not. It is written as "DESTINATION.partial",
 * synced and renamed into place, so @p destination either does not appear or is whole; an
 * existing @p destination is never touched. False with @p error (one line) otherwise, and then
 * nothing is left behind.
 */
bool backupSqliteFile(const std::string& source, const std::string& destination,
                      std::string* error);

} // namespace OrbelCollector

#endif
