/*
 * Turns a page's query parameters into a DashboardFilter and a filter back into a query string.
 * Parsing settles the range first, from a preset or from the from and to dates, then checks the
 * texts and numbers, and hands the filter over only when everything was accepted. queryString
 * leaves out values that equal the parser's defaults, so parsing the link restores them. The
 * preset table and presetName serve both directions and have to agree.
 */
#include "dashboard/DashboardFilter.h"

#include <cerrno>
#include <cstdlib>

namespace OrbelCollector {

namespace {

// Everything but the unreserved characters as %XX, so a filter value survives a link intact.
std::string percentEncoded(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The bytes are taken as unsigned, so c >> 4 stays within 0 to 15 for bytes above 127 as well:
    // "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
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

bool readInteger(const std::string& text, long long low, long long high, long long* value)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long long read = std::strtoll(text.c_str(), &end, 10);
    // An empty text needs its own test, because strtoll then stops at the terminator just as it
    // does after a complete number. "12x" fails on the character left over.
    if (text.empty() || *end != '\0' || errno == ERANGE || read < low || read > high)
        return false;
    *value = read;
    return true;
}

} // namespace

// The parser looks a range up in this table, so a preset missing here is refused in a query string
// even if presetName has a name for it.
const PresetChoice kPresetChoices[7] = {
    {RangePreset::Today, "Today"},          {RangePreset::Yesterday, "Yesterday"},
    {RangePreset::Last7Days, "7 days"},     {RangePreset::Last30Days, "30 days"},
    {RangePreset::Last90Days, "90 days"},   {RangePreset::ThisMonth, "This month"},
    {RangePreset::LastMonth, "Last month"},
};

std::string majorMinor(const std::string& version)
{
    const size_t first = version.find('.');
    if (first == std::string::npos)
        return version;
    // For "2.4.1" the second dot is at index 3, so the first three characters, "2.4", are kept.
    const size_t second = version.find('.', first + 1);
    return second == std::string::npos ? version : version.substr(0, second);
}

const char* presetName(RangePreset preset)
{
    switch (preset) {
    case RangePreset::None:
        return "";
    case RangePreset::Today:
        return "today";
    case RangePreset::Yesterday:
        return "yesterday";
    case RangePreset::Last7Days:
        return "7d";
    case RangePreset::Last30Days:
        return "30d";
    case RangePreset::Last90Days:
        return "90d";
    case RangePreset::ThisMonth:
        return "this-month";
    case RangePreset::LastMonth:
        return "last-month";
    }
    return "";
}

void presetRange(RangePreset preset, std::int64_t todayDay, std::int64_t* fromDay,
                 std::int64_t* toDay)
{
    const std::int64_t monthStart = periodStart(todayDay, Grouping::Month);
    // Both ends are inclusive, hence days - 1: seven days ending on day 100 start on day 94.
    const auto lastDays = [&](std::int64_t days) {
        *fromDay = todayDay - (days - 1);
        *toDay = todayDay;
    };
    switch (preset) {
    case RangePreset::Today:
        lastDays(1);
        return;
    case RangePreset::Yesterday:
        *fromDay = todayDay - 1;
        *toDay = todayDay - 1;
        return;
    case RangePreset::Last7Days:
        lastDays(7);
        return;
    // No preset means the default range, which the parser relies on before it reads from and to.
    case RangePreset::None:
    case RangePreset::Last30Days:
        lastDays(kDefaultRangeDays);
        return;
    case RangePreset::Last90Days:
        lastDays(90);
        return;
    case RangePreset::ThisMonth:
        *fromDay = monthStart;
        *toDay = todayDay;
        return;
    // The day before this month's first is the last day of the previous month. On 15 March the
    // range is 1 February to the last day of February.
    case RangePreset::LastMonth:
        *fromDay = periodStart(monthStart - 1, Grouping::Month);
        *toDay = monthStart - 1;
        return;
    }
}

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
    // A preset stays a preset in links, so a bookmarked view moves on with the calendar.
    std::string query = preset != RangePreset::None
                            ? std::string("range=") + presetName(preset)
                            : "from=" + dayText(fromDay) + "&to=" + dayText(toDay);
    // Empty texts are skipped, since an absent parameter already reads as "any".
    auto add = [&query](const char* name, const std::string& value) {
        if (!value.empty())
            query += std::string("&") + name + "=" + percentEncoded(value);
    };
    add("type", type);
    add("product", product);
    add("version", version);
    if (grouping != Grouping::Day)
        query += std::string("&group=") + groupingName(grouping);
    if (minVolume > 0)
        query += "&min=" + std::to_string(minVolume);
    add("pick", pick);
    if (versionsByMinor)
        query += "&versions=minor";
    return query;
}

bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          std::int64_t todayDay, DashboardFilter* filter, std::string* problem)
{
    // Everything is collected in a local copy, so a refused value leaves the caller's filter as it
    // was.
    DashboardFilter parsed;
    parsed.todayDay = todayDay;
    const std::string range = param("range");
    if (!range.empty()) {
        for (const PresetChoice& choice : kPresetChoices) {
            if (range == presetName(choice.preset))
                parsed.preset = choice.preset;
        }
        if (parsed.preset == RangePreset::None) {
            *problem = "range must be today, yesterday, 7d, 30d, 90d, this-month or last-month";
            return false;
        }
    }
    // This fills in both days even without a preset, so a missing from or to already has its
    // default when the dates are read below.
    presetRange(parsed.preset, todayDay, &parsed.fromDay, &parsed.toDay);
    const std::string to = param("to");
    const std::string from = param("from");
    // With a preset, from and to are not looked at, not even for their form.
    if (parsed.preset == RangePreset::None) {
        if (!to.empty() && !parseDayText(to, &parsed.toDay)) {
            *problem = "to is not a date (YYYY-MM-DD)";
            return false;
        }
        // With to alone, the default length ends on that day: to on day 200 gives from on day 171.
        // This has to come before from is read, so that a given from replaces it.
        if (!to.empty())
            parsed.fromDay = parsed.toDay - (kDefaultRangeDays - 1);
        if (!from.empty() && !parseDayText(from, &parsed.fromDay)) {
            *problem = "from is not a date (YYYY-MM-DD)";
            return false;
        }
    }
    // This also catches a from later than today when to is missing, since to is then today.
    if (parsed.fromDay > parsed.toDay) {
        *problem = "from is after to";
        return false;
    }
    // Both days count, so the difference needs one more: a range of exactly kMaxRangeDays passes
    // and one day longer is refused.
    if (parsed.toDay - parsed.fromDay + 1 > kMaxRangeDays) {
        *problem = "the range is longer than " + std::to_string(kMaxRangeDays) + " days";
        return false;
    }
    parsed.type = param("type");
    parsed.product = param("product");
    parsed.version = param("version");
    parsed.pick = param("pick");
    // The lengths are in bytes, so a text of multi-byte characters reaches the limit with fewer
    // characters.
    if (parsed.type.size() > kMaxFilterTextBytes || parsed.product.size() > kMaxFilterTextBytes
        || parsed.version.size() > kMaxFilterTextBytes
        || parsed.pick.size() > kMaxFilterTextBytes) {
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
    long long value = 0;
    if (!limit.empty()) {
        if (!readInteger(limit, 1, kMaxReportLimit, &value)) {
            *problem = "limit must be from 1 to " + std::to_string(kMaxReportLimit);
            return false;
        }
        parsed.limit = static_cast<int>(value);
    }
    const std::string versions = param("versions");
    if (versions == "minor")
        parsed.versionsByMinor = true;
    else if (!versions.empty() && versions != "exact") {
        *problem = "versions must be exact or minor";
        return false;
    }
    const std::string minVolume = param("min");
    if (!minVolume.empty()) {
        if (!readInteger(minVolume, 0, kMaxMinVolume, &value)) {
            *problem = "min must be a whole number from 0";
            return false;
        }
        parsed.minVolume = value;
    }
    *filter = parsed;
    return true;
}

bool parseDashboardFilter(const std::function<std::string(const char*)>& param,
                          const std::shared_ptr<const TimeZone>& zone, std::int64_t nowMs,
                          DashboardFilter* filter, std::string* problem)
{
    // The zone decides which day "today" is and must not be null here. It is stored only after
    // parsing succeeded, so a failure leaves the filter untouched.
    if (!parseDashboardFilter(param, zone->dayOfMs(nowMs), filter, problem))
        return false;
    filter->zone = zone;
    return true;
}

} // namespace OrbelCollector
