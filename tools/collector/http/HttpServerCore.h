#ifndef ORBELREPORT_COLLECTOR_HTTPSERVERCORE_H
#define ORBELREPORT_COLLECTOR_HTTPSERVERCORE_H

#include "http/BodyBudget.h"
#include "http/HttpServer.h"

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OrbelCollector {

// Each loop thread runs an io_context of its own, and a connection lives on one loop for its
// whole life: its handlers never meet another thread's, so it needs no strand and the loops
// share no scheduler lock. The concrete executor type spares every operation a type-erased copy.
using HttpLoopExecutor = boost::asio::io_context::executor_type;
using HttpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, HttpLoopExecutor>;

/** What a connection does when the server stops, and how an answer reaches it. */
class HttpConnection
{
public:
    virtual ~HttpConnection() = default;
    /** Close now if no request is in flight, else after answering it. */
    virtual void stopGracefully() = 0;
    virtual void closeNow() = 0;
    /** Writes the answer to the request being handled; on the connection's own loop only. */
    virtual void writeAnswer(HttpResponse response) = 0;
};

/**
 * Answers handed to one loop from other threads (the writer after a commit, the workers), taken
 * by the loop in one go: a commit that answers a hundred requests wakes each loop once, not a
 * hundred times.
 */
class AnswerMailbox
{
public:
    explicit AnswerMailbox(boost::asio::io_context& loop)
        : m_loop(loop)
    {
    }
    AnswerMailbox(const AnswerMailbox&) = delete;
    AnswerMailbox& operator=(const AnswerMailbox&) = delete;

    void deliver(std::shared_ptr<HttpConnection> connection, HttpResponse response);

private:
    void drain();

    using Entry = std::pair<std::shared_ptr<HttpConnection>, HttpResponse>;
    boost::asio::io_context& m_loop;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::vector<Entry> m_draining; // the loop's alone; kept for its capacity
    bool m_drainPosted = false;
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
        , budget(std::make_shared<BodyBudget>(options.maxBufferedBodyBytes,
                                              options.maxAddressBodyBytes))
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

/**
 * Serves one accepted connection on the loop its socket belongs to until it closes; it registers
 * itself with @p core. Answers from other threads go through that loop's @p mailbox.
 */
void startHttpConnection(const std::shared_ptr<HttpServerCore>& core, HttpSocket socket,
                         AnswerMailbox& mailbox);

} // namespace OrbelCollector

#endif
