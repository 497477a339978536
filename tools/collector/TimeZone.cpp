/*
 * Reads time zone files in the TZif format and answers which local day an instant falls on and
 * when a day starts. named() is the cached way in: it checks the name, loads the file and passes
 * the bytes to fromZoneFile, which reads the binary blocks with ZoneFileReader and the footer's
 * rule with RuleReader. The finished zone is handed out as a shared pointer to const. offsetAt
 * picks the offset from the transition table or the rule, dayOfMs builds on it, and dayStartMs
 * searches over dayOfMs.
 */
#include "TimeZone.h"

#include "UtcTime.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace OrbelCollector {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Real zone files are a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxZoneFileBytes = 1 << 20;
constexpr size_t kMaxZoneNameBytes = 128;
constexpr size_t kHeaderBytes = 44;
// Offsets stay within a day either way, so local midnight lies within 30 hours of UTC midnight.
constexpr std::int64_t kSearchSeconds = std::int64_t{30} * 3600;

/** A forward-only reader of a zone file's big-endian fields; fails once it runs past the end. */
class ZoneFileReader
{
public:
    explicit ZoneFileReader(const std::string& bytes)
        : m_bytes(bytes)
    {
    }

    // The only bounds check of the reader: skip(), number() and byte() do not look, so callers ask
    // for a whole header or block here before they read from it.
    bool has(size_t count) const { return m_at + count <= m_bytes.size(); }
    size_t at() const { return m_at; }
    void skip(size_t count) { m_at += count; }

    // Width is 4 or 8. The four bytes FF FF F1 F0 give 0xFFFFF1F0, which the 32-bit cast turns
    // into -3600; eight bytes fill the value, so the plain cast already yields the sign.
    std::int64_t number(size_t width)
    {
        std::uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value = value << 8 | static_cast<unsigned char>(m_bytes[m_at + i]);
        m_at += width;
        // Sign-extend the 4-byte fields of the first block.
        if (width == 4)
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        return static_cast<std::int64_t>(value);
    }

    unsigned char byte() { return static_cast<unsigned char>(m_bytes[m_at++]); }

private:
    // A reference, not a copy: the bytes must outlive the reader.
    const std::string& m_bytes;
    size_t m_at = 0;
};

struct Counts
{
    std::int64_t isUt = 0, isStd = 0, leaps = 0, times = 0, types = 0, chars = 0;

    // Size of the data after a header. Each transition has a time and a one-byte type index, each
    // type takes 6 bytes, and each leap second a time and a 4-byte correction. With 4-byte times,
    // 2 transitions, 2 types and 8 name characters make 10 + 12 + 8 = 30.
    size_t blockBytes(size_t timeWidth) const
    {
        return static_cast<size_t>(times) * (timeWidth + 1) + static_cast<size_t>(types) * 6
               + static_cast<size_t>(chars) + static_cast<size_t>(leaps) * (timeWidth + 4)
               + static_cast<size_t>(isStd) + static_cast<size_t>(isUt);
    }
};

bool readHeader(ZoneFileReader& reader, const std::string& bytes, char* version, Counts* counts)
{
    if (!reader.has(kHeaderBytes) || bytes.compare(reader.at(), 4, "TZif") != 0)
        return false;
    *version = bytes[reader.at() + 4];
    // Passes the magic, the version byte and 15 reserved bytes; the six counts of 4 bytes complete
    // the 44. They must be read in this order, which is the file's.
    reader.skip(20);
    counts->isUt = reader.number(4);
    counts->isStd = reader.number(4);
    counts->leaps = reader.number(4);
    counts->times = reader.number(4);
    counts->types = reader.number(4);
    counts->chars = reader.number(4);
    // The limit keeps blockBytes at 3,000,000 or less, so its sum cannot overflow even a 32-bit
    // size_t.
    for (const std::int64_t count :
         {counts->isUt, counts->isStd, counts->leaps, counts->times, counts->types, counts->chars})
        if (count < 0 || count > 100000)
            return false;
    // fromZoneFile takes the first type's offset without a further test, so one type must exist.
    return counts->types >= 1;
}

