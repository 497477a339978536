#include "store/postgres/PostgresEngine.h"

#include "store/postgres/PostgresDatabase.h"
#include "store/postgres/PostgresMigrations.h"
#include "store/postgres/PostgresStore.h"

namespace OrbelCollector {

namespace {
// One collector's batches commit side by side, as those of several collectors do: one session
// is one server process.
constexpr int kWriterSessions = 4;
} // namespace

const BuiltEngine* postgresEngine()
{
    static const BuiltEngine engine = {
        openPostgresStore, openPostgresDatabase, postgresMigrations, kWriterSessions,
        nullptr, // no claim: several collectors may share one database
        nullptr, // a server is never missing, only down
        nullptr, // copied with pg_dump, which postgresLocation() names
    };
    return &engine;
}

} // namespace OrbelCollector
