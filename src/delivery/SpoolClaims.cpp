#include "SpoolClaims.h"

#include <QtCore/QSet>

#include <mutex>

namespace OrbelDelivery {
namespace SpoolClaims {
namespace {

// Claims are made on the host's thread and released on pool threads. A std::mutex rather than
// QMutex: Qt 5's futex-based mutex is invisible to ThreadSanitizer.
struct ClaimTable {
    std::mutex mutex;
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
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.paths.contains(filePath))
        return false;
    table.paths.insert(filePath);
    return true;
}

void release(const QString& filePath)
{
    ClaimTable& table = claimTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.paths.remove(filePath);
}

} // namespace SpoolClaims
} // namespace OrbelDelivery
