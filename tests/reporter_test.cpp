/*
 * Drives the reporter along its whole path: a report's fields become one body, which is written to
 * a spool file, posted in the background and removed after delivery. The first three tests work on
 * the shared instance directly and release it at their end, so the next one starts unconfigured.
 * The others use the fixture's reporter, spool directory, server and log. Because posting is
 * asynchronous, they call waitForDelivery() before judging what arrived and what is left on disk.
 */
#include <OrbelReport.h>

#include "support/ReporterFixture.h"
#include "support/ScopedCurrentDirectory.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ReporterTest = ReporterFixture;

TEST(ReporterObject, SingleInstanceLifeCycle)
{
    OrbelReport* first = OrbelReport::instanse();
    EXPECT_EQ(OrbelReport::instanse(), first);
    EXPECT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 10);

    // Moves the limit away from 10, so that the check below passes only if creating the instance
    // anew sets it again.
    QThreadPool::globalInstance()->setMaxThreadCount(3);
    OrbelReport::release();
    // The second call finds no instance left and must be harmless.
    OrbelReport::release();
    OrbelReport* fresh = OrbelReport::instanse();
    EXPECT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 10);
    EXPECT_FALSE(fresh->supportReport());
    OrbelReport::release();
}

TEST(ReporterObject, SupportReportFollowsTheUrl)
{
    struct Step
    {
        const char* url;
        bool expected;
    };
    OrbelReport* reporter = OrbelReport::instanse();
    EXPECT_FALSE(reporter->supportReport());
    // The steps alternate between on and off, so each call has to replace the previous state. Text
    // that is no URL still switches reporting on: only emptiness counts.
    for (const Step& step : {Step{"http://127.0.0.1:1/r", true}, Step{"", false},
                             Step{"not even a url", true}, Step{"", false}}) {
        reporter->reportInitialize(QString::fromUtf8(step.url), QStringLiteral("/tmp"));
        EXPECT_EQ(reporter->supportReport(), step.expected) << step.url;
    }
    OrbelReport::release();
}

TEST(ReporterObject, CopiesCarryTheConfiguration)
{
    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(QStringLiteral("http://127.0.0.1:1/r"), QStringLiteral("/tmp"));
    const OrbelReport copy(*reporter);
    EXPECT_TRUE(copy.supportReport());

    // Starts out with reporting on, so the false seen after the assignment must have come from the
    // assignment itself. The earlier copy stays on, which shows that it shares no configuration
    // with its source.
    OrbelReport assigned(copy);
    reporter->reportInitialize(QString(), QString());
    assigned = *reporter;
    EXPECT_FALSE(assigned.supportReport());
    EXPECT_TRUE(copy.supportReport());
    OrbelReport::release();
}

TEST_F(ReporterTest, NewReportIsSpooledUntilItIsDelivered)
{
    // The slow answer keeps the report undelivered while the spool is inspected; with a quick one
    // the file could be gone already.
    m_server.setDelayMs(300);
    // Given out of key order and with reserved characters: the body comes out sorted, "&" as %26
    // and the space as %20. Its 15 bytes are the 000f in the file name.
    reporter()->reportInfo({{"b", "x y"}, {"a", "1&2"}});

    const QStringList spooled = spoolFiles(m_spool.path());
    // Has to stop the test on failure, because front() below needs an entry.
    ASSERT_EQ(spooled.size(), 1);
    // A UUID in Qt's text form that carries the body's CRC-32 (6b81c14e) and length (15), as
    // version 8, then the RFC 4122 variant and random digits.
    const QRegularExpression uuidName(
        QStringLiteral("^\\{6b81c14e-000f-8000-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}\\.report$"));
    EXPECT_TRUE(uuidName.match(spooled.front()).hasMatch()) << spooled.front().toStdString();
    EXPECT_EQ(fileBytes(m_spool.filePath(spooled.front())), QByteArray("a=1%262&b=x%20y"));

    waitForDelivery();
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"a=1%262&b=x%20y"});
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

// A spool below a user name outside ASCII and deeper than Windows' MAX_PATH (260 characters):
// the report is written, posted and removed, and the log line names the file natively.
TEST_F(ReporterTest, NonAsciiSpoolPastMaxPathDelivers)
{
    // The part added here is 25 + 100 + 1 + 100 + 1 + 100 = 327 characters, so the limit is passed
    // however short the temporary path is. Nothing here creates these directories; the reporter
    // has to.
    const QString deep = m_spool.path() + QString::fromUtf8("/Users/Zo\xC3\xAB/AppData/Local/")
                         + QString(100, QLatin1Char('a')) + QLatin1Char('/')
                         + QString(100, QLatin1Char('b')) + QLatin1Char('/')
                         + QString(100, QLatin1Char('c'));
    ASSERT_GT(deep.size(), 260);
    reporter()->reportInitialize(m_server.url(), deep);
    reporter()->reportInfo({{"k", "v"}});
    ASSERT_EQ(spoolFiles(deep).size(), 1);
    waitForDelivery();

    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
    EXPECT_TRUE(spoolFiles(deep).isEmpty());
    ASSERT_FALSE(m_log.lines().empty());
    const std::string start
        = "[Report] 1 start report "
          + QDir::toNativeSeparators(deep + QLatin1String("/{")).toLocal8Bit().toStdString();
    // rfind() from position 0 can match only at the start, so this is a prefix test. The rest of
    // the name has random digits and can't be compared.
    EXPECT_EQ(m_log.lines().front().rfind(start, 0), 0u) << m_log.lines().front();
}

