#ifndef ORBELREPORT_COLLECTOR_POSTGRESENGINE_H
#define ORBELREPORT_COLLECTOR_POSTGRESENGINE_H

#include "store/Engine.h"
#include "store/postgres/PostgresLocation.h"

namespace OrbelCollector {

/** The PostgreSQL store; null where this build leaves it out (it needs libpq). */
#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
const BuiltEngine* postgresEngine();
#else
inline const BuiltEngine* postgresEngine()
{
    return nullptr;
}
#endif

} // namespace OrbelCollector

#endif
