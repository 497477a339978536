#include "SpoolListing.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <vector>

#if defined(Q_OS_UNIX)
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace OrbelReporting {
namespace {

struct Entry {
    qint64 modifiedMs;
    QString name;
};

#if defined(Q_OS_UNIX)
// The wildcard as QDir applies it, case-insensitively. Hosts nearly always pass "*" and a
// suffix ("*.report"), which is matched by comparing the end of the name; anything else goes
// through Qt's wildcard translation.
class NameFilter
{
public:
    explicit NameFilter(const QString& wildcard)
    {
        const QString rest = wildcard.mid(1);
        m_bySuffix = wildcard.startsWith(QLatin1Char('*'))
                     && std::none_of(rest.cbegin(), rest.cend(), [](QChar c) {
                            return c == QLatin1Char('*') || c == QLatin1Char('?')
                                   || c == QLatin1Char('[') || c == QLatin1Char(']')
                                   || c == QLatin1Char('\\');
                        });
        if (m_bySuffix)
            m_suffix = rest;
        else
            m_pattern = QRegularExpression(QRegularExpression::wildcardToRegularExpression(wildcard),
                                           QRegularExpression::CaseInsensitiveOption);
    }

    bool matches(const QString& name) const
    {
        return m_bySuffix ? name.endsWith(m_suffix, Qt::CaseInsensitive)
                          : m_pattern.match(name).hasMatch();
    }

private:
    bool m_bySuffix = false;
    QString m_suffix;
    QRegularExpression m_pattern;
};

// One readdir and one stat per entry, the least any time-sorted listing needs. QDir's time
// sort reads each file's time again in every comparison, and QFileInfo::lastModified()
// converts it to local time and back, which costs more than the stat itself. The selection
// is QDir::Files's: no hidden names, regular files and links to them.
bool listEntries(const QString& dir, const QString& nameFilter, std::vector<Entry>* entries)
{
    DIR* listing = ::opendir(QFile::encodeName(dir).constData());
    if (!listing)
        return false;
    const NameFilter filter(nameFilter);
    while (const dirent* item = ::readdir(listing)) {
        if (item->d_name[0] == '.')
            continue;
        QString name = QFile::decodeName(item->d_name);
        if (!filter.matches(name))
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), item->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
            continue;
        entries->push_back(
            {qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000, std::move(name)});
    }
    ::closedir(listing);
    return true;
}
#else
bool listEntries(const QString& dir, const QString& nameFilter, std::vector<Entry>* entries)
{
    const QFileInfoList infos =
        QDir(dir).entryInfoList(QStringList(nameFilter), QDir::Files, QDir::Unsorted);
    for (const QFileInfo& info : infos)
        entries->push_back({info.lastModified().toMSecsSinceEpoch(), info.fileName()});
    return true;
}
#endif

} // namespace

QStringList listSpoolFiles(const QString& dir, const QString& nameFilter)
{
    std::vector<Entry> entries;
    if (!listEntries(dir, nameFilter, &entries))
        return QStringList();
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.modifiedMs != b.modifiedMs ? a.modifiedMs > b.modifiedMs : a.name < b.name;
    });
    QStringList names;
    names.reserve(static_cast<int>(entries.size()));
    for (Entry& entry : entries)
        names.append(std::move(entry.name));
    return names;
}

} // namespace OrbelReporting
