/*
 * Finds repeated keys and groups values by key through hash lookups on views of the items' own
 * strings, without copying text.
 */
#include "format/FormItem.h"

#include <unordered_map>
#include <unordered_set>

namespace OrbelCollector {

bool hasRepeatedKey(const std::vector<FormItem>& items)
{
    std::unordered_set<std::string_view> keys;
    keys.reserve(items.size());
    for (const FormItem& item : items) {
        if (!keys.insert(item.key).second)
            return true;
    }
    return false;
}

std::vector<KeyValues> valuesByKey(const std::vector<FormItem>& items)
{
    std::vector<KeyValues> keys;
    std::unordered_map<std::string_view, size_t> placeOfKey;
    placeOfKey.reserve(items.size());
    for (const FormItem& item : items) {
        // The next index is stored only for a new key: a, b, a get places 0, 1, 0, so the third
        // value joins the first entry.
        const auto [place, first] = placeOfKey.try_emplace(item.key, keys.size());
        if (first)
            keys.push_back({item.key, {}});
        keys[place->second].values.push_back(item.value);
    }
    return keys;
}

} // namespace OrbelCollector
