/*
 * Builds the server's TLS context step by step, returning null at the first step that fails, with
 * the reason in the caller's string, which success leaves untouched.
 */
#include "http/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace OrbelCollector {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> loadTlsContext(const std::string& certificateFile,
                                             const std::string& keyFile, std::string* error)
{
    // The method negotiates any version both sides know, so the exclusions below are what set the
    // floor.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                         | ssl::context::no_sslv3 | ssl::context::no_tlsv1
                         | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // A connection between records gives its read and write buffers back (about 34 KB), so that
    // idle keep-alive connections cost little more than plain ones.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code failure;
    context->use_certificate_chain_file(certificateFile, failure);
    if (failure) {
        *error = "cannot load the certificate " + certificateFile + ": " + failure.message();
        return nullptr;
    }
    context->use_private_key_file(keyFile, ssl::context::pem, failure);
    if (failure) {
        *error = "cannot load the key " + keyFile + ": " + failure.message();
        return nullptr;
    }
    // Two files can each parse and still not belong together; found here, that fails the load and
    // not every later handshake.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        // OpenSSL's error queue is per thread: an entry left there could be taken for the failure
        // of a later, unrelated call.
        ERR_clear_error();
        *error = "the key " + keyFile + " does not match the certificate " + certificateFile;
        return nullptr;
    }
    return context;
}

} // namespace OrbelCollector
