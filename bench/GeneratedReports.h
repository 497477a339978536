#ifndef ORBELREPORT_BENCH_GENERATEDREPORTS_H
#define ORBELREPORT_BENCH_GENERATEDREPORTS_H

#include <cstdint>
#include <string>

namespace OrbelCollector {
class Database;
}

/**
 * Report @p i of a generated store, with fields as the library writes them: 60% "recommend" of
 * three of 20 products, 30% "titleCredits" with two of 15 templates, the rest of five other
 * types, from three hosts of five versions each.
 */
void generatedReport(std::int64_t i, std::string* type, std::string* host, std::string* version,
                     std::string* fields);

/**
 * Reports 0 to @p count - 1, spread evenly over the year from 2025-12-01 (UTC), in one
 * transaction, as a bulk import leaves them: none rolled up.
 */
bool importGeneratedYear(OrbelCollector::Database& db, std::int64_t count, std::string* error);

#endif
