#ifndef ORBELREPORT_TLSLIBRARYLIFETIME_H
#define ORBELREPORT_TLSLIBRARYLIFETIME_H

namespace OrbelDelivery {

/**
 * Keeps the TLS library's process-wide state alive until the process is gone. Called once,
 * before curl_global_init, so that this initialisation of OpenSSL is the first.
 *
 * OpenSSL frees its state from an atexit handler of its own. Pool threads outlive that handler:
 * Qt's pool lets waitForDone and its destructor return once a thread's run is over, and the
 * thread then still closes its cached connections (libssl's shutdown) and frees its OpenSSL
 * thread state (libcrypto's per-thread clean-up) while exit() goes on, which crashed hosts now
 * and then. With that handler left out, the memory goes back with the process instead.
 *
 * Does nothing where libcurl's TLS backend is not the OpenSSL this library was built with, or in
 * a build without OpenSSL. A host that initialised OpenSSL itself before has already chosen.
 */
void keepTlsLibraryToTheEnd();

} // namespace OrbelDelivery

#endif
