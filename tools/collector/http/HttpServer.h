#ifndef ORBELREPORT_COLLECTOR_HTTPSERVER_H
#define ORBELREPORT_COLLECTOR_HTTPSERVER_H

#include "http/HttpMessage.h"
#include "http/HttpResponder.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace OrbelCollector {

struct HttpServerOptions
{
    std::string host = "127.0.0.1";
    int port = 0; // 0 picks a free one
    // Both set: HTTPS, with the certificate chain and key read from these PEM files.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;

    int loopThreads = 1;   // threads that run every connection
    int workerThreads = 4; // threads for handlers that may block

    // A kept connection with no request begun is closed after this, as is a new one (TLS too)
    // whose client sends nothing.
    std::chrono::milliseconds keepAliveIdle{5000};
    // From the moment the server waits for a request, its head must be whole within this
    // (a TLS handshake included), however slowly its bytes arrive.
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds bodyDeadline{30000};
    std::chrono::milliseconds writeDeadline{30000};

    size_t maxHeaderBytes = size_t{16} * 1024; // request line and fields together
    size_t maxHeaderFields = 100;
    size_t maxBodyBytes = size_t{1024} * 1024;
    // A route that takes oversized bodies reads them up to this (never below maxBodyBytes) and
    // tells them apart by their size; past it they are refused 413 like any other.
    size_t hardBodyBytes = 0;
    // All bodies of all connections held in memory at once, as their bytes arrive; past it a
    // request answers 503.
    size_t maxBufferedBodyBytes = size_t{256} * 1024 * 1024;
    // What the bodies of one client address may hold of that, taken as their bytes arrive (and
    // for their decoded form); 0 bounds an address by maxBufferedBodyBytes alone.
    size_t maxAddressBodyBytes = size_t{64} * 1024 * 1024;
};

/** Whether a route reads a body past maxBodyBytes, up to hardBodyBytes, instead of answering 413.
 */
enum class OversizedBodies { Refused, Taken };

/** Whether a route serves a path. */
using HttpPathMatcher = std::function<bool(const std::string& path)>;
HttpPathMatcher exactPath(std::string path);
HttpPathMatcher pathPrefix(std::string prefix);

/**
 * HTTP/1.1 server on an event loop: a connection costs a socket and a little memory while it
 * waits, not a thread. Requests on one connection are answered in the order they came, one at a
 * time. Bodies are read whole before the handler runs; heads, bodies and writes have deadlines,
 * and malformed or ambiguous framing is answered 400 and the connection closed.
 */
class HttpServer
{
public:
    /** Runs on a loop thread and must not block; answers through the responder, at any time. */
    using Handler = std::function<void(HttpRequest request, HttpResponder responder)>;
    /** Runs on a worker thread, so it may block (a database query); its answer is @p response. */
    using BlockingHandler = std::function<void(const HttpRequest& request, HttpResponse& response)>;

    explicit HttpServer(HttpServerOptions options);
    /** Stops as stop() does. */
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /**
     * Runs on a loop thread once a request's head is accepted, before its body is read; what it
     * returns travels in HttpRequest::headState (a report that has begun, say, which a group
     * commit keeps its batch open for). Dropped with the request if its body never comes whole.
     */
    using HeadHook = std::function<std::shared_ptr<void>(const HttpRequest& head)>;

    /**
     * Adds a route, before start(). Routes are tried in the order they were added; a HEAD
     * request is served by a GET route, with the body left out.
     */
    void route(const std::string& method, HttpPathMatcher path, Handler handler,
               HeadHook onHead = {}, OversizedBodies oversized = OversizedBodies::Refused);
    void blockingRoute(const std::string& method, HttpPathMatcher path, BlockingHandler handler);

    /** Loads the certificate if any, binds and starts serving; false with @p error when not. */
    bool start(std::string* error);
    /** The bound port, after start(). */
    int port() const;
    bool tls() const;

    /**
     * Reads the certificate and key files again; new connections use them. When they cannot be
     * loaded, the old ones stay in use and @p error says why.
     */
    bool reloadTls(std::string* error);

    /**
     * Stops accepting, closes idle connections at once and lets requests in flight be answered,
     * each on a closing connection; whatever is still open after @p drainBound is closed.
     */
    void stop(std::chrono::milliseconds drainBound = std::chrono::milliseconds(5000));

    /** Connections open now. */
    size_t openConnections() const;
    /** Body bytes held in memory now, across all connections. */
    size_t bufferedBodyBytes() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace OrbelCollector

#endif
