/*
 * Lock-free counters that answering threads raise through the count methods and that take() drains
 * into a MinuteCounts for formatMinuteCounts() to render.
 */
#include "Stats.h"

namespace OrbelCollector {

void Stats::countStored(bool keyed)
{
    ++m_stored;
    // An unkeyed report raises both counters, so unkeyed is a part of stored and not an addition
    // to it.
    if (!keyed)
        ++m_unkeyed;
    collectorMetrics().stored.add();
}

void Stats::countRepeat()
{
    ++m_repeats;
    collectorMetrics().repeats.add();
}

void Stats::countQuarantined()
{
    ++m_quarantined;
    collectorMetrics().quarantined.add();
}

void Stats::noteReceived(std::int64_t receivedAtMs)
{
    std::int64_t earliest = m_earliestReceived.load();
    // A failed exchange reloads earliest, so the loop ends once another thread has noted an
    // earlier time.
    while (receivedAtMs < earliest
           && !m_earliestReceived.compare_exchange_weak(earliest, receivedAtMs)) {}
}

void Stats::countUnavailable(UnavailableCause cause)
{
    ++m_unavailable;
    collectorMetrics().unavailableFor(cause).add();
}

MinuteCounts Stats::take(std::int64_t minuteStartMs)
{
    MinuteCounts counts;
    counts.minuteStartMs = minuteStartMs;
    // Reading and zeroing in one step loses no concurrent increment; it lands in this take or the
    // next.
    counts.stored = m_stored.exchange(0);
    counts.repeats = m_repeats.exchange(0);
    counts.unkeyed = m_unkeyed.exchange(0);
    counts.quarantined = m_quarantined.exchange(0);
    counts.unavailable = m_unavailable.exchange(0);
    return counts;
}

std::string formatMinuteCounts(const MinuteCounts& counts)
{
    return "stored " + std::to_string(counts.stored) + ", repeats " + std::to_string(counts.repeats)
           + ", unkeyed " + std::to_string(counts.unkeyed) + ", quarantined "
           + std::to_string(counts.quarantined) + ", 503s " + std::to_string(counts.unavailable);
}

} // namespace OrbelCollector
