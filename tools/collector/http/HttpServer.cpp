/*
 * Runs the server's threads: the loops that carry connections, the acceptor that deals new sockets
 * out to them, and the worker pool. HttpServer forwards to Impl, which shares its options, routes,
 * TLS context and list of open connections with the connections through HttpServerCore. Routes
 * have to be in place before start(), which loads the certificate, binds, queues the first accept
 * and only then starts the loop threads. stop() ends accepting, drains the connections, ends the
 * loops and joins the workers last.
 */
#include "http/HttpServer.h"

#include "http/HttpServerCore.h"
#include "http/TlsContext.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace OrbelCollector {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bursts of new clients (a fleet starting in the morning) need a deep accept queue.
constexpr int kListenBacklog = 1024;
// After the drain bound, what was closed by force is given this long to unwind.
constexpr auto kUnwindBound = std::chrono::milliseconds(1000);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Looks at the count before the clock, so with no connections it returns true even for a zero
// bound. The wait can overshoot the bound by about one poll interval.
bool waitUntilClosed(const HttpServerCore& core, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (core.connectionCount() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

/** One loop thread's io_context, kept running while it waits, and its answers from elsewhere. */
struct Loop
{
    // One thread runs it, so its scheduler can leave out the locking that threads sharing it need.
    asio::io_context context{1};
    // Without this guard run() would return as soon as its context had no work, as on a loop that
    // has not been given a connection yet.
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
    AnswerMailbox mailbox{context};
    std::thread thread;
};

std::vector<std::unique_ptr<Loop>> makeLoops(int count)
{
    std::vector<std::unique_ptr<Loop>> loops;
    // A count of zero or less still makes one loop, since the acceptor is built on the first. Each
    // Loop sits behind a pointer because it cannot be moved: its mailbox refers to its context.
    for (int i = 0; i < std::max(1, count); ++i)
        loops.push_back(std::make_unique<Loop>());
    return loops;
}

} // namespace

HttpPathMatcher exactPath(std::string path)
{
    return [path = std::move(path)](const std::string& candidate) { return candidate == path; };
}

HttpPathMatcher pathPrefix(std::string prefix)
{
    // compare() stops at the candidate's end, so a shorter path is just unequal. The match is by
    // characters, not path segments: "/api" also accepts "/apix", and an empty prefix accepts
    // every path.
    return [prefix = std::move(prefix)](const std::string& candidate) {
        return candidate.compare(0, prefix.size(), prefix) == 0;
    };
}

// Owns the threads and the listening socket. The accept handlers capture a bare this, which holds
// because stop() joins the loop threads before any member is destroyed.
class HttpServer::Impl
{
public:
    explicit Impl(HttpServerOptions options)
        : m_core(std::make_shared<HttpServerCore>(std::move(options)))
        , m_workers(static_cast<size_t>(std::max(1, m_core->options.workerThreads)))
        , m_loops(makeLoops(m_core->options.loopThreads))
        , m_acceptor(m_loops.front()->context)
    {
        // Set here because the pool is built after the core, whose options give its size.
        m_core->workers = &m_workers;
    }

    ~Impl()
    {
        try {
            stop(std::chrono::milliseconds(5000));
            // stop() returns early if start() never succeeded, yet the pool's threads have existed
            // since construction and still need joining.
            m_workers.join();
        } catch (const std::exception&) {
            // A thread that cannot be joined: the process is ending badly either way.
        }
    }

    bool start(std::string* error)
    {
        const HttpServerOptions& options = m_core->options;
        // Naming either file asks for HTTPS, so a half-filled pair goes to loadTlsContext instead
        // of being served as plain HTTP.
        if (!options.tlsCertificateFile.empty() || !options.tlsKeyFile.empty()) {
            std::shared_ptr<asio::ssl::context> tls
                = loadTlsContext(options.tlsCertificateFile, options.tlsKeyFile, error);
            if (!tls)
                return false;
            std::lock_guard<std::mutex> lock(m_core->tlsMutex);
            m_core->tlsContext = std::move(tls);
        }
        error_code failure;
        // make_address takes only numeric addresses, so a failure here means the host has to be
        // resolved as a name.
        asio::ip::address address = asio::ip::make_address(options.host, failure);
        if (failure) {
            // A name ("localhost"): its first IPv4 address, which every client can reach,
            // else its first.
            tcp::resolver resolver(m_loops.front()->context);
            const auto found = resolver.resolve(options.host, std::string(), failure);
            if (failure || found.empty()) {
                *error = "cannot listen on " + options.host + ": " + failure.message();
                return false;
            }
            address = found.begin()->endpoint().address();
            for (const auto& entry : found) {
                if (entry.endpoint().address().is_v4()) {
                    address = entry.endpoint().address();
                    break;
                }
            }
        }
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
        // Each step runs only if the one before it worked, so failure still holds the first error
        // when it is reported below.
        m_acceptor.open(endpoint.protocol(), failure);
        // Has to come before bind() to count. On POSIX systems a restart could otherwise be
        // refused while old connections linger on the port.
        if (!failure)
            m_acceptor.set_option(asio::socket_base::reuse_address(true), failure);
        if (!failure)
            m_acceptor.bind(endpoint, failure);
        if (!failure)
            m_acceptor.listen(kListenBacklog, failure);
        if (failure) {
            *error = "cannot listen on " + options.host + " port " + std::to_string(options.port)
                     + ": " + failure.message();
            return false;
        }
        // Read back from the socket, since with options.port at 0 the system has chosen the
        // number.
        m_port = m_acceptor.local_endpoint().port();
        // Queued before the loop threads exist, so this first use of m_nextLoop cannot meet the
        // acceptor's loop.
        accept();
        for (const std::unique_ptr<Loop>& loop : m_loops)
            loop->thread = std::thread([context = &loop->context] { context->run(); });
        m_running = true;
        return true;
    }

    void stop(std::chrono::milliseconds drainBound)
    {
        // Held to the end, so a second caller waits until the first stop is complete and then
        // leaves at the m_running test.
        std::lock_guard<std::mutex> stopping(m_stopMutex);
        if (!m_running)
            return;
        m_running = false;
        m_core->stopping = true;
        // The acceptor and its timer are used on the first loop's thread, so they are closed there
        // and not from the stopping thread. Closing aborts a pending accept; the cancel ends a
        // pause that would start another.
        asio::post(m_acceptor.get_executor(), [this] {
            error_code ignored;
            m_acceptor.close(ignored);
            m_acceptPause.cancel();
        });
        // The list is a copy that shares ownership, so the core's mutex is free during these calls
        // and a connection that calls forget() meanwhile neither disturbs the loop nor dies in it.
        for (const std::shared_ptr<HttpConnection>& connection : m_core->openConnections())
            connection->stopGracefully();
        if (!waitUntilClosed(*m_core, drainBound)) {
            for (const std::shared_ptr<HttpConnection>& connection : m_core->openConnections())
                connection->closeNow();
            waitUntilClosed(*m_core, kUnwindBound);
        }
        // Handlers still at work answer into closed connections, which drop the answers.
        for (const std::unique_ptr<Loop>& loop : m_loops) {
            // context.stop() makes run() return even with operations pending, so the joins below
            // do not wait for a connection that has not unwound. Every loop is told before the
            // first join, so they wind down together.
            loop->keepRunning.reset();
            loop->context.stop();
        }
        for (const std::unique_ptr<Loop>& loop : m_loops)
            loop->thread.join();
        // The loops are joined by now and can post no more work. Tasks not yet begun are dropped,
        // and join() waits for those already running.
        m_workers.stop();
        m_workers.join();
        std::lock_guard<std::mutex> lock(m_core->connectionsMutex);
        // Connections hold the core and the core holds them; emptying the map breaks that cycle
        // for any still left.
        m_core->connections.clear();
    }

    bool reloadTls(std::string* error)
    {
        const HttpServerOptions& options = m_core->options;
        if (options.tlsCertificateFile.empty()) {
            *error = "the server has no certificate to reload";
            return false;
        }
        // The files are read before the lock is taken, so currentTls() waits at most for a pointer
        // swap. The old context lives until its last holder lets go.
        std::shared_ptr<asio::ssl::context> tls
            = loadTlsContext(options.tlsCertificateFile, options.tlsKeyFile, error);
        if (!tls)
            return false;
        std::lock_guard<std::mutex> lock(m_core->tlsMutex);
        m_core->tlsContext = std::move(tls);
        return true;
    }

    std::vector<HttpRoute>& routes() { return m_core->routes; }
    int port() const { return m_port; }
    bool tls() const { return m_core->currentTls() != nullptr; }
    size_t openConnections() const { return m_core->connectionCount(); }
    size_t bufferedBodyBytes() const { return m_core->budget->inUse(); }

private:
    void accept()
    {
        // New connections go to the loops in turn, each one's socket bound to its loop.
        Loop& loop = *m_loops[m_nextLoop];
        // With three loops the index runs 0, 1, 2 and then (2 + 1) % 3 = 0 again.
        m_nextLoop = (m_nextLoop + 1) % m_loops.size();
        m_acceptor.async_accept(
            loop.context.get_executor(),
            [this, &loop](const error_code& failure, HttpSocket socket) {
                // is_open() is tested too because an accept may have succeeded with its handler
                // already queued when stop() closed the acceptor; failure is then clear, and the
                // socket closes as it goes out of scope.
                if (failure == asio::error::operation_aborted || !m_acceptor.is_open())
                    return;
                if (!failure) {
                    startHttpConnection(m_core, std::move(socket), loop.mailbox);
                    // This does not deepen the stack: async_accept never calls its handler from
                    // within the call itself.
                    return accept();
                }
                // Out of descriptors, most likely: accepting again at once would fail again at
                // once, so the loop pauses first.
                m_acceptPause.expires_after(kAcceptPause);
                m_acceptPause.async_wait([this](const error_code& waited) {
                    // A timer that had already expired when cancel() ran still reports no error,
                    // so the acceptor has to be asked as well.
                    if (!waited && m_acceptor.is_open())
                        accept();
                });
            });
    }

    const std::shared_ptr<HttpServerCore> m_core;
    asio::thread_pool m_workers;
    // Before the acceptor, which runs on the first loop; their mailboxes go before their contexts.
    std::vector<std::unique_ptr<Loop>> m_loops;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_acceptPause{m_acceptor.get_executor()};
    size_t m_nextLoop = 0;  // the acceptor's loop alone
    std::mutex m_stopMutex; // a signal's stop and the destructor's may meet
    bool m_running = false;
    int m_port = -1;
};

HttpServer::HttpServer(HttpServerOptions options)
    : m_impl(std::make_unique<Impl>(std::move(options)))
{
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
HttpServer::~HttpServer() = default;

void HttpServer::route(const std::string& method, HttpPathMatcher path, Handler handler,
                       HeadHook onHead, OversizedBodies oversized)
{
    // The empty braces fill the blockingHandler slot; a route sets just one of the two handlers.
    m_impl->routes().push_back(
        HttpRoute{method, std::move(path), std::move(handler), {}, std::move(onHead), oversized});
}

void HttpServer::blockingRoute(const std::string& method, HttpPathMatcher path,
                               BlockingHandler handler)
{
    // Leaves oversized at its default, Refused, so a blocking route never takes a body past
    // maxBodyBytes.
    m_impl->routes().push_back(HttpRoute{method, std::move(path), {}, std::move(handler), {}});
}

bool HttpServer::start(std::string* error)
{
    return m_impl->start(error);
}

int HttpServer::port() const
{
    return m_impl->port();
}

bool HttpServer::tls() const
{
    return m_impl->tls();
}

bool HttpServer::reloadTls(std::string* error)
{
    return m_impl->reloadTls(error);
}

void HttpServer::stop(std::chrono::milliseconds drainBound)
{
    m_impl->stop(drainBound);
}

size_t HttpServer::openConnections() const
{
    return m_impl->openConnections();
}

size_t HttpServer::bufferedBodyBytes() const
{
    return m_impl->bufferedBodyBytes();
}

} // namespace OrbelCollector
