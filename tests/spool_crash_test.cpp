#include "support/HostChild.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

// A host killed at any moment must never leave a spool file that holds part of a report under
// a name that a replay lists.
TEST(SpoolCrash, KilledWriterNeverLeavesATruncatedReport)
{
    QTemporaryDir spool;
    const QString url = closedLoopbackUrl();
    const QByteArray expected = QByteArray("a=") + QByteArray(2 * 1024 * 1024, 'x') + "&zz=end";
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> killAfterMs(0, 250);

    for (int round = 0; round < 15; ++round) {
        HostChild child({"flood", url, spool.path()});
        ASSERT_TRUE(child.started());
        // Once one report is spooled, at a random moment of the ones after it: a sanitizer
        // build under load takes longer than the whole window for its first report.
        ASSERT_TRUE(child.waitForOutput(60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        child.kill();
    }

    const QStringList listed = spoolFiles(spool.path());
    EXPECT_FALSE(listed.isEmpty());
    for (const QString& name : listed)
        EXPECT_TRUE(fileBytes(spool.filePath(name)) == expected) << name.toStdString();
}

} // namespace
