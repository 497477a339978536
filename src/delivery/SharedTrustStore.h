#ifndef ORBELREPORT_SHAREDTRUSTSTORE_H
#define ORBELREPORT_SHAREDTRUSTSTORE_H

#include <curl/curl.h>

namespace OrbelDelivery {

/**
 * Sets up how the transfer of @p handle verifies the server's certificate: against the
 * certificates libcurl trusts by default (its configured CA bundle and CA path), the test CA
 * file taking the bundle's place when one is set. Verification stays on either way.
 *
 * Where the store is shared (below), SSL_CERT_FILE takes the bundle's place and SSL_CERT_DIR
 * the CA path's, each when set and not empty, as they do for OpenSSL's own tools.
 *
 * Where libcurl's TLS backend is the OpenSSL 3 this library was built with, every connection of
 * the process shares one certificate store, loaded on the first TLS connection (on the pool
 * thread that makes it) rather than once per connection. With any other backend, or in a build
 * without OpenSSL, libcurl loads its trust as it always has. ensureCurlGlobalInit must have run.
 */
void useSharedTrust(CURL* handle);

} // namespace OrbelDelivery

#endif
