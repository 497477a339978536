#include "SpoolClaims.h"

#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

namespace OrbelDelivery {
namespace SpoolClaims {
namespace {

// Claims are made on the host's thread and released on pool threads.
struct ClaimTable {
    QMutex mutex;
    QSet<QString> paths;
};

ClaimTable& claimTable()
{
    // Never destroyed: the global pool's jobs may still release claims while statics are
    // torn down at exit.
    static ClaimTable* const table = new ClaimTable;
    return *table;
}

} // namespace

bool claim(const QString& filePath)
{
    ClaimTable& table = claimTable();
    QMutexLocker lock(&table.mutex);
    if (table.paths.contains(filePath))
        return false;
    table.paths.insert(filePath);
    return true;
}

void release(const QString& filePath)
{
    ClaimTable& table = claimTable();
    QMutexLocker lock(&table.mutex);
    table.paths.remove(filePath);
}

} // namespace SpoolClaims
} // namespace OrbelDelivery
