#include "store/Database.h"
#include "store/Store.h"
#include "store/StoreLocation.h"
#include "store/postgres/PostgresEngine.h"
#include "store/sqlite/SqliteEngine.h"

#include <iterator>

namespace OrbelCollector {
namespace {

/** One engine: its locations, and the engine itself, null where this build leaves it out. */
struct EngineEntry
{
    const EngineLocation& (*location)();
    const BuiltEngine* (*built)();
};

// The engines, one line each, in the order they are asked. The last takes every location that
// no other claims.
const EngineEntry kEngines[] = {
    {postgresLocation, postgresEngine},
    {sqliteLocation, sqliteEngine},
};

const EngineEntry& entryFor(const std::string& location)
{
    for (const EngineEntry& entry : kEngines) {
        if (entry.location().takes(location))
            return entry;
    }
    return kEngines[std::size(kEngines) - 1];
}

} // namespace

const EngineLocation& engineLocationFor(const std::string& location)
{
    return entryFor(location).location();
}

const BuiltEngine* builtEngineFor(const std::string& location, std::string* whyNot)
{
    const EngineEntry& entry = entryFor(location);
    const BuiltEngine* engine = entry.built();
    if (!engine)
        *whyNot = std::string("built without ") + entry.location().name;
    return engine;
}

bool isServerLocation(const std::string& location)
{
    return engineLocationFor(location).server;
}

bool engineBuiltFor(const std::string& location, std::string* whyNot)
{
    return builtEngineFor(location, whyNot) != nullptr;
}

std::unique_ptr<Store> openStore(const std::string& location, std::string* error)
{
    const BuiltEngine* engine = builtEngineFor(location, error);
    return engine ? engine->openStore(location, error) : nullptr;
}

std::unique_ptr<Database> openDatabase(const std::string& location, std::string* error)
{
    const BuiltEngine* engine = builtEngineFor(location, error);
    return engine ? engine->openDatabase(location, error) : nullptr;
}

} // namespace OrbelCollector
