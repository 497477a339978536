#ifndef ORBELREPORT_COLLECTOR_SQLITEDATABASE_H
#define ORBELREPORT_COLLECTOR_SQLITEDATABASE_H

#include "store/Database.h"

#include <memory>
#include <string>

namespace OrbelCollector {

/** A reader's connection to the SQLite store in the existing file at @p path. */
std::unique_ptr<Database> openSqliteDatabase(const std::string& path, std::string* error);

} // namespace OrbelCollector

#endif