/** The POSIX TZ text of a zone file's footer, a small recursive-descent reader. */
class RuleReader
{
public:
    explicit RuleReader(const std::string& text)
        : m_text(text)
    {
    }

    // "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200, a
    // change on the last Sunday of March at 02:00 and one back on the last Sunday of October at
    // 03:00. On failure the rule may be partly filled.
    bool read(TimeZone::Rule* rule)
    {
        int offset = 0;
        if (!name() || !time(&offset))
            return false;
        // POSIX counts hours west of Greenwich: "CET-1" is an hour east.
        rule->standardOffset = -offset;
        // A text such as "<+03>-3" ends here: one offset, no daylight saving.
        if (done())
            return true;
        if (!name())
            return false;
        rule->hasDaylight = true;
        // One hour ahead of standard time unless the text gives an offset of its own.
        rule->daylightOffset = rule->standardOffset + 3600;
        if (!done() && peek() != ',') {
            if (!time(&offset))
                return false;
            rule->daylightOffset = -offset;
        }
        // Without dates POSIX means the United States' rules of 1987; zone files always give them.
        return take(',') && change(&rule->toDaylight) && take(',') && change(&rule->toStandard)
               && done();
    }

private:
    bool done() const { return m_at == m_text.size(); }
    // Yields '\0' at the end of the text, so take() and the loops below need no end check of their
    // own.
    char peek() const { return done() ? '\0' : m_text[m_at]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_at;
        return true;
    }

    // Steps over a zone abbreviation without keeping it: either a quoted, non-empty one such as
    // "<+03>", or at least three letters.
    bool name()
    {
        if (take('<')) {
            const size_t end = m_text.find('>', m_at);
            if (end == std::string::npos || end == m_at)
                return false;
            m_at = end + 1;
            return true;
        }
        const size_t start = m_at;
        while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))
            ++m_at;
        return m_at - start >= 3;
    }

    // Stops at maxDigits even if more digits follow; with at most 3 the int cannot overflow.
    bool digits(int maxDigits, int* value)
    {
        int count = 0;
        *value = 0;
        while (count < maxDigits && peek() >= '0' && peek() <= '9') {
            *value = *value * 10 + (m_text[m_at++] - '0');
            ++count;
        }
        return count > 0;
    }

    /** [+-]hh[:mm[:ss]], hours up to 167 as the zone file format allows. */
    bool time(int* seconds)
    {
        // The sign covers the whole time: "-3:30" is -(3 * 60 + 30) * 60 = -12600 seconds.
        int sign = 1;
        if (take('-'))
            sign = -1;
        else
            take('+');
        int hours = 0, minutes = 0, secs = 0;
        if (!digits(3, &hours) || hours > 167)
            return false;
        if (take(':')
            && (!digits(2, &minutes) || minutes > 59
                || (take(':') && (!digits(2, &secs) || secs > 59))))
            return false;
        *seconds = sign * ((hours * 60 + minutes) * 60 + secs);
        return true;
    }

    // 'J' counts days 1 to 365 and leaves out February 29, 'D' stands for a plain number from 0 to
    // 365 that counts it, and 'M' is month.week.weekday.
    bool change(TimeZone::Rule::Change* change)
    {
        if (take('J')) {
            change->kind = 'J';
            if (!digits(3, &change->number) || change->number < 1 || change->number > 365)
                return false;
        } else if (take('M')) {
            change->kind = 'M';
            if (!digits(2, &change->number) || change->number < 1 || change->number > 12
                || !take('.') || !digits(1, &change->week) || change->week < 1 || change->week > 5
                || !take('.') || !digits(1, &change->weekday) || change->weekday > 6)
                return false;
        } else {
            change->kind = 'D';
            if (!digits(3, &change->number) || change->number > 365)
                return false;
        }
        // Two in the morning, unless "/time" follows; that time may be negative or beyond 24
        // hours.
        change->seconds = 7200;
        return !take('/') || time(&change->seconds);
    }

    const std::string& m_text;
    size_t m_at = 0;
};

