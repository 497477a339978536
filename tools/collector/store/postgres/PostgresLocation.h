#ifndef ORBELREPORT_COLLECTOR_POSTGRESLOCATION_H
#define ORBELREPORT_COLLECTOR_POSTGRESLOCATION_H

#include "store/Engine.h"
#include "store/StoreLocation.h"

#include <string>

namespace OrbelCollector {

/** True for a "postgresql://" or "postgres://" URI. */
bool isPostgresLocation(const std::string& location);

/** PostgreSQL's locations, known also to a build without the engine. */
const EngineLocation& postgresLocation();

/** True when this build holds the PostgreSQL store. */
inline bool builtWithPostgres()
{
    std::string whyNot;
    return engineBuiltFor("postgresql://", &whyNot);
}

} // namespace OrbelCollector

#endif
