#include "delivery/Spool.h"

#include "support/TestSupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#if !defined(Q_OS_WIN)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using OrbelDelivery::Spool;
using OrbelDelivery::SpoolClaim;

// The path in the form a job is given it, made on the host's thread.
QByteArray nativeOf(const QString& path)
{
    return Spool::nativePath(path, path.toLocal8Bit());
}

OrbelDelivery::SpoolLock lockOf(const QString& path)
{
    return Spool::lock(nativeOf(path));
}

// A symbolic link at @p link. On Windows QFile::link makes a shell shortcut through COM instead,
// and Wine without a display does not always let such a process end: a plain file takes the
// name there, which is what a spool sees of a shortcut anyway.
bool makeLink(const QString& target, const QString& link)
{
#if defined(Q_OS_WIN)
    (void)target;
    QFile file(link);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
#else
    return QFile::link(target, link);
#endif
}

void setModified(const QString& path, qint64 secondsAgo)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1700000000000 - secondsAgo * 1000),
                                 QFileDevice::FileModificationTime));
}

// The replay order and selection of QDir::entryList(filter, QDir::Files, QDir::Time): newest
// first, equal times by name; plain files (and links to them) only, hidden names left out,
// the wildcard matched regardless of case.
TEST(SpoolList, NewestFirstThenByNameAndOnlyVisibleFiles)
{
    QTemporaryDir dir;
    const struct
    {
        const char* name;
        qint64 secondsAgo;
    } files[]
        = {{"old.report", 300}, {"b.report", 100},     {"a.report", 100}, {"new.report", 10},
           {"C.REPORT", 50},    {".hidden.report", 1}, {"notes.txt", 5},  {"x.report.bak", 5}};
    for (const auto& file : files) {
        writeFile(dir.filePath(file.name), "x=1");
        setModified(dir.filePath(file.name), file.secondsAgo);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.report"));
    const OrbelDelivery::Spool spool(dir.path());
#if defined(Q_OS_WIN) // QFile::link makes shell shortcuts there, not links
    EXPECT_EQ(spool.list("*.report"),
              (QStringList{"new.report", "C.REPORT", "a.report", "b.report", "old.report"}));
    EXPECT_EQ(spool.list("*"), (QStringList{"notes.txt", "x.report.bak", "new.report", "C.REPORT",
                                            "a.report", "b.report", "old.report"}));
#else
    ASSERT_TRUE(makeLink(dir.filePath("old.report"), dir.filePath("link.report")));
    ASSERT_TRUE(makeLink(dir.filePath("missing"), dir.filePath("dangling.report")));

    const QStringList listed = spool.list("*.report");
    // The link shares old.report's time and sorts before it by name.
    EXPECT_EQ(listed, (QStringList{"new.report", "C.REPORT", "a.report", "b.report", "link.report",
                                   "old.report"}));
    EXPECT_EQ(spool.list("*"), (QStringList{"notes.txt", "x.report.bak", "new.report", "C.REPORT",
                                            "a.report", "b.report", "link.report", "old.report"}));
#endif
    // The same as Qt's own listing, which reads each time again for every comparison.
    for (const char* filter :
         {"*.report", "*.Report", "*", "?.report", "[ab].report", "[c]*", "*.rep?rt"}) {
        EXPECT_EQ(spool.list(filter), QDir(dir.path()).entryList({filter}, QDir::Files, QDir::Time))
            << filter;
    }
    EXPECT_TRUE(OrbelDelivery::Spool(dir.filePath("absent")).list("*").isEmpty());
}

TEST(SpoolName, FreshVersionFourUuidWithTheReportSuffix)
{
    const QRegularExpression uuidName(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}\\.report$"));
    QStringList names;
    for (int i = 0; i < 100; ++i)
        names.append(Spool::newReportName());
    for (const QString& name : names)
        EXPECT_TRUE(uuidName.match(name).hasMatch()) << name.toStdString();
    names.removeDuplicates();
    EXPECT_EQ(names.size(), 100);
}

// A new report's name carries its body's CRC-32 and length (here 684d6164 and 3 for "k=v"),
// version 8, the variant and random digits; reading it back tells whole bytes from any others.
TEST(SpoolName, NameForABodyCarriesItsCheck)
{
    const QRegularExpression checkedName(
        QStringLiteral("^\\{684d6164-0003-8000-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}\\.report$"));
    const QString name = Spool::reportNameFor("k=v");
    EXPECT_TRUE(checkedName.match(name).hasMatch()) << name.toStdString();
    EXPECT_NE(Spool::reportNameFor("k=v"), name);

    using Check = Spool::BodyCheck;
    const QString known = QStringLiteral("{684d6164-0003-8000-8000-000000000000}.report");
    const struct
    {
        QString name;
        QByteArray bytes;
        Check check;
    } cases[] = {
        {known, "k=v", Check::Whole},
        {known.toUpper().replace(QStringLiteral(".REPORT"), QStringLiteral(".report")), "k=v",
         Check::Whole},
        {known, "k=", Check::Damaged},
        {known, "k=w", Check::Damaged},
        {known, "k=vv", Check::Damaged},
        {known, QByteArray(), Check::Damaged},
        // An earlier version's name, version 4: no check, whatever the bytes.
        {QStringLiteral("{684d6164-0003-4000-8000-000000000000}.report"), "x", Check::Unchecked},
        {QStringLiteral("host-named.report"), "k=v", Check::Unchecked},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Spool::checkBody(c.name, c.bytes), c.check)
            << c.name.toStdString() << " " << c.bytes.toStdString();
}

// Where a checked name is taken, the report goes under another checked name.
TEST(SpoolWrite, TakenCheckedNameGivesAnotherCheckedOne)
{
    QTemporaryDir dir;
    const Spool spool(dir.path());
    const QString name = Spool::reportNameFor("k=v");
    writeFile(dir.filePath(name), "older");
    const QString written = spool.write(name, "k=v");
    ASSERT_NE(written, name);
    EXPECT_EQ(Spool::checkBody(written, "k=v"), Spool::BodyCheck::Whole) << written.toStdString();
    EXPECT_EQ(fileBytes(dir.filePath(written)), "k=v");
    EXPECT_EQ(fileBytes(dir.filePath(name)), "older");
}

TEST(SpoolPath, NameJoinedToTheDirectory)
{
#if defined(Q_OS_WIN)
    EXPECT_EQ(Spool("/var/spool/orbel").pathOf("{a}.report"), "\\var\\spool\\orbel\\{a}.report");
    EXPECT_EQ(Spool("relative/dir").pathOf("x.report"), "relative\\dir\\x.report");
    EXPECT_EQ(
        Spool(QString::fromUtf8("C:/Users/Zo\xC3\xAB/AppData/Local/Orbel")).pathOf("x.report"),
        QString::fromUtf8("C:\\Users\\Zo\xC3\xAB\\AppData\\Local\\Orbel\\x.report"));
#else
    EXPECT_EQ(Spool("/var/spool/orbel").pathOf("{a}.report"), "/var/spool/orbel/{a}.report");
    EXPECT_EQ(Spool("relative/dir").pathOf("x.report"), "relative/dir/x.report");
#endif
}

// What a replay lists is always whole: the bytes go through the hidden temporary folder, and
// nothing stays there once the write has returned, whether it succeeded or not.
TEST(SpoolWrite, WholeFileUnderItsNameAndNoTemporaryLeft)
{
    QTemporaryDir dir;
    const Spool spool(dir.filePath("a/b/c"));
    const QByteArray body("a=1\0b=2", 7);
    ASSERT_EQ(spool.write("{x}.report", body), "{x}.report");
    EXPECT_EQ(fileBytes(dir.filePath("a/b/c/{x}.report")), body);
    EXPECT_EQ(filesBelow(dir.filePath("a/b/c")), QStringList{"{x}.report"});
    EXPECT_EQ(spool.list("*"), QStringList{"{x}.report"});

    writeFile(dir.filePath("plain-file"), "x");
    const Spool notADirectory(dir.filePath("plain-file"));
    EXPECT_TRUE(notADirectory.write("{y}.report", "k=v").isEmpty());
    EXPECT_EQ(fileBytes(dir.filePath("plain-file")), QByteArray("x"));
}

// One user's usage data is nobody else's business on a shared machine.
TEST(SpoolWrite, FilesAndTheFoldersItMakesAreForTheUserOnly)
{
    QTemporaryDir dir;
    const Spool spool(dir.filePath("made/spool"));
    ASSERT_FALSE(spool.write("{x}.report", "k=v").isEmpty());
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto folder = owner | QFileDevice::ExeOwner;
    const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                          | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                          | QFileDevice::ReadOther | QFileDevice::WriteOther
                          | QFileDevice::ExeOther;
#if defined(Q_OS_WIN)
    // Qt makes these bits up from the read-only attribute there; the folders a user's profile
    // holds are that user's by their access lists.
    (void)owner;
    (void)folder;
    (void)everyone;
#else
    EXPECT_EQ(QFile::permissions(dir.filePath("made/spool/{x}.report")) & everyone, owner);
    for (const char* made : {"made", "made/spool", "made/spool/.partial"})
        EXPECT_EQ(QFile::permissions(dir.filePath(made)) & everyone, folder) << made;
#endif
}

// A new report never replaces a file: a taken name, a link under it or a temporary of that
// name left by another writer, gives a fresh name.
TEST(SpoolWrite, TakenNameGivesAFreshOneAndReplacesNothing)
{
    const QRegularExpression freshName(QStringLiteral("^\\{[0-9a-f-]{36}\\}\\.report$"));
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    const Spool spool(dir.path());
    writeFile(dir.filePath("{a}.report"), "older");
    writeFile(elsewhere.filePath("target"), "not ours");
    ASSERT_TRUE(makeLink(elsewhere.filePath("target"), dir.filePath("{b}.report")));
    QDir(dir.path()).mkdir(".partial");
    ASSERT_TRUE(makeLink(elsewhere.filePath("target"), dir.filePath(".partial/{c}.report")));

    for (const char* taken : {"{a}.report", "{b}.report", "{c}.report"}) {
        const QString written = spool.write(taken, "k=new");
        EXPECT_TRUE(freshName.match(written).hasMatch())
            << taken << " -> " << written.toStdString();
        EXPECT_EQ(fileBytes(dir.filePath(written)), "k=new");
    }
    EXPECT_EQ(fileBytes(dir.filePath("{a}.report")), "older");
    EXPECT_EQ(fileBytes(elsewhere.filePath("target")), "not ours");
#if !defined(Q_OS_WIN) // a shell shortcut there, not a link
    EXPECT_EQ(QFileInfo(dir.filePath(".partial/{c}.report")).symLinkTarget(),
              elsewhere.filePath("target"));
#endif
}

// A stray file or link where the temporary folder belongs must not stop spooling: the
// temporary then goes beside the reports under a dot name, which no listing returns.
TEST(SpoolWrite, UnusableTemporaryFolderStillSpools)
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    const Spool spool(dir.path());
    for (const bool asLink : {false, true}) {
        QFile::remove(dir.filePath(".partial"));
        if (asLink)
            ASSERT_TRUE(makeLink(elsewhere.filePath("missing"), dir.filePath(".partial")));
        else
            writeFile(dir.filePath(".partial"), "stray");
        const QString written = spool.write(Spool::newReportName(), "k=v");
        ASSERT_FALSE(written.isEmpty()) << "as link: " << asLink;
        EXPECT_EQ(spool.list("*"), QStringList{written});
        EXPECT_EQ(fileBytes(dir.filePath(written)), "k=v");
        QFile::remove(dir.filePath(written));
    }
    EXPECT_TRUE(filesBelow(elsewhere.path()).isEmpty());
}

