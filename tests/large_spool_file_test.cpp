// Spool files that a 32-bit host cannot take for granted: sizes past 2 GiB, bodies larger than
// the address space has room for, and inode numbers past 32 bits. The files are sparse, so
// they cost no disk.
#include "support/ReporterFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#if !defined(Q_OS_WIN)
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include <cstdint>

#ifndef HOST_CHILD
#error "HOST_CHILD must name the helper executable"
#endif

namespace {

constexpr qint64 kGibibyte = qint64(1) << 30;

using LargeSpoolFileTest = ReporterFixture;

void makeSparseFile(const QString& path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_TRUE(file.resize(size)) << path.toStdString();
}

// 5 GiB does not fit the int of a QByteArray's size, nor a 32-bit off_t: the file is listed,
// never posted, and stays as it is; the report beside it is delivered.
TEST_F(LargeSpoolFileTest, FilePastTwoGibibytesIsLeftAloneAndTheOthersAreDelivered)
{
    makeSparseFile(m_spool.filePath("huge.report"), 5 * kGibibyte);
    writeFile(m_spool.filePath("small.report"), "k=v");
    reporter()->reportStartup("*.report");

    EXPECT_EQ(deliveredBodies(), std::vector<std::string>{"k=v"});
#if defined(ORBELREPORT_PORTABLE_IO) || defined(Q_OS_WIN)
    // Without the blocks a file takes, it counts for its size: past the spool's whole bound.
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
#else
    EXPECT_EQ(spoolFiles(m_spool.path()), QStringList{"huge.report"});
    EXPECT_EQ(QFileInfo(m_spool.filePath("huge.report")).size(), 5 * kGibibyte);
#endif
}

// A 32-bit host has 2 to 4 GiB of address space for everything it does; a spool file below
// the 2 GiB array limit may still be too large to hold. The host (limited here to 1 GiB of
// address space) must not crash on it: the file stays, the other report is delivered.
TEST_F(LargeSpoolFileTest, FileLargerThanTheFreeAddressSpaceIsLeftAlone)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    makeSparseFile(m_spool.filePath("big.report"), 3 * kGibibyte / 2);
    writeFile(m_spool.filePath("small.report"), "k=v");

    QProcess host;
#if defined(Q_OS_WIN)
    // A 32-bit Windows process has 2 GiB of address space, with its DLLs spread through it.
    host.start(QStringLiteral(HOST_CHILD),
               {QStringLiteral("reports"), m_server.url(), m_spool.path(), QStringLiteral("0"),
                QStringLiteral("0")});
#else
    host.start(QStringLiteral("bash"),
               {"-c", "ulimit -v 1048576 && exec \"$0\" reports \"$1\" \"$2\" 0 0",
                QStringLiteral(HOST_CHILD), m_server.url(), m_spool.path()});
#endif
    ASSERT_TRUE(host.waitForFinished(60000));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << host.readAllStandardError().toStdString();
    EXPECT_EQ(host.exitCode(), 0) << host.readAllStandardError().toStdString();

    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
#if defined(ORBELREPORT_PORTABLE_IO) || defined(Q_OS_WIN)
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty()) << "past the spool's whole bound";
#else
    EXPECT_EQ(spoolFiles(m_spool.path()), QStringList{"big.report"});
    EXPECT_EQ(QFileInfo(m_spool.filePath("big.report")).size(), 3 * kGibibyte / 2);
#endif
}

#if !defined(Q_OS_WIN) // mounts tmpfs and overlay file systems
// Unmounts what it mounted, in reverse order, when the test ends however it ends.
class Mounts
{
public:
    ~Mounts()
    {
        for (auto it = m_points.rbegin(); it != m_points.rend(); ++it)
            ::umount(it->constData());
    }

    bool mount(const char* type, const QString& point, const QString& options)
    {
        const QByteArray path = QFile::encodeName(point);
        if (::mount(type, path.constData(), type, 0, options.toUtf8().constData()) != 0)
            return false;
        m_points.push_back(path);
        return true;
    }

private:
    std::vector<QByteArray> m_points;
};

// Overlay file systems (containers) give files of a lower layer inode numbers past 32 bits.
// Without large-file calls a 32-bit readdir stops at the first such entry and its stat fails,
// so reports waiting there were never replayed.
TEST_F(LargeSpoolFileTest, ReportsWithInodeNumbersPastThirtyTwoBitsAreReplayed)
{
    const QDir root(m_spool.path());
    for (const char* folder : {"lower", "upper", "work", "spool"})
        ASSERT_TRUE(root.mkdir(folder));
    Mounts mounts;
    if (!mounts.mount("tmpfs", root.filePath("lower"), "size=1m"))
        GTEST_SKIP() << "mounting a file system is not allowed here";
    for (const char* name : {"a.report", "b.report", "c.report"})
        writeFile(root.filePath("lower/") + name, QByteArray("n=") + name[0]);
    const QString spool = root.filePath("spool");
    if (!mounts.mount(
            "overlay", spool,
            QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3,xino=on")
                .arg(root.filePath("lower"), root.filePath("upper"), root.filePath("work"))))
        GTEST_SKIP() << "no overlay file system with xino here";
    struct stat64 status
    {
    };
    ASSERT_EQ(::stat64(QFile::encodeName(spool + "/a.report").constData(), &status), 0);
    if (status.st_ino <= UINT32_MAX)
        GTEST_SKIP() << "this overlay file system keeps 32-bit inode numbers";

    reporter()->reportInitialize(m_server.url(), spool);
    reporter()->reportStartup("*.report");

    EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{"n=a", "n=b", "n=c"}));
    EXPECT_TRUE(spoolFiles(spool).isEmpty());
}
#endif

} // namespace
