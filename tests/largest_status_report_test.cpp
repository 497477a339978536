// The largest status reports a host produces at the bounds the operating guide names, against a
// collector with its default --max-body: both are stored, not refused.
#include <OrbelReport.h>

#include "support/CollectorProcess.h"
#include "support/TestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kProducts = 10000;
constexpr int kTemplates = 10000;
constexpr int kIdCharacters = 64;
constexpr int kNameCharacters = 128;

// Nothing in ASCII: each character is three bytes of UTF-8, and nine once percent-encoded.
const QChar kFiller(0x4E2D);

/** @p length characters, none of them ASCII, told apart by their last four. */
QString distinctText(int length, int number)
{
    QString text(length - 4, kFiller);
    for (int divisor = 1000; divisor > 0; divisor /= 10)
        text += QChar(0x4E00 + (number / divisor) % 10);
    return text;
}

bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 1200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(LargestStatusReport, BothStatusReportsAtTheirBoundsAreStoredUnderTheDefaultMaxBody)
{
    QTemporaryDir work;
    const QString spool = work.filePath(QStringLiteral("spool"));
    const QString database = work.filePath(QStringLiteral("reports.db"));
    QString port;
    QString url;
    {
        // Started once for a free port, then stopped, so that the first posts fail and the
        // bodies stay in the spool directory to be measured.
        CollectorProcess first({"--db", database});
        ASSERT_GT(first.port(), 0);
        port = QString::number(first.port());
        url = first.url();
    }

    OrbelReport* reporter = OrbelReport::instanse();
    reporter->reportInitialize(url, spool);
    reporter->init(QStringLiteral("host"), QStringLiteral("1.0"));
    for (int i = 0; i < kProducts; ++i)
        reporter->reportInstallCount(distinctText(kIdCharacters, i),
                                     distinctText(kNameCharacters, i));
    for (int i = 0; i < kTemplates; ++i) {
        reporter->recordTemplateName(i, distinctText(kNameCharacters, i));
        reporter->reportTemplateCount({{QStringLiteral("templateID"), QString::number(i)}});
    }
    reporter->reportProductStatus();
    reporter->reportTemplateStatus();
    waitForDelivery();
    OrbelReport::release();

    QList<qint64> sizes;
    for (const QString& file : spoolFiles(spool))
        sizes << QFileInfo(QDir(spool).filePath(file)).size();
    std::sort(sizes.begin(), sizes.end());
    // The templates' body worked out by hand from the body format: 10,000 template keys of 395
    // bytes with their count. The products' body is at least its percent-encoded ids and names
    // (10,000 times 576 + 1,152 bytes) and, whatever counters each product carries, within the
    // default --max-body of 32 MiB.
    ASSERT_EQ(sizes.size(), 2);
    EXPECT_EQ(sizes[0], 3970099);
    EXPECT_GE(sizes[1], 17280000);
    ASSERT_LT(sizes[1], 33554432);

    CollectorProcess collector({"--db", database, "--port", port});
    ASSERT_EQ(collector.url(), url);
    OrbelReport* replaying = OrbelReport::instanse();
    replaying->reportInitialize(url, spool);
    replaying->reportStartup(QStringLiteral("*.report"));
    EXPECT_TRUE(waitFor([&spool] { return spoolFiles(spool).isEmpty(); }))
        << "not delivered: " << spoolFiles(spool).join(QLatin1Char(' ')).toStdString();
    waitForDelivery();
    OrbelReport::release();
}

} // namespace
