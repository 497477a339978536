#include "delivery/Spool.h"

#include "support/TestSupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using OrbelDelivery::Spool;
using OrbelDelivery::SpoolClaim;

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
    const struct {
        const char* name;
        qint64 secondsAgo;
    } files[] = {{"old.report", 300}, {"b.report", 100}, {"a.report", 100}, {"new.report", 10},
                 {"C.REPORT", 50}, {".hidden.report", 1}, {"notes.txt", 5}, {"x.report.bak", 5}};
    for (const auto& file : files) {
        writeFile(dir.filePath(file.name), "x=1");
        setModified(dir.filePath(file.name), file.secondsAgo);
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.report"));
    ASSERT_TRUE(QFile::link(dir.filePath("old.report"), dir.filePath("link.report")));
    ASSERT_TRUE(QFile::link(dir.filePath("missing"), dir.filePath("dangling.report")));

    const OrbelDelivery::Spool spool(dir.path());
    const QStringList listed = spool.list("*.report");
    // The link shares old.report's time and sorts before it by name.
    EXPECT_EQ(listed, (QStringList{"new.report", "C.REPORT", "a.report", "b.report", "link.report", "old.report"}));
    EXPECT_EQ(spool.list("*"),
              (QStringList{"notes.txt", "x.report.bak", "new.report", "C.REPORT", "a.report",
                           "b.report", "link.report", "old.report"}));
    // The same as Qt's own listing, which reads each time again for every comparison.
    for (const char* filter : {"*.report", "*.Report", "*", "?.report", "[ab].report", "[c]*", "*.rep?rt"}) {
        EXPECT_EQ(spool.list(filter),
                  QDir(dir.path()).entryList({filter}, QDir::Files, QDir::Time))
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

TEST(SpoolPath, NameJoinedToTheDirectory)
{
    EXPECT_EQ(Spool("/var/spool/orbel").pathOf("{a}.report"), "/var/spool/orbel/{a}.report");
    EXPECT_EQ(Spool("relative/dir").pathOf("x.report"), "relative/dir/x.report");
}

// What a replay lists is always whole: the bytes go through the hidden temporary folder, and
// nothing stays there once the write has returned, whether it succeeded or not.
TEST(SpoolWrite, WholeFileUnderItsNameAndNoTemporaryLeft)
{
    QTemporaryDir dir;
    const Spool spool(dir.filePath("a/b/c"));
    const QByteArray body("a=1\0b=2", 7);
    ASSERT_TRUE(spool.write("{x}.report", body));
    EXPECT_EQ(fileBytes(dir.filePath("a/b/c/{x}.report")), body);
    EXPECT_EQ(filesBelow(dir.filePath("a/b/c")), QStringList{"{x}.report"});
    EXPECT_EQ(spool.list("*"), QStringList{"{x}.report"});

    // Written again under the same name, the file holds the new bytes only.
    ASSERT_TRUE(spool.write("{x}.report", "short"));
    EXPECT_EQ(fileBytes(dir.filePath("a/b/c/{x}.report")), QByteArray("short"));

    writeFile(dir.filePath("plain-file"), "x");
    const Spool notADirectory(dir.filePath("plain-file"));
    EXPECT_FALSE(notADirectory.write("{y}.report", "k=v"));
    EXPECT_EQ(fileBytes(dir.filePath("plain-file")), QByteArray("x"));
}

TEST(SpoolRead, ExactBytesOrNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("r.report");
    const QByteArray large = QByteArray("a=") + QByteArray(3 * 1024 * 1024, 'x');
    writeFile(path, large);
    EXPECT_EQ(Spool::read(path), large);
    writeFile(path, QByteArray("\0z", 2));
    EXPECT_EQ(Spool::read(path), QByteArray("\0z", 2));
    EXPECT_TRUE(Spool::read(dir.filePath("missing.report")).isEmpty());
    EXPECT_TRUE(Spool::read(dir.path()).isEmpty()) << "a folder is no report";
}

// Jobs read and remove through the path made for them on the host's thread; a name beyond
// ASCII must come out as the same file the text path names.
TEST(SpoolNativePath, ReachesTheSameFileAsTheTextPath)
{
    QTemporaryDir dir;
    const Spool spool(dir.filePath(QStringLiteral("d\u00e9j\u00e0")));
    const QString name = QStringLiteral("{caf\u00e9}.report");
    ASSERT_TRUE(spool.write(name, "k=v"));
    const QByteArray native = Spool::nativePath(spool.pathOf(name));
    EXPECT_EQ(Spool::read(native), QByteArray("k=v"));
    Spool::remove(native);
    EXPECT_FALSE(QFile::exists(spool.pathOf(name)));
}

TEST(SpoolRemove, FileGoneAndAMissingOneIsNoError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("r.report");
    writeFile(path, "k=v");
    Spool::remove(path);
    EXPECT_FALSE(QFile::exists(path));
    Spool::remove(path);
    EXPECT_FALSE(QFile::exists(path));
}

TEST(SpoolSweep, OnlyStaleTemporariesAreRemoved)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(".partial");
    const QString stale = dir.filePath(".partial/stale.report");
    const QString fresh = dir.filePath(".partial/fresh.report");
    const QString oldReport = dir.filePath("old.report");
    writeFile(stale, "a=");
    writeFile(fresh, "b=");
    writeFile(oldReport, "c=");
    ASSERT_TRUE(setModifiedSecondsAgo(stale, 3600));
    ASSERT_TRUE(setModifiedSecondsAgo(oldReport, 3600));

    Spool(dir.path()).sweepStaleTemporaries();

    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(fresh));
    EXPECT_TRUE(QFile::exists(oldReport)) << "a report waiting to be posted is no temporary";
    Spool(dir.filePath("absent")).sweepStaleTemporaries();
}

TEST(SpoolClaims, OneHolderAtATimeUntilReleasedOrGone)
{
    const QString path = QStringLiteral("/spool/claimed.report");
    SpoolClaim first = Spool::claim(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Spool::claim(path));
    EXPECT_TRUE(Spool::claim(QStringLiteral("/spool/other.report")));

    SpoolClaim moved = std::move(first);
    EXPECT_FALSE(first);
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