#if !defined(Q_OS_WIN) // Windows has no fork()
// After fork() without exec, parent and child go on drawing from copies of one generator
// state: each must still get names of its own.
TEST(SpoolName, ForkedChildDrawsOtherNames)
{
    QTemporaryDir dir;
    Spool::newReportName(); // the parent's generator is in use before the fork
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const QByteArray name = Spool::newReportName().toUtf8();
        const ssize_t written
            = ::write(pipeFds[1], name.constData(), static_cast<size_t>(name.size()));
        ::_exit(written == name.size() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    const QString parentName = Spool::newReportName();
    char buffer[128] = {};
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(got)), parentName.toStdString());
}
#endif

TEST(SpoolName, UuidOfTheLibrarysOwnNamesOnly)
{
    EXPECT_EQ(Spool::uuidInName("{0f8fad5b-d9cb-469f-a165-70867728950e}.report"),
              "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(Spool::uuidInName("{0F8FAD5B-D9CB-469F-A165-70867728950E}.report"),
              "0f8fad5b-d9cb-469f-a165-70867728950e");
    for (const char* other : {"0.report", "{0f8fad5b-d9cb-469f-a165-70867728950e}.REPORT",
                              "0f8fad5b-d9cb-469f-a165-70867728950e.report",
                              "{0f8fad5b-d9cb-469f-a165-70867728950g}.report",
                              "{0f8fad5b+d9cb-469f-a165-70867728950e}.report",
                              ".{0f8fad5b-d9cb-469f-a165-70867728950e}.report", ""})
        EXPECT_TRUE(Spool::uuidInName(other).isEmpty()) << other;
}

