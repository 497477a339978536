#ifndef ORBELREPORT_COLLECTOR_SQLITEENGINE_H
#define ORBELREPORT_COLLECTOR_SQLITEENGINE_H

#include "store/Engine.h"

namespace OrbelCollector {

/** SQLite takes every location that no other engine takes: a plain path names a file. */
const EngineLocation& sqliteLocation();

/** The SQLite store, in every build. */
const BuiltEngine* sqliteEngine();

} // namespace OrbelCollector

#endif
