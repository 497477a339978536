#ifndef ORBELREPORT_COLLECTOR_MEMORYRETURN_H
#define ORBELREPORT_COLLECTOR_MEMORYRETURN_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace OrbelCollector {

/**
 * Gives the memory the allocator holds free back to the system after a burst: thousands of
 * connections or large bodies that have gone would otherwise leave the process at its peak for
 * good, since freed blocks stay in the allocator's arenas (one per loop thread). Large blocks
 * are mapped apart, so they go back as they are freed; for the small ones a thread looks
 * once a period and trims when the free bytes have grown by kTrimStepBytes since the last trim
 * (or since they were last lower), so a steady load, whose free bytes stay level, is never
 * trimmed again and again.
 */
class MemoryReturn
{
public:
    /** Free memory that grows by this much is given back. */
    static constexpr size_t kTrimStepBytes = size_t{32} * 1024 * 1024;

    explicit MemoryReturn(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

private:
    void run();

    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace OrbelCollector

#endif
