#include "http/Listener.h"

#include <sys/socket.h>

namespace OrbelCollector {
namespace {

// cpp-httplib listens with a backlog of 5; bursts of new clients need far more.
constexpr int kListenBacklog = 1024;
// Clients keep their connection for many reports; an idle one holds a worker this long.
constexpr time_t kKeepAliveIdleSeconds = 60;
constexpr size_t kKeepAliveMaxRequests = 100000;

} // namespace

std::unique_ptr<httplib::Server> makeServer(const std::string& tlsCert, const std::string& tlsKey)
{
    if (tlsCert.empty())
        return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(tlsCert.c_str(), tlsKey.c_str());
    if (!server->is_valid())
        return nullptr;
    return server;
}

void configureConnections(httplib::Server& server, int workers)
{
    const size_t threads = static_cast<size_t>(workers);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_timeout(kKeepAliveIdleSeconds);
    server.set_keep_alive_max_count(kKeepAliveMaxRequests);
    server.set_tcp_nodelay(true);
}

// The backlog is fixed inside cpp-httplib; listen() on a socket that already listens only
// changes it, so the socket is noted as it is made and listened on again after the bind.
int bindServer(httplib::Server& server, const std::string& host, int port)
{
    int listening = -1;
    server.set_socket_options([&listening](int socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = socket;
    });
    const int bound = port == 0 ? server.bind_to_any_port(host.c_str())
                                : (server.bind_to_port(host.c_str(), port) ? port : -1);
    if (bound > 0 && listening >= 0)
        ::listen(listening, kListenBacklog);
    return bound;
}

} // namespace OrbelCollector
