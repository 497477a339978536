#include "dashboard/DashboardDatabase.h"

#include "dashboard/PostgresDashboardDatabase.h"
#include "dashboard/SqliteDashboardDatabase.h"

namespace OrbelCollector {

bool isPostgresLocation(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// Statements are our own text, never report contents, so a ? is always a placeholder.
std::string withDollarPlaceholders(const std::string& sql)
{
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
    if (isPostgresLocation(location))
        return PostgresDashboardDatabase::open(location, error);
    return SqliteDashboardDatabase::open(location, error);
}

} // namespace OrbelCollector
