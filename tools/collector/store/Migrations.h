#ifndef ORBELREPORT_COLLECTOR_MIGRATIONS_H
#define ORBELREPORT_COLLECTOR_MIGRATIONS_H

#include <string>
#include <vector>

namespace OrbelCollector {

/**
 * One step of the schema, written for each engine. Steps are applied in order, each in the
 * transaction that also records its version in schema_version, so a store is always at exactly
 * one version. A new step is appended here and nowhere else.
 */
struct Migration
{
    int version;
    const char* sqlite;
    const char* postgresql;
};

const std::vector<Migration>& migrations();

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
