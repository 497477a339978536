#ifndef ORBELREPORT_SPOOLBOUND_H
#define ORBELREPORT_SPOOLBOUND_H

#include "delivery/SpoolListing.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace OrbelDelivery {

class Spool;

/**
 * Holds every spool folder of this process within its SpoolLimits at each write, not only when
 * it is replayed: past either bound the oldest reports go first. The first write into a folder
 * lists it once; from then on writes and deliveries keep the count. A report a job of this
 * process holds is never removed. Process-wide and thread-safe.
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
