#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPPACE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_ROLLUPPACE_H

#include <chrono>
#include <optional>

namespace OrbelCollector {

/**
 * How much of the roll-ups a request adds itself, and how often the background looks for more.
 * The collector keeps the defaults; tests bound a request by its batch count alone, so that what
 * one page counts does not depend on how loaded their machine is.
 */
struct RollupPace
{
    // A request adds at most this much itself: what arrives between two page views fits, a
    // backlog does not, and the page does not wait for it.
    int requestBatches = 2;
    // std::nullopt: the batch count alone bounds a request.
    std::optional<std::chrono::milliseconds> requestTimeBudget = std::chrono::milliseconds(150);
    // Between two looks for a backlog, unless a request that found one wakes the background.
    std::chrono::milliseconds backgroundInterval = std::chrono::seconds(5);
};

} // namespace OrbelCollector

#endif
