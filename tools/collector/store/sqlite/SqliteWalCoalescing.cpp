#include "store/sqlite/SqliteWalCoalescing.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <string>

namespace OrbelCollector {
namespace {

constexpr char kVfsName[] = "orbel-wal-coalescing";
// A transaction larger than this reaches the file in several writes; memory stays bounded.
constexpr size_t kMaxGatheredBytes = size_t{4} * 1024 * 1024;
// A file-control code of this VFS's own (SQLite passes codes it does not know to the VFS).
constexpr int kDeferLogSyncsControl = 0x4F524200;
// The default VFS takes at most 128 KiB less a byte in one write (it masks the length to 17
// bits), so the gathered bytes go in pieces of 31 pages.
constexpr size_t kMaxWriteBytes = size_t{31} * 4096;

/** Writes to a log that have not reached the file yet: one run of bytes from one offset. */
struct GatheredWrites
{
    std::string bytes;
    sqlite3_int64 offset = 0;
    // While set, a sync of the log writes what was gathered and leaves the sync itself to
    // whoever set it (see deferLogSyncs()).
    bool syncsDeferred = false;

    sqlite3_int64 end() const { return offset + static_cast<sqlite3_int64>(bytes.size()); }
};

/** What SQLite allocates for each file it opens through this VFS: the real file follows it. */
struct WrappedFile
{
    sqlite3_file base;
    sqlite3_file* real;
    GatheredWrites* gathered; // set for a write-ahead log only
    // A log and its database file, both of one connection, know each other: file controls reach
    // a connection's log through its database file.
    WrappedFile* partner;
};

sqlite3_vfs* realVfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

WrappedFile* wrapped(sqlite3_file* file)
{
    return reinterpret_cast<WrappedFile*>(file);
}

sqlite3_file* real(sqlite3_file* file)
{
    return wrapped(file)->real;
}

int flush(WrappedFile* file)
{
    GatheredWrites* gathered = file->gathered;
    if (!gathered || gathered->bytes.empty())
        return SQLITE_OK;
    int written = SQLITE_OK;
    for (size_t done = 0; written == SQLITE_OK && done < gathered->bytes.size();
         done += kMaxWriteBytes) {
        const size_t piece = std::min(kMaxWriteBytes, gathered->bytes.size() - done);
        written = file->real->pMethods->xWrite(file->real, gathered->bytes.data() + done,
                                               static_cast<int>(piece),
                                               gathered->offset + static_cast<sqlite3_int64>(done));
    }
    // Dropped either way: after a failed write SQLite abandons the transaction, as it would had
    // the write failed at once.
    gathered->bytes.clear();
    if (gathered->bytes.capacity() > kMaxGatheredBytes)
        gathered->bytes.shrink_to_fit();
    return written;
}

int flushed(sqlite3_file* file)
{
    return flush(wrapped(file));
}

int fileClose(sqlite3_file* file)
{
    WrappedFile* self = wrapped(file);
    if (self->partner)
        self->partner->partner = nullptr;
    const int written = flush(self);
    delete self->gathered;
    self->gathered = nullptr;
    const int closed = self->real->pMethods->xClose(self->real);
    return written != SQLITE_OK ? written : closed;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    WrappedFile* self = wrapped(file);
    // Only a read of bytes still gathered needs them on the file first.
    if (self->gathered && !self->gathered->bytes.empty() && offset < self->gathered->end()
        && offset + amount > self->gathered->offset) {
        if (const int written = flush(self); written != SQLITE_OK)
            return written;
    }
    return self->real->pMethods->xRead(self->real, buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    WrappedFile* self = wrapped(file);
    GatheredWrites* gathered = self->gathered;
    if (!gathered)
        return self->real->pMethods->xWrite(self->real, buffer, amount, offset);
    // Frames are appended one after the other; anything else (the log's header when it starts
    // over, a frame written again) goes after what was gathered, in order.
    if (!gathered->bytes.empty()
        && (offset != gathered->end() || gathered->bytes.size() >= kMaxGatheredBytes)) {
        if (const int written = flush(self); written != SQLITE_OK)
            return written;
    }
    if (gathered->bytes.empty())
        gathered->offset = offset;
    try {
        gathered->bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(amount));
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        // No room to gather: what was gathered goes first, then this write as it came.
    }
    if (const int written = flush(self); written != SQLITE_OK)
        return written;
    return self->real->pMethods->xWrite(self->real, buffer, amount, offset);
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    if (const int written = flushed(file); written != SQLITE_OK)
        return written;
    return real(file)->pMethods->xTruncate(real(file), size);
}

int fileSync(sqlite3_file* file, int flags)
{
    if (const int written = flushed(file); written != SQLITE_OK)
        return written;
    if (wrapped(file)->gathered && wrapped(file)->gathered->syncsDeferred)
        return SQLITE_OK;
    return real(file)->pMethods->xSync(real(file), flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size)
{
    if (const int written = flushed(file); written != SQLITE_OK)
        return written;
    return real(file)->pMethods->xFileSize(real(file), size);
}

int fileLock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xLock(real(file), level);
}

int fileUnlock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xUnlock(real(file), level);
}

int fileCheckReservedLock(sqlite3_file* file, int* reserved)
{
    return real(file)->pMethods->xCheckReservedLock(real(file), reserved);
}

int fileControl(sqlite3_file* file, int op, void* argument)
{
    if (op == kDeferLogSyncsControl) {
        WrappedFile* log = wrapped(file)->partner;
        if (!log || !log->gathered)
            return SQLITE_NOTFOUND;
        log->gathered->syncsDeferred = *static_cast<const bool*>(argument);
        return SQLITE_OK;
    }
    // Size hints, chunk sizes and the like act on the file as it stands.
    if (const int written = flushed(file); written != SQLITE_OK)
        return written;
    return real(file)->pMethods->xFileControl(real(file), op, argument);
}

int fileSectorSize(sqlite3_file* file)
{
    return real(file)->pMethods->xSectorSize(real(file));
}

int fileDeviceCharacteristics(sqlite3_file* file)
{
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped)
{
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, mapped);
}

