#include "store/Store.h"

#include "store/SqliteStore.h"
#include "store/StoreLocation.h"

#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
#include "store/PostgresStore.h"
#endif

namespace OrbelCollector {
namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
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
    if (isPostgresLocation(location)) {
#ifdef ORBEL_COLLECTOR_WITH_POSTGRESQL
        return openPostgresStore(location, error);
#else
        *error = "built without PostgreSQL";
        return nullptr;
#endif
    }
    return openSqliteStore(location, error);
}

} // namespace OrbelCollector
