#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPTURN_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPTURN_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace OrbelCollector {

/**
 * The right to roll up in this process: one holder at a time, and a request may give up after a
 * short wait. Meets the standard lockable forms, so std::unique_lock and std::lock_guard hold it.
 * Built on a plain mutex and a condition rather than std::timed_mutex, whose timed wait goes
 * through pthread_mutex_clocklock, a call ThreadSanitizer's runtime here does not see (it then
 * reports each unlock as one of an unlocked mutex).
 */
class RollupTurn
{
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_given.wait(guard, [this] { return !m_taken; });
        m_taken = true;
    }

    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_given.wait_for(guard, wait, [this] { return !m_taken; }))
            return false;
        m_taken = true;
        return true;
    }

    bool try_lock()
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (m_taken)
            return false;
        m_taken = true;
        return true;
    }

    void unlock()
    {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_taken = false;
        }
        m_given.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_given;
    bool m_taken = false;
};

} // namespace OrbelCollector

#endif
