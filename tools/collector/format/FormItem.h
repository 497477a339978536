#ifndef ORBELREPORT_COLLECTOR_FORMITEM_H
#define ORBELREPORT_COLLECTOR_FORMITEM_H

#include <string>
#include <string_view>
#include <vector>

namespace OrbelCollector {

/** One key=value item of a report, as its body holds it: a report is a list of these, in body
 * order, a key as often as it was sent. */
struct FormItem
{
    std::string key;
    std::string value;
};

/** A key of a report and all of its values, in body order. */
struct KeyValues
{
    std::string_view key;
    std::vector<std::string_view> values;
};

/** True when a key occurs more than once in @p items. */
bool hasRepeatedKey(const std::vector<FormItem>& items);

/**
 * The items of @p items by key: each key once, at its first place, with every value it has,
 * in body order. What a reader that keeps one value per name is given, so that it loses none.
 * The views point into @p items.
 */
std::vector<KeyValues> valuesByKey(const std::vector<FormItem>& items);

} // namespace OrbelCollector

#endif
