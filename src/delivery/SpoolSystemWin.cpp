#include "delivery/Spool.h"
#include "delivery/SpoolSystem.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace OrbelDelivery {

// Windows has no fork: a name generator is never copied into another process.
unsigned SpoolSystem::forkGeneration()
{
    return 0;
}

bool SpoolSystem::flushToDisk(QFile& file)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle);
}

// Windows keeps a rename in its file system's journal, and has no folder to sync.
void SpoolSystem::syncFolder(const QString& folder)
{
    Q_UNUSED(folder)
}

namespace {

// The wide calls refuse a path of MAX_PATH (260) characters or more unless it is written in
// its extended form; a spool below a long user or folder name reaches that. Qt's file classes
// do the same for themselves.
std::wstring windowsPath(const QString& path)
{
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (native.size() < MAX_PATH - 12 || native.startsWith(QLatin1String("\\\\?\\")))
        return native.toStdWString();
    if (native.startsWith(QLatin1String("\\\\")))
        return QString(QLatin1String("\\\\?\\UNC\\") + native.mid(2)).toStdWString();
    if (native.size() > 2 && native.at(1) == QLatin1Char(':'))
        return QString(QLatin1String("\\\\?\\") + native).toStdWString();
    return native.toStdWString();
}

// The Windows lock opens the file by its wide-character name, kept as UTF-8.
QString pathFromNative(const QByteArray& nativePath)
{
    return QString::fromUtf8(nativePath);
}

} // namespace

SpoolLock Spool::lock(const QByteArray& nativePath, LockFailure* failure)
{
    LockFailure ignored;
    LockFailure& why = failure ? *failure : ignored;
    why = LockFailure::Busy;
    const std::wstring wide = windowsPath(pathFromNative(nativePath));
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LockFailure::Gone
              : error == ERROR_SHARING_VIOLATION                             ? LockFailure::Busy
                                                 : LockFailure::Unreadable;
        return SpoolLock();
    }
    // One byte far past any report's end, rather than the whole file: Windows locks are
    // mandatory, and a lock over the bytes would fail every other reader (an indexer, a virus
    // scanner, the user) for as long as the transfer takes. Claims still exclude each other,
    // and a whole-file lock of an older build overlaps this byte too.
    OVERLAPPED claimByte{};
    claimByte.OffsetHigh = 0x7FFFFFFF;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &claimByte)) {
        ::CloseHandle(file);
        return SpoolLock();
    }
    // The path may have been removed, or given to another file, between the open and the lock.
    HANDLE named = ::CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION openedInfo{};
    BY_HANDLE_FILE_INFORMATION namedInfo{};
    bool same = named != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &openedInfo)
                && ::GetFileInformationByHandle(named, &namedInfo) && openedInfo.nNumberOfLinks > 0
                && openedInfo.dwVolumeSerialNumber == namedInfo.dwVolumeSerialNumber
                && openedInfo.nFileIndexHigh == namedInfo.nFileIndexHigh
                && openedInfo.nFileIndexLow == namedInfo.nFileIndexLow;
    if (named != INVALID_HANDLE_VALUE)
        ::CloseHandle(named);
    else
        why = LockFailure::Gone;
    // A delivered report whose delete waits for another program's handle (an indexer's) stays
    // listed until that program lets go; it is gone all the same and must not be posted again.
    // (removeFileAndRelease renames it out of the listings first where it can.)
    FILE_STANDARD_INFO standard{};
    if (same && ::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)
        && standard.DeletePending)
        same = false;
    if (!same) {
        ::CloseHandle(file);
        return SpoolLock();
    }
    why = LockFailure::None;
    return SpoolLock(file, nativePath);
}

QByteArray SpoolLock::read(bool* readable) const
{
    if (readable)
        *readable = false;
    LARGE_INTEGER size{};
    if (!m_handle || !::GetFileSizeEx(m_handle, &size) || size.QuadPart >= INT_MAX)
        return QByteArray();
    QByteArray bytes;
    if (!SpoolSystem::resizeOrFail(bytes, static_cast<int>(size.QuadPart)))
        return QByteArray();
    int filled = 0;
    while (filled < bytes.size()) {
        DWORD got = 0;
        if (!::ReadFile(m_handle, bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled),
                        &got, nullptr))
            return QByteArray();
        if (got == 0)
            break;
        filled += static_cast<int>(got);
    }
    bytes.resize(filled);
    if (readable)
        *readable = true;
    return bytes;
}

bool SpoolLock::syncToDisk() const
{
    if (!m_handle)
        return false;
    // The locked handle reads only, and a flush needs one that may write.
    const std::wstring wide = windowsPath(pathFromNative(m_nativePath));
    HANDLE writable = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writable == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(writable);
    ::CloseHandle(writable);
    return flushed;
}

bool SpoolLock::removeFileAndRelease(QByteArray* failure)
{
    if (!m_handle)
        return false;
    // First out of every listing, under a dot name beside it: Windows deletes a file only once
    // every program that has it open (an indexer, a virus scanner) has let go, and until then a
    // replay would find the delivered report under its own name and post it again.
    const QFileInfo named(pathFromNative(m_nativePath));
    const std::wstring hidden = windowsPath(named.path() + QLatin1String("/.") + named.fileName());
    std::vector<char> rename(sizeof(FILE_RENAME_INFO) + hidden.size() * sizeof(wchar_t));
    auto* renameInfo = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
    renameInfo->ReplaceIfExists = FALSE;
    renameInfo->RootDirectory = nullptr;
    renameInfo->FileNameLength = static_cast<DWORD>(hidden.size() * sizeof(wchar_t));
    std::memcpy(renameInfo->FileName, hidden.c_str(), hidden.size() * sizeof(wchar_t));
    ::SetFileInformationByHandle(m_handle, FileRenameInfo, renameInfo,
                                 static_cast<DWORD>(rename.size()));
    // Marked for deletion through the locked handle: from now on no one can open it, and it
    // is gone when the handle, and with it the lock, is closed.
    FILE_DISPOSITION_INFO disposition{TRUE}; // DeleteFile, a name windows.h also makes a macro
    const bool removed = ::SetFileInformationByHandle(m_handle, FileDispositionInfo, &disposition,
                                                      sizeof disposition);
    if (!removed && failure)
        *failure = "Windows error " + QByteArray::number(static_cast<qulonglong>(::GetLastError()));
    release();
    return removed;
}

void SpoolLock::release()
{
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = kNoHandle;
    m_nativePath.clear();
}

} // namespace OrbelDelivery
