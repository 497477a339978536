/*
 * Finds the first day of the group a day number falls in, and names that group. The label is built
 * from that first day, not from just any day of the group.
 */
#include "dashboard/Periods.h"

#include "UtcTime.h"

namespace OrbelCollector {

std::int64_t periodStart(std::int64_t day, Grouping grouping)
{
    switch (grouping) {
    case Grouping::Day:
        return day;
    // C++ remainders are negative before day 0, hence the second + 7 and % 7: day -4, a Sunday,
    // gives 6 and so Monday -10.
    case Grouping::Week:
        // Day 0 was a Thursday; weeks start on Monday.
        return day - ((day + 3) % 7 + 7) % 7;
    case Grouping::Month:
        return day - (civilDate(day).day - 1);
    }
    return day;
}

std::string periodLabel(std::int64_t start, Grouping grouping)
{
    switch (grouping) {
    case Grouping::Day:
        return dayText(start);
    case Grouping::Week:
        return "week of " + dayText(start);
    case Grouping::Month:
        return dayText(start).substr(0, 7);
    }
    return dayText(start);
}

} // namespace OrbelCollector
