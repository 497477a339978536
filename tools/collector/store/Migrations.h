#ifndef ORBELREPORT_COLLECTOR_MIGRATIONS_H
#define ORBELREPORT_COLLECTOR_MIGRATIONS_H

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

} // namespace OrbelCollector

#endif
