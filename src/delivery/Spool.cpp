#include "delivery/Spool.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

// Plain system calls where there are some: they were measured against Qt's file classes on the
// host's thread and in the drain. ORBELREPORT_PORTABLE_IO builds the Qt-only code on Unix too,
// so that the code Windows hosts run is tested here.
#if defined(Q_OS_UNIX) && !defined(ORBELREPORT_PORTABLE_IO)
#define ORBELREPORT_POSIX_IO 1
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace OrbelDelivery {
namespace {

const QLatin1String kReportSuffix(".report");
// Temporaries are written in a folder with a dot name, and a listing never returns a dot name
// or a folder: that keeps every temporary out of every replay, whatever the name filter.
const QLatin1String kPartialFolderName(".partial");
constexpr qint64 kStaleTemporaryAgeSeconds = 60;

bool isHiddenName(const QString& name)
{
    return name.startsWith(QLatin1Char('.'));
}

// A v4 UUID as QUuid::createUuid() makes one, but from Qt's seeded generator: RDRAND is 30x slower.
QUuid freshRandomUuid()
{
    quint32 random[4];
    QRandomGenerator::global()->fillRange(random);
    QUuid uuid;
    uuid.data1 = random[0];
    uuid.data2 = static_cast<ushort>(random[1]);
    uuid.data3 = static_cast<ushort>(((random[1] >> 16) & 0x0FFF) | 0x4000); // version 4
    std::memcpy(uuid.data4, &random[2], sizeof uuid.data4);
    uuid.data4[0] = static_cast<uchar>((uuid.data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

// Claims are made on the host's thread and released on pool threads. A std::mutex rather than
// QMutex: Qt 5's futex-based mutex is invisible to ThreadSanitizer.
struct ClaimTable {
    std::mutex mutex;
    QSet<QString> paths;
};

ClaimTable& claimTable()
{
    // Never destroyed: the global pool's jobs may still release claims while statics are
    // torn down at exit.
    static ClaimTable* const table = new ClaimTable;
    return *table;
}

struct ListedFile {
    qint64 modifiedMs;
    QString name;
};

#if defined(ORBELREPORT_POSIX_IO)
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

// Each replayed report is read once, and QFile's checks and buffering cost a third more than
// the read itself.
QByteArray nativeFromPath(const QString& path)
{
    return QFile::encodeName(path);
}

QByteArray readFileBytes(const QByteArray& nativePath)
{
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size >= INT_MAX) {
        ::close(fd);
        return QByteArray();
    }
    // One byte of room past the size the file had: the read that finds it empty is the end.
    QByteArray bytes(static_cast<int>(status.st_size) + 1, Qt::Uninitialized);
    int filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > INT_MAX / 2) { // grew past what one array holds
                ::close(fd);
                return QByteArray();
            }
            bytes.resize(2 * bytes.size());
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

void removeFile(const QByteArray& nativePath)
{
    ::unlink(nativePath.constData());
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
bool listFiles(const QString& dir, const QString& nameFilter, std::vector<ListedFile>* files)
{
    DIR* listing = ::opendir(QFile::encodeName(dir).constData());
    if (!listing)
        return false;
    const NameFilter filter(nameFilter);
    while (const dirent* item = ::readdir(listing)) {
        QString name = QFile::decodeName(item->d_name);
        if (isHiddenName(name) || !filter.matches(name))
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(listing), item->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
            continue;
        files->push_back(
            {qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000, std::move(name)});
    }
    ::closedir(listing);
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
    // QFile::rename never replaces a file, as rename(2) does; only a rewrite under the same
    // name needs the removal, and the report is whole under its name before and after.
    const bool renamed = written && partial.error() == QFileDevice::NoError
                         && (QFile::rename(partialPath, finalPath)
                             || (QFile::remove(finalPath) && QFile::rename(partialPath, finalPath)));
    if (!renamed) {
        QFile::remove(partialPath);
        return false;
    }
    return true;
}

// QFile takes names as text; UTF-8 carries them there whole, whatever the locale.
QByteArray nativeFromPath(const QString& path)
{
    return path.toUtf8();
}

QString pathFromNative(const QByteArray& nativePath)
{
    return QString::fromUtf8(nativePath);
}

QByteArray readFileBytes(const QByteArray& nativePath)
{
    QFile file(pathFromNative(nativePath));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray bytes = file.readAll();
    return file.error() == QFileDevice::NoError ? bytes : QByteArray();
}

void removeFile(const QByteArray& nativePath)
{
    QFile::remove(pathFromNative(nativePath));
}

bool listFiles(const QString& dir, const QString& nameFilter, std::vector<ListedFile>* files)
{
    const QFileInfoList infos =
        QDir(dir).entryInfoList(QStringList(nameFilter), QDir::Files, QDir::Unsorted);
    for (const QFileInfo& info : infos) {
        if (!isHiddenName(info.fileName()))
            files->push_back({info.lastModified().toMSecsSinceEpoch(), info.fileName()});
    }
    return true;
}
#endif

} // namespace

SpoolClaim::~SpoolClaim()
{
    release();
}

SpoolClaim::SpoolClaim(SpoolClaim&& other) noexcept : m_path(std::move(other.m_path))
{
    other.m_path.clear();
}

SpoolClaim& SpoolClaim::operator=(SpoolClaim&& other) noexcept
{
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

void SpoolClaim::release()
{
    if (m_path.isEmpty())
        return;
    ClaimTable& table = claimTable();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.paths.remove(m_path);
    }
    m_path.clear();
}

QString Spool::newReportName()
{
    return freshRandomUuid().toString() + kReportSuffix;
}

QString Spool::pathOf(const QString& name) const
{
    return QDir::toNativeSeparators(m_directory + QLatin1Char('/') + name);
}

bool Spool::write(const QString& name, const QByteArray& body) const
{
    const QString partialPath = QDir::toNativeSeparators(
        m_directory + QLatin1Char('/') + kPartialFolderName + QLatin1Char('/') + name);
    return writeAndRename(partialPath, pathOf(name), body);
}

QByteArray Spool::read(const QString& path)
{
    return readFileBytes(nativePath(path));
}

void Spool::remove(const QString& path)
{
    removeFile(nativePath(path));
}

QByteArray Spool::nativePath(const QString& path)
{
    return nativeFromPath(path);
}

QByteArray Spool::read(const QByteArray& nativePath)
{
    return readFileBytes(nativePath);
}

void Spool::remove(const QByteArray& nativePath)
{
    removeFile(nativePath);
}

QStringList Spool::list(const QString& nameFilter) const
{
    std::vector<ListedFile> files;
    if (!listFiles(m_directory, nameFilter, &files))
        return QStringList();
    std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) {
        return a.modifiedMs != b.modifiedMs ? a.modifiedMs > b.modifiedMs : a.name < b.name;
    });
    QStringList names;
    names.reserve(static_cast<int>(files.size()));
    for (ListedFile& file : files)
        names.append(std::move(file.name));
    return names;
}

void Spool::sweepStaleTemporaries() const
{
    const QDir partialDir(pathOf(kPartialFolderName));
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

SpoolClaim Spool::claim(const QString& path)
{
    ClaimTable& table = claimTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.paths.contains(path))
        return SpoolClaim();
    table.paths.insert(path);
    return SpoolClaim(path);
}

} // namespace OrbelDelivery
