#include "store/Database.h"
#include "store/SqliteDatabase.h"
#include "store/SqliteStore.h"
#include "store/Store.h"
#include "store/StoreLocation.h"

#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
#include "store/PostgresDatabase.h"
#include "store/PostgresStore.h"
#endif

namespace OrbelCollector {
namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

/** One engine: which locations it takes, and how its store and its readers' connections open. */
struct Engine
{
    std::unique_ptr<Store> (*openStore)(const std::string& location, std::string* error);
    std::unique_ptr<Database> (*openDatabase)(const std::string& location, std::string* error);
};

// SQLite takes every location no other engine claims: a plain path names a file.
const Engine kSqlite = {openSqliteStore, openSqliteDatabase};

#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
const Engine kPostgres = {openPostgresStore, openPostgresDatabase};
#endif

/** The engine of @p location; null (with @p error) when this build has none for it. */
const Engine* engineFor(const std::string& location, std::string* error)
{
    if (!isPostgresLocation(location))
        return &kSqlite;
#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
    static_cast<void>(error);
    return &kPostgres;
#else
    *error = "built without PostgreSQL";
    return nullptr;
#endif
}

} // namespace

bool isPostgresLocation(const std::string& location)
{
    return startsWith(location, "postgresql://") || startsWith(location, "postgres://");
}

bool builtWithPostgres()
{
#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
    return true;
#else
    return false;
#endif
}

std::unique_ptr<Store> openStore(const std::string& location, std::string* error)
{
    const Engine* engine = engineFor(location, error);
    return engine ? engine->openStore(location, error) : nullptr;
}

std::unique_ptr<Database> openDatabase(const std::string& location, std::string* error)
{
    const Engine* engine = engineFor(location, error);
    return engine ? engine->openDatabase(location, error) : nullptr;
}

} // namespace OrbelCollector
