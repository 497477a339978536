#ifndef ORBELREPORT_COLLECTOR_POSTGRESMIGRATIONS_H
#define ORBELREPORT_COLLECTOR_POSTGRESMIGRATIONS_H

#include "store/Migrations.h"

#include <cstdint>
#include <vector>

namespace OrbelCollector {

/** The steps of migrations(), as this engine writes them. */
const std::vector<MigrationScript>& postgresMigrations();

/**
 * The advisory lock that each change of the schema holds to the end of its transaction, so that
 * two collectors starting together on an empty database do not both create it, nor both add a
 * roll-up column. Any fixed number works; this one reads "orbelrep".
 */
constexpr std::int64_t kMigrationLock = 0x6f7262656c726570;

} // namespace OrbelCollector

#endif
