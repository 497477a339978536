#include "SpoolFile.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <new>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace OrbelDelivery {
namespace {

// A dot folder: its contents are never matched by a replay's name filter, even "*".
const QLatin1String kPartialFolderName(".partial");
constexpr qint64 kStaleTemporaryAgeSeconds = 60;

#if defined(Q_OS_UNIX)
// The same four system calls as any safe write: open, write, close, rename. Missing folders
// are made only when the open says so, so a spool that exists costs no extra look-ups.
bool writeFileBytes(const QByteArray& path, const QByteArray& body)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* data = body.constData();
    qint64 left = body.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ::close(fd);
            return false;
        }
        data += written;
        left -= written;
    }
    return ::close(fd) == 0;
}

bool writeAndRename(const QString& partialPath, const QString& finalPath, const QByteArray& body)
{
    const QByteArray partial = QFile::encodeName(partialPath);
    if (!writeFileBytes(partial, body)) {
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(partialPath).path())
            || !writeFileBytes(partial, body)) {
            ::unlink(partial.constData());
            return false;
        }
    }
    if (::rename(partial.constData(), QFile::encodeName(finalPath).constData()) != 0) {
        ::unlink(partial.constData());
        return false;
    }
    return true;
}
#else
bool writeAndRename(const QString& partialPath, const QString& finalPath, const QByteArray& body)
{
    QDir().mkpath(QFileInfo(partialPath).path());
    QFile partial(partialPath);
    if (!partial.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = partial.write(body) == body.size() && partial.flush();
    partial.close();
    if (!written || partial.error() != QFileDevice::NoError || !QFile::rename(partialPath, finalPath)) {
        QFile::remove(partialPath);
        return false;
    }
    return true;
}
#endif

} // namespace

bool writeSpoolFileAtomically(const QString& finalPath, const QByteArray& body)
{
    const int nameStart = finalPath.lastIndexOf(QDir::separator()) + 1;
    const QString partialPath = finalPath.left(nameStart) + kPartialFolderName + QDir::separator()
                                + finalPath.mid(nameStart);
    return writeAndRename(partialPath, finalPath, body);
}

#if defined(Q_OS_UNIX)
namespace {

// A 32-bit host has 2 to 4 GiB of address space in all; a spool file far below the 2 GiB an
// array holds may still not fit, and Qt answers with std::bad_alloc, which on a pool thread
// ends the host. Such a file is treated as one that cannot be read: it stays on disk.
bool resizeOrFail(QByteArray& bytes, int size)
{
    try {
        bytes.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

// Plain system calls: each replayed report is read once, and QFile's checks and buffering
// cost a third more than the read itself.
QByteArray readSpoolFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size >= INT_MAX) {
        ::close(fd);
        return QByteArray();
    }
    // One byte of room past the size the file had: the read that finds it empty is the end.
    QByteArray bytes;
    if (!resizeOrFail(bytes, static_cast<int>(status.st_size) + 1)) {
        ::close(fd);
        return QByteArray();
    }
    int filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Past what one array holds, or what the address space has room for.
            if (bytes.size() > INT_MAX / 2 || !resizeOrFail(bytes, 2 * bytes.size())) {
                ::close(fd);
                return QByteArray();
            }
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return QByteArray();
        }
        if (got == 0)
            break;
        filled += static_cast<int>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

void removeSpoolFile(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}
#else
QByteArray readSpoolFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // readAll() gives nothing for a file past what one array holds; a file the address space
    // of a 32-bit host has no room for throws, and stays on disk like an unreadable one.
    QByteArray bytes;
    try {
        bytes = file.readAll();
    } catch (const std::bad_alloc&) {
        return QByteArray();
    }
    return file.error() == QFileDevice::NoError ? bytes : QByteArray();
}

void removeSpoolFile(const QString& path)
{
    QFile::remove(path);
}
#endif

void removeStaleTemporaries(const QString& spoolDir)
{
    const QDir partialDir(QDir(spoolDir).filePath(kPartialFolderName));
    if (!partialDir.exists())
        return;
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-kStaleTemporaryAgeSeconds);
    const QFileInfoList entries =
        partialDir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.lastModified().toUTC() < staleBefore)
            QFile::remove(entry.filePath());
    }
}

} // namespace OrbelDelivery
