#ifndef ORBELREPORT_COLLECTOR_SQLITEFILECLAIM_H
#define ORBELREPORT_COLLECTOR_SQLITEFILECLAIM_H

#include "store/Engine.h"

#include <memory>
#include <string>

namespace OrbelCollector {

/**
 * One serving collector's claim on a SQLite store: a lock on the file FILE.lock beside it, so
 * that a second collector started on the same store is refused (two writers would take turns at
 * the write lock and fail each other's batches). export and backup take no claim and read the
 * store as before. The kernel drops the lock when the process ends, however it ends, so a file
 * left behind claims nothing.
 *
 * A file of its own, not a lock on the store itself: closing any descriptor of the store would
 * drop the locks SQLite holds on it.
 */
class SqliteFileClaim final : public StoreClaim
{
public:
    /** Null, with @p error, when another process holds the claim or the file cannot be made. */
    static std::unique_ptr<SqliteFileClaim> take(const std::string& databasePath,
                                                 std::string* error);
    ~SqliteFileClaim() override;
    SqliteFileClaim(const SqliteFileClaim&) = delete;
    SqliteFileClaim& operator=(const SqliteFileClaim&) = delete;

private:
    explicit SqliteFileClaim(int descriptor)
        : m_descriptor(descriptor)
    {
    }

    const int m_descriptor;
};

} // namespace OrbelCollector

#endif
