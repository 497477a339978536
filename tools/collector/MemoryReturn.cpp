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
// Blocks from this size on (bodies, their decoded items) are mapped apart and go back to the
// system when freed. Left to itself, glibc raises the threshold to the largest block freed (up
// to 32 MiB) and the trim threshold to twice that, and a trim leaves the top of each thread's
// arena alone: after a burst of 10 MB bodies every loop thread's arena kept up to 20 MB.
constexpr int kMappedBlockBytes = 1024 * 1024;
constexpr int kArenaTopKeptBytes = 4 * 1024 * 1024;

void settle()
{
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    mallopt(M_TRIM_THRESHOLD, kArenaTopKeptBytes);
}
size_t freeHeldBytes()
{
    return mallinfo2().fordblks;
}
void trim()
{
    malloc_trim(0);
}
#else
void settle()
{
}
size_t freeHeldBytes()
{
    return 0;
}
void trim()
{
}
#endif

} // namespace

MemoryReturn::MemoryReturn(std::chrono::milliseconds period)
    : m_period(period)
{
    settle();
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
