#ifndef ORBELREPORT_COLLECTOR_STORELOCATION_H
#define ORBELREPORT_COLLECTOR_STORELOCATION_H

#include <string>

namespace OrbelCollector {

/** True for a "postgresql://" or "postgres://" URI; anything else names a SQLite file. */
bool isPostgresLocation(const std::string& location);

/** True when this build holds the PostgreSQL store. */
bool builtWithPostgres();

} // namespace OrbelCollector

#endif
