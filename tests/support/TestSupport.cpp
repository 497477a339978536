/*
 * Helpers through which tests observe effects from outside: log lines, spool contents, file bytes,
 * file ages and peak memory. LogCapture hooks into the process-wide log sink and guards its lines
 * with a mutex; the rest are free functions without state of their own.
 */
#include "support/TestSupport.h"

#include <Log.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QThreadPool>

#include <algorithm>
#include <fstream>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// The sink holds a pointer to this object, so it must be taken out before the object goes. A
// message "lost" of level 2 under tag "net" is kept as "[net] 2 lost".
LogCapture::LogCapture()
{
    SetLogSink([this](const std::string& tag, int level, const std::string& message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back("[" + tag + "] " + std::to_string(level) + " " + message);
    });
}

// Installs an empty sink, not the previous one, so captures do not nest.
LogCapture::~LogCapture()
{
    SetLogSink(LogSink());
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

int LogCapture::count(const std::string& line) const
{
    // Works on the copy from lines(), which takes the lock itself; locking here too would
    // deadlock, as the mutex is not recursive. Only whole lines match.
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

void waitForDelivery()
{
    QThreadPool::globalInstance()->waitForDone();
}

QStringList spoolFiles(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QStringList filesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(dir).relativeFilePath(it.next()));
    // The iterator promises no order, so sorting makes results comparable.
    files.sort();
    return files;
}

QByteArray fileBytes(const QString& path)
{
#if defined(Q_OS_WIN)
    // Shared for deletion as well, as indexers open files: a report under transfer is held open
    // for deletion by its job, and QFile, which does not share that, could not read it.
    const std::wstring wide = QDir::toNativeSeparators(path).toStdWString();
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QByteArray();
    QByteArray bytes;
    char chunk[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which ends the loop.
    while (::ReadFile(handle, chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.append(chunk, static_cast<int>(got));
    ::CloseHandle(handle);
    return bytes;
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
#endif
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

bool setModifiedSecondsAgo(const QString& path, qint64 secondsAgo)
{
    QFile file(path);
    // ReadWrite keeps the content, where WriteOnly alone would truncate it; the time can only be
    // set on an open file.
    return file.open(QIODevice::ReadWrite)
           && file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo),
                               QFileDevice::FileModificationTime);
}

long peakResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches at position 0 only. "VmHWM:  5120 kB" gives 5120: stol skips the blanks and
        // stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}
