#include "delivery/Spool.h"
#include "delivery/SpoolSystem.h"

#include <QtCore/QFile>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrbelDelivery {
namespace {

// A forked child starts with a copy of its parent's generators and would draw the very names
// its parent draws next; the handler makes every thread's generator reseed before its next name.
std::atomic<unsigned> forksSeen{0};

void countFork()
{
    forksSeen.fetch_add(1, std::memory_order_relaxed);
}

// False, leaving @p out empty, when the file cannot be read whole.
bool readAllFrom(int fd, QByteArray* out)
{
    out->clear();
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size >= INT_MAX)
        return false;
    // One byte of room past the size the file had: the read that finds it empty is the end.
    QByteArray bytes;
    if (!SpoolSystem::resizeOrFail(bytes, static_cast<int>(status.st_size) + 1))
        return false;
    int filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Past what one array holds, or what the address space has room for.
            if (bytes.size() > INT_MAX / 2 || !SpoolSystem::resizeOrFail(bytes, 2 * bytes.size()))
                return false;
        }
        const ssize_t got
            = ::read(fd, bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        filled += static_cast<int>(got);
    }
    bytes.resize(filled);
    *out = bytes;
    return true;
}

} // namespace

unsigned SpoolSystem::forkGeneration()
{
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, &countFork) == 0;
    (void)forkHandled;
    return forksSeen.load(std::memory_order_relaxed);
}

bool SpoolSystem::flushToDisk(QFile& file)
{
    return ::fsync(file.handle()) == 0;
}

void SpoolSystem::syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

SpoolLock Spool::lock(const QByteArray& nativePath, LockFailure* failure)
{
    LockFailure ignored;
    LockFailure& why = failure ? *failure : ignored;
    why = LockFailure::None;
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT || errno == ENOTDIR ? LockFailure::Gone : LockFailure::Unreadable;
        return SpoolLock();
    }
    struct stat opened
    {
    };
    struct stat named
    {
    };
    // The path may have been removed, or given to another file (whose own job posts it),
    // between the open and the lock.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (locked
        && (::fstat(fd, &opened) != 0 || opened.st_nlink == 0
            || ::stat(nativePath.constData(), &named) != 0))
        why = LockFailure::Gone;
    else if (!locked || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        why = LockFailure::Busy;
    if (why != LockFailure::None) {
        ::close(fd);
        return SpoolLock();
    }
    return SpoolLock(fd, nativePath);
}

QByteArray SpoolLock::read(bool* readable) const
{
    QByteArray bytes;
    const bool whole = m_handle >= 0 && readAllFrom(m_handle, &bytes);
    if (readable)
        *readable = whole;
    return bytes;
}

bool SpoolLock::syncToDisk() const
{
    if (m_handle < 0 || ::fdatasync(m_handle) != 0)
        return false;
    // The folder by the bytes of the path: a pool thread must not need the locale's codec.
    const int slash = m_nativePath.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? m_nativePath.left(slash) : QByteArray("/");
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

bool SpoolLock::removeFileAndRelease(QByteArray* failure)
{
    if (m_handle < 0)
        return false;
    const bool removed = ::unlink(m_nativePath.constData()) == 0 || errno == ENOENT;
    if (!removed && failure)
        *failure = std::strerror(errno);
    release();
    return removed;
}

void SpoolLock::release()
{
    if (m_handle >= 0)
        ::close(m_handle); // the lock goes with the last descriptor of the open file
    m_handle = kNoHandle;
    m_nativePath.clear();
}

} // namespace OrbelDelivery
