/*
 * Feeds the reporter unusual host input: extreme keys and values, spool paths that are relative or
 * name a plain file, a malformed URL, and name lists that differ in length from the id list. Each
 * test makes its calls through reporter(), then compares the bodies that arrived, the spool's
 * files or the log.
 */
#include "support/ReporterFixture.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/StatusBodies.h"

#include <QtCore/QDir>

namespace {

using HostInputTest = ReporterFixture;

// Whatever the host hands in, the report goes out whole and nothing crashes.
TEST_F(HostInputTest, OddKeysAndValuesAreSentWhole)
{
    QString invalidUtf16 = QStringLiteral("a");
    invalidUtf16.append(QChar(0xD800)); // a lone surrogate
    const QString megabyte(1024 * 1024, QLatin1Char('v'));
    const QString megabyteKey(1024 * 1024, QLatin1Char('k'));
    struct Case
    {
        QMap<QString, QString> info;
        std::string body;
    };
    const Case cases[] = {
        {{{"", ""}}, "="},
        {{{QString(QChar(0)), QString(QChar(0)) + "x"}}, "%00=%00x"},
        {{{"s", invalidUtf16}}, "s=a%3F"}, // Qt's UTF-8 encoder writes "?" for it
        {{{megabyteKey, megabyte}}, megabyteKey.toStdString() + "=" + megabyte.toStdString()},
    };
    for (const Case& c : cases)
        reporter()->reportInfo(c.info);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(c.body);
    // The comparison is by sorted order, not call order: "%00=%00x", "=", the megabyte body, then
    // "s=a%3F".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(deliveredBodies(), expected);
}

TEST_F(HostInputTest, RelativeSpoolDirectoryIsTakenFromTheWorkingDirectory)
{
    {
        ScopedCurrentDirectory inSpool(m_spool.path());
        ASSERT_TRUE(inSpool.entered());
        // A 503 makes the post fail, so the report's file remains to be counted below.
        m_server.setStatus(503);
        reporter()->reportInitialize(m_server.url(), "relative/spool");
        reporter()->reportInfo({{"k", "v"}});
        waitForDelivery();
    }
    EXPECT_EQ(spoolFiles(m_spool.filePath("relative/spool")).size(), 1);
}

TEST_F(HostInputTest, ASpoolDirectoryThatIsAFileStillPosts)
{
    const QString file = m_spool.filePath("file");
    writeFile(file, "not a directory");
    reporter()->reportInitialize(m_server.url(), file);
    reporter()->reportInfo({{"k", "v"}});
    reporter()->reportStartup("*");
    EXPECT_EQ(deliveredBodies(), std::vector<std::string>{"k=v"});
    EXPECT_EQ(fileBytes(file), "not a directory");
}

TEST_F(HostInputTest, AUrlThatIsNotAUrlFailsAndKeepsTheReport)
{
    reporter()->reportInitialize("not a url at all", m_spool.path());
    reporter()->reportInfo({{"k", "v"}});
    waitForDelivery();
    // libcurl gives 3 for a malformed URL and 6 for a host it cannot resolve; either is accepted,
    // and the sum of 1 demands a single failure line.
    EXPECT_EQ(m_log.count("[Report] 2 report failed!!!, curl error code: 3")
                  + m_log.count("[Report] 2 report failed!!!, curl error code: 6"),
              1);
    EXPECT_EQ(spoolFiles(m_spool.path()).size(), 1);
}

TEST_F(HostInputTest, MismatchedBuynowListsNeverReadPastTheNames)
{
    reporter()->reportBuynowCount({"a", "b", "c"}, {});
    // This raises a to 2, but its name stays the empty one from the first call; the surplus names
    // create no product.
    reporter()->reportBuynowCount({"a"}, {"A", "extra", "names"});
    reporter()->reportProductStatus();
    EXPECT_EQ(
        deliveredBodies(),
        std::vector<std::string>{recommendBody(
            {{"a", "", {{"buynow", 2}}}, {"b", "", {{"buynow", 1}}}, {"c", "", {{"buynow", 1}}}})});
}

} // namespace
