#include "delivery/Spool.h"

#include "delivery/SpoolFiles.h"
#include "delivery/SpoolSystem.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace OrbelDelivery {
namespace {

const QLatin1String kReportSuffix(".report");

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
    const unsigned generation = SpoolSystem::forkGeneration();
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

} // namespace

void SpoolFiles::noteWriteFailure(const QString& why)
{
    if (t_writeFailure)
        *t_writeFailure = why;
}

bool SpoolFiles::isOwnTemporaryName(const QString& name, bool inPartialFolder)
{
    return inPartialFolder ? isReportUuidName(name)
                           : name.startsWith(QLatin1Char('.')) && isReportUuidName(name.mid(1));
}

using namespace SpoolFiles;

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

SpoolListing Spool::listing(const QString& nameFilter) const
{
    SpoolListing files;
    const QString prefix = pathOf(QString());
    const QByteArray localPrefix = prefix.toLocal8Bit();
    files.start(m_directory, prefix, localPrefix, nativePath(prefix, localPrefix));
    if (!listFiles(m_directory, nameFilter, files))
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

SpoolClaim Spool::claim(const QString& path)
{
    ClaimTable& table = claimTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.paths.contains(path))
        return SpoolClaim();
    table.paths.insert(path);
    return SpoolClaim(path);
}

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
