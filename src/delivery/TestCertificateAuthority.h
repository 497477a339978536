#ifndef ORBELREPORT_TESTCERTIFICATEAUTHORITY_H
#define ORBELREPORT_TESTCERTIFICATEAUTHORITY_H

#include <QtCore/QByteArray>

namespace OrbelDelivery {

/**
 * Makes every later transfer trust only the CA certificates in @p caFile, with verification
 * still on. Not reachable by hosts: benchmarks use it to post to a loopback HTTPS server
 * whose test certificate they made themselves. An empty array goes back to the system's bundle.
 */
void trustOnlyCaFileForTesting(const QByteArray& caFile);

/** The CA file set by trustOnlyCaFileForTesting, or an empty array for the system's bundle. */
QByteArray trustedCaFileForTesting();

} // namespace OrbelDelivery

#endif
