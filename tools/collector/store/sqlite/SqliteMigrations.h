#ifndef ORBELREPORT_COLLECTOR_SQLITEMIGRATIONS_H
#define ORBELREPORT_COLLECTOR_SQLITEMIGRATIONS_H

#include "store/Migrations.h"

#include <vector>

namespace OrbelCollector {

/** The steps of migrations(), as this engine writes them. */
const std::vector<MigrationScript>& sqliteMigrations();

} // namespace OrbelCollector

#endif
