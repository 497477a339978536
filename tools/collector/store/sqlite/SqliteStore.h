#ifndef ORBELREPORT_COLLECTOR_SQLITESTORE_H
#define ORBELREPORT_COLLECTOR_SQLITESTORE_H

#include "store/Store.h"

#include <memory>
#include <string>

namespace OrbelCollector {

/**
 * Opens the SQLite store in the file at @p path, creating and migrating it on first use. The
 * file is in WAL mode and commits with synchronous=FULL, so a committed batch survives a crash
 * of the process or of the machine. Null on failure, with @p error set.
 */
std::unique_ptr<Store> openSqliteStore(const std::string& path, std::string* error);

} // namespace OrbelCollector

#endif
