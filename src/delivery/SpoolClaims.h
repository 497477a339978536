#ifndef ORBELREPORT_SPOOLCLAIMS_H
#define ORBELREPORT_SPOOLCLAIMS_H

#include <QtCore/QString>

namespace OrbelDelivery {

/**
 * The spool files that a job of this process has queued or is posting. A file is claimed by at
 * most one job at a time, so a replay never posts a report that is already on its way.
 */
namespace SpoolClaims {

/** Claims @p filePath; false when another job holds it. */
bool claim(const QString& filePath);

/** Gives up the claim on @p filePath. */
void release(const QString& filePath);

} // namespace SpoolClaims
} // namespace OrbelDelivery

#endif
