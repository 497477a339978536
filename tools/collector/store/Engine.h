#ifndef ORBELREPORT_COLLECTOR_ENGINE_H
#define ORBELREPORT_COLLECTOR_ENGINE_H

#include "store/Migrations.h"

#include <memory>
#include <string>
#include <vector>

namespace OrbelCollector {

class Database;
class Store;

/** What an engine knows of its locations, whether this build holds the engine or not. */
struct EngineLocation
{
    /** The engine's name, as messages give it. */
    const char* name;
    /** True for the locations that this engine takes. */
    bool (*takes)(const std::string& location);
    /** True when a location names a database server (which may be down a while), not a file. */
    bool server;
    /**
     * How a store of this engine is backed up with the engine's own tools, where the collector
     * copies none itself; null where it does.
     */
    const char* ownBackup;
};

/** A store's hold on its location while one collector serves it; let go when destroyed. */
class StoreClaim
{
public:
    virtual ~StoreClaim() = default;
};

/** An engine this build holds: everything the shared code asks of it. */
struct BuiltEngine
{
    /** Opens (creating and migrating on first use) the store at a location. */
    std::unique_ptr<Store> (*openStore)(const std::string& location, std::string* error);
    /** A reader's connection to an existing store, creating and migrating nothing. */
    std::unique_ptr<Database> (*openDatabase)(const std::string& location, std::string* error);
    /** The steps of migrations(), in this engine's dialect. */
    const std::vector<MigrationScript>& (*migrationScripts)();
    /** Sessions that write side by side: more where the engine commits transactions in parallel. */
    int writers;
    /**
     * Takes the claim of one serving collector on a location, so that a second one is refused;
     * null with @p error when another holds it. Null where the engine needs none.
     */
    std::unique_ptr<StoreClaim> (*claim)(const std::string& location, std::string* error);
    /** False when nothing is at the location yet; null where a store cannot be missing. */
    bool (*exists)(const std::string& location);
    /** Copies the store to the new @p destination; null where EngineLocation::ownBackup says. */
    bool (*backup)(const std::string& location, const std::string& destination, std::string* error);
};

} // namespace OrbelCollector

#endif
