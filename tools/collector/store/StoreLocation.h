#ifndef ORBELREPORT_COLLECTOR_STORELOCATION_H
#define ORBELREPORT_COLLECTOR_STORELOCATION_H

#include <string>

namespace OrbelCollector {

/** True for a "postgresql://" or "postgres://" URI; anything else names a SQLite file. */
bool isPostgresLocation(const std::string& location);

/** True when this build holds the PostgreSQL store. */
bool builtWithPostgres();

/** True when @p location names a database server (which may be down for a while), not a file. */
bool isServerLocation(const std::string& location);

/** False, with @p whyNot saying which, when the engine of @p location is left out of this build. */
bool engineBuiltFor(const std::string& location, std::string* whyNot);

} // namespace OrbelCollector

#endif