int fileShmLock(sqlite3_file* file, int offset, int count, int flags)
{
    return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
}

void fileShmBarrier(sqlite3_file* file)
{
    real(file)->pMethods->xShmBarrier(real(file));
}

int fileShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pages)
{
    return real(file)->pMethods->xFetch(real(file), offset, amount, pages);
}

int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pages)
{
    return real(file)->pMethods->xUnfetch(real(file), offset, pages);
}

// Version 3 as the default VFS's files are; a method the real file lacks is never called,
// since each version's methods are present in the versions above it.
const sqlite3_io_methods kMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    WrappedFile* self = wrapped(file);
    self->base.pMethods = nullptr;
    self->real = reinterpret_cast<sqlite3_file*>(self + 1);
    self->gathered = nullptr;
    self->partner = nullptr;
    const int opened = realVfs(vfs)->xOpen(realVfs(vfs), name, self->real, flags, outFlags);
    if (opened != SQLITE_OK)
        return opened;
    if (self->real->pMethods->iVersion < kMethods.iVersion) {
        self->real->pMethods->xClose(self->real);
        return SQLITE_CANTOPEN;
    }
    if (flags & SQLITE_OPEN_WAL) {
        self->gathered = new (std::nothrow) GatheredWrites;
        if (!self->gathered) {
            self->real->pMethods->xClose(self->real);
            return SQLITE_NOMEM;
        }
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (database && database->pMethods == &kMethods) {
            self->partner = wrapped(database);
            self->partner->partner = self;
        }
    }
    self->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDirectory)
{
    return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDirectory);
}

int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, result);
}

int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return realVfs(vfs)->xFullPathname(realVfs(vfs), name, size, out);
}

void* vfsDlOpen(sqlite3_vfs* vfs, const char* name)
{
    return realVfs(vfs)->xDlOpen(realVfs(vfs), name);
}

void vfsDlError(sqlite3_vfs* vfs, int size, char* message)
{
    realVfs(vfs)->xDlError(realVfs(vfs), size, message);
}

void (*vfsDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void)
{
    return realVfs(vfs)->xDlSym(realVfs(vfs), library, symbol);
}

void vfsDlClose(sqlite3_vfs* vfs, void* library)
{
    realVfs(vfs)->xDlClose(realVfs(vfs), library);
}

int vfsRandomness(sqlite3_vfs* vfs, int size, char* out)
{
    return realVfs(vfs)->xRandomness(realVfs(vfs), size, out);
}

int vfsSleep(sqlite3_vfs* vfs, int microseconds)
{
    return realVfs(vfs)->xSleep(realVfs(vfs), microseconds);
}

int vfsCurrentTime(sqlite3_vfs* vfs, double* now)
{
    return realVfs(vfs)->xCurrentTime(realVfs(vfs), now);
}

int vfsGetLastError(sqlite3_vfs* vfs, int size, char* message)
{
    return realVfs(vfs)->xGetLastError(realVfs(vfs), size, message);
}

int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    return realVfs(vfs)->xCurrentTimeInt64(realVfs(vfs), now);
}

sqlite3_vfs* registered()
{
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = {
        2, // xCurrentTimeInt64 is the last method forwarded
        static_cast<int>(sizeof(WrappedFile)) + base->szOsFile,
        base->mxPathname,
        nullptr,
        kVfsName,
        base,
        vfsOpen,
        vfsDelete,
        vfsAccess,
        vfsFullPathname,
        vfsDlOpen,
        vfsDlError,
        vfsDlSym,
        vfsDlClose,
        vfsRandomness,
        vfsSleep,
        vfsCurrentTime,
        vfsGetLastError,
        vfsCurrentTimeInt64,
        nullptr,
        nullptr,
        nullptr,
    };
    sqlite3_vfs_register(&vfs, 0);
    return &vfs;
}

} // namespace

const char* walCoalescingVfsName()
{
    static const sqlite3_vfs* const vfs = registered();
    return vfs->zName;
}

bool deferLogSyncs(sqlite3* db, bool defer)
{
    return sqlite3_file_control(db, "main", kDeferLogSyncsControl, &defer) == SQLITE_OK;
}

} // namespace OrbelCollector
