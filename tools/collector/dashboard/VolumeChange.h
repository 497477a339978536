#ifndef ORBELREPORT_COLLECTOR_DASHBOARD_VOLUMECHANGE_H
#define ORBELREPORT_COLLECTOR_DASHBOARD_VOLUMECHANGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OrbelCollector {

// Which rows rose or fell beyond the change of the whole: when every template is used 6% more
// because there are 6% more hosts, none of them has risen.

/** One row's uses over the compared days of the range, and over as many days before it. */
struct UseChange
{
    std::int64_t now = 0;
    std::int64_t before = 0;
};

/** Fewer uses than this over both ranges say nothing about a change. */
constexpr std::int64_t kMinChangeVolume = 20;

struct VolumeRanking
{
    std::vector<size_t> rising;  // indexes into the rows, most risen first
    std::vector<size_t> falling; // most fallen first
};

/**
 * The row's change against the whole's: (now / before) / (total now / total before) - 1, so 0
 * for a row that moved with the whole; +infinity for a row new in the range. Not a number when
 * the whole has nothing before or now to compare with.
 */
double changeAgainstVolume(const UseChange& row, const UseChange& total);

/**
 * The rows that rose or fell against @p total by more than chance allows (two standard
 * deviations of a count with the expected mean), among those with at least kMinChangeVolume
 * uses over both ranges; at most @p most of each.
 */
VolumeRanking rankAgainstVolume(const std::vector<UseChange>& rows, const UseChange& total,
                                size_t most);

} // namespace OrbelCollector

#endif
