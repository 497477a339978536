#ifndef ORBELREPORT_COLLECTOR_STORELOCATION_H
#define ORBELREPORT_COLLECTOR_STORELOCATION_H

#include "store/Engine.h"

#include <string>

namespace OrbelCollector {

/** The engine that takes @p location, whether this build holds it or not. */
const EngineLocation& engineLocationFor(const std::string& location);

/** The engine of @p location; null, with @p whyNot saying which, when this build has none. */
const BuiltEngine* builtEngineFor(const std::string& location, std::string* whyNot);

/** True when @p location names a database server (which may be down for a while), not a file. */
bool isServerLocation(const std::string& location);

/** False, with @p whyNot saying which, when the engine of @p location is left out of this build. */
bool engineBuiltFor(const std::string& location, std::string* whyNot);

} // namespace OrbelCollector

#endif
