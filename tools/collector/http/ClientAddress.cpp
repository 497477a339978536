/*
 * Works out who a request really comes from when proxies stand in between. Addresses are compared
 * as text, so both the configured proxies and the addresses checked against them pass through
 * canonicalAddress() first. Forwarded headers are read only after trusts() accepts the peer.
 */
#include "http/ClientAddress.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace OrbelCollector {

namespace {

std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Yields at least one item: an empty list gives one empty string, and "a,,b" gives three items.
// Callers may therefore take front() unchecked, and parse() refuses an empty list or a stray
// comma.
std::vector<std::string> commaSeparated(const std::string& list)
{
    std::vector<std::string> items;
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        // At the last item comma is npos, and substr cuts the oversized count to what is left.
        items.push_back(trimmed(list.substr(at, comma - at)));
        if (comma == std::string::npos)
            return items;
        at = comma + 1;
    }
}

} // namespace

bool canonicalAddress(const std::string& text, std::string* canonical)
{
    boost::system::error_code failure;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, failure);
    if (failure)
        return false;
    // A dual-stack socket can report an IPv4 peer in mapped form, which would otherwise never
    // match a proxy listed as plain IPv4.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    *canonical = address.to_string();
    return true;
}

std::string addressBlock(const std::string& address)
{
    boost::system::error_code failure;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, failure);
    if (failure || !parsed.is_v6())
        return address;
    boost::asio::ip::address_v6::bytes_type bytes = parsed.to_v6().to_bytes();
    // Clears the lower 64 of the 128 bits, so 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
    // Text that does not parse is returned unchanged.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool TrustedProxies::parse(const std::string& list, TrustedProxies* proxies, std::string* error)
{
    for (const std::string& item : commaSeparated(list)) {
        std::string address;
        if (!canonicalAddress(item, &address)) {
            *error = "not an IP address: \"" + item + "\"";
            return false;
        }
        proxies->m_addresses.push_back(address);
    }
    return true;
}

bool TrustedProxies::trusts(const std::string& peerAddress) const
{
    std::string address;
    return !m_addresses.empty() && canonicalAddress(peerAddress, &address)
           && std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end();
}

std::string TrustedProxies::clientAddress(const HttpRequest& request) const
{
    std::string client;
    if (!canonicalAddress(request.peerAddress, &client))
        client = request.peerAddress;
    if (!trusts(client))
        return client;
    // Each proxy appends the peer it saw, so the list is read from its end.
    std::vector<std::string> hops;
    // The header may occur several times; its fields are joined in order into one list.
    for (const auto& field : request.headers.fields())
        if (equalsIgnoringCase(field.first, "X-Forwarded-For"))
            for (std::string& hop : commaSeparated(field.second))
                hops.push_back(std::move(hop));
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        std::string address;
        if (!canonicalAddress(*hop, &address))
            break; // garbage: the nearest proxy's own peer is the best that is known
        client = address;
        if (!trusts(address))
            break;
    }
    return client;
}

bool TrustedProxies::cameOverTls(const HttpRequest& request) const
{
    if (request.tls)
        return true;
    if (!trusts(request.peerAddress))
        return false;
    const std::vector<std::string> schemes = commaSeparated(request.header("X-Forwarded-Proto"));
    return equalsIgnoringCase(schemes.front(), "https");
}

} // namespace OrbelCollector
