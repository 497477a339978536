// The write-ahead log's writes are gathered until the log is synced. A commit must still be on
// the file, for any other connection, the moment it returns, and a process killed in the middle
// of a transaction must leave every commit before it and nothing of that transaction.
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteLogSync.h"
#include "store/sqlite/SqliteWalCoalescing.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using namespace OrbelCollector;

namespace {

// Rows of each transaction the child commits, in turn: small ones as the writer makes, one
// larger than the page cache (its pages spill into the log before the commit and are read back),
// and one of several megabytes.
constexpr int kRowsPerTransaction[] = {1, 5, 40, 3000, 9000, 2};
constexpr int kRowBytes = 700;

std::int64_t rowsSeenByAnotherConnection(const std::string& path)
{
    // SQLite's own VFS, as another program reading the file would use.
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM rows", -1, &count, nullptr) == SQLITE_OK
            && sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

bool insertRows(SqliteStatement& insert, int rows, std::string* error)
{
    const std::string payload(kRowBytes, 'p');
    for (int i = 0; i < rows; ++i) {
        SqliteResetGuard reset(insert);
        insert.bindBlob(1, payload);
        if (!insert.run(error))
            return false;
    }
    return true;
}

/** COMMIT, synced by SQLite or, with @p deferred, by the caller through the log's path. */
bool commit(SqliteConnection& db, bool deferred, std::string* error)
{
    if (!deferred)
        return db.exec("COMMIT", error);
    if (!deferLogSyncs(db.handle(), true)) {
        *error = "the log is not open through the VFS";
        return false;
    }
    const bool committed = db.exec("COMMIT", error);
    deferLogSyncs(db.handle(), false);
    SqliteLogSync sync(sqlite3_filename_wal(sqlite3_db_filename(db.handle(), "main")));
    return committed && sync.syncCommitted(error);
}

/**
 * Commits the transactions, writing a byte to @p done after each commit and waiting for one
 * on @p next before going on; then starts one more transaction that it never commits, says so,
 * and waits to be killed.
 */
[[noreturn]] void writeInChild(const std::string& path, bool deferred, int done, int next)
{
    SqliteConnection db;
    SqliteStatement insert;
    std::string error;
    const bool opened
        = db.open(path, SqliteConnection::OpenMode::CreateIfMissing, &error)
          && db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=20;"
                     "CREATE TABLE rows (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)",
                     &error)
          && insert.prepare(db, "INSERT INTO rows (payload) VALUES (?1)", &error);
    if (!opened)
        _exit(2);
    int committed = 0;
    for (const int rows : kRowsPerTransaction) {
        if (!db.exec("BEGIN IMMEDIATE", &error) || !insertRows(insert, rows, &error)
            || !commit(db, deferred, &error))
            _exit(3);
        // The log starts over from its beginning after a full checkpoint.
        if (++committed == 3 && !db.exec("PRAGMA wal_checkpoint(TRUNCATE)", &error))
            _exit(4);
        char byte = 'c';
        if (write(done, &byte, 1) != 1 || read(next, &byte, 1) != 1)
            _exit(5);
    }
    if (!db.exec("BEGIN IMMEDIATE", &error) || !insertRows(insert, 9000, &error))
        _exit(6);
    char byte = 'u';
    if (write(done, &byte, 1) != 1)
        _exit(7);
    for (;;)
        pause();
}

/** Kills and reaps the child however the test ends, so no writer outlives it. */
struct ChildProcess
{
    pid_t pid = -1;

    int killAndWait()
    {
        int status = 0;
        kill(pid, SIGKILL);
        waitpid(std::exchange(pid, -1), &status, 0);
        return status;
    }
    ~ChildProcess()
    {
        if (pid > 0)
            killAndWait();
    }
};

class SqliteWalTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(SqliteWalTest, CommitsAreOnTheFileAtOnceAndSurviveAKill)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("rows.db").toStdString();
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    ChildProcess child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0)
        writeInChild(path, GetParam(), toParent[1], toChild[0]);
    // Only the child's ends stay open, so a read sees the child's end.
    close(toParent[1]);
    close(toChild[0]);

    std::int64_t committedRows = 0;
    for (const int rows : kRowsPerTransaction) {
        char byte = 0;
        ASSERT_EQ(read(toParent[0], &byte, 1), 1) << "the writer ended early";
        committedRows += rows;
        EXPECT_EQ(rowsSeenByAnotherConnection(path), committedRows);
        ASSERT_EQ(write(toChild[1], &byte, 1), 1);
    }
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'u');
    const int status = child.killAndWait();
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed with status " << WEXITSTATUS(status);

    SqliteConnection db;
    std::string error;
    ASSERT_TRUE(db.open(path, SqliteConnection::OpenMode::ExistingOnly, &error)) << error;
    SqliteStatement check;
    ASSERT_TRUE(check.prepare(db, "PRAGMA integrity_check", &error)) << error;
    ASSERT_EQ(check.step(), SQLITE_ROW);
    EXPECT_EQ(check.columnText(0), "ok");
    EXPECT_EQ(rowsSeenByAnotherConnection(path), committedRows);
    close(toParent[0]);
    close(toChild[1]);
}

INSTANTIATE_TEST_SUITE_P(Syncs, SqliteWalTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "SyncedByTheCaller" : "SyncedBySqlite";
                         });

} // namespace
