#ifndef ORBELREPORT_COLLECTOR_SQLITEWALCOALESCING_H
#define ORBELREPORT_COLLECTOR_SQLITEWALCOALESCING_H

#include <sqlite3.h>

namespace OrbelCollector {

/**
 * The name of a VFS that wraps SQLite's default one and gathers the writes to a write-ahead log
 * until the log is synced, read, resized or closed, then writes them at once.
 *
 * SQLite writes each log frame as two writes (its header, then its page), and on this kind of
 * disk the sync that follows costs more the more separate writes it has to flush: 100 frames
 * written one by one took 2.5 times as long to sync as the same bytes written in one go. What a
 * committed transaction leaves on disk is byte for byte the same; only a frame not yet synced,
 * which no commit counts on, may be lost with the process instead of with the power.
 *
 * Registered with SQLite at the first call; never the default, so only connections that name it
 * use it.
 */
const char* walCoalescingVfsName();

/**
 * While @p defer is set, a commit on @p db writes its frames to the log file but does not sync
 * it: the caller syncs the log file itself (any descriptor of it will do) before it counts the
 * commit as durable. Set only around a COMMIT: a checkpoint must find the log synced before it
 * overwrites the database. False where @p db's log does not go through this VFS (it is opened
 * at the connection's first read).
 */
bool deferLogSyncs(sqlite3* db, bool defer);

} // namespace OrbelCollector

#endif
