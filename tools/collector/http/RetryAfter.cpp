/*
 * Draws the extra wait from a generator that each thread seeds once, so concurrent calls need no
 * lock.
 */
#include "http/RetryAfter.h"

#include <random>

namespace OrbelCollector {

std::string retryAfterSeconds(int baseSeconds)
{
    thread_local std::minstd_rand generator{std::random_device{}()};
    std::uniform_int_distribution<int> spread(0, baseSeconds);
    return std::to_string(baseSeconds + spread(generator));
}

} // namespace OrbelCollector
