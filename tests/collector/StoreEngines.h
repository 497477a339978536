#ifndef ORBELREPORT_TESTS_COLLECTOR_STOREENGINES_H
#define ORBELREPORT_TESTS_COLLECTOR_STOREENGINES_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

/**
 * One storage engine the store tests run against: a real database, made fresh for each test.
 */
struct StoreEngine
{
    std::string name;
    /**
     * A location for openStore() that nothing has used yet; @p dir is the test's own folder.
     * Empty when the engine cannot run here, with the reason in @p whyNot.
     */
    std::function<std::string(const std::string& dir, std::string* whyNot)> freshLocation;
};

/** Test names show the engine's name, not its bytes. */
inline void PrintTo(const StoreEngine& engine, std::ostream* out)
{
    *out << engine.name;
}

/** Every engine of this build. PostgreSQL's server is started on first use, once per process. */
std::vector<StoreEngine> storeEngines();

/** The single integer that @p sql (fixed SQL of the test) selects from @p location, or -1. */
std::int64_t queryNumber(const std::string& location, const std::string& sql);

#endif
