/*
 * Chooses where a drawn token is kept and writes it there with access for its owner only. The
 * folder comes from the environment, else from the database's path, else it is the current one.
 * Writing runs in a fixed order of open, restrict, write and close, and the first step that fails
 * fills the error and ends the call.
 */
#include "DrawnTokenFile.h"

#include "store/StoreLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace OrbelCollector {
namespace {

// Owns one descriptor and closes it on every way out. It cannot be copied, since two owners would
// close the same number twice; close() gives the number up first, so the destructor leaves it
// alone.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    /** Closes now, so that a failed close is seen. */
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Reads errno, so it must be called straight after the call that failed.
std::string failure(const std::string& what, const std::string& path)
{
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

} // namespace

std::string drawnTokenPath(const std::string& database)
{
    // systemd names the unit's state folders, separated by colons; the first is its own.
    if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
        std::string folder = state;
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; with no colon, find returns npos and substr
        // keeps the whole text.
        folder = folder.substr(0, folder.find(':'));
        return folder + "/" + kDrawnTokenFileName;
    }
    if (!isServerLocation(database)) {
        const size_t slash = database.rfind('/');
        // The slash is kept, so "/x.db" gives the root folder and not an empty name.
        if (slash != std::string::npos)
            return database.substr(0, slash + 1) + kDrawnTokenFileName;
    }
    return kDrawnTokenFileName;
}

bool writeDrawnToken(const std::string& path, const std::string& token, std::string* error)
{
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        *error = failure("create", path);
        return false;
    }
    // The mode passed to open counts only for a file it creates. An existing file is restricted
    // here, before the token's first byte is written.
    if (::fchmod(file.get(), 0600) != 0) {
        *error = failure("restrict", path);
        return false;
    }
    const std::string content = token + "\n";
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t step
            = ::write(file.get(), content.data() + written, content.size() - written);
        if (step < 0 && errno == EINTR)
            continue;
        // A write may take only part of the content, hence the loop; a result of 0 counts as a
        // failure so that the loop cannot spin.
        if (step <= 0) {
            *error = failure("write", path);
            return false;
        }
        written += static_cast<size_t>(step);
    }
    // Some file systems report a failed write only at close.
    if (!file.close()) {
        *error = failure("write", path);
        return false;
    }
    return true;
}

} // namespace OrbelCollector
