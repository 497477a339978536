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
 * Why a store at schema version @p stored, past this build's newest, is refused: an older
 * collector on a database that a newer one migrated must not write into a schema it does not
 * know.
 */
std::string newerSchemaError(long long stored);

/** True for the error newerSchemaError() gives: a refusal that trying again will not mend. */
bool isNewerSchemaError(const std::string& error);

} // namespace OrbelCollector

#endif
