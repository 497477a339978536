#ifndef ORBELREPORT_COLLECTOR_TLSCONTEXT_H
#define ORBELREPORT_COLLECTOR_TLSCONTEXT_H

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace OrbelCollector {

/**
 * A server context with the certificate chain and private key read from PEM files, TLS 1.2 and
 * newer; null with @p error when either cannot be read or the key does not match.
 */
std::shared_ptr<boost::asio::ssl::context>
loadTlsContext(const std::string& certificateFile, const std::string& keyFile, std::string* error);

} // namespace OrbelCollector

#endif
