#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_SESSIONTABLE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_SESSIONTABLE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace OrbelCollector {

/**
 * The dashboard's signed-in browsers: each sign-in opens a session of its own, named by 256
 * random bits from the system's generator, which the cookie carries. The table keeps only a
 * hash of each name, so neither its memory nor the time a lookup takes tells a valid cookie. A
 * session ends when it expires, when its browser signs out, or with the table (a new token).
 * Safe to use from any thread.
 */
class SessionTable
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::hours kLifetime{12};
    // Only a holder of the token opens sessions; the cap keeps even a script of theirs bounded.
    static constexpr size_t kMaxSessions = 10000;

    explicit SessionTable(Clock clock = std::chrono::steady_clock::now,
                          size_t capacity = kMaxSessions);

    /** A fresh session's name (64 hex digits); the oldest session goes when the table is full. */
    std::string open();

    /** True when @p name is a session that has neither expired nor been closed. */
    bool isOpen(const std::string& name);

    void close(const std::string& name);

    size_t size() const;

private:
    void dropExpired(std::chrono::steady_clock::time_point now);

    const Clock m_clock;
    const size_t m_capacity;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_expiries;
};

} // namespace OrbelCollector

#endif
