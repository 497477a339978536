#include "delivery/SpoolFiles.h"

#include "delivery/Spool.h"
#include "delivery/SpoolListing.h"
#include "delivery/SpoolSystem.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

// Qt's file classes, for hosts without POSIX; ORBELREPORT_PORTABLE_IO builds them on Unix too,
// so that the code Windows hosts run is tested there.

namespace OrbelDelivery {
namespace SpoolFiles {
namespace {

bool nameInUse(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

bool makeFolders(const QString& path)
{
    const QFileInfo folder(path);
    if (folder.isDir())
        return true;
    if (folder.exists() || folder.isSymLink()) {
        noteWriteFailure(QStringLiteral("Not a directory"));
        return false;
    }
    if (folder.path() == path || !makeFolders(folder.path()))
        return false;
    if (!QDir().mkdir(path)) {
        // The system's last error, errno or GetLastError(), before another call replaces it.
        const QString why = qt_error_string(-1);
        if (!QFileInfo(path).isDir()) {
            noteWriteFailure(why);
            return false;
        }
    }
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

void syncFolder(const QString& folder)
{
    SpoolSystem::syncFolder(folder);
}

FilePath filePath(const QString& path)
{
    return FilePath{path, QByteArray()};
}

void removeFilePath(const FilePath& path)
{
    QFile::remove(path.text);
}

Step writeNewFile(const FilePath& target, const QByteArray& body, bool sync)
{
    const QString& path = target.text;
    QFile file(path);
    // NewOnly fails on any existing name, a link included.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        noteWriteFailure(file.errorString());
        if (nameInUse(path))
            return Step::NameTaken;
        return QFileInfo::exists(QFileInfo(path).path()) ? Step::FolderUnusable
                                                         : Step::FolderMissing;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    bool written = file.write(body) == body.size() && file.flush();
    // On disk before the rename gives the bytes their name.
    if (written && sync && !SpoolSystem::flushToDisk(file)) {
        noteWriteFailure(qt_error_string(-1));
        written = false;
    }
    // Before the close, which forgets the error of the write.
    if (!written)
        noteWriteFailure(file.errorString());
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        if (written)
            noteWriteFailure(file.errorString());
        QFile::remove(path);
        return Step::Failed;
    }
    return Step::Done;
}

// QFile::rename never replaces a file.
Step renameNoReplace(const FilePath& from, const FilePath& to)
{
    if (QFile::rename(from.text, to.text))
        return Step::Done;
    return nameInUse(to.text) ? Step::NameTaken : Step::Failed;
}

bool listFiles(const QString& dir, const QString& nameFilter, SpoolListing& files)
{
    const QFileInfoList infos
        = QDir(dir).entryInfoList(QStringList(nameFilter), QDir::Files, QDir::Unsorted);
    files.expect(static_cast<size_t>(infos.size()));
    for (const QFileInfo& info : infos) {
        if (!info.fileName().startsWith(QLatin1Char('.'))) // hidden, and so every temporary
            files.add(info.lastModified().toMSecsSinceEpoch(), info.size(), info.fileName());
    }
    return true;
}

} // namespace SpoolFiles

using namespace SpoolFiles;

// QFile takes names as text; UTF-8 carries them there whole, whatever the locale.
QByteArray Spool::nativePath(const QString& path, const QByteArray& local8Bit)
{
    Q_UNUSED(local8Bit)
    return path.toUtf8();
}

namespace {

void sweepFolder(const QString& folder, bool partialFolder, const QDateTime& staleBefore)
{
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        if (isOwnTemporaryName(entry.fileName(), partialFolder) && !entry.isSymLink()
            && entry.lastModified().toUTC() < staleBefore)
            QFile::remove(entry.filePath());
    }
}

} // namespace

void Spool::sweepStaleTemporaries() const
{
    const QDateTime staleBefore
        = QDateTime::currentDateTimeUtc().addSecs(-kStaleTemporaryAgeSeconds);
    sweepFolder(m_directory, false, staleBefore);
    const QFileInfo partialFolder(pathOf(kPartialFolderName));
    if (partialFolder.isDir() && !partialFolder.isSymLink())
        sweepFolder(partialFolder.filePath(), true, staleBefore);
}

} // namespace OrbelDelivery
