// The plain keep-alive server of the network benchmark: it answers every post with 200 and
// keeps connections open for as long as a client likes, so that a drain measured against it
// shows the client and the link alone.
//
//   orbel_network_server --listen ADDR --http-port N --https-port N --cert FILE --key FILE
//                        [--posts-per-connection N]
//
// With --posts-per-connection, each connection is closed after its Nth answer (with
// "Connection: close"), so that the client has to reconnect and may resume its TLS session.
//
// GET /netbench-stats answers "connections=N resumed=N requests=N" for the posts since the
// last such call, and starts counting afresh: the connections that carried a post, and those
// of them whose TLS session was resumed.
#include <httplib.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace {

constexpr int kListenBacklog = 1024;
constexpr int kWorkerThreads = 64;
constexpr time_t kKeepAliveSeconds = 300;
constexpr size_t kUnlimitedPosts = 1000000;

struct Options
{
    std::string address;
    int httpPort = 0;
    int httpsPort = 0;
    std::string certPath;
    std::string keyPath;
    size_t postsPerConnection = kUnlimitedPosts;
};

bool parseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--listen")
            options->address = value;
        else if (flag == "--http-port")
            options->httpPort = std::atoi(value);
        else if (flag == "--https-port")
            options->httpsPort = std::atoi(value);
        else if (flag == "--cert")
            options->certPath = value;
        else if (flag == "--key")
            options->keyPath = value;
        else if (flag == "--posts-per-connection")
            options->postsPerConnection = std::strtoul(value, nullptr, 10);
        else
            return false;
    }
    return argc % 2 == 1 && !options->address.empty() && options->httpPort > 0
           && options->httpsPort > 0 && !options->certPath.empty() && !options->keyPath.empty()
           && options->postsPerConnection > 0;
}

// A connection is known by the client's address and port: every post names them, and a new
// connection from the same client gets a new port.
class ConnectionTally
{
public:
    void countPost(const httplib::Request& request)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_requests;
        if (!m_connections.emplace(request.remote_addr, request.remote_port).second)
            return;
        if (request.ssl && SSL_session_reused(const_cast<SSL*>(request.ssl)))
            ++m_resumed;
    }

    std::string takeSummary()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string summary = "connections=" + std::to_string(m_connections.size())
                                    + " resumed=" + std::to_string(m_resumed)
                                    + " requests=" + std::to_string(m_requests) + "\n";
        m_connections.clear();
        m_resumed = 0;
        m_requests = 0;
        return summary;
    }

private:
    std::mutex m_mutex;
    std::set<std::pair<std::string, int>> m_connections;
    long m_resumed = 0;
    long m_requests = 0;
};

bool serve(httplib::Server& server, ConnectionTally& tally, const Options& options, int port)
{
    server.Post(R"(/.*)", [&tally](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
        // A content reader, because the plain handler refuses form bodies over 8 KiB.
        reader([](const char*, size_t) { return true; });
        tally.countPost(request);
        response.status = 200;
        response.set_content("OK", "text/plain");
    });
    server.Get("/netbench-stats", [&tally](const httplib::Request&, httplib::Response& response) {
        response.set_content(tally.takeSummary(), "text/plain");
    });
    // Without it, the reply's second segment waits for the client's delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(options.postsPerConnection);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // cpp-httplib listens with a backlog of 5; clients that connect at once would see their
    // SYNs dropped and retried a second later, so the backlog is raised after the bind.
    int listenFd = -1;
    server.set_socket_options([&listenFd](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listenFd = fd;
    });
    const char* address = options.address.c_str();
    if (!server.bind_to_port(address, port) || ::listen(listenFd, kListenBacklog) != 0) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", address, port);
        return false;
    }
    std::printf("listening on %s:%d\n", address, port);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s --listen ADDR --http-port N --https-port N --cert FILE --key FILE"
                     " [--posts-per-connection N]\n",
                     argv[0]);
        return 2;
    }
    // Stop on SIGINT/SIGTERM: block them everywhere and wait for them on one thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ConnectionTally httpTally;
    ConnectionTally httpsTally;
    httplib::Server http;
    httplib::SSLServer https(options.certPath.c_str(), options.keyPath.c_str());
    if (!https.is_valid()) {
        std::fprintf(stderr, "cannot load %s and %s\n", options.certPath.c_str(),
                     options.keyPath.c_str());
        return 1;
    }
    if (!serve(http, httpTally, options, options.httpPort)
        || !serve(https, httpsTally, options, options.httpsPort))
        return 1;

    std::thread httpThread([&http] { http.listen_after_bind(); });
    std::thread httpsThread([&https] { https.listen_after_bind(); });
    int received = 0;
    sigwait(&stopSignals, &received);
    // No orderly stop: cpp-httplib's workers would first wait out the keep-alive timeout of
    // every idle connection, and a server that only counts has nothing to finish.
    std::fflush(stdout);
    std::_Exit(0);
}
