#include "delivery/SpoolListing.h"

#include "delivery/Spool.h"

#include <QtCore/QUuid>

#include <algorithm>
#include <cstring>
#include <limits>

namespace OrbelDelivery {
namespace {

const QLatin1String kReportSuffix(".report");
constexpr int kUuidTextLength = 38; // with its braces
constexpr int kStopCheckInterval = 64;

int hexValue(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    return -1;
}

// "{8-4-4-4-12}.report" in lower-case digits, as this library names reports, into the 16 bytes
// in the order they are written, so that comparing the bytes compares the names.
bool parseOwnName(const QString& name, unsigned char (&bytes)[16])
{
    if (name.size() != kUuidTextLength + kReportSuffix.size() || !name.endsWith(kReportSuffix)
        || name.at(0) != QLatin1Char('{') || name.at(kUuidTextLength - 1) != QLatin1Char('}'))
        return false;
    int filled = 0;
    for (int i = 1; i < kUuidTextLength - 1; ++i) {
        const QChar c = name.at(i);
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != QLatin1Char('-'))
                return false;
            continue;
        }
        const int high = hexValue(c);
        const int low = hexValue(name.at(++i));
        if (high < 0 || low < 0)
            return false;
        bytes[filled++] = static_cast<unsigned char>(high << 4 | low);
    }
    return filled == 16;
}

} // namespace

void SpoolListing::start(const QString& directory, const QString& pathPrefix,
                         const QByteArray& localPrefix, const QByteArray& nativePrefix)
{
    m_directory = directory;
    m_pathPrefix = pathPrefix;
    m_localPrefix = localPrefix;
    m_nativePrefix = nativePrefix;
}

void SpoolListing::expect(size_t count)
{
    m_entries.reserve(count);
}

void SpoolListing::add(qint64 modifiedMs, qint64 diskBytes, const QString& name)
{
    Entry entry{};
    entry.modifiedMs = modifiedMs;
    const qint64 blocks
        = std::max<qint64>(1, (diskBytes + kSpoolBlockBytes - 1) / kSpoolBlockBytes);
    entry.blocks
        = static_cast<quint32>(std::min<qint64>(blocks, std::numeric_limits<quint32>::max()));
    entry.other = -1;
    if (!parseOwnName(name, entry.uuid)) {
        // Made here, on the host's thread, where the locale's codec is safe to use.
        OtherName other;
        other.name = name;
        other.localName = name.toLocal8Bit();
        other.nativeName = Spool::nativePath(name, other.localName);
        entry.other = static_cast<qint32>(m_otherNames.size());
        m_otherNames.push_back(std::move(other));
    }
    m_entries.push_back(entry);
}

QString SpoolListing::nameOf(const Entry& entry) const
{
    if (entry.other >= 0)
        return m_otherNames[static_cast<size_t>(entry.other)].name;
    const QByteArray bytes(reinterpret_cast<const char*>(entry.uuid), sizeof entry.uuid);
    return QUuid::fromRfc4122(bytes).toString() + kReportSuffix;
}

void SpoolListing::sort()
{
    // Oldest first; equal times by name, last name first, so that taking from the end gives
    // QDir::Time's order: newest first, equal times by name.
    std::sort(m_entries.begin(), m_entries.end(), [this](const Entry& a, const Entry& b) {
        if (a.modifiedMs != b.modifiedMs)
            return a.modifiedMs < b.modifiedMs;
        if (a.other < 0 && b.other < 0)
            return std::memcmp(a.uuid, b.uuid, sizeof a.uuid) > 0;
        return nameOf(a) > nameOf(b);
    });
}

ListedReport SpoolListing::reportOf(const Entry& entry) const
{
    ListedReport report;
    report.blocks = entry.blocks;
    if (entry.other >= 0) {
        const OtherName& other = m_otherNames[static_cast<size_t>(entry.other)];
        report.name = other.name;
        report.path = m_pathPrefix + other.name;
        report.localPath = m_localPrefix + other.localName;
        report.nativePath = m_nativePrefix + other.nativeName;
        return report;
    }
    report.name = nameOf(entry);
    report.path = m_pathPrefix + report.name;
    // The name is ASCII, the same bytes in every encoding a path may take.
    const QByteArray ascii = report.name.toLatin1();
    report.localPath = m_localPrefix + ascii;
    report.nativePath = m_nativePrefix + ascii;
    return report;
}

ListedReport SpoolListing::takeNewest()
{
    ListedReport report = reportOf(m_entries.back());
    m_entries.pop_back();
    return report;
}

SpoolListing SpoolListing::splitOffBeyond(const SpoolLimits& limits)
{
    SpoolListing beyond;
    beyond.start(m_directory, m_pathPrefix, m_localPrefix, m_nativePrefix);
    // Newest first, as many as fit; a file larger than the whole bound never fits and goes by
    // itself, rather than taking every older report with it.
    const size_t maxFiles = static_cast<size_t>(std::max(0, limits.maxFiles));
    qint64 bytes = 0;
    std::vector<size_t> keptAt; // descending
    for (size_t i = m_entries.size(); i-- > 0;) {
        const qint64 size = static_cast<qint64>(m_entries[i].blocks) * kSpoolBlockBytes;
        if (size > limits.maxBytes)
            continue;
        if (keptAt.size() >= maxFiles || bytes + size > limits.maxBytes)
            break;
        bytes += size;
        keptAt.push_back(i);
    }
    if (keptAt.size() == m_entries.size())
        return beyond;
    std::vector<Entry> newest;
    newest.reserve(keptAt.size());
    for (auto at = keptAt.rbegin(); at != keptAt.rend(); ++at)
        newest.push_back(m_entries[*at]);
    // The large part keeps the array it is in: copying it would hold both at once, and a spool
    // far past its bound is the one case where this memory counts.
    size_t written = keptAt.empty() ? m_entries.size() : keptAt.back();
    auto next = keptAt.rbegin();
    for (size_t i = written; i < m_entries.size(); ++i) {
        if (next != keptAt.rend() && *next == i) {
            ++next;
            continue;
        }
        m_entries[written++] = m_entries[i];
    }
    m_entries.resize(written);
    beyond.m_otherNames = m_otherNames;
    beyond.m_entries.swap(m_entries);
    m_entries.swap(newest);
    return beyond;
}

int SpoolListing::removeFiles(bool (*stop)())
{
    int removed = 0;
    // Oldest first, so that an end of the process in the middle leaves the newest.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (i % kStopCheckInterval == kStopCheckInterval - 1 && stop())
            break;
        const ListedReport report = reportOf(m_entries[i]);
        // A report queued or being posted in this process, or locked by another, is left alone.
        const SpoolClaim claim = Spool::claim(report.path);
        if (!claim)
            continue;
        SpoolLock lock = Spool::lock(report.nativePath);
        if (!lock)
            continue;
        lock.removeFileAndRelease();
        ++removed;
    }
    m_entries.clear();
    return removed;
}

} // namespace OrbelDelivery
