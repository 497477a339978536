#ifndef ORBELREPORT_TESTCERTIFICATEAUTHORITY_H
#define ORBELREPORT_TESTCERTIFICATEAUTHORITY_H

#include <QtCore/QByteArray>

namespace OrbelDelivery {

/**
 * Makes every later transfer trust the CA certificates in @p caFile in place of the system's
 * bundle (libcurl's CA directory, where it has one, still counts), with verification still on.
 * Not reachable by hosts: tests and benchmarks use it to post to a loopback HTTPS server whose
 * test certificate they made themselves. An empty array goes back to the system's bundle.
 * Connections and TLS sessions opened before the change may still be reused after it.
 */
void trustOnlyCaFileForTesting(const QByteArray& caFile);

/** The CA file set by trustOnlyCaFileForTesting, or an empty array for the system's bundle. */
QByteArray trustedCaFileForTesting();

} // namespace OrbelDelivery

#endif
