/*
 * Picks the engine from the form of the location, and rewrites the placeholder mark for statements
 * that go to libpq.
 */
#include "dashboard/DashboardDatabase.h"

#ifdef ORBEL_DASHBOARD_WITH_POSTGRESQL
#include "dashboard/PostgresDashboardDatabase.h"
#endif
#include "dashboard/SqliteDashboardDatabase.h"
#include "store/StoreLocation.h"

namespace OrbelCollector {

// Statements are our own text, never report contents, so a ? is always a placeholder.
std::string withDollarPlaceholders(const std::string& sql)
{
    // Only the mark changes, one character for one, so the numbers keep their meaning: "day >= ?1
    // AND day < ?2" becomes "day >= $1 AND day < $2".
    std::string translated = sql;
    for (char& c : translated) {
        if (c == '?')
            c = '$';
    }
    return translated;
}

std::unique_ptr<DashboardDatabase> openDashboardDatabase(const std::string& location,
                                                         std::string* error)
{
    if (isPostgresLocation(location)) {
#ifdef ORBEL_DASHBOARD_WITH_POSTGRESQL
        return PostgresDashboardDatabase::open(location, error);
#else
        *error = "built without PostgreSQL";
        return nullptr;
#endif
    }
    return SqliteDashboardDatabase::open(location, error);
}

} // namespace OrbelCollector