bool isLeapYear(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/** The day (since the epoch) on which @p change falls in @p year. */
std::int64_t changeDay(const TimeZone::Rule::Change& change, std::int64_t year)
{
    const std::int64_t newYear = dayOfCivil(year, 1, 1);
    // J60 is March 1 in every year, so from there on a leap year needs one day more.
    if (change.kind == 'J')
        return newYear + change.number - 1 + (isLeapYear(year) && change.number >= 60 ? 1 : 0);
    if (change.kind == 'D')
        return newYear + change.number;
    const std::int64_t first = dayOfCivil(year, change.number, 1);
    const std::int64_t nextMonth
        = change.number == 12 ? dayOfCivil(year + 1, 1, 1) : dayOfCivil(year, change.number + 1, 1);
    // Day 0 was a Thursday; weekday 0 is Sunday.
    const std::int64_t firstWeekday = ((first + 4) % 7 + 7) % 7;
    // For M10.5.0 in 2024, October 1 is a Tuesday, so the first Sunday is 5 days on, October 6.
    // Four weeks more give November 3, which the loop takes back to October 27.
    std::int64_t day
        = first + (change.weekday - firstWeekday + 7) % 7 + std::int64_t{change.week - 1} * 7;
    while (day >= nextMonth)
        day -= 7; // week 5 is the last such weekday of the month
    return day;
}

// The rule's time is wall-clock time under the offset in force before the change: 02:00 with an
// offset of 3600 is 01:00 UTC.
std::int64_t changeUtc(const TimeZone::Rule::Change& change, std::int64_t year, int offsetBefore)
{
    return changeDay(change, year) * kSecondsPerDay + change.seconds - offsetBefore;
}

bool readZoneFile(const std::string& path, std::string* bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    // One byte beyond the limit, so that a file over it can be told from one exactly at it.
    bytes->resize(static_cast<size_t>(kMaxZoneFileBytes) + 1);
    file.read(&(*bytes)[0], kMaxZoneFileBytes + 1);
    const std::streamsize read = file.gcount();
    // A shorter file sets the stream's eof and fail bits, which is the normal case; only bad()
    // means a read error.
    if (read > kMaxZoneFileBytes || file.bad())
        return false;
    bytes->resize(static_cast<size_t>(read));
    return true;
}

} // namespace

bool plausibleZoneName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxZoneNameBytes || name.front() == '/'
        || name.back() == '/')
        return false;
    // Starts as a slash so that the first character counts as the start of a part: ".x" is refused
    // like "a/.x".
    char previous = '/';
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                             || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '+'
                             || c == '-' || c == '.';
        // No ".." or hidden parts: the name is a path below the zone directory, never above it.
        if (!allowed || (c == '.' && previous == '/') || (c == '/' && previous == '/'))
            return false;
        previous = c;
    }
    return true;
}

