#include "delivery/SpoolFiles.h"

#include "delivery/Spool.h"
#include "delivery/SpoolListing.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Plain system calls, on every POSIX host: they were measured against Qt's file classes on the
// host's thread and in the drain.

namespace OrbelDelivery {
namespace SpoolFiles {
namespace {

void noteWriteFailure(int error)
{
    SpoolFiles::noteWriteFailure(qt_error_string(error));
}

bool isFolder(const QByteArray& path)
{
    struct stat status
    {
    };
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A name as readdir gives it: the names this library writes are ASCII, which needs no codec.
QString fileNameOf(const char* name)
{
    const char* end = name;
    bool ascii = true;
    for (; *end; ++end)
        ascii = ascii && static_cast<unsigned char>(*end) < 0x80;
    return ascii ? QString::fromLatin1(name, static_cast<int>(end - name))
                 : QFile::decodeName(name);
}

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
            m_pattern
                = QRegularExpression(QRegularExpression::wildcardToRegularExpression(wildcard),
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

} // namespace

// Every missing level, for this user only: one user's usage data is nobody else's business.
bool makeFolders(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) == 0)
        return true;
    if (errno == EEXIST) {
        if (isFolder(native))
            return true;
        noteWriteFailure(ENOTDIR); // a file, or a link to one, where a folder belongs
        return false;
    }
    const QString parent = QFileInfo(path).path();
    if (errno != ENOENT || parent == path) {
        noteWriteFailure(errno);
        return false;
    }
    if (!makeFolders(parent))
        return false;
    if (::mkdir(native.constData(), 0700) == 0 || (errno == EEXIST && isFolder(native)))
        return true;
    noteWriteFailure(errno == EEXIST ? ENOTDIR : errno);
    return false;
}

// Paths are encoded once per write, not once per system call.
FilePath filePath(const QString& path)
{
    return FilePath{QString(), QFile::encodeName(path)};
}

void removeFilePath(const FilePath& path)
{
    ::unlink(path.bytes.constData());
}

// The same four system calls as any safe write: open, write, close, rename. The open makes a
// new file only, and never through a link, so a write can replace nothing that is there.
Step writeNewFile(const FilePath& path, const QByteArray& body, bool sync)
{
    const QByteArray& native = path.bytes;
    const int fd
        = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        noteWriteFailure(error);
        switch (error) {
        case EEXIST:
        case ELOOP:
        case EISDIR:
            return Step::NameTaken;
        case ENOENT:
            return Step::FolderMissing;
        case ENOTDIR:
        case EACCES:
        case EPERM:
            return Step::FolderUnusable;
        default:
            return Step::Failed;
        }
    }
    const char* data = body.constData();
    qint64 left = body.size();
    bool written = true;
    while (left > 0) {
        const ssize_t count = ::write(fd, data, static_cast<size_t>(left));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // A write that takes nothing is a full device too.
            noteWriteFailure(count < 0 ? errno : ENOSPC);
            written = false;
            break;
        }
        data += count;
        left -= count;
    }
    // The bytes reach the disk before the rename gives them their name: a power cut after it
    // must not leave the name on an empty or half-written file.
    if (written && sync && ::fdatasync(fd) != 0) {
        noteWriteFailure(errno);
        written = false;
    }
    if (::close(fd) != 0 && written) {
        noteWriteFailure(errno);
        written = false;
    }
    if (!written) {
        ::unlink(native.constData());
        return Step::Failed;
    }
    return Step::Done;
}

Step renameNoReplace(const FilePath& from, const FilePath& to)
{
    const QByteArray& source = from.bytes;
    const QByteArray& target = to.bytes;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
        == 0)
        return Step::Done;
    if (errno == EEXIST)
        return Step::NameTaken;
    // File systems without the flag say EINVAL; the link below refuses to replace as well.
    if (errno != EINVAL && errno != ENOSYS) {
        noteWriteFailure(errno);
        return Step::Failed;
    }
#endif
    if (::link(source.constData(), target.constData()) != 0) {
        const int error = errno;
        noteWriteFailure(error);
        return error == EEXIST ? Step::NameTaken : Step::Failed;
    }
    ::unlink(source.constData());
    return Step::Done;
}

// The folder's entry for a renamed file is on disk only once the folder itself is synced.
void syncFolder(const QString& folder)
{
    const int fd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// One readdir and one stat per entry, the least any time-sorted listing needs. QDir's time
// sort reads each file's time again in every comparison, and QFileInfo::lastModified()
// converts it to local time and back, which costs more than the stat itself. The selection
// is QDir::Files's: no hidden names, regular files and links to them.
bool listFiles(const QString& dir, const QString& nameFilter, SpoolListing& files)
{
    DIR* listing = ::opendir(QFile::encodeName(dir).constData());
    if (!listing)
        return false;
    // A first pass without a stat counts the entries, so that the listing is made in one array
    // of its size: a fraction of the stats' cost, and half the peak memory of a large spool.
    size_t entries = 0;
    while (::readdir(listing))
        ++entries;
    ::rewinddir(listing);
    files.expect(entries + entries / 16);
    const NameFilter filter(nameFilter);
    while (const dirent* item = ::readdir(listing)) {
        if (item->d_name[0] == '.')
            continue; // hidden, and so every temporary
        const QString name = fileNameOf(item->d_name);
        if (!filter.matches(name))
            continue;
        struct stat status
        {
        };
        if (::fstatat(::dirfd(listing), item->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
            continue;
        // What the file takes on disk: a sparse file counts for the blocks it has.
        files.add(qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000,
                  qint64(status.st_blocks) * 512, name);
    }
    ::closedir(listing);
    return true;
}

} // namespace SpoolFiles

using namespace SpoolFiles;

QByteArray Spool::nativePath(const QString& path, const QByteArray& local8Bit)
{
    Q_UNUSED(path)
    return local8Bit; // QFile::encodeName() is toLocal8Bit() here
}

namespace {

// Every name is looked at relative to the folder already opened, and links are never followed:
// a link put in the spool cannot turn the sweep on another folder.
void sweepFolder(int folderFd, bool partialFolder, std::time_t staleBefore)
{
    const int listingFd = ::dup(folderFd);
    DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (!listing) {
        if (listingFd >= 0)
            ::close(listingFd);
        return;
    }
    while (const dirent* item = ::readdir(listing)) {
        // Beside the reports only dot names can be temporaries: the reports are not decoded.
        if ((!partialFolder && item->d_name[0] != '.')
            || !isOwnTemporaryName(fileNameOf(item->d_name), partialFolder))
            continue;
        struct stat status
        {
        };
        if (::fstatat(folderFd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(status.st_mode) && status.st_mtime < staleBefore)
            ::unlinkat(folderFd, item->d_name, 0);
    }
    ::closedir(listing);
}

} // namespace

void Spool::sweepStaleTemporaries() const
{
    const int spoolFd
        = ::open(QFile::encodeName(m_directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (spoolFd < 0)
        return;
    const std::time_t staleBefore = std::time(nullptr) - kStaleTemporaryAgeSeconds;
    sweepFolder(spoolFd, false, staleBefore);
    const int partialFd = ::openat(spoolFd, QFile::encodeName(kPartialFolderName).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (partialFd >= 0) {
        sweepFolder(partialFd, true, staleBefore);
        ::close(partialFd);
    }
    ::close(spoolFd);
}

} // namespace OrbelDelivery
