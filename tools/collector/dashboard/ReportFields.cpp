/*
 * Turns the key and value pairs of a decoded report into typed counters. Keys with an index or a
 * name in brackets are taken apart and gathered in ordered maps first, which sorts the output and
 * lets a later duplicate replace an earlier one. Items whose keys do not fit are skipped, and
 * values go through one strict number reader, so a malformed item does not stop the rest of the
 * report from counting.
 */
#include "dashboard/ReportFields.h"

#include <climits>
#include <map>

namespace OrbelCollector {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/** A decimal int from 0 up, with the spaces and the sign QString::toInt allows around it. */
bool readCount(std::string_view text, std::int64_t* value)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    // One plus sign is accepted after the spaces; a minus, or a space after the plus, fails the
    // digit check below.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    std::int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Checking after every digit keeps number far from overflowing 64 bits however long the
        // text is: 2147483647 passes, 2147483648 is refused.
        number = number * 10 + (c - '0');
        if (number > INT_MAX)
            return false;
    }
    *value = number;
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::int64_t counterValue(std::string_view text)
{
    std::int64_t value = 0;
    return readCount(text, &value) ? value : 0;
}

// Keys look like product[3][open]; the index only groups the items of one product.
std::vector<ProductItem> productItems(const std::vector<FormItem>& fields)
{
    const std::string_view prefix = kProductItemPrefix;
    std::map<std::int64_t, std::map<std::string, std::string, std::less<>>> byIndex;
    for (const FormItem& item : fields) {
        const std::string_view key = item.key;
        // The prefix test comes first, as it also ensures that the key is not empty before back()
        // is called.
        if (!startsWith(key, prefix) || key.back() != ']')
            continue;
        const size_t close = key.find("][", prefix.size());
        if (close == std::string_view::npos)
            continue;
        std::int64_t index = 0;
        if (!readCount(key.substr(prefix.size(), close - prefix.size()), &index))
            continue;
        // In product[3][open] close is 9 and the size 16, so the field is the 4 characters from 11
        // on: "open". The last bracket cannot be the one at close, since that one is followed by
        // an opening bracket, so the length never goes below zero.
        const std::string_view field = key.substr(close + 2, key.size() - close - 3);
        // Grouping by the parsed number puts [3] and [03] in the same product.
        byIndex[index][std::string(field)] = item.value;
    }
    std::vector<ProductItem> items;
    for (const auto& entry : byIndex) {
        const auto& product = entry.second;
        const auto id = product.find(kProductIdField);
        if (id == product.end() || id->second.empty())
            continue;
        ProductItem item;
        item.productId = id->second;
        const auto name = product.find(kProductNameField);
        if (name != product.end())
            item.name = name->second;
        for (size_t i = 0; i < kProductCounterCount; ++i) {
            const auto value = product.find(kProductCounters[i].field);
            // A missing counter and an unreadable one both give 0, so the product itself is kept.
            item.counts[i] = value == product.end() ? 0 : counterValue(value->second);
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<TemplateUse> templateUses(const std::vector<FormItem>& fields)
{
    const std::string_view prefix = kTemplateItemPrefix;
    std::map<std::string, std::int64_t> byName;
    for (const FormItem& item : fields) {
        const std::string_view key = item.key;
        // The size test leaves out template[], whose name would be empty.
        if (key.size() <= prefix.size() + 1 || !startsWith(key, prefix) || key.back() != ']')
            continue;
        // The name is all between the prefix and the final bracket, so it may hold brackets
        // itself.
        byName[std::string(key.substr(prefix.size(), key.size() - prefix.size() - 1))]
            = counterValue(item.value);
    }
    std::vector<TemplateUse> uses;
    uses.reserve(byName.size());
    for (const auto& entry : byName)
        uses.push_back({entry.first, entry.second});
    return uses;
}

TextChangeValues textChanges(const std::vector<FormItem>& fields)
{
    // Value-initialised, so counters the report does not mention stay 0.
    TextChangeValues changes{};
    for (const FormItem& item : fields) {
        for (size_t i = 0; i < kTextChangeCounterCount; ++i) {
            if (item.key == kTextChangeCounters[i].field)
                changes[i] = counterValue(item.value);
        }
    }
    return changes;
}

} // namespace OrbelCollector