// A replay keeps the newest reports that fit both bounds; each file counts for at least one
// 4 KiB block, as it does on disk.
TEST(SpoolLimits, TheNewestThatFitAreKept)
{
    QTemporaryDir dir;
    const Spool spool(dir.path());
    QStringList newestFirst;
    for (int i = 0; i < 5; ++i) {
        const QString name = Spool::newReportName();
        ASSERT_EQ(spool.write(name, QByteArray(i == 0 ? 10000 : 100, 'x')), name);
        setModified(spool.pathOf(name), qint64{10} * i);
        newestFirst.append(name);
    }
    const struct
    {
        int maxFiles;
        qint64 maxBytes;
        int kept;
    } cases[] = {
        // The newest holds 10,000 bytes, three blocks; the four others one block each. A file
        // larger than the whole bound goes by itself: a negative count keeps that many after it.
        {10000, 64LL << 20, 5}, {3, 64LL << 20, 3},        {10, 8192, -2},
        {10, 16384, 2},         {10, qint64{4096} * 6, 4}, {0, 64LL << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxFiles) + " files, " + std::to_string(c.maxBytes) + " B");
        OrbelDelivery::SpoolLimits limits;
        limits.maxFiles = c.maxFiles;
        limits.maxBytes = c.maxBytes;
        OrbelDelivery::SpoolListing kept = spool.listing("*.report");
        OrbelDelivery::SpoolListing beyond = kept.splitOffBeyond(limits);
        QStringList keptNames;
        while (!kept.isEmpty())
            keptNames.append(kept.takeNewest().name);
        EXPECT_EQ(keptNames,
                  c.kept >= 0 ? newestFirst.mid(0, c.kept) : newestFirst.mid(1, -c.kept));
        EXPECT_EQ(beyond.size(), 5 - std::abs(c.kept));
    }
}

