#include "MemoryReturn.h"

// glibc's allocator alone keeps freed memory in per-thread arenas and can be asked to give it
// back; elsewhere there is nothing to do.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
#define ORBEL_COLLECTOR_TRIMS_MEMORY 1
#endif

namespace OrbelCollector {
namespace {

#ifdef ORBEL_COLLECTOR_TRIMS_MEMORY
size_t freeHeldBytes()
{
    return mallinfo2().fordblks;
}
void trim()
{
    malloc_trim(0);
}
#else
size_t freeHeldBytes()
{
    return 0;
}
void trim() {}
#endif

} // namespace

MemoryReturn::MemoryReturn(std::chrono::milliseconds period)
    : m_period(period)
{
#ifdef ORBEL_COLLECTOR_TRIMS_MEMORY
    m_thread = std::thread([this] { run(); });
#endif
}

MemoryReturn::~MemoryReturn()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void MemoryReturn::run()
{
    // Trimmed pages stay counted as free, so the mark is what was free after the last trim.
    size_t mark = freeHeldBytes();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, m_period, [this] { return m_stopping; })) {
        const size_t free = freeHeldBytes();
        if (free < mark) {
            mark = free; // reused: what is freed again counts anew
        } else if (free - mark >= kTrimStepBytes) {
            trim();
            mark = freeHeldBytes();
        }
    }
}

} // namespace OrbelCollector
