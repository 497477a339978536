#include "support/CollectorProcess.h"
#include "support/HostChild.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace {

// Kill the host at random moments while it writes, posts and replays, and in other rounds kill
// the collector with SIGKILL and start it again on its durable store: once the hosts have
// replayed what they kept, every report whose reportInfo returned is stored exactly once, and
// none of them truncated.
TEST(EndToEnd, KilledHostsAndCollectorStoreEveryReturnedReportOnce)
{
    QTemporaryDir work;
    const QString spool = work.filePath("spool");
    const QString database = work.filePath("reports.db");
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> killAfterMs(5, 150);
    auto collector = std::make_unique<CollectorProcess>(QStringList{"--db", database});
    ASSERT_NE(collector->port(), 0);
    const QString port = QString::number(collector->port());
    const QString url = collector->url();
    std::set<int> returned;
    int acknowledged = 0;

    auto runHost = [&](const QStringList& arguments, bool killHost, bool killCollector) {
        HostChild host(arguments);
        EXPECT_TRUE(host.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        if (killHost)
            host.kill();
        if (killCollector) {
            collector->kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            collector
                = std::make_unique<CollectorProcess>(QStringList{"--db", database, "--port", port});
            EXPECT_EQ(collector->url(), url) << "the collector came back elsewhere";
        }
        EXPECT_TRUE(host.waitForExit(120000));
        for (const QByteArray& line : host.readStandardOutput().split('\n')) {
            if (line.startsWith("returned "))
                returned.insert(line.mid(9).toInt());
        }
        acknowledged += host.readStandardError().count("report OK!!!");
    };
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        const bool killHost = round % 2 == 0;
        runHost({"reports", url, spool, QString::number(round * 1000), "400"}, killHost, !killHost);
    }
    // Each start replays what earlier ones kept; a collector that asked for a pause under the
    // load may leave some for the start after.
    for (int start = 0; start < 5 && !QDir(spool).entryList({"*.report"}, QDir::Files).isEmpty();
         ++start) {
        if (start > 0)
            std::this_thread::sleep_for(std::chrono::seconds(2));
        runHost({"reports", url, spool, "0", "0"}, false, false);
    }
    EXPECT_TRUE(QDir(spool).entryList({"*.report"}, QDir::Files).isEmpty());
    collector->stop();

    QProcess exporter;
    exporter.start(QStringLiteral(ORBEL_COLLECTOR),
                   {"export", "--db", database, "--format", "jsonl"});
    ASSERT_TRUE(exporter.waitForFinished(60000));
    ASSERT_EQ(exporter.exitCode(), 0) << exporter.readAllStandardError().toStdString();
    std::map<int, int> stored;
    int rows = 0;
    const QString pad(200, QLatin1Char('x'));
    for (const QByteArray& line : exporter.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        ++rows;
        const QJsonObject fields
            = QJsonDocument::fromJson(line).object().value("fields").toObject();
        ASSERT_EQ(fields.value("pad").toString(), pad)
            << "truncated or corrupt: " << line.toStdString();
        bool isNumber = false;
        const int id = fields.value("id").toString().toInt(&isNumber);
        ASSERT_TRUE(isNumber) << line.toStdString();
        ++stored[id];
    }
    int lost = 0;
    for (const int id : returned)
        lost += stored.count(id) == 0 ? 1 : 0;
    int repeatsStored = 0;
    for (const auto& report : stored)
        repeatsStored += report.second - 1;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(repeatsStored, 0);
    // Repeats the collector answered without storing them are not counted here: a killed
    // collector takes its counts with it. Acknowledged posts beyond the stored rows show some.
    std::printf("%d rounds, %zu reports returned, %d stored, %d lost, %d posts acknowledged, "
                "%d repeats stored\n",
                kRounds, returned.size(), rows, lost, acknowledged, repeatsStored);
    RecordProperty("repeats_stored", repeatsStored);
}

} // namespace
