#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_SIGNINTHROTTLE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_SIGNINTHROTTLE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace OrbelCollector {

/**
 * Wrong tokens counted per client address, so that guessing is slowed to a few tries an hour:
 * the first kFreeFailures in a row cost nothing, each one after that makes the address wait
 * before its next try, twice as long each time up to kMaxWait. A right token clears the count,
 * and so does an hour without a wrong one. An IPv6 address counts with its /64 network, which
 * one host commonly holds whole. The table holds at most a fixed number of addresses;
 * past it, the one whose last wrong token is oldest is forgotten. Safe from any thread.
 */
class SignInThrottle
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int kFreeFailures = 4;
    static constexpr std::chrono::seconds kFirstWait{5};
    static constexpr std::chrono::seconds kMaxWait{300};
    static constexpr std::chrono::hours kForgetAfter{1};
    static constexpr size_t kMaxAddresses = 10000;

    explicit SignInThrottle(Clock clock = std::chrono::steady_clock::now,
                            size_t capacity = kMaxAddresses);

    /** Whole seconds (rounded up) before @p address may try a token again; 0: now. */
    int secondsToWait(const std::string& address);

    struct Failure
    {
        int inARow = 0;      // wrong tokens from the address, this one included
        int waitSeconds = 0; // what its next try waits; 0: none
    };
    /** Counts a wrong token from @p address. */
    Failure failed(const std::string& address);

    /** A right token from @p address: its count starts again. */
    void succeeded(const std::string& address);

    size_t size() const;

private:
    struct Entry
    {
        std::string key; // the address, or an IPv6 address's /64
        int failures = 0;
        std::chrono::steady_clock::time_point lastFailure;
        std::chrono::steady_clock::time_point waitUntil;
    };
    using Entries = std::list<Entry>; // the most recent failure first

    Entries::iterator find(const std::string& key, std::chrono::steady_clock::time_point now);

    const Clock m_clock;
    const size_t m_capacity;
    mutable std::mutex m_mutex;
    Entries m_entries;
    std::unordered_map<std::string, Entries::iterator> m_index;
};

} // namespace OrbelCollector

#endif