TEST_F(ReporterTest, ReportingOffDoesNothingAtAll)
{
    // Matches the replay pattern below, so it would be posted if the empty URL did not stop
    // replays too.
    writeFile(m_spool.filePath("kept.report"), "x=1");
    reporter()->reportInitialize(QString(), m_spool.path());
    reporter()->reportInfo({{"k", "v"}});
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();

    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_EQ(spoolFiles(m_spool.path()), QStringList{"kept.report"});
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(ReporterTest, UndeliveredReportsAreReplayedOnceEach)
{
    // Two refused connections: kept, and too few network failures in a row to pause delivery.
    reporter()->reportInitialize(closedLoopbackUrl(), m_spool.path());
    // The bodies differ, so a report lost or sent twice shows up in the final comparison.
    reporter()->reportInfo({{"n", "1"}});
    reporter()->reportInfo({{"n", "2"}});
    waitForDelivery();
    ASSERT_EQ(spoolFiles(m_spool.path()).size(), 2);

    // Replays go to the URL configured now.
    reporter()->reportInitialize(m_server.url(), m_spool.path());
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();

    EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{"n=1", "n=2"}));
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

// An empty file is no report: it is removed, with a line, rather than met at every start.
TEST_F(ReporterTest, ReplaySkipsDirectoriesAndRemovesEmptyFiles)
{
    // Its name fits the pattern, so only its being a directory keeps it out of the replay.
    ASSERT_TRUE(QDir(m_spool.path()).mkdir("folder.report"));
    writeFile(m_spool.filePath("empty.report"), QByteArray());
    writeFile(m_spool.filePath("x.report"), "x=1");
    writeFile(m_spool.filePath("notes.txt"), "y=2");

    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();
    // A second pass over the same spool: an empty file left behind would be logged again and break
    // the count of 1, and an x.report left behind would be posted twice.
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();

    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"x=1"});
    EXPECT_EQ(spoolFiles(m_spool.path()), (QStringList{"notes.txt"}));
    EXPECT_TRUE(QDir(m_spool.filePath("folder.report")).exists());
    EXPECT_EQ(m_log.count("[Report] 2 report "
                          + QDir::toNativeSeparators(m_spool.filePath("empty.report")).toStdString()
                          + " is empty: removed"),
              1);
}

TEST_F(ReporterTest, EmptySpoolDirectoryMeansPostButNeverSpool)
{
    // An empty directory joined with "/" and a file name would point at the root. The listing is
    // compared with a later one, since the root may hold such files already.
    const QStringList rootReportsBefore
        = QDir::root().entryList(QStringList("*.report"), QDir::Files);
    {
        // Makes a file written to a relative path land in the spool directory, where the check
        // below finds it.
        ScopedCurrentDirectory inSpool(m_spool.path());
        ASSERT_TRUE(inSpool.entered());
        // A failed post would leave a spool file behind, had one been written anywhere.
        m_server.setStatus(500);
        reporter()->reportInitialize(m_server.url(), QString());
        reporter()->reportInfo({{"k", "v"}});
        reporter()->reportStartup(QStringLiteral("*"));
        // Waits inside the block, so that the jobs still run with this current directory.
        waitForDelivery();
    }

    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"k=v"});
    EXPECT_TRUE(QDir(m_spool.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_EQ(QDir::root().entryList(QStringList("*.report"), QDir::Files), rootReportsBefore);
}

TEST_F(ReporterTest, AFileIsPostedByOneJobAtATime)
{
    writeFile(m_spool.filePath("old.report"), "old=1");
    m_server.setDelayMs(300);

    reporter()->reportInfo({{"new", "1"}});
    // By now the spool holds old.report and the file of the report just queued, and both match.
    // The delay keeps posts in flight while the two replays come in, yet each body may arrive only
    // once.
    reporter()->reportStartup(QStringLiteral("*.report"));
    reporter()->reportStartup(QStringLiteral("*.report"));
    waitForDelivery();

    EXPECT_EQ(deliveredBodies(), (std::vector<std::string>{"new=1", "old=1"}));
    EXPECT_TRUE(spoolFiles(m_spool.path()).isEmpty());
}

TEST_F(ReporterTest, ReplayRemovesStaleTemporariesWithoutPostingThem)
{
    ASSERT_TRUE(QDir(m_spool.path()).mkdir(".partial"));
    const QString stale
        = m_spool.filePath(".partial/{6e4b2f0a-1c3d-4e5f-8a9b-0c1d2e3f4a5b}.report");
    // Not empty, so its removal can't be put down to the rule for empty files.
    writeFile(stale, "a=trunc");
    // An hour back, so the file counts as abandoned rather than as one still being written.
    ASSERT_TRUE(setModifiedSecondsAgo(stale, 3600));

    reporter()->reportStartup(QStringLiteral("*"));
    waitForDelivery();

    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_FALSE(QFile::exists(stale));
}

TEST_F(ReporterTest, HostMapsAreSentLikeAnyOther)
{
    // Values are percent-encoded as UTF-8, but the space in the key "a b" stays as it is, and an
    // empty value still sends "x=".
    reporter()->reportInfo({{"type", "custom"}, {"a b", QString::fromUtf8("\xC3\xA9")}, {"x", ""}});
    waitForDelivery();
    EXPECT_EQ(m_server.bodies(), std::vector<std::string>{"a b=%C3%A9&type=custom&x="});
}

} // namespace
