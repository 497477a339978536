/*
 * Claims a database by holding an exclusive flock on a lock file beside it until the returned
 * object is destroyed.
 */
#include "store/sqlite/SqliteFileClaim.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace OrbelCollector {

std::unique_ptr<SqliteFileClaim> SqliteFileClaim::take(const std::string& databasePath,
                                                       std::string* error)
{
    const std::string lockPath = databasePath + ".lock";
    const int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return nullptr;
    }
    // Fails at once instead of waiting; the lock belongs to this one open of the file, so a second
    // take in the same process is refused too.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int reason = errno;
        ::close(descriptor);
        *error = reason == EWOULDBLOCK ? "another collector is serving " + databasePath
                                             + " (it holds " + lockPath + ")"
                                       : "cannot lock " + lockPath + ": " + std::strerror(reason);
        return nullptr;
    }
    return std::unique_ptr<SqliteFileClaim>(new SqliteFileClaim(descriptor));
}

// Closing drops the lock but leaves the file: unlinking it could let two processes each lock a
// different file of that name.
SqliteFileClaim::~SqliteFileClaim()
{
    ::close(m_descriptor);
}

} // namespace OrbelCollector
