#ifndef ORBELREPORT_COLLECTOR_THREADSTACKS_H
#define ORBELREPORT_COLLECTOR_THREADSTACKS_H

#include <cstddef>

namespace OrbelCollector {

/** The stack each thread of the collector gets. */
constexpr std::size_t kThreadStackBytes = std::size_t{1024} * 1024;

/**
 * Makes kThreadStackBytes the stack of every thread started after this call. Threads would
 * otherwise reserve the main thread's stack limit each (8 MiB on Debian): a few hundred workers
 * would then ask for more address space than a 32-bit process has, and the pool's first thread
 * that does not fit ends the process. Nothing the collector runs nests deeply; the largest
 * frames are the HTTP parser's and SQLite's parser.
 */
void useCollectorThreadStacks();

} // namespace OrbelCollector

#endif
