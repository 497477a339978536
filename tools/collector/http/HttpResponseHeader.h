#ifndef ORBELREPORT_COLLECTOR_HTTPRESPONSEHEADER_H
#define ORBELREPORT_COLLECTOR_HTTPRESPONSEHEADER_H

#include "http/HttpMessage.h"

#include <boost/beast/http/message.hpp>

namespace OrbelCollector {

/**
 * The status and fields of @p response as Beast's serializer writes them, with its
 * Content-Length (none for 1xx, 204 and 304; "Transfer-Encoding: chunked" in its place with
 * @p chunked, none for a stream without it) and, when @p closing, "Connection: close". The
 * framing fields a route set are dropped for these, and CR and LF are dropped from names and
 * values, so no value can end the head early.
 */
boost::beast::http::response_header<> responseHeader(const HttpResponse& response, bool closing,
                                                     bool chunked);

} // namespace OrbelCollector

#endif
