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
// One readdir and one stat per entry, the least any time-sorted listing needs. QDir's time
// sort reads each file's time again in every comparison, and QFileInfo::lastModified()
// converts it to local time and back, which costs more than the stat itself. The selection
// is QDir::Files's: no hidden names, regular files and links to them, the wildcard matched
// case-sensitively.
bool listEntries(const QString& dir, const QString& nameFilter, std::vector<Entry>* entries)
{
    DIR* listing = ::opendir(QFile::encodeName(dir).constData());
    if (!listing)
        return false;
    const QRegularExpression filter(QRegularExpression::wildcardToRegularExpression(nameFilter));
    while (const dirent* item = ::readdir(listing)) {
        if (item->d_name[0] == '.')
            continue;
        const QString name = QFile::decodeName(item->d_name);
        if (!filter.match(name).hasMatch())
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), item->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
            continue;
        entries->push_back(
            {qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000, name});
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
