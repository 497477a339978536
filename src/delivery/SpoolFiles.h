#ifndef ORBELREPORT_SPOOLFILES_H
#define ORBELREPORT_SPOOLFILES_H

#include <QtCore/QByteArray>
#include <QtCore/QLatin1String>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

namespace OrbelDelivery {

class SpoolListing;

/**
 * The file operations a spool write, listing and sweep are made of, as this build does them:
 * plain POSIX calls (SpoolFilesPosix.cpp), or Qt's file classes where the host has no POSIX
 * (SpoolFilesQt.cpp). The build compiles one of the two; Spool.cpp holds what both share.
 */
namespace SpoolFiles {

// Temporaries are written in a folder with a dot name, and a listing never returns a dot name
// or a folder: that keeps every temporary out of every replay, whatever the name filter.
const QLatin1String kPartialFolderName(".partial");
constexpr qint64 kStaleTemporaryAgeSeconds = 60;

// What became of one step of a write.
enum class Step { Done, NameTaken, FolderMissing, FolderUnusable, Failed };

// A path as the file calls take it, made once per write rather than once per call: the POSIX
// calls use its encoded bytes, Qt's file classes its text; each fills the one it uses.
struct FilePath
{
    QString text;
    QByteArray bytes;
};

FilePath filePath(const QString& path);

// Every missing level, for this user only.
bool makeFolders(const QString& path);

// Writes a new file only, never replacing one; @p sync puts its bytes on the disk first.
Step writeNewFile(const FilePath& path, const QByteArray& body, bool sync);

// Gives @p from the name @p to unless that is taken.
Step renameNoReplace(const FilePath& from, const FilePath& to);

void removeFilePath(const FilePath& path);

// The folder's entry for a renamed file is on disk only once the folder itself is synced.
void syncFolder(const QString& folder);

// Adds the plain files of @p dir matching @p nameFilter to @p files; false when @p dir cannot
// be read.
bool listFiles(const QString& dir, const QString& nameFilter, SpoolListing& files);

// Shared by both, from Spool.cpp: keeps why the write under way on this thread failed, and
// tells this library's temporaries from every other name.
void noteWriteFailure(const QString& why);
bool isOwnTemporaryName(const QString& name, bool inPartialFolder);

} // namespace SpoolFiles
} // namespace OrbelDelivery

#endif
