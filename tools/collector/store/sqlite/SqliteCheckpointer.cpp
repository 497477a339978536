#include "store/sqlite/SqliteCheckpointer.h"

namespace OrbelCollector {

namespace {
// SQLite's default page size, which the store keeps.
constexpr std::int64_t kPageBytes = 4096;
// As long as the store's own connection waits for a lock.
constexpr int kFirstReadWaitMs = 1000;
} // namespace

SqliteCheckpointer::~SqliteCheckpointer()
{
    if (m_writer)
        sqlite3_wal_hook(m_writer, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

bool SqliteCheckpointer::start(SqliteConnection& writer, const std::string& path,
                               std::string* error)
{
    // Until a connection has read the file once it does not know that the file is in WAL mode,
    // and a checkpoint on it does nothing at all (and says SQLITE_OK).
    if (!m_own.open(path, SqliteConnection::OpenMode::ExistingOnly, error))
        return false;
    // That first read can meet the lock another connection of the file holds while it closes
    // as the last one and folds the log in; without a wait it would fail at once. Its passive
    // checkpoints never wait, whatever the timeout.
    m_own.setBusyTimeout(kFirstReadWaitMs);
    if (!m_own.exec("SELECT 1 FROM sqlite_schema LIMIT 1", error))
        return false;
    // A log that a long read kept from starting over shrinks back to this once it does.
    const std::string limit
        = "PRAGMA journal_size_limit=" + std::to_string(kCheckpointFrames * kPageBytes) + ";";
    if (!writer.exec(limit.c_str(), error))
        return false;
    m_writer = writer.handle();
    // Replaces SQLite's automatic checkpoint, which would run inside the commit.
    sqlite3_wal_hook(m_writer, &SqliteCheckpointer::onCommit, this);
    m_thread = std::thread([this] { run(); });
    return true;
}

int SqliteCheckpointer::onCommit(void* self, sqlite3*, const char*, int frames)
{
    auto* checkpointer = static_cast<SqliteCheckpointer*>(self);
    checkpointer->m_logFrames = frames;
    if (frames >= kCheckpointFrames) {
        {
            std::lock_guard<std::mutex> lock(checkpointer->m_mutex);
            checkpointer->m_due = true;
        }
        checkpointer->m_wake.notify_one();
    }
    return SQLITE_OK;
}

void SqliteCheckpointer::checkpointIfTooLong()
{
    if (m_logFrames < kCheckpointFrames)
        return;
    // SQLite refuses a second checkpoint at once rather than wait for the first: under back to
    // back batches the thread's would then always be the one running, never catching up, and
    // the log would grow without end. Waiting for it costs the writer no more than the copy it
    // would otherwise do itself.
    const std::lock_guard<std::mutex> checkpointing(m_checkpointing);
    if (sqlite3_wal_checkpoint_v2(m_writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr)
        == SQLITE_OK)
        m_logFrames = 0;
}

void SqliteCheckpointer::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_due; });
        if (m_stopping)
            return;
        m_due = false;
        lock.unlock();
        // Passive: it never waits for a lock, and neither the writer nor a reader waits for it.
        {
            const std::lock_guard<std::mutex> checkpointing(m_checkpointing);
            sqlite3_wal_checkpoint_v2(m_own.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
        }
        lock.lock();
    }
}

} // namespace OrbelCollector
