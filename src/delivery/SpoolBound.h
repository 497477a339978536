#ifndef ORBELREPORT_SPOOLBOUND_H
#define ORBELREPORT_SPOOLBOUND_H

#include "delivery/SpoolListing.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace OrbelDelivery {

class Spool;

/**
 * Holds every spool folder of this process within its SpoolLimits at each write, not only when
 * it is replayed: past either bound the oldest reports go first, at most a few per write, so
 * that a spool far past its bound (left by an earlier version) costs no write more than a few
 * removals; the replay's trim on a pool thread removes such a backlog. A replay's listing, or
 * else the first write into a folder, starts the count; from then on writes and deliveries keep
 * it. A report a job of this process holds is never removed. Process-wide and thread-safe.
 */
namespace SpoolBound {

/** The bound of every spool folder (tests and benchmarks set a smaller one). */
SpoolLimits limits();
void setLimits(const SpoolLimits& limits);

/**
 * The report @p name of @p bytes was written into @p spool: counts it and removes the oldest
 * reports past the bound. Returns how many it removed.
 */
int written(const Spool& spool, const QString& name, qint64 bytes);

/**
 * @p listing is what @p directory holds now (a replay's listing): the count starts from it, and
 * the first write after needs no listing of its own.
 */
void listed(const QString& directory, const SpoolListing& listing);

/** The report @p name left @p directory (delivered, or found empty or damaged). */
void removed(const QString& directory, const QString& name);

/**
 * Logs, at most once a minute per folder, how many reports written() removed since the last
 * line and why. Called on pool threads.
 */
void sayRemoved(const QString& directory);

/** True, once, when the report at @p path was removed by the bound rather than lost. */
bool takeRemovedByBound(const QString& path);

/** Forgets every folder's count (tests and benchmarks). */
void forgetAll();

} // namespace SpoolBound
} // namespace OrbelDelivery

#endif
