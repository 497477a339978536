#ifndef ORBELREPORT_COLLECTOR_STORE_SQLITECHECKPOINTER_H
#define ORBELREPORT_COLLECTOR_STORE_SQLITECHECKPOINTER_H

#include "store/sqlite/Sqlite.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace OrbelCollector {

/**
 * Copies the write-ahead log into the database file, in place of SQLite's own checkpoint inside
 * the commit. Once the log holds kCheckpointFrames the writer checkpoints it between two batches
 * (checkpointIfTooLong), and a log that reached that length inside a batch is taken by a thread
 * and connection of its own, so that a writer with no next batch still sees it copied. Each
 * checkpoint copies a page once however often the log holds it, and the log starts over only
 * once one has caught up; so they are rare: at 1,000 frames a thread that never caught up with
 * back-to-back batches copied the hot pages (the key table's leaves) again and again, and the
 * collector wrote a quarter more bytes per report and took up to a quarter more CPU.
 */
class SqliteCheckpointer
{
public:
    /** Frames of the log after which it is checkpointed, and the log's size kept on disk. */
    static constexpr int kCheckpointFrames = 8000;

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
