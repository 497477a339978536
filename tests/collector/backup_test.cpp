// `orbel-collector backup`: a consistent copy of a live SQLite store, and nothing at all when it
// cannot make one.
#include "ReportLoad.h"
#include "support/CollectorProcess.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

struct CommandRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

CommandRun runCollector(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    CommandRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

CommandRun collectorCommand(const QStringList& arguments)
{
    return runCollector(QStringLiteral(ORBEL_COLLECTOR), arguments);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

/**
 * The export's rows in the order they were committed (by id). The export itself runs by the time
 * each report was received, and a report received a moment earlier can be committed in a later
 * batch, so only the commit order makes a copy's rows the first of the live store's.
 */
std::vector<std::string> inCommitOrder(std::vector<std::string> rows)
{
    const auto id = [](const std::string& row) {
        const std::string prefix = "{\"id\":";
        return row.rfind(prefix, 0) == 0 ? std::stoll(row.substr(prefix.size())) : -1;
    };
    std::sort(rows.begin(), rows.end(),
              [&id](const std::string& a, const std::string& b) { return id(a) < id(b); });
    return rows;
}

class BackupTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    /** A SQLite file of about @p bytes, for copies that must not fit somewhere. */
    void makeDatabase(const QString& file, int bytes)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
        const std::string sql
            = "CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(" + std::to_string(bytes) + "));";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    QTemporaryDir m_dir;
};

// A backup of a store under load, while the collector writes to it: a collector runs on the copy,
// and the copy's rows are the first the live store committed, each once, holding every report
// answered before the backup began.
TEST_F(BackupTest, ACopyTakenUnderLoadServesAndHoldsEveryReportItSawOnce)
{
    const QString live = path("live.db");
    const QString copy = path("copy.db");
    std::set<std::string> acceptedBefore;
    {
        CollectorProcess collector({"--db", live});
        ASSERT_GT(collector.port(), 0);
        Load load(collector.port(), 8);
        ASSERT_TRUE(waitUntil([&load] { return load.acceptedCount() >= 3000; }));
        acceptedBefore = load.accepted();
        const CommandRun backup = collectorCommand({"backup", "--db", live, copy});
        EXPECT_EQ(backup.exitCode, 0) << backup.err;
        EXPECT_EQ(backup.out,
                  "backed up " + live.toStdString() + " to " + copy.toStdString() + "\n");
        EXPECT_EQ(backup.err, "");
        // The writer went on while the copy was made.
        const size_t afterBackup = load.acceptedCount();
        ASSERT_TRUE(
            waitUntil([&load, afterBackup] { return load.acceptedCount() > afterBackup + 100; }));
        load.stop();
        EXPECT_EQ(load.otherAnswers(), 0);
    }
    EXPECT_FALSE(QFile::exists(copy + QStringLiteral(".partial")));

    const std::set<std::string> restoredKeys = storedKeys(copy.toStdString());
    expectAllIn(acceptedBefore, restoredKeys);
    const CommandRun liveExport = collectorCommand({"export", "--db", live, "--format", "jsonl"});
    const CommandRun copyExport = collectorCommand({"export", "--db", copy, "--format", "jsonl"});
    ASSERT_EQ(liveExport.exitCode, 0) << liveExport.err;
    ASSERT_EQ(copyExport.exitCode, 0) << copyExport.err;
    const std::vector<std::string> liveRows = inCommitOrder(lines(liveExport.out));
    const std::vector<std::string> copyRows = inCommitOrder(lines(copyExport.out));
    ASSERT_GE(copyRows.size(), acceptedBefore.size());
    ASSERT_LT(copyRows.size(), liveRows.size());
    EXPECT_EQ(restoredKeys.size(), copyRows.size()) << "a report is in the copy twice";
    for (size_t i = 0; i < copyRows.size(); ++i)
        ASSERT_EQ(copyRows[i], liveRows[i]) << "row " << i;

    // A collector on the copy serves, and knows the keys it holds: a repeat is not stored again.
    {
        CollectorProcess restored({"--db", copy});
        ASSERT_GT(restored.port(), 0);
        httplib::Client client("127.0.0.1", restored.port());
        const auto health = client.Get("/healthz");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        const auto repeat = client.Post("/report", {{"Idempotency-Key", *acceptedBefore.begin()}},
                                        "type=feedback&productID=h&productVersion=1",
                                        "application/x-www-form-urlencoded");
        ASSERT_TRUE(repeat);
        EXPECT_EQ(repeat->status, 200);
    }
    EXPECT_EQ(storedKeys(copy.toStdString()), restoredKeys);
}

TEST_F(BackupTest, ABackupThatCannotBeMadeSaysWhyInOneLineAndLeavesNothing)
{
    const QString source = path("reports.db");
    makeDatabase(source, 4096);
    QFile existing(path("existing.db"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();
    QFile stale(path("stale.db.partial"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    const struct
    {
        QStringList arguments;
        int exitCode;
        std::string line;
    } cases[] = {
        {{"--db", source, path("existing.db")},
         1,
         "backup failed: " + path("existing.db").toStdString()
             + " exists already; a backup never replaces a file\n"},
        {{"--db", source, path("missing/copy.db")},
         1,
         "backup failed: the folder " + path("missing").toStdString() + " does not exist\n"},
        {{"--db", path("absent.db"), path("copy.db")},
         1,
         "backup failed: no database at " + path("absent.db").toStdString() + "\n"},
        {{"--db", source, path("stale.db")},
         1,
         "backup failed: " + path("stale.db.partial").toStdString()
             + " exists: another backup is running, or one was cut short (remove it and try "
               "again)\n"},
        {{"--db", "postgresql://collector@db.example/reports", path("copy.db")},
         2,
         "backup: a PostgreSQL store is backed up with pg_dump (pg_dump --format=custom "
         "--file=DEST DBNAME); nothing was copied\n"},
    };
    for (const auto& test : cases) {
        const CommandRun run = collectorCommand(QStringList{"backup"} + test.arguments);
        SCOPED_TRACE(test.arguments.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(run.exitCode, test.exitCode);
        EXPECT_EQ(run.err, test.line);
        EXPECT_EQ(run.out, "");
    }
    QFile kept(path("existing.db"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"existing.db", "reports.db", "stale.db.partial"}));
}

// A full disk and a folder that cannot be written, on small file systems mounted in a mount
// namespace of the backup's own, so nothing outside the test sees them.
TEST_F(BackupTest, AFullDiskOrAReadOnlyFolderEndsWithOneLineAndNoPartialCopy)
{
    if (runCollector(QStringLiteral("unshare"), {"-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (unshare -m needs root or a user "
                        "namespace), so no small file system can be mounted";
    const QString source = path("reports.db");
    makeDatabase(source, 2 * 1024 * 1024);
    const QString mount = path("mnt");
    ASSERT_TRUE(QDir().mkpath(mount));
    const struct
    {
        const char* options;
        std::string line;
    } cases[] = {
        {"size=256k", "backup failed: the copy failed: database or disk is full\n"},
        {"ro",
         "backup failed: cannot write in " + mount.toStdString() + ": Read-only file system\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.options);
        // The folder's listing is taken inside the namespace, where the file system still is.
        const QString script = QStringLiteral(
            "mount -t tmpfs -o %1 orbel-backup-test \"$1\" || exit 99; "
            "\"$0\" backup --db \"$2\" \"$1/copy.db\"; code=$?; ls -A \"$1\"; exit $code");
        const CommandRun run
            = runCollector(QStringLiteral("unshare"),
                           {"-m", "sh", "-c", script.arg(QString::fromLatin1(test.options)),
                            QStringLiteral(ORBEL_COLLECTOR), mount, source});
        if (run.exitCode == 99)
            GTEST_SKIP() << "tmpfs cannot be mounted here: " << run.err;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, test.line);
        EXPECT_EQ(run.out, "") << "left in the folder";
    }
}

} // namespace
