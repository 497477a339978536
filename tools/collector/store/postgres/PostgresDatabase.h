#ifndef ORBELREPORT_COLLECTOR_POSTGRESDATABASE_H
#define ORBELREPORT_COLLECTOR_POSTGRESDATABASE_H

#include "store/Database.h"

#include <memory>
#include <string>

namespace OrbelCollector {

/** A reader's connection to the PostgreSQL store at @p uri. */
std::unique_ptr<Database> openPostgresDatabase(const std::string& uri, std::string* error);

} // namespace OrbelCollector

#endif