// A listed report carries the paths a pool thread uses, made without the locale's codec.
TEST(SpoolListing, PathsOfListedReportsNameTheFiles)
{
    QTemporaryDir dir;
    const Spool spool(dir.filePath(QStringLiteral("d\u00e9j\u00e0")));
    const QString own = QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}.report");
    const QString other = QStringLiteral("caf\u00e9.report");
    ASSERT_EQ(spool.write(own, "a=1"), own);
    ASSERT_EQ(spool.write(other, "b=2"), other);
    setModified(spool.pathOf(other), 10);
    OrbelDelivery::SpoolListing listing = spool.listing("*.report");
    for (const QString& name : {own, other}) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_FALSE(listing.isEmpty());
        const OrbelDelivery::ListedReport report = listing.takeNewest();
        EXPECT_EQ(report.name, name);
        EXPECT_EQ(report.path, spool.pathOf(name));
        EXPECT_EQ(report.localPath, spool.pathOf(name).toLocal8Bit());
        EXPECT_EQ(report.nativePath, nativeOf(spool.pathOf(name)));
    }
    EXPECT_TRUE(listing.isEmpty());
}

TEST(SpoolRead, ExactBytesOrNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("r.report");
    const QByteArray large = QByteArray("a=") + QByteArray(3 * 1024 * 1024, 'x');
    writeFile(path, large);
    EXPECT_EQ(lockOf(path).read(), large);
    writeFile(path, QByteArray("\0z", 2));
    EXPECT_EQ(lockOf(path).read(), QByteArray("\0z", 2));
    EXPECT_TRUE(lockOf(dir.filePath("missing.report")).read().isEmpty());
    EXPECT_TRUE(lockOf(dir.path()).read().isEmpty()) << "a folder is no report";
}

// Jobs read and remove through the path made for them on the host's thread; a name beyond
// ASCII must come out as the same file the text path names.
TEST(SpoolNativePath, ReachesTheSameFileAsTheTextPath)
{
    QTemporaryDir dir;
    const Spool spool(dir.filePath(QStringLiteral("d\u00e9j\u00e0")));
    const QString name = QStringLiteral("{caf\u00e9}.report");
    ASSERT_EQ(spool.write(name, "k=v"), name);
    OrbelDelivery::SpoolLock lock = lockOf(spool.pathOf(name));
    ASSERT_TRUE(lock) << "a lock through the native path";
    EXPECT_EQ(lock.read(), QByteArray("k=v"));
    lock.removeFileAndRelease();
    EXPECT_FALSE(QFile::exists(spool.pathOf(name)));
}

