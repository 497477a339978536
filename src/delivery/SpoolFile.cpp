#include "SpoolFile.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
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
