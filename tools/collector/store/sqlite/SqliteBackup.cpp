#include "store/sqlite/SqliteBackup.h"

#include "store/sqlite/Sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace OrbelCollector {
namespace {

// Pages copied per step; between steps the copy yields, and it never holds the writer: in WAL
// mode a reader's snapshot does not block commits.
constexpr int kPagesPerStep = 64;
// A step that meets a lock (a checkpoint, a migration) tries again this often, for this long.
constexpr int kBusyRetryMilliseconds = 20;
constexpr int kBusyRetries = 500;
constexpr int kBusyTimeoutMilliseconds = 5000;

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/** Removes the partial copy (and a journal SQLite may have left) unless it was kept. */
class PartialCopy
{
public:
    explicit PartialCopy(std::string path)
        : m_path(std::move(path))
    {
    }
    ~PartialCopy()
    {
        if (m_kept)
            return;
        ::unlink(m_path.c_str());
        ::unlink((m_path + "-journal").c_str());
    }
    PartialCopy(const PartialCopy&) = delete;
    PartialCopy& operator=(const PartialCopy&) = delete;

    const std::string& path() const { return m_path; }
    void keep() { m_kept = true; }

private:
    std::string m_path;
    bool m_kept = false;
};

bool syncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

std::string systemError(int code)
{
    return code == ENOSPC ? "the disk is full" : std::strerror(code);
}

// SQLite's own words for a full disk are "database or disk is full".
bool copyPages(sqlite3* source, sqlite3* destination, std::string* error)
{
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup) {
        *error = sqlite3_errmsg(destination);
        return false;
    }
    int rc = SQLITE_OK;
    int retries = 0;
    while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (++retries > kBusyRetries)
                break;
            sqlite3_sleep(kBusyRetryMilliseconds);
        }
    }
    const int stepResult = rc;
    const int finishResult = sqlite3_backup_finish(backup);
    if (stepResult == SQLITE_DONE && finishResult == SQLITE_OK)
        return true;
    *error = stepResult == SQLITE_DONE ? sqlite3_errmsg(destination) : sqlite3_errstr(stepResult);
    return false;
}

// A file system without RENAME_NOREPLACE gets a hard link, which refuses an existing name too.
bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

bool backupSqliteFile(const std::string& source, const std::string& destination, std::string* error)
{
    struct stat status
    {
    };
    if (::stat(source.c_str(), &status) != 0) {
        *error = "no database at " + source;
        return false;
    }
    if (::lstat(destination.c_str(), &status) == 0) {
        *error = destination + " exists already; a backup never replaces a file";
        return false;
    }
    const std::string partialPath = destination + ".partial";
    const int fd = ::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        if (code == EEXIST)
            *error = partialPath
                     + " exists: another backup is running, or one was cut short "
                       "(remove it and try again)";
        else if (code == ENOENT)
            *error = "the folder " + folderOf(destination) + " does not exist";
        else
            *error = "cannot write in " + folderOf(destination) + ": " + systemError(code);
        return false;
    }
    ::close(fd);
    PartialCopy partial(partialPath);

    {
        SqliteConnection from;
        SqliteConnection to;
        if (!from.open(source, SqliteConnection::OpenMode::ExistingOnly, error)
            || !to.open(partial.path(), SqliteConnection::OpenMode::ExistingOnly, error))
            return false;
        from.setBusyTimeout(kBusyTimeoutMilliseconds);
        // One read transaction for the whole copy: every step reads the same snapshot, so
        // commits made meanwhile neither appear half nor make the copy start over.
        if (!from.exec("BEGIN; SELECT count(*) FROM sqlite_master;", error)) {
            *error = "cannot read " + source + ": " + *error;
            return false;
        }
        if (!copyPages(from.handle(), to.handle(), error)) {
            *error = "the copy failed: " + *error;
            return false;
        }
        from.exec("COMMIT;", error);
    }

    if (!syncPath(partial.path(), O_RDONLY)) {
        *error = "cannot sync " + partial.path() + ": " + systemError(errno);
        return false;
    }
    // Never over a file that appeared while the copy ran.
    if (!renameWithoutReplacing(partial.path(), destination)) {
        const int code = errno;
        *error = code == EEXIST
                     ? destination + " appeared while the copy ran; it was left alone"
                     : "cannot rename the copy to " + destination + ": " + systemError(code);
        return false;
    }
    partial.keep();
    // The rename itself is durable only once the folder is.
    syncPath(folderOf(destination), O_RDONLY | O_DIRECTORY);
    return true;
}

} // namespace OrbelCollector
