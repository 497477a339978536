#ifndef ORBELREPORT_COLLECTOR_HTTPMESSAGE_H
#define ORBELREPORT_COLLECTOR_HTTPMESSAGE_H

#include "http/BodyBudget.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace OrbelCollector {

/** Header fields in arrival order; names compare without regard to case. */
class HttpHeaders
{
public:
    /** The first value of @p name, or empty when there is none. */
    std::string value(const std::string& name) const;
    bool has(const std::string& name) const;
    void add(std::string name, std::string value);
    void reserve(size_t count) { m_fields.reserve(count); }
    /** Replaces every field of that name with one. */
    void set(const std::string& name, std::string value);

    const std::vector<std::pair<std::string, std::string>>& fields() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

struct HttpRequest
{
    std::string method;                                     // as sent: "GET", "POST"
    std::string target;                                     // the request target, undecoded
    std::string path;                                       // the target's path, undecoded
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    HttpHeaders headers;
    std::string body;
    std::string peerAddress; // the client's IP address as text
    bool tls = false;

    /** The first query value of @p name, or empty. */
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const;
    std::string header(const std::string& name) const { return headers.value(name); }

    // What the route's head hook returned, if it has one.
    std::shared_ptr<void> headState;

    // Counts the body against the server's cap on bodies in memory until the request goes.
    BodyBudget::Reservation bodyReservation;
};

/**
 * A body made a piece at a time (an export of every report), called on a worker thread again
 * and again until it sets @p last: each call puts the next piece into @p chunk. False ends the
 * answer where it is, as a failure the client can see: no end of the chunked body is sent.
 */
using HttpBodyStream = std::function<bool(std::string* chunk, bool* last)>;

struct HttpResponse
{
    int status = 200;
    HttpHeaders headers;
    std::string body;
    HttpBodyStream stream; // set: sent chunked in place of body

    void setStream(HttpBodyStream pieces, const std::string& contentType)
    {
        stream = std::move(pieces);
        headers.set("Content-Type", contentType);
    }

    void setContent(std::string content, const std::string& contentType)
    {
        body = std::move(content);
        headers.set("Content-Type", contentType);
    }
    void setHeader(const std::string& name, std::string value)
    {
        headers.set(name, std::move(value));
    }
};

/** A short answer with a plain-text body. */
HttpResponse plainResponse(int status, const std::string& text);

/** Percent-decodes @p text; with @p plusIsSpace, '+' is a space (form and query encoding). */
std::string percentDecode(const std::string& text, bool plusIsSpace);

/** Splits "a=1&b=2" into decoded pairs. */
std::vector<std::pair<std::string, std::string>> decodeQuery(const std::string& query);

bool equalsIgnoringCase(const std::string& a, const std::string& b);

/**
 * True when a Transfer-Encoding value names chunked alone. Any other coding, before chunked or
 * in its place, is one the server does not decode, and a body it would store as it came.
 */
bool isChunkedAlone(const std::string& transferEncoding);

} // namespace OrbelCollector

#endif