// The sweep removes only stale temporaries of the library's own names, in the temporary
// folder or beside the reports under a dot name; it never follows a link out of the spool.
TEST(SpoolSweep, OnlyStaleTemporariesOfItsOwnAreRemoved)
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QDir(dir.path()).mkdir(".partial");
    const QString uuid = QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}.report");
    const QString stale = dir.filePath(".partial/" + uuid);
    const QString staleBeside = dir.filePath("." + uuid);
    const QString fresh = dir.filePath(".partial/{1f8fad5b-d9cb-469f-a165-70867728950e}.report");
    const QString notOurs = dir.filePath(".partial/notes.txt");
    const QString oldReport = dir.filePath(uuid);
    const QString document = elsewhere.filePath(uuid);
    for (const QString& path : {stale, staleBeside, fresh, notOurs, oldReport, document}) {
        writeFile(path, "a=");
        if (path != fresh) {
            ASSERT_TRUE(setModifiedSecondsAgo(path, 3600));
        }
    }
    const QString linkInPartial
        = dir.filePath(".partial/{2f8fad5b-d9cb-469f-a165-70867728950e}.report");
    ASSERT_TRUE(makeLink(document, linkInPartial));

    Spool(dir.path()).sweepStaleTemporaries();

    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_FALSE(QFile::exists(staleBeside));
    EXPECT_TRUE(QFile::exists(fresh));
    EXPECT_TRUE(QFile::exists(notOurs)) << "a name the library never writes";
    EXPECT_TRUE(QFile::exists(oldReport)) << "a report waiting to be posted is no temporary";
#if !defined(Q_OS_WIN) // a shell shortcut there, not a link
    EXPECT_TRUE(QFileInfo(linkInPartial).isSymLink());
#endif
    EXPECT_TRUE(QFile::exists(document));

    // A temporary folder that is a link to another folder is not swept at all.
    QDir(dir.filePath(".partial")).removeRecursively();
    ASSERT_TRUE(makeLink(elsewhere.path(), dir.filePath(".partial")));
    Spool(dir.path()).sweepStaleTemporaries();
    EXPECT_EQ(fileBytes(document), "a=");
    Spool(dir.filePath("absent")).sweepStaleTemporaries();
}

// Another process sharing the spool must never post a file this one is posting, nor one it
// has delivered and removed.
TEST(SpoolLock, OneHolderAcrossOpenFilesAndNoneForAGoneOrReplacedFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("r.report");
    writeFile(path, "k=v");
    OrbelDelivery::SpoolLock first = lockOf(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.read(), "k=v");
    EXPECT_FALSE(lockOf(path)) << "held through another open file";
#if !defined(Q_OS_WIN) // the Windows build runs two host processes on one spool instead
    // flock, unlike fcntl locks, is held by the open file: a child process sees it too.
    const pid_t child = ::fork();
    if (child == 0) {
        const bool locked = static_cast<bool>(lockOf(path));
        ::_exit(locked ? 1 : 0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process could lock it";
#endif

    first.removeFileAndRelease();
    EXPECT_FALSE(first);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(lockOf(path));

    writeFile(path, "k=1");
    OrbelDelivery::SpoolLock moved = lockOf(path);
    OrbelDelivery::SpoolLock holder = std::move(moved);
    // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from lock holds is the test
    EXPECT_FALSE(moved);
    EXPECT_FALSE(lockOf(path));
    holder.release();
    EXPECT_TRUE(QFile::exists(path)) << "released, not removed";
    EXPECT_TRUE(lockOf(path));
}

TEST(SpoolClaims, OneHolderAtATimeUntilReleasedOrGone)
{
    const QString path = QStringLiteral("/spool/claimed.report");
    SpoolClaim first = Spool::claim(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Spool::claim(path));
    EXPECT_TRUE(Spool::claim(QStringLiteral("/spool/other.report")));

    SpoolClaim moved = std::move(first);
    EXPECT_FALSE(
        first); // NOLINT(bugprone-use-after-move): what a moved-from claim holds is the test
    EXPECT_FALSE(Spool::claim(path)) << "a moved claim is still held";
    moved.release();
    EXPECT_FALSE(moved);
    {
        SpoolClaim again = Spool::claim(path);
        EXPECT_TRUE(again);
    }
    EXPECT_TRUE(Spool::claim(path)) << "the claim ends with its holder";
}

} // namespace
