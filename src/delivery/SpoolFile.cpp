#include "SpoolFile.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace OrbelDelivery {
namespace {

// A dot folder: its contents are never matched by a replay's name filter, even "*".
const QLatin1String kPartialFolderName(".partial");
constexpr qint64 kStaleTemporaryAgeSeconds = 60;

} // namespace

bool writeSpoolFileAtomically(const QString& finalPath, const QByteArray& body)
{
    const QFileInfo finalInfo(finalPath);
    QDir spoolDir = finalInfo.dir();
    if (!spoolDir.exists(kPartialFolderName) && !spoolDir.mkdir(kPartialFolderName))
        return false;

    const QString partialPath = spoolDir.filePath(kPartialFolderName + QLatin1Char('/')
                                                  + finalInfo.fileName());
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
