#ifndef ORBELREPORT_COLLECTOR_SQLITELOGSYNC_H
#define ORBELREPORT_COLLECTOR_SQLITELOGSYNC_H

#include "store/Store.h"

#include <string>

namespace OrbelCollector {

/**
 * Syncs a write-ahead log file by its path, from any thread: a sync through a descriptor of its
 * own flushes every write made to the file before it, whichever descriptor made them.
 */
class SqliteLogSync final : public CommitSync
{
public:
    explicit SqliteLogSync(std::string logPath)
        : m_logPath(std::move(logPath))
    {
    }

    bool syncCommitted(std::string* error) override;

private:
    const std::string m_logPath;
};

} // namespace OrbelCollector

#endif
