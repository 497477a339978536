#ifndef ORBELREPORT_COLLECTOR_STORE_SQLITECHECKPOINTER_H
#define ORBELREPORT_COLLECTOR_STORE_SQLITECHECKPOINTER_H

#include "store/sqlite/Sqlite.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace OrbelCollector {

/**
 * Copies the write-ahead log into the database file on a thread and connection of its own, so
 * that the writer's commits do not wait for it. Such a checkpoint rarely catches up with a
 * writer that commits back to back, and the log starts over only once one has: past a bound the
 * writer checkpoints the rest itself, between two batches (checkpointIfTooLong), which keeps the
 * log at a few times the checkpoint's size.
 */
class SqliteCheckpointer
{
public:
    /** Frames of the log after which a checkpoint starts on the checkpointer's thread. */
    static constexpr int kCheckpointFrames = 1000;
    /** Frames past which the writer checkpoints itself, and the log's size kept on disk. */
    static constexpr int kLongestLogFrames = 8000;

    SqliteCheckpointer() = default;
    ~SqliteCheckpointer();
    SqliteCheckpointer(const SqliteCheckpointer&) = delete;
    SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

    /**
     * Takes over the checkpoints of @p writer, whose database is the file at @p path, in place
     * of SQLite's own after each commit. False with @p error when the second connection fails.
     */
    bool start(SqliteConnection& writer, const std::string& path, std::string* error);

    /** On the writer's thread, outside a transaction: checkpoints there if the log is too long. */
    void checkpointIfTooLong();

private:
    static int onCommit(void* self, sqlite3* db, const char* schema, int frames);
    void run();

    SqliteConnection m_own;
    sqlite3* m_writer = nullptr;
    int m_logFrames = 0;        // the writer's thread only
    std::mutex m_checkpointing; // held for each checkpoint, the thread's and the writer's
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace OrbelCollector

#endif