std::shared_ptr<const TimeZone> TimeZone::fromZoneFile(const std::string& name,
                                                       const std::string& bytes, std::string* error)
{
    // Each block is checked for its full size before any field in it is read, and the zone is
    // returned only when all of it has passed.
    ZoneFileReader reader(bytes);
    char version = 0;
    Counts counts;
    const auto broken = [&](const char* why) {
        *error = "the zone file of " + name + " " + why;
        return nullptr;
    };
    if (!readHeader(reader, bytes, &version, &counts))
        return broken("is not a zone file");
    size_t timeWidth = 4;
    // Versions are characters, so they are compared with '2'; the first version has a zero byte
    // here and only the 32-bit block.
    if (version >= '2') {
        // The 64-bit block that follows the first is the one to read.
        if (!reader.has(counts.blockBytes(4)))
            return broken("is cut short");
        // Must come before the second readHeader, which overwrites the counts this size is
        // computed from.
        reader.skip(counts.blockBytes(4));
        if (!readHeader(reader, bytes, &version, &counts))
            return broken("has no second header");
        timeWidth = 8;
    }
    // This one check covers all the number(), byte() and skip() calls on the block below.
    if (!reader.has(counts.blockBytes(timeWidth)))
        return broken("is cut short");
    // Files with leap seconds ("right/...") count time differently from the reports' clock.
    if (counts.leaps != 0)
        return broken("counts leap seconds; use the zone of the same name without \"right/\"");

    std::shared_ptr<TimeZone> zone(new TimeZone);
    zone->m_name = name;
    std::vector<int> typeOfTransition;
    for (std::int64_t i = 0; i < counts.times; ++i) {
        const std::int64_t at = reader.number(timeWidth);
        // offsetAt searches this list by halves, so the times must strictly ascend.
        if (!zone->m_transitions.empty() && at <= zone->m_transitions.back())
            return broken("has transitions out of order");
        zone->m_transitions.push_back(at);
    }
    for (std::int64_t i = 0; i < counts.times; ++i) {
        // Transition times and type indexes are two separate arrays in the file, hence two loops.
        // The range check here is what makes the offsets lookup below valid.
        const int type = reader.byte();
        if (type >= counts.types)
            return broken("names a local time type it does not have");
        typeOfTransition.push_back(type);
    }
    std::vector<int> offsets;
    for (std::int64_t i = 0; i < counts.types; ++i) {
        const std::int64_t offset = reader.number(4);
        reader.skip(2); // is-DST and the abbreviation: the days need only the offset
        if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay)
            return broken("has an offset of a day or more");
        offsets.push_back(static_cast<int>(offset));
    }
    // Resolves the indexes, so m_offsetAfter[i] is the offset that holds from m_transitions[i]
    // until the next transition.
    for (const int type : typeOfTransition)
        zone->m_offsetAfter.push_back(offsets[static_cast<size_t>(type)]);
    // The first type is the one that applies before the first transition.
    zone->m_offsetBefore = offsets[0];
    // Leaps are zero by now, so this passes the abbreviations and the two indicator arrays and
    // lands on the footer.
    reader.skip(counts.blockBytes(timeWidth) - static_cast<size_t>(counts.times) * (timeWidth + 1)
                - static_cast<size_t>(counts.types) * 6);

    // The footer follows the 64-bit block, between two line breaks. A file without one is accepted
    // and gets no rule.
    if (timeWidth == 8 && reader.has(1) && bytes[reader.at()] == '\n') {
        const size_t start = reader.at() + 1;
        const size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            return broken("has a footer without its end");
        const std::string footer = bytes.substr(start, end - start);
        // An empty footer: the last transition's offset holds from then on.
        if (!footer.empty()) {
            if (!RuleReader(footer).read(&zone->m_rule))
                return broken("has a rule that cannot be read");
            zone->m_hasRule = true;
        }
    }
    return zone;
}

std::shared_ptr<const TimeZone> TimeZone::named(const std::string& name, std::string* error)
{
    // Held during the file read too, so threads asking for the same zone load it once. Failures
    // are not kept: the next call with that name tries the file again.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TimeZone>> zones;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto known = zones.find(name);
    if (known != zones.end())
        return known->second;
    std::shared_ptr<const TimeZone> zone;
    if (name == kUtcZoneName) {
        // Needs no file, so a machine without tzdata still counts UTC days.
        std::shared_ptr<TimeZone> utc(new TimeZone);
        utc->m_name = name;
        zone = utc;
    } else {
        std::string bytes;
        // Has to come before the path is built, since the name becomes part of it.
        if (!plausibleZoneName(name)) {
            *error = "\"" + name + "\" is not a time zone name (such as Europe/Berlin or UTC)";
            return nullptr;
        }
        if (!readZoneFile(std::string(kZoneDirectory) + "/" + name, &bytes)) {
            *error = "no time zone named \"" + name + "\" in " + kZoneDirectory;
            return nullptr;
        }
        zone = fromZoneFile(name, bytes, error);
        if (!zone)
            return nullptr;
    }
    zones.emplace(name, zone);
    return zone;
}

