#include "../src/reporter/SpoolListing.h"

#include "support/TestSupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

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
TEST(SpoolListing, NewestFirstThenByNameAndOnlyVisibleFiles)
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

    const QStringList listed = OrbelReporting::listSpoolFiles(dir.path(), "*.report");
    // The link shares old.report's time and sorts before it by name.
    EXPECT_EQ(listed, (QStringList{"new.report", "C.REPORT", "a.report", "b.report", "link.report", "old.report"}));
    EXPECT_EQ(OrbelReporting::listSpoolFiles(dir.path(), "*"),
              (QStringList{"notes.txt", "x.report.bak", "new.report", "C.REPORT", "a.report",
                           "b.report", "link.report", "old.report"}));
    // The same as Qt's own listing, which reads each time again for every comparison.
    for (const char* filter : {"*.report", "*.Report", "*", "?.report", "[ab].report", "[c]*", "*.rep?rt"}) {
        EXPECT_EQ(OrbelReporting::listSpoolFiles(dir.path(), filter),
                  QDir(dir.path()).entryList({filter}, QDir::Files, QDir::Time))
            << filter;
    }
    EXPECT_TRUE(OrbelReporting::listSpoolFiles(dir.filePath("absent"), "*").isEmpty());
}

} // namespace
