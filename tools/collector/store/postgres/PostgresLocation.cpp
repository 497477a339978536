#include "store/postgres/PostgresLocation.h"

namespace OrbelCollector {

bool isPostgresLocation(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// A consistent copy of a database server is what its own dump tool makes.
const EngineLocation& postgresLocation()
{
    static const EngineLocation location = {"PostgreSQL", isPostgresLocation, true,
                                            "a PostgreSQL store is backed up with pg_dump (pg_dump "
                                            "--format=custom --file=DEST DBNAME)"};
    return location;
}

} // namespace OrbelCollector