int TimeZone::offsetByRule(std::int64_t utcSeconds) const
{
    if (!m_rule.hasDaylight)
        return m_rule.standardOffset;
    // The rule's dates are local dates, so the year is the local one.
    const std::int64_t year
        = civilDate(floorDiv(utcSeconds + m_rule.standardOffset, kSecondsPerDay)).year;
    // Each change is turned into UTC with the offset it ends: standard time before the change to
    // daylight, daylight time before the change back. With changes in April and October of a
    // southern zone, January is not between them and therefore gets the daylight offset.
    const std::int64_t toDaylight = changeUtc(m_rule.toDaylight, year, m_rule.standardOffset);
    const std::int64_t toStandard = changeUtc(m_rule.toStandard, year, m_rule.daylightOffset);
    // In the southern hemisphere daylight saving spans the new year.
    const bool daylight = toDaylight < toStandard
                              ? toDaylight <= utcSeconds && utcSeconds < toStandard
                              : !(toStandard <= utcSeconds && utcSeconds < toDaylight);
    return daylight ? m_rule.daylightOffset : m_rule.standardOffset;
}

int TimeZone::offsetAt(std::int64_t utcSeconds) const
{
    if (m_transitions.empty())
        return m_hasRule ? offsetByRule(utcSeconds) : m_offsetBefore;
    if (utcSeconds < m_transitions.front())
        return m_offsetBefore;
    // The rule takes over at the last transition itself; without a rule, that transition's offset
    // goes on holding.
    if (m_hasRule && utcSeconds >= m_transitions.back())
        return offsetByRule(utcSeconds);
    // Finds the first transition later than the instant; the one before it is in force. With
    // transitions at 100 and 200, 150 finds index 1 and uses entry 0. The test against the first
    // transition above keeps the index from going below 0.
    const auto after = std::upper_bound(m_transitions.begin(), m_transitions.end(), utcSeconds);
    return m_offsetAfter[static_cast<size_t>(after - m_transitions.begin() - 1)];
}

std::int64_t TimeZone::dayOfMs(std::int64_t ms) const
{
    // Rounding down matters before 1970, where plain division would round towards zero. At an
    // offset of 3600, 23:30 UTC on day 0 is 84600000 + 3600000 = 88200000 ms, which is day 1.
    return floorDiv(ms + offsetAt(floorDiv(ms, 1000)) * std::int64_t{1000}, kMsPerDay);
}

// Searches instead of subtracting an offset, because the offset at local midnight depends on the
// instant being sought, and a clock change may skip midnight, in which case the day starts at the
// first instant after it.
std::int64_t TimeZone::dayStartMs(std::int64_t day) const
{
    // Changes happen on whole seconds, so a search by seconds finds the first one.
    std::int64_t before = day * kSecondsPerDay - kSearchSeconds; // still the day before
    std::int64_t from = day * kSecondsPerDay + kSearchSeconds;   // already the day
    // Keeps before on an earlier day and from on this day or later until they are one second
    // apart. The window of 60 hours, 216000 seconds, takes about 18 halvings.
    while (from - before > 1) {
        const std::int64_t middle = before + (from - before) / 2;
        if (dayOfMs(middle * 1000) >= day)
            from = middle;
        else
            before = middle;
    }
    return from * 1000;
}

} // namespace OrbelCollector
