#ifndef ORBELREPORT_COLLECTOR_HTTP_CLIENTADDRESS_H
#define ORBELREPORT_COLLECTOR_HTTP_CLIENTADDRESS_H

#include "http/HttpMessage.h"

#include <string>
#include <vector>

namespace OrbelCollector {

/**
 * @p text as an IP address in its canonical form ("::ffff:10.0.0.1" as "10.0.0.1"); false when
 * it is no address (a name, a port, anything else), so that nothing a client sends is logged or
 * kept as it came.
 */
bool canonicalAddress(const std::string& text, std::string* canonical);

/**
 * The part of @p address that one client controls: an IPv4 address itself, an IPv6 address's
 * /64 network, which a single host is commonly given whole.
 */
std::string addressBlock(const std::string& address);

/**
 * The reverse proxies whose forwarded headers count (--trusted-proxy). A request from any other
 * peer is taken as it arrived: its X-Forwarded-For and X-Forwarded-Proto are whatever the
 * client chose to write.
 */
class TrustedProxies
{
public:
    TrustedProxies() = default;

    /** From "ADDR[,ADDR...]"; false with @p error naming the entry that is not an IP address. */
    static bool parse(const std::string& list, TrustedProxies* proxies, std::string* error);

    bool empty() const { return m_addresses.empty(); }
    bool trusts(const std::string& peerAddress) const;

    /**
     * The browser's address: the peer's, or behind a trusted proxy the nearest X-Forwarded-For
     * entry that is not a trusted proxy itself (the ones before it are the client's to forge).
     */
    std::string clientAddress(const HttpRequest& request) const;

    /** True when the browser's connection was TLS: to this listener, or to a trusted proxy
     * that says "X-Forwarded-Proto: https". */
    bool cameOverTls(const HttpRequest& request) const;

private:
    std::vector<std::string> m_addresses; // canonical
};

} // namespace OrbelCollector

#endif
