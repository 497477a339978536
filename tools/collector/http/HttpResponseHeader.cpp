#include "http/HttpResponseHeader.h"

#include <boost/beast/http/field.hpp>

namespace OrbelCollector {
namespace {

std::string fieldText(const std::string& text)
{
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n')
            kept.push_back(c);
    return kept;
}

// The server writes these itself from what it sends.
bool isFramingField(const std::string& name)
{
    return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection")
           || equalsIgnoringCase(name, "Transfer-Encoding");
}

} // namespace

boost::beast::http::response_header<> responseHeader(const HttpResponse& response, bool closing,
                                                     bool chunked)
{
    boost::beast::http::response_header<> header;
    header.version(11);
    header.result(static_cast<unsigned>(response.status));
    // Beast still names 413 as RFC 7231 did; clients and logs have always seen RFC 9110's name.
    if (response.status == 413)
        header.reason("Content Too Large");
    for (const auto& field : response.headers.fields()) {
        if (!isFramingField(field.first))
            header.insert(fieldText(field.first), fieldText(field.second));
    }
    const bool bodyless = (response.status >= 100 && response.status < 200)
                          || response.status == 204 || response.status == 304;
    if (chunked)
        header.set(boost::beast::http::field::transfer_encoding, "chunked");
    else if (!bodyless && !response.stream)
        header.set(boost::beast::http::field::content_length, std::to_string(response.body.size()));
    if (closing)
        header.set(boost::beast::http::field::connection, "close");
    return header;
}

} // namespace OrbelCollector
