#ifndef ORBELREPORT_TESTS_DASHBOARDSEED_H
#define ORBELREPORT_TESTS_DASHBOARDSEED_H

#include "store/Database.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A store for the dashboard's tests, filled by SQL straight into the reports table as the
// ingesting writer would leave it.

using ReportFieldList = std::vector<std::pair<std::string, std::string>>;

/** Creates the store at @p location (a file or a database nothing has used) as the collector does.
 */
bool createStore(const std::string& location, std::string* error);

/** Stores one report received at @p receivedAtMs; its type and host come from @p fields. */
bool insertReport(OrbelCollector::Database& db, std::int64_t receivedAtMs,
                  const ReportFieldList& fields, std::string* error);

/** Milliseconds of @p day ("YYYY-MM-DD") at @p hour:00 UTC. */
std::int64_t msAt(const char* day, int hour);

/**
 * The known data set the API and browser tests check numbers against (see the .cpp for what it
 * holds, and the tests for the sums), dated 2026-03-02 to 2026-04-01, with one quarantined body.
 */
bool seedKnownDataSet(OrbelCollector::Database& db, std::string* error);

/**
 * For the pages' comparisons, in May and June 2026 (after the known data set): the same reports
 * (4 "recommend", 4 "titleCredits") on each of 2026-05-30, 05-31 and 06-01, half of them on
 * 06-02 before 15:00; and template uses whose volume rises 46% from 2026-05-05 to 2026-05-15,
 * with "Rising" well above that, "Fading" below, "Steady" with it and "Tiny" too small to say;
 * and on 2026-05-03 a "feedback" report whose body repeats the key "a" ("2", then "3").
 */
bool seedComparisonDataSet(OrbelCollector::Database& db, std::string* error);

/** The product name in the data set that would run script if a page did not escape it. */
extern const char* const kHostileProductName;

#endif
