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
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <type_traits>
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

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>

#include <climits>
#include <string>
#else
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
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

#if !defined(Q_OS_WIN)
// A forked child starts with a copy of its parent's generators and would draw the very names
// its parent draws next; the handler makes every thread's generator reseed before its next name.
std::atomic<unsigned> forkGeneration{0};

void countFork()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}
#endif

// Qt's seeded generator rather than the system's, one per thread so that no lock is taken:
// RDRAND is 30x slower.
void fillRandom(quint32 (&random)[4])
{
    struct NameGenerator
    {
        unsigned generation = ~0u;
        QRandomGenerator generator;
    };
    // Trivially destructible, as every thread_local here: mingw frees a thread's emulated TLS
    // before it runs their destructors.
    static_assert(std::is_trivially_destructible<NameGenerator>::value,
                  "thread_local objects run no destructor");
    thread_local NameGenerator names;
#if defined(Q_OS_WIN)
    const unsigned generation = 0;
#else
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, &countFork) == 0;
    (void)forkHandled;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
#endif
    if (names.generation != generation) {
        names.generator = QRandomGenerator::securelySeeded();
        names.generation = generation;
    }
    names.generator.fillRange(random);
}

// A v4 UUID as QUuid::createUuid() makes one, but from a seeded generator.
QUuid freshRandomUuid()
{
    quint32 random[4];
    fillRandom(random);
    QUuid uuid;
    uuid.data1 = random[0];
    uuid.data2 = static_cast<ushort>(random[1]);
    uuid.data3 = static_cast<ushort>(((random[1] >> 16) & 0x0FFF) | 0x4000); // version 4
    std::memcpy(uuid.data4, &random[2], sizeof uuid.data4);
    uuid.data4[0] = static_cast<uchar>((uuid.data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

// CRC-32 as zlib and PNG compute it (reflected, polynomial 0xEDB88320), from a table made at
// compile time.
struct CrcTable
{
    quint32 entries[256];

    constexpr CrcTable()
        : entries()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr CrcTable kCrcTable;

quint32 crc32Of(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes)
        crc = kCrcTable.entries[(crc ^ static_cast<uchar>(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A checked name's UUID: data1 the body's CRC-32, data2 and the low 12 bits of data3 the low
// 28 bits of its length, version 8 (RFC 9562's own-layout version), then the variant and 62
// random bits.
constexpr ushort kCheckedVersion = 0x8000;
constexpr qint64 kLengthHighMask = 0x0FFF;

QUuid checkedUuid(const QByteArray& body, const quint32 (&random)[4])
{
    const quint32 length = static_cast<quint32>(body.size());
    QUuid uuid;
    uuid.data1 = crc32Of(body);
    uuid.data2 = static_cast<ushort>(length & 0xFFFF);
    uuid.data3 = static_cast<ushort>(kCheckedVersion | ((length >> 16) & kLengthHighMask));
    std::memcpy(uuid.data4, &random[2], sizeof uuid.data4);
    uuid.data4[0] = static_cast<uchar>((uuid.data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

// "{8-4-4-4-12}.report" in hexadecimal digits of either case.
bool isReportUuidName(const QString& name)
{
    constexpr int kUuidTextLength = 38; // with its braces
    if (name.size() != kUuidTextLength + kReportSuffix.size() || !name.endsWith(kReportSuffix)
        || name.at(0) != QLatin1Char('{') || name.at(kUuidTextLength - 1) != QLatin1Char('}'))
        return false;
    for (int i = 1; i < kUuidTextLength - 1; ++i) {
        const QChar c = name.at(i);
        const bool hyphenPlace = i == 9 || i == 14 || i == 19 || i == 24;
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                         || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                         || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (hyphenPlace ? c != QLatin1Char('-') : !hex)
            return false;
    }
    return true;
}

// The version digit of a report name's UUID, "{xxxxxxxx-xxxx-Vxxx-...}", says whether it
// carries a check.
bool hasCheck(const QString& name)
{
    constexpr int kVersionDigit = 15;
    return isReportUuidName(name) && name.at(kVersionDigit) == QLatin1Char('8');
}

// A temporary written beside the reports, when the temporary folder cannot be used, has a dot
// name: no listing returns one, whatever the filter.
QString hiddenTemporaryName(const QString& name)
{
    return QLatin1Char('.') + name;
}

bool isOwnTemporaryName(const QString& name, bool inPartialFolder)
{
    return inPartialFolder ? isReportUuidName(name)
                           : name.startsWith(QLatin1Char('.')) && isReportUuidName(name.mid(1));
}

// Claims are made on the host's thread and released on pool threads. A std::mutex rather than
// QMutex: Qt 5's futex-based mutex is invisible to ThreadSanitizer.
struct ClaimTable
{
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

#if !defined(Q_OS_WIN)
// False, leaving @p out empty, when the file cannot be read whole.
bool readAllFrom(int fd, QByteArray* out)
{
    out->clear();
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size >= INT_MAX)
        return false;
    // One byte of room past the size the file had: the read that finds it empty is the end.
    QByteArray bytes;
    if (!resizeOrFail(bytes, static_cast<int>(status.st_size) + 1))
        return false;
    int filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Past what one array holds, or what the address space has room for.
            if (bytes.size() > INT_MAX / 2 || !resizeOrFail(bytes, 2 * bytes.size()))
                return false;
        }
        const ssize_t got
            = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += static_cast<int>(got);
    }
    bytes.resize(filled);
    *out = bytes;
    return true;
}
#endif

// The spool folders this process wrote to or listed, so that one that is gone later is said
// when it is made again, rather than taken for a first start.
struct KnownFolders
{
    std::mutex mutex;
    QSet<QString> folders;
};

KnownFolders& knownFolders()
{
    // Never destroyed: pool jobs may still write while statics are torn down at exit.
    static KnownFolders* const known = new KnownFolders;
    return *known;
}

// Returns whether @p folder was known before.
bool noteKnownFolder(const QString& folder)
{
    KnownFolders& known = knownFolders();
    std::lock_guard<std::mutex> lock(known.mutex);
    if (known.folders.contains(folder))
        return true;
    known.folders.insert(folder);
    return false;
}

bool isKnownFolder(const QString& folder)
{
    KnownFolders& known = knownFolders();
    std::lock_guard<std::mutex> lock(known.mutex);
    return known.folders.contains(folder);
}

// What became of one step of a write.
enum class Step { Done, NameTaken, FolderMissing, FolderUnusable, Failed };

// Where the write under way on this thread keeps why its last step failed, in the system's
// words: errno's way, so that the steps keep their plain results. A pointer to the write's own
// text rather than a thread_local QString: with mingw's emulated TLS a thread's storage is freed
// before the destructors of its thread_local objects run, and a QString destroyed there writes
// into freed heap.
thread_local QString* t_writeFailure = nullptr;

// Points this thread's failures at one write's text while it lives, and back when it ends, a
// step that throws included.
class WriteFailureNote
{
public:
    explicit WriteFailureNote(QString* why)
        : m_outer(t_writeFailure)
    {
        t_writeFailure = why;
    }
    WriteFailureNote(const WriteFailureNote&) = delete;
    WriteFailureNote& operator=(const WriteFailureNote&) = delete;
    ~WriteFailureNote() { t_writeFailure = m_outer; }

private:
    QString* const m_outer;
};

void noteWriteFailure(const QString& why)
{
    if (t_writeFailure)
        *t_writeFailure = why;
}

#if defined(ORBELREPORT_POSIX_IO)
void noteWriteFailure(int error)
{
    noteWriteFailure(qt_error_string(error));
}

bool isFolder(const QByteArray& path)
{
    struct stat status
    {
    };
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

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
using FilePath = QByteArray;

FilePath filePath(const QString& path)
{
    return QFile::encodeName(path);
}

void removeFilePath(const FilePath& path)
{
    ::unlink(path.constData());
}

// The same four system calls as any safe write: open, write, close, rename. The open makes a
// new file only, and never through a link, so a write can replace nothing that is there.
Step writeNewFile(const FilePath& native, const QByteArray& body, bool sync)
{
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

Step renameNoReplace(const FilePath& source, const FilePath& target)
{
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

// One readdir and one stat per entry, the least any time-sorted listing needs. QDir's time
// sort reads each file's time again in every comparison, and QFileInfo::lastModified()
// converts it to local time and back, which costs more than the stat itself. The selection
// is QDir::Files's: no hidden names, regular files and links to them.
template <typename Expect, typename Add>
bool listFiles(const QString& dir, const QString& nameFilter, Expect expect, Add add)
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
    expect(entries + entries / 16);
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
        add(qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000,
            qint64(status.st_blocks) * 512, name);
    }
    ::closedir(listing);
    return true;
}
#else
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

bool syncToDisk(QFile& file)
{
#if defined(Q_OS_WIN)
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle);
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Windows keeps a rename in its file system's journal, and has no folder to sync.
void syncFolder(const QString& folder)
{
#if defined(Q_OS_WIN)
    Q_UNUSED(folder)
#else
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
#endif
}

bool nameInUse(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

using FilePath = QString;

FilePath filePath(const QString& path)
{
    return path;
}

void removeFilePath(const FilePath& path)
{
    QFile::remove(path);
}

Step writeNewFile(const FilePath& path, const QByteArray& body, bool sync)
{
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
    if (written && sync && !syncToDisk(file)) {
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
    if (QFile::rename(from, to))
        return Step::Done;
    return nameInUse(to) ? Step::NameTaken : Step::Failed;
}

// QFile takes names as text; UTF-8 carries them there whole, whatever the locale.
QByteArray nativeFromPath(const QString& path)
{
    return path.toUtf8();
}

#if defined(Q_OS_WIN)
// The Windows lock opens the file by its wide-character name.
QString pathFromNative(const QByteArray& nativePath)
{
    return QString::fromUtf8(nativePath);
}
#endif

template <typename Expect, typename Add>
bool listFiles(const QString& dir, const QString& nameFilter, Expect expect, Add add)
{
    const QFileInfoList infos
        = QDir(dir).entryInfoList(QStringList(nameFilter), QDir::Files, QDir::Unsorted);
    expect(static_cast<size_t>(infos.size()));
    for (const QFileInfo& info : infos) {
        if (!info.fileName().startsWith(QLatin1Char('.'))) // hidden, and so every temporary
            add(info.lastModified().toMSecsSinceEpoch(), info.size(), info.fileName());
    }
    return true;
}
#endif

} // namespace

SpoolClaim::~SpoolClaim()
{
    release();
}

SpoolClaim::SpoolClaim(SpoolClaim&& other) noexcept
    : m_path(std::move(other.m_path))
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

QString Spool::reportNameFor(const QByteArray& body)
{
    quint32 random[4];
    fillRandom(random);
    return checkedUuid(body, random).toString() + kReportSuffix;
}

Spool::BodyCheck Spool::checkBody(const QString& name, const QByteArray& body)
{
    if (!hasCheck(name))
        return BodyCheck::Unchecked;
    const QUuid uuid(name.mid(0, 38));
    const quint32 random[4] = {};
    const QUuid expected = checkedUuid(body, random);
    return expected.data1 == uuid.data1 && expected.data2 == uuid.data2
                   && expected.data3 == uuid.data3
               ? BodyCheck::Whole
               : BodyCheck::Damaged;
}

QString Spool::pathOf(const QString& name) const
{
    return QDir::toNativeSeparators(m_directory + QLatin1Char('/') + name);
}

QString Spool::uuidInName(const QString& name)
{
    return isReportUuidName(name) ? name.mid(1, 36).toLower() : QString();
}

QString Spool::write(const QString& name, const QByteArray& body, QString* failure,
                     bool* folderMadeAgain, WriteSync sync) const
{
    QString why;
    QString written;
    bool madeSpoolFolder = false;
    {
        const WriteFailureNote note(&why);
        written = writeOnce(name, body, sync, &madeSpoolFolder);
    }
    if (written.isEmpty() && failure)
        *failure = why.isEmpty() ? qt_error_string(EEXIST) : why;
    if (folderMadeAgain)
        *folderMadeAgain = madeSpoolFolder && isKnownFolder(m_directory);
    if (!written.isEmpty())
        noteKnownFolder(m_directory);
    return written;
}

QString Spool::writeOnce(const QString& name, const QByteArray& body, WriteSync sync,
                         bool* madeSpoolFolder) const
{
    // A name that carries a check of its body is replaced, when taken, by another that does.
    const bool checkedName = hasCheck(name);
    const auto freshName
        = [&body, checkedName] { return checkedName ? reportNameFor(body) : newReportName(); };
    // A taken name is replaced by a fresh one a few times over; more would mean something
    // other than chance is at work.
    constexpr int kNamesToTry = 4;
    QString current = name;
    bool besideReports = false;
    for (int tries = 0; tries < kNamesToTry;) {
        const FilePath temporary
            = filePath(besideReports ? pathOf(hiddenTemporaryName(current))
                                     : QDir::toNativeSeparators(m_directory + QLatin1Char('/')
                                                                + kPartialFolderName
                                                                + QLatin1Char('/') + current));
        // Missing folders are made only when the open says so, so a spool that exists costs no
        // extra look-ups.
        Step written = writeNewFile(temporary, body, sync == WriteSync::Now);
        if (written == Step::FolderMissing) {
            const QString folder = besideReports ? m_directory : pathOf(kPartialFolderName);
            if (!QFileInfo(m_directory).isDir())
                *madeSpoolFolder = true;
            written = makeFolders(folder) ? writeNewFile(temporary, body, sync == WriteSync::Now)
                                          : Step::FolderUnusable;
        }
        if (written == Step::NameTaken) {
            current = freshName();
            ++tries;
            continue;
        }
        if (written == Step::FolderUnusable && !besideReports) {
            besideReports = true; // a stray file or link where the temporary folder belongs
            continue;
        }
        if (written != Step::Done)
            return QString();
        const Step renamed = renameNoReplace(temporary, filePath(pathOf(current)));
        if (renamed == Step::Done) {
            if (sync == WriteSync::Now)
                syncFolder(m_directory);
            return current;
        }
        removeFilePath(temporary);
        if (renamed == Step::NameTaken) {
            current = freshName();
            ++tries;
        } else if (!besideReports) {
            besideReports = true; // a temporary folder linked to another file system
        } else {
            return QString();
        }
    }
    return QString();
}

QByteArray Spool::nativePath(const QString& path, const QByteArray& local8Bit)
{
#if defined(ORBELREPORT_POSIX_IO)
    Q_UNUSED(path)
    return local8Bit; // QFile::encodeName() is toLocal8Bit() here
#else
    Q_UNUSED(local8Bit)
    return nativeFromPath(path);
#endif
}

SpoolListing Spool::listing(const QString& nameFilter) const
{
    SpoolListing files;
    const QString prefix = pathOf(QString());
    const QByteArray localPrefix = prefix.toLocal8Bit();
    files.start(m_directory, prefix, localPrefix, nativePath(prefix, localPrefix));
    const auto add = [&files](qint64 modifiedMs, qint64 bytes, const QString& name) {
        files.add(modifiedMs, bytes, name);
    };
    const auto expect = [&files](size_t count) { files.expect(count); };
    if (!listFiles(m_directory, nameFilter, expect, add))
        return SpoolListing();
    noteKnownFolder(m_directory);
    files.sort();
    return files;
}

QStringList Spool::list(const QString& nameFilter) const
{
    SpoolListing files = listing(nameFilter);
    QStringList names;
    names.reserve(files.size());
    while (!files.isEmpty())
        names.append(files.takeNewest().name);
    return names;
}

#if defined(ORBELREPORT_POSIX_IO)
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
#else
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
#endif

SpoolClaim Spool::claim(const QString& path)
{
    ClaimTable& table = claimTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.paths.contains(path))
        return SpoolClaim();
    table.paths.insert(path);
    return SpoolClaim(path);
}

#if defined(Q_OS_WIN)
namespace {

// The wide calls refuse a path of MAX_PATH (260) characters or more unless it is written in
// its extended form; a spool below a long user or folder name reaches that. Qt's file classes
// do the same for themselves.
std::wstring windowsPath(const QString& path)
{
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (native.size() < MAX_PATH - 12 || native.startsWith(QLatin1String("\\\\?\\")))
        return native.toStdWString();
    if (native.startsWith(QLatin1String("\\\\")))
        return QString(QLatin1String("\\\\?\\UNC\\") + native.mid(2)).toStdWString();
    if (native.size() > 2 && native.at(1) == QLatin1Char(':'))
        return QString(QLatin1String("\\\\?\\") + native).toStdWString();
    return native.toStdWString();
}

} // namespace

SpoolLock Spool::lock(const QByteArray& nativePath, LockFailure* failure)
{
    LockFailure ignored;
    LockFailure& why = failure ? *failure : ignored;
    why = LockFailure::Busy;
    const std::wstring wide = windowsPath(pathFromNative(nativePath));
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LockFailure::Gone
              : error == ERROR_SHARING_VIOLATION                             ? LockFailure::Busy
                                                 : LockFailure::Unreadable;
        return SpoolLock();
    }
    // One byte far past any report's end, rather than the whole file: Windows locks are
    // mandatory, and a lock over the bytes would fail every other reader (an indexer, a virus
    // scanner, the user) for as long as the transfer takes. Claims still exclude each other,
    // and a whole-file lock of an older build overlaps this byte too.
    OVERLAPPED claimByte{};
    claimByte.OffsetHigh = 0x7FFFFFFF;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &claimByte)) {
        ::CloseHandle(file);
        return SpoolLock();
    }
    // The path may have been removed, or given to another file, between the open and the lock.
    HANDLE named = ::CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION openedInfo{};
    BY_HANDLE_FILE_INFORMATION namedInfo{};
    bool same = named != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &openedInfo)
                && ::GetFileInformationByHandle(named, &namedInfo) && openedInfo.nNumberOfLinks > 0
                && openedInfo.dwVolumeSerialNumber == namedInfo.dwVolumeSerialNumber
                && openedInfo.nFileIndexHigh == namedInfo.nFileIndexHigh
                && openedInfo.nFileIndexLow == namedInfo.nFileIndexLow;
    if (named != INVALID_HANDLE_VALUE)
        ::CloseHandle(named);
    else
        why = LockFailure::Gone;
    // A delivered report whose delete waits for another program's handle (an indexer's) stays
    // listed until that program lets go; it is gone all the same and must not be posted again.
    // (removeFileAndRelease renames it out of the listings first where it can.)
    FILE_STANDARD_INFO standard{};
    if (same && ::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)
        && standard.DeletePending)
        same = false;
    if (!same) {
        ::CloseHandle(file);
        return SpoolLock();
    }
    why = LockFailure::None;
    return SpoolLock(file, nativePath);
}

QByteArray SpoolLock::read(bool* readable) const
{
    if (readable)
        *readable = false;
    LARGE_INTEGER size{};
    if (!m_handle || !::GetFileSizeEx(m_handle, &size) || size.QuadPart >= INT_MAX)
        return QByteArray();
    QByteArray bytes;
    if (!resizeOrFail(bytes, static_cast<int>(size.QuadPart)))
        return QByteArray();
    int filled = 0;
    while (filled < bytes.size()) {
        DWORD got = 0;
        if (!::ReadFile(m_handle, bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled),
                        &got, nullptr))
            return QByteArray();
        if (got == 0)
            break;
        filled += static_cast<int>(got);
    }
    bytes.resize(filled);
    if (readable)
        *readable = true;
    return bytes;
}

bool SpoolLock::syncToDisk() const
{
    if (!m_handle)
        return false;
    // The locked handle reads only, and a flush needs one that may write.
    const std::wstring wide = windowsPath(pathFromNative(m_nativePath));
    HANDLE writable = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writable == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(writable);
    ::CloseHandle(writable);
    return flushed;
}

bool SpoolLock::removeFileAndRelease(QByteArray* failure)
{
    if (!m_handle)
        return false;
    // First out of every listing, under a dot name beside it: Windows deletes a file only once
    // every program that has it open (an indexer, a virus scanner) has let go, and until then a
    // replay would find the delivered report under its own name and post it again.
    const QFileInfo named(pathFromNative(m_nativePath));
    const std::wstring hidden = windowsPath(named.path() + QLatin1String("/.") + named.fileName());
    std::vector<char> rename(sizeof(FILE_RENAME_INFO) + hidden.size() * sizeof(wchar_t));
    auto* renameInfo = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
    renameInfo->ReplaceIfExists = FALSE;
    renameInfo->RootDirectory = nullptr;
    renameInfo->FileNameLength = static_cast<DWORD>(hidden.size() * sizeof(wchar_t));
    std::memcpy(renameInfo->FileName, hidden.c_str(), hidden.size() * sizeof(wchar_t));
    ::SetFileInformationByHandle(m_handle, FileRenameInfo, renameInfo,
                                 static_cast<DWORD>(rename.size()));
    // Marked for deletion through the locked handle: from now on no one can open it, and it
    // is gone when the handle, and with it the lock, is closed.
    FILE_DISPOSITION_INFO disposition{TRUE}; // DeleteFile, a name windows.h also makes a macro
    const bool removed = ::SetFileInformationByHandle(m_handle, FileDispositionInfo, &disposition,
                                                      sizeof disposition);
    if (!removed && failure)
        *failure = "Windows error " + QByteArray::number(static_cast<qulonglong>(::GetLastError()));
    release();
    return removed;
}

void SpoolLock::release()
{
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = kNoHandle;
    m_nativePath.clear();
}
#else
SpoolLock Spool::lock(const QByteArray& nativePath, LockFailure* failure)
{
    LockFailure ignored;
    LockFailure& why = failure ? *failure : ignored;
    why = LockFailure::None;
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT || errno == ENOTDIR ? LockFailure::Gone : LockFailure::Unreadable;
        return SpoolLock();
    }
    struct stat opened
    {
    };
    struct stat named
    {
    };
    // The path may have been removed, or given to another file (whose own job posts it),
    // between the open and the lock.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (locked
        && (::fstat(fd, &opened) != 0 || opened.st_nlink == 0
            || ::stat(nativePath.constData(), &named) != 0))
        why = LockFailure::Gone;
    else if (!locked || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        why = LockFailure::Busy;
    if (why != LockFailure::None) {
        ::close(fd);
        return SpoolLock();
    }
    return SpoolLock(fd, nativePath);
}

QByteArray SpoolLock::read(bool* readable) const
{
    QByteArray bytes;
    const bool whole = m_handle >= 0 && readAllFrom(m_handle, &bytes);
    if (readable)
        *readable = whole;
    return bytes;
}

bool SpoolLock::syncToDisk() const
{
    if (m_handle < 0 || ::fdatasync(m_handle) != 0)
        return false;
    // The folder by the bytes of the path: a pool thread must not need the locale's codec.
    const int slash = m_nativePath.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? m_nativePath.left(slash) : QByteArray("/");
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

bool SpoolLock::removeFileAndRelease(QByteArray* failure)
{
    if (m_handle < 0)
        return false;
    const bool removed = ::unlink(m_nativePath.constData()) == 0 || errno == ENOENT;
    if (!removed && failure)
        *failure = std::strerror(errno);
    release();
    return removed;
}

void SpoolLock::release()
{
    if (m_handle >= 0)
        ::close(m_handle); // the lock goes with the last descriptor of the open file
    m_handle = kNoHandle;
    m_nativePath.clear();
}
#endif

SpoolLock::~SpoolLock()
{
    release();
}

SpoolLock::SpoolLock(SpoolLock&& other) noexcept
    : m_handle(other.m_handle)
    , m_nativePath(std::move(other.m_nativePath))
{
    other.m_handle = kNoHandle;
    other.m_nativePath.clear();
}

SpoolLock& SpoolLock::operator=(SpoolLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_handle = other.m_handle;
        m_nativePath = std::move(other.m_nativePath);
        other.m_handle = kNoHandle;
        other.m_nativePath.clear();
    }
    return *this;
}

} // namespace OrbelDelivery
