/*
 * Measures how each row's uses changed against the change of the whole, and picks the rows whose
 * change is too large to be chance. Rows are selected by their deviation from an expected count
 * but ordered by relative change, and returned as indexes into the caller's vector.
 */
#include "dashboard/VolumeChange.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace OrbelCollector {

double changeAgainstVolume(const UseChange& row, const UseChange& total)
{
    if (total.before <= 0 || total.now <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    // Kept apart because the division below would be by zero; a row without uses in either range
    // counts as unchanged.
    if (row.before == 0)
        return row.now > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    const double scale = static_cast<double>(total.now) / static_cast<double>(total.before);
    return static_cast<double>(row.now) / (static_cast<double>(row.before) * scale) - 1.0;
}

VolumeRanking rankAgainstVolume(const std::vector<UseChange>& rows, const UseChange& total,
                                size_t most)
{
    VolumeRanking ranking;
    if (total.before <= 0 || total.now <= 0)
        return ranking;
    const double scale = static_cast<double>(total.now) / static_cast<double>(total.before);
    std::vector<std::pair<double, size_t>> rising;
    std::vector<std::pair<double, size_t>> falling;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].now + rows[i].before < kMinChangeVolume)
            continue;
        // A count is about as variable as a Poisson count of its expected mean.
        const double expected = static_cast<double>(rows[i].before) * scale;
        // With totals of 1000 before and 1060 now, a row going from 100 to 130 is expected at 106:
        // 24 / 10.3 is about 2.3, so it rises, by about 0.23. The floor of 1.0 avoids dividing by
        // zero for a new row.
        const double deviation
            = (static_cast<double>(rows[i].now) - expected) / std::sqrt(std::max(expected, 1.0));
        const double change = changeAgainstVolume(rows[i], total);
        if (deviation >= 2.0)
            rising.emplace_back(change, i);
        else if (deviation <= -2.0)
            falling.emplace_back(change, i);
    }
    const auto byChange = [](bool up) {
        // Equal changes, such as several new rows at infinity, keep row order.
        return [up](const auto& a, const auto& b) {
            return a.first != b.first ? (up ? a.first > b.first : a.first < b.first)
                                      : a.second < b.second;
        };
    };
    std::sort(rising.begin(), rising.end(), byChange(true));
    std::sort(falling.begin(), falling.end(), byChange(false));
    for (const auto& entry : rising) {
        if (ranking.rising.size() < most)
            ranking.rising.push_back(entry.second);
    }
    for (const auto& entry : falling) {
        if (ranking.falling.size() < most)
            ranking.falling.push_back(entry.second);
    }
    return ranking;
}

} // namespace OrbelCollector
