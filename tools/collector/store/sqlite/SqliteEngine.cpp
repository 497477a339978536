#include "store/sqlite/SqliteEngine.h"

#include "store/sqlite/SqliteBackup.h"
#include "store/sqlite/SqliteDatabase.h"
#include "store/sqlite/SqliteFileClaim.h"
#include "store/sqlite/SqliteMigrations.h"
#include "store/sqlite/SqliteStore.h"

#include <sys/stat.h>

namespace OrbelCollector {
namespace {

bool anyLocation(const std::string&)
{
    return true;
}

// Opening a path creates the file: a mistyped path would otherwise read as an empty store.
bool fileExists(const std::string& path)
{
    struct stat file
    {
    };
    return ::stat(path.c_str(), &file) == 0;
}

std::unique_ptr<StoreClaim> claimFile(const std::string& path, std::string* error)
{
    return SqliteFileClaim::take(path, error);
}

} // namespace

const EngineLocation& sqliteLocation()
{
    static const EngineLocation location = {"SQLite", anyLocation, false, nullptr};
    return location;
}

const BuiltEngine* sqliteEngine()
{
    static const BuiltEngine engine = {
        openSqliteStore,
        openSqliteDatabase,
        sqliteMigrations,
        1, // one write lock per file: a second writing session would only wait for the first
        claimFile,
        fileExists,
        backupSqliteFile,
    };
    return &engine;
}

} // namespace OrbelCollector
