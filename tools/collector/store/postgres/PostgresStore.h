#ifndef ORBELREPORT_COLLECTOR_POSTGRESSTORE_H
#define ORBELREPORT_COLLECTOR_POSTGRESSTORE_H

#include "store/Store.h"

#include <memory>
#include <string>

namespace OrbelCollector {

/**
 * Connects to the PostgreSQL database at @p uri ("postgresql://user@host:port/db?..."), brings
 * its schema up to date and returns a store on it. Null on failure, with @p error set.
 */
std::unique_ptr<Store> openPostgresStore(const std::string& uri, std::string* error);

} // namespace OrbelCollector

#endif
