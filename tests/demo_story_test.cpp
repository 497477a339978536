#include "support/CollectorProcess.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <map>

namespace {

using Report = std::map<std::string, std::string>;

std::vector<Report> receivedReports(const QString& jsonLinesPath)
{
    QFile file(jsonLinesPath);
    std::vector<Report> reports;
    if (!file.open(QIODevice::ReadOnly))
        return reports;
    while (!file.atEnd()) {
        const QJsonObject object = QJsonDocument::fromJson(file.readLine()).object();
        Report report;
        for (auto it = object.begin(); it != object.end(); ++it)
            report[it.key().toStdString()] = it.value().toString().toStdString();
        reports.push_back(report);
    }
    return reports;
}

int runDemoHost(const QString& url, const QString& spool, int session)
{
    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QStringLiteral(DEMO_HOST), {url, spool, QString::number(session)});
    if (!host.waitForFinished(60000))
        return -1;
    return host.exitCode();
}

Report recommend(const char* editorOpens)
{
    return {{"productID", "demo-host"},
            {"productVersion", "1.2.0"},
            {"product[0][buynow]", "1"},
            {"product[0][downloaded]", "0"},
            {"product[0][name]", "Orbel Converter"},
            {"product[0][open]", "1"},
            {"product[0][productID]", "converter"},
            {"product[1][buynow]", "1"},
            {"product[1][downloaded]", "1"},
            {"product[1][name]", "Orbel Editor"},
            {"product[1][open]", editorOpens},
            {"product[1][productID]", "editor"},
            {"type", "recommend"}};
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
    const QString received = work.filePath("received.jsonl");

    {
        CollectorProcess outage({"--port", "0", "--status", "503", "--out", received});
        ASSERT_NE(outage.port(), 0);
        ASSERT_EQ(runDemoHost(outage.url(), spool, 1), 0);
    }
    EXPECT_EQ(QDir(spool).entryList({"*.report"}, QDir::Files).size(), 3);
    EXPECT_FALSE(QFile::exists(received));

    {
        CollectorProcess healthy({"--port", "0", "--out", received});
        ASSERT_NE(healthy.port(), 0);
        ASSERT_EQ(runDemoHost(healthy.url(), spool, 2), 0);
    }
    EXPECT_TRUE(spoolFiles(spool).isEmpty());

    std::vector<Report> reports = receivedReports(received);
    std::vector<Report> expected = {recommend("1"), recommend("2"), titleCredits("1"),
                                    titleCredits("2"), session("1"), session("2")};
    std::sort(reports.begin(), reports.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports, expected);
}

TEST(Collector, RejectsOversizedAndMalformedBodiesAndKeepsServing)
{
    QTemporaryDir work;
    const QString received = work.filePath("received.jsonl");
    CollectorProcess collector({"--port", "0", "--max-body", "1024", "--out", received});
    ASSERT_NE(collector.port(), 0);
    httplib::Client client("127.0.0.1", collector.port());
    const char* form = "application/x-www-form-urlencoded";

    struct Case {
        std::string body;
        int status;
    };
    const Case cases[] = {
        {std::string(2048, 'a'), 413}, {"k=" + std::string(1000, 'v'), 200}, {"a=%ZZ", 400},   {"a=%4", 400}, {"\xFF\xFE=1", 400},
        {"no-equals-sign", 400},       {"a=1&&b=2", 400}, {"", 400},     {"k=v%20w&n=1", 200},
    };
    for (const Case& c : cases) {
        const auto result = client.Post("/report", c.body, form);
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(result->status, c.status) << c.body;
    }
    EXPECT_EQ(receivedReports(received),
              (std::vector<Report>{{{"k", std::string(1000, 'v')}}, {{"k", "v w"}, {"n", "1"}}}));
}

} // namespace
