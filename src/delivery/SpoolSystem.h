#ifndef ORBELREPORT_SPOOLSYSTEM_H
#define ORBELREPORT_SPOOLSYSTEM_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <new>

class QFile;

namespace OrbelDelivery {

/**
 * What the spool needs of the system beyond its file operations: SpoolSystemUnix.cpp or
 * SpoolSystemWin.cpp, as the build picks, each of which also holds SpoolLock and Spool::lock().
 */
namespace SpoolSystem {

// Changes in a process forked from this one, whose name generators must then reseed; always
// the same where processes do not fork.
unsigned forkGeneration();

// Puts the bytes written through @p file on the disk.
bool flushToDisk(QFile& file);

// Puts the entries of @p folder on the disk, where the system keeps them apart from the files.
void syncFolder(const QString& folder);

// A 32-bit host has 2 to 4 GiB of address space in all; a spool file far below the 2 GiB an
// array holds may still not fit, and Qt answers with std::bad_alloc, which on a pool thread
// ends the host. Such a file is treated as one that cannot be read: it stays on disk.
inline bool resizeOrFail(QByteArray& bytes, int size)
{
    try {
        bytes.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace SpoolSystem
} // namespace OrbelDelivery

#endif
