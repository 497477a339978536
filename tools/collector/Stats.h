#ifndef ORBELREPORT_COLLECTOR_STATS_H
#define ORBELREPORT_COLLECTOR_STATS_H

#include "Metrics.h"
#include "store/Store.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace OrbelCollector {

/**
 * What the collector answered since the last minute was taken; counted from any thread. Each
 * count also goes to the collector's metrics, which never start again from zero.
 */
class Stats
{
public:
    void countStored(bool keyed);
    void countRepeat();
    void countQuarantined();
    void countUnavailable(UnavailableCause cause);

    /**
     * Notes the receive time stamped on a report of this run; retention keeps everything
     * received at or after the earliest, however the clock has moved since.
     */
    void noteReceived(std::int64_t receivedAtMs);
    /** The earliest receive time noted this run; INT64_MAX before the first. */
    std::int64_t earliestReceived() const { return m_earliestReceived.load(); }

    /** The counts so far, which start again from zero, filed under @p minuteStartMs. */
    MinuteCounts take(std::int64_t minuteStartMs);

private:
    std::atomic<std::int64_t> m_stored{0};
    std::atomic<std::int64_t> m_repeats{0};
    std::atomic<std::int64_t> m_unkeyed{0};
    std::atomic<std::int64_t> m_quarantined{0};
    std::atomic<std::int64_t> m_unavailable{0};
    std::atomic<std::int64_t> m_earliestReceived{std::numeric_limits<std::int64_t>::max()};
};

/** The minute's log line: "stored 12, repeats 1, unkeyed 3, quarantined 0, 503s 2". */
std::string formatMinuteCounts(const MinuteCounts& counts);

} // namespace OrbelCollector

#endif
