#include "dashboard/DashboardFilter.h"

#include <cstdlib>

namespace OrbelCollector {

namespace {

// Everything but the unreserved characters as %XX, so a filter value survives a link intact.
std::string percentEncoded(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return encoded;
}

} // namespace

const char* groupingName(Grouping grouping)
{
    switch (grouping) {
    case Grouping::Day:
        return "day";
    case Grouping::Week:
        return "week";
    case Grouping::Month:
        return "month";
    }
    return "day";
}

std::string DashboardFilter::queryString() const
{
    std::string query = "from=" + dayText(fromDay) + "&to=" + dayText(toDay);
    auto add = [&query](const char* name, const std::string& value) {
        if (!value.empty())
            query += std::string("&") + name + "=" + percentEncoded(value);
    };
    add("type", type);
    add("product", product);
    add("version", version);
    if (grouping != Grouping::Day)
        query += std::string("&group=") + groupingName(grouping);
    return query;
}

bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          std::int64_t todayDay, DashboardFilter* filter, std::string* problem)
{
    DashboardFilter parsed;
    parsed.toDay = todayDay;
    const std::string to = param("to");
    if (!to.empty() && !parseDayText(to, &parsed.toDay)) {
        *problem = "to is not a date (YYYY-MM-DD)";
        return false;
    }
    parsed.fromDay = parsed.toDay - (kDefaultRangeDays - 1);
    const std::string from = param("from");
    if (!from.empty() && !parseDayText(from, &parsed.fromDay)) {
        *problem = "from is not a date (YYYY-MM-DD)";
        return false;
    }
    if (parsed.fromDay > parsed.toDay) {
        *problem = "from is after to";
        return false;
    }
    if (parsed.toDay - parsed.fromDay + 1 > kMaxRangeDays) {
        *problem = "the range is longer than " + std::to_string(kMaxRangeDays) + " days";
        return false;
    }
    parsed.type = param("type");
    parsed.product = param("product");
    parsed.version = param("version");
    if (parsed.type.size() > kMaxFilterTextBytes || parsed.product.size() > kMaxFilterTextBytes
        || parsed.version.size() > kMaxFilterTextBytes) {
        *problem = "a filter text is too long";
        return false;
    }
    const std::string group = param("group");
    if (group.empty() || group == "day")
        parsed.grouping = Grouping::Day;
    else if (group == "week")
        parsed.grouping = Grouping::Week;
    else if (group == "month")
        parsed.grouping = Grouping::Month;
    else {
        *problem = "group must be day, week or month";
        return false;
    }
    parsed.limit = kDefaultReportLimit;
    const std::string limit = param("limit");
    if (!limit.empty()) {
        char* end = nullptr;
        const long value = std::strtol(limit.c_str(), &end, 10);
        if (*end != '\0' || value < 1 || value > kMaxReportLimit) {
            *problem = "limit must be from 1 to " + std::to_string(kMaxReportLimit);
            return false;
        }
        parsed.limit = static_cast<int>(value);
    }
    *filter = parsed;
    return true;
}

} // namespace OrbelCollector
