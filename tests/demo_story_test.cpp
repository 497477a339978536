/*
 * Runs the demo host as a separate process twice over one spool directory and one database, first
 * against a collector answering 503, then against one that accepts. The stored reports are read
 * back through the collector's export command and compared with expected field maps built by hand.
 * The spool and the database carry state from the first run to the second, so the order of the two
 * runs matters.
 */
#include "support/CollectorProcess.h"
#include "support/StatusBodies.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using Report = std::map<std::string, std::string>;

// The reports in the collector's database, read back with its own export command.
std::vector<Report> storedReports(const QString& database)
{
    // An export that fails or takes over 30 seconds gives an empty list. Values that are not JSON
    // strings come back as empty strings.
    QProcess exporter;
    exporter.start(QStringLiteral(ORBEL_COLLECTOR),
                   {"export", "--db", database, "--format", "jsonl"});
    std::vector<Report> reports;
    if (!exporter.waitForFinished(30000) || exporter.exitCode() != 0)
        return reports;
    while (exporter.canReadLine()) {
        const QJsonObject fields
            = QJsonDocument::fromJson(exporter.readLine()).object().value("fields").toObject();
        Report report;
        for (auto it = fields.begin(); it != fields.end(); ++it)
            report[it.key().toStdString()] = it.value().toString().toStdString();
        reports.push_back(report);
    }
    return reports;
}

// Returns the host's exit code, or -1 if it is still running after 60 seconds. Its output is
// forwarded to the test's own.
int runDemoHost(const QString& url, const QString& spool, int session)
{
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QStringLiteral(DEMO_HOST), {url, spool, QString::number(session)});
    if (!host.waitForFinished(60000))
        return -1;
    return host.exitCode();
}

Report recommend(int editorOpens)
{
    const StatusFields fields = recommendFields(
        {{"converter", "Orbel Converter", {{"buynow", 1}, {"open", 1}}},
         {"editor", "Orbel Editor", {{"downloaded", 1}, {"buynow", 1}, {"open", editorOpens}}}},
        "demo-host", "1.2.0");
    return Report(fields.begin(), fields.end());
}

Report titleCredits(const char* classicUses)
{
    return {{"author", "1"},
            {"creditsThanks", "0"},
            {"dateTime", "1"},
            {"mainTitle", "1"},
            {"productID", "demo-host"},
            {"productVersion", "1.2.0"},
            {"template[A001]", "1"},
            {"template[Classic]", classicUses},
            {"template[Film & TV]", "1"},
            {"type", "titleCredits"}};
}

Report session(const char* number)
{
    // The two escaped bytes are é in UTF-8, which is also what toStdString() yields for the stored
    // value.
    return {{"note", "caf\xC3\xA9 = 100% & more"},
            {"productID", "demo-host"},
            {"session", number},
            {"type", "session"}};
}

// The demo's story: reports made while the server rejects them wait in the spool directory,
// and the next start delivers every one of them exactly once.
TEST(DemoStory, EveryReportArrivesOnceAfterAnOutage)
{
    QTemporaryDir work;
    const QString spool = work.filePath("spool");
    const QString database = work.filePath("reports.db");

    {
        CollectorProcess outage({"--port", "0", "--status", "503", "--db", database});
        ASSERT_NE(outage.port(), 0);
        ASSERT_EQ(runDemoHost(outage.url(), spool, 1), 0);
    }
    // One file for each report of session 1: recommend, titleCredits and session.
    EXPECT_EQ(QDir(spool).entryList({"*.report"}, QDir::Files).size(), 3);
    EXPECT_TRUE(storedReports(database).empty());

    {
        CollectorProcess healthy({"--port", "0", "--db", database});
        ASSERT_NE(healthy.port(), 0);
        ASSERT_EQ(runDemoHost(healthy.url(), spool, 2), 0);
    }
    EXPECT_TRUE(spoolFiles(spool).isEmpty());

    std::vector<Report> reports = storedReports(database);
    std::vector<Report> expected = {recommend(1),      recommend(2), titleCredits("1"),
                                    titleCredits("2"), session("1"), session("2")};
    // Arrival order is not part of the check, so both sides are sorted. Vectors keep duplicates: a
    // report stored twice would make seven entries against six and fail.
    std::sort(reports.begin(), reports.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports, expected);
}

} // namespace
