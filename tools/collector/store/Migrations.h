#ifndef ORBELREPORT_COLLECTOR_MIGRATIONS_H
#define ORBELREPORT_COLLECTOR_MIGRATIONS_H

#include <string>
#include <vector>

namespace OrbelCollector {

/**
 * One step of the schema, by version and what it is for. Every engine lists the same steps, each
 * in its own dialect in its own folder, and applies them in order, each in the transaction that
 * also records its version in schema_version, so a store is always at exactly one version. A new
 * step is appended here and to every engine's list.
 */
struct Migration
{
    int version;
    const char* name;
};

const std::vector<Migration>& migrations();

/** The newest version of the schema, the version of the last step. */
int newestSchemaVersion();

/** One engine's statements for the step of @p version. */
struct MigrationScript
{
    int version;
    const char* sql;
};

/**
 * Empty when @p scripts has a script for each step of migrations(), in their order and no other;
 * otherwise the first version that is missing or out of place.
 */
std::string scriptsOutOfStep(const std::vector<MigrationScript>& scripts);

/**
 * What migrateSchema() asks of an engine: one transaction per step, holding whatever keeps a
 * second collector starting on the same store waiting until the step is recorded.
 */
class SchemaSession
{
public:
    virtual ~SchemaSession() = default;
    /** Begins a step's transaction, takes the engine's lock and makes schema_version if missing. */
    virtual bool beginStep(std::string* error) = 0;
    /** The newest version schema_version records, 0 for none, read in the step's transaction. */
    virtual bool storedVersion(long long* version, std::string* error) = 0;
    virtual bool apply(const char* sql, std::string* error) = 0;
    /** Adds @p version to schema_version. */
    virtual bool record(int version, std::string* error) = 0;
    virtual bool commitStep(std::string* error) = 0;
    /** Ends a step's transaction that did not commit; nothing where none is open. */
    virtual void rollBackStep() = 0;
};

/**
 * Brings the store of @p session up to the newest version with the engine's @p scripts, one
 * step per transaction, and refuses a store at a version newer than this build knows.
 */
bool migrateSchema(SchemaSession& session, const std::vector<MigrationScript>& scripts,
                   std::string* error);

/**
 * Why a store at schema version @p stored, past this build's newest, is refused: an older
 * collector on a database that a newer one migrated must not write into a schema it does not
 * know.
 */
std::string newerSchemaError(long long stored);

/** True for the error newerSchemaError() gives: a refusal that trying again will not mend. */
bool isNewerSchemaError(const std::string& error);

} // namespace OrbelCollector

#endif
