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

// Several collectors may share one database, so no one of them claims it; nothing is copied by
// the collector, and a server is never missing, only down.
const BuiltEngine* postgresEngine()
{
    static const BuiltEngine engine = {
        openPostgresStore, openPostgresDatabase, postgresMigrations, kWriterSessions,
        nullptr,           nullptr,              nullptr,
    };
    return &engine;
}

} // namespace OrbelCollector
