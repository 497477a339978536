#include "store/Database.h"
#include "store/Store.h"
#include "store/StoreLocation.h"
#include "store/sqlite/SqliteDatabase.h"
#include "store/sqlite/SqliteStore.h"

#include <iterator>

#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
#include "store/postgres/PostgresDatabase.h"
#include "store/postgres/PostgresStore.h"
#endif

namespace OrbelCollector {
namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

/**
 * One engine: which locations it takes, whether they name a server (which may be down for a
 * while) or a file, and how its store and its readers' connections open. The openers are null
 * where this build leaves the engine out.
 */
struct Engine
{
    const char* name;
    bool (*claims)(const std::string& location);
    bool server;
    std::unique_ptr<Store> (*openStore)(const std::string& location, std::string* error);
    std::unique_ptr<Database> (*openDatabase)(const std::string& location, std::string* error);
};

bool anyLocation(const std::string&)
{
    return true;
}

// In the order they are asked; SQLite takes every location no other engine claims: a plain
// path names a file.
const Engine kEngines[] = {
#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
    {"PostgreSQL", isPostgresLocation, true, openPostgresStore, openPostgresDatabase},
#else
    {"PostgreSQL", isPostgresLocation, true, nullptr, nullptr},
#endif
    {"SQLite", anyLocation, false, openSqliteStore, openSqliteDatabase},
};

const Engine& engineFor(const std::string& location)
{
    for (const Engine& engine : kEngines) {
        if (engine.claims(location))
            return engine;
    }
    return kEngines[std::size(kEngines) - 1];
}

/** The engine of @p location; null (with @p error) when this build has none for it. */
const Engine* builtEngineFor(const std::string& location, std::string* error)
{
    const Engine& engine = engineFor(location);
    if (engine.openStore)
        return &engine;
    *error = std::string("built without ") + engine.name;
    return nullptr;
}

} // namespace

bool isPostgresLocation(const std::string& location)
{
    return startsWith(location, "postgresql://") || startsWith(location, "postgres://");
}

bool builtWithPostgres()
{
    return engineFor("postgresql://").openStore != nullptr;
}

bool isServerLocation(const std::string& location)
{
    return engineFor(location).server;
}

bool engineBuiltFor(const std::string& location, std::string* whyNot)
{
    return builtEngineFor(location, whyNot) != nullptr;
}

std::unique_ptr<Store> openStore(const std::string& location, std::string* error)
{
    const Engine* engine = builtEngineFor(location, error);
    return engine ? engine->openStore(location, error) : nullptr;
}

std::unique_ptr<Database> openDatabase(const std::string& location, std::string* error)
{
    const Engine* engine = builtEngineFor(location, error);
    return engine ? engine->openDatabase(location, error) : nullptr;
}

} // namespace OrbelCollector
