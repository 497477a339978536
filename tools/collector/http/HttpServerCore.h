#ifndef ORBELREPORT_COLLECTOR_HTTPSERVERCORE_H
#define ORBELREPORT_COLLECTOR_HTTPSERVERCORE_H

#include "http/BodyBudget.h"
#include "http/HttpServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace OrbelCollector {

/** What a connection does when the server stops. */
class HttpConnection
{
public:
    virtual ~HttpConnection() = default;
    /** Close now if no request is in flight, else after answering it. */
    virtual void stopGracefully() = 0;
    virtual void closeNow() = 0;
};

struct HttpRoute
{
    std::string method;
    HttpPathMatcher path;
    HttpServer::Handler handler;                 // one of the two
    HttpServer::BlockingHandler blockingHandler; //
    HttpServer::HeadHook onHead;                 // may be empty
    OversizedBodies oversized = OversizedBodies::Refused;
};

/** What the server's connections share; they hold it, so it outlives the last of them. */
struct HttpServerCore
{
    explicit HttpServerCore(HttpServerOptions serverOptions)
        : options(std::move(serverOptions))
        , budget(std::make_shared<BodyBudget>(options.maxBufferedBodyBytes))
    {
    }

    const HttpRoute* findRoute(const std::string& method, const std::string& path) const;

    std::shared_ptr<boost::asio::ssl::context> currentTls() const
    {
        std::lock_guard<std::mutex> lock(tlsMutex);
        return tlsContext;
    }

    void keep(HttpConnection* connection, std::shared_ptr<HttpConnection> owner)
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.emplace(connection, std::move(owner));
    }
    /** The connection is closed; the caller holds it until its last operation returns. */
    void forget(HttpConnection* connection)
    {
        std::shared_ptr<HttpConnection> owner;
        std::lock_guard<std::mutex> lock(connectionsMutex);
        const auto found = connections.find(connection);
        if (found != connections.end()) {
            owner = std::move(found->second);
            connections.erase(found);
        }
    }
    std::vector<std::shared_ptr<HttpConnection>> openConnections() const
    {
        std::vector<std::shared_ptr<HttpConnection>> open;
        std::lock_guard<std::mutex> lock(connectionsMutex);
        open.reserve(connections.size());
        for (const auto& entry : connections)
            open.push_back(entry.second);
        return open;
    }
    size_t connectionCount() const
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        return connections.size();
    }

    const HttpServerOptions options;
    std::vector<HttpRoute> routes; // fixed once the server runs
    const std::shared_ptr<BodyBudget> budget;
    boost::asio::thread_pool* workers = nullptr; // valid while the loop threads run
    std::atomic<bool> stopping{false};           // no connection is kept alive past its answer

    mutable std::mutex tlsMutex;
    std::shared_ptr<boost::asio::ssl::context> tlsContext; // null for plain HTTP

    mutable std::mutex connectionsMutex;
    std::unordered_map<HttpConnection*, std::shared_ptr<HttpConnection>> connections;
};

/** Serves one accepted connection until it closes; it registers itself with @p core. */
void startHttpConnection(const std::shared_ptr<HttpServerCore>& core,
                         boost::asio::ip::tcp::socket socket);

} // namespace OrbelCollector

#endif
