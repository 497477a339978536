#include "store/sqlite/SqliteLogSync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace OrbelCollector {

bool SqliteLogSync::syncCommitted(std::string* error)
{
    // Opened for each sync: a log that SQLite removed and made again is found under its name.
    const int fd = ::open(m_logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + m_logPath + ": " + std::strerror(errno);
        return false;
    }
    const bool synced = ::fdatasync(fd) == 0;
    if (!synced)
        *error = "cannot sync " + m_logPath + ": " + std::strerror(errno);
    ::close(fd);
    return synced;
}

} // namespace OrbelCollector
