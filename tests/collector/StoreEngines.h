#ifndef ORBELREPORT_TESTS_COLLECTOR_STOREENGINES_H
#define ORBELREPORT_TESTS_COLLECTOR_STOREENGINES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/**
 * One storage engine the store tests run against: a real database, made fresh for each test.
 */
struct StoreEngine {
    std::string name;
    /** A location for openStore() that nothing has used yet; @p dir is the test's own folder. */
    std::function<std::string(const std::string& dir)> freshLocation;
    /** The single integer that @p sql (fixed SQL of the test) selects from @p location. */
    std::function<std::int64_t(const std::string& location, const std::string& sql)> queryNumber;
};

/** Every engine of this build. */
std::vector<StoreEngine> storeEngines();

#endif
