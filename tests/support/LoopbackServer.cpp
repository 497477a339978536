#include "support/LoopbackServer.h"

#include "support/Sockets.h"

#include <chrono>
#include <stdexcept>

LoopbackServer::LoopbackServer(KeepAlive keepAlive)
    : m_server(new httplib::Server)
{
    start(keepAlive);
}

LoopbackServer::LoopbackServer(KeepAlive keepAlive, int port)
    : m_server(new httplib::Server)
{
    start(keepAlive, port);
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
LoopbackServer::LoopbackServer(KeepAlive keepAlive, const std::string& certPath,
                               const std::string& keyPath)
    : m_server(new httplib::SSLServer(certPath.c_str(), keyPath.c_str()))
    , m_tls(true)
{
    // Checked before start(), so a certificate or key that cannot be loaded throws before any
    // thread exists.
    if (!m_server->is_valid())
        throw std::runtime_error("cannot load the test certificate");
    start(keepAlive);
}
#endif

void LoopbackServer::start(KeepAlive keepAlive, int port)
{
    // A content reader, because the plain handler refuses form bodies over 8 KiB with 413.
    m_server->Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
        std::string body;
        reader([&body](const char* data, size_t length) {
            body.append(data, length);
            return true;
        });
        const auto arrivedAt = std::chrono::steady_clock::now();
        const int atOnce = ++m_atOnce;
        for (int most = m_mostAtOnce;
             atOnce > most && !m_mostAtOnce.compare_exchange_weak(most, atOnce);) {}
        std::string reply;
        std::vector<std::pair<std::string, std::string>> headers;
        const int index = m_requestCount++;
        if (m_recording) {
            std::lock_guard<std::mutex> lock(m_mutex);
            RecordedRequest recorded;
            recorded.method = request.method;
            recorded.path = request.path;
            recorded.headers.insert(request.headers.begin(), request.headers.end());
            recorded.body = std::move(body);
            recorded.remotePort = request.remote_port;
            recorded.arrivedAt = arrivedAt;
            m_requests.push_back(std::move(recorded));
            reply = m_responseBody;
            headers = m_responseHeaders;
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            reply = m_responseBody;
            headers = m_responseHeaders;
        }
        int status = m_status.load();
        int delay = m_delayMs.load();
        std::function<ScriptedAnswer(int)> script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            script = m_script;
        }
        if (script) {
            ScriptedAnswer answer = script(index);
            status = answer.status;
            delay = answer.delayMs;
            headers = std::move(answer.headers);
        }
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        response.status = status;
        for (const auto& header : headers)
            response.set_header(header.first, header.second);
        response.set_content(reply, "text/plain");
        --m_atOnce;
    });
    // Without it, the reply's second segment waits for the client's delayed ACK (about 40 ms).
    m_server->set_tcp_nodelay(true);
    // cpp-httplib's pool follows the core count (8 threads on two cores): every transfer the
    // library may hold open at once, and more, must be able to wait on an answer here.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    m_server->set_keep_alive_max_count(keepAlive == KeepAlive::On ? 1000000 : 1);
    m_server->set_payload_max_length(size_t{64} * 1024 * 1024);
    // cpp-httplib listens with a backlog of 5: ten clients connecting at once would see SYNs
    // dropped and retried a second later. Keep the listening socket to raise it after the bind.
    socket_t listenFd = kNoSocket;
    m_server->set_socket_options([&listenFd](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        listenFd = fd;
    });
    if (port == 0)
        m_port = m_server->bind_to_any_port("127.0.0.1");
    else
        m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    ::listen(listenFd, 1024);
    // The socket already listens after the bind, so early connections wait in its backlog.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() before the accept loop has started would be lost and the join would hang.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::stop()
{
    m_server->stop();
    // A test may call stop() itself before the destructor does; the second call finds nothing to
    // join.
    if (m_thread.joinable())
        m_thread.join();
}

QString LoopbackServer::url(const char* path) const
{
    return (m_tls ? QStringLiteral("https://127.0.0.1:") : QStringLiteral("http://127.0.0.1:"))
           + QString::number(m_port) + QString::fromUtf8(path);
}

void LoopbackServer::setResponseBody(const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responseBody = body;
}

void LoopbackServer::setScript(std::function<ScriptedAnswer(int index)> script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

void LoopbackServer::addResponseHeader(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responseHeaders.emplace_back(name, value);
}

std::vector<RecordedRequest> LoopbackServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> LoopbackServer::takeRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> taken;
    // Swapping under the lock means a request arriving meanwhile is either in this batch or kept
    // for the next, never lost between a copy and a clear.
    taken.swap(m_requests);
    return taken;
}

std::vector<std::string> LoopbackServer::bodies() const
{
    std::vector<std::string> result;
    // requests() takes the mutex itself, so it must not be held here: std::mutex cannot be locked
    // twice by one thread.
    for (const RecordedRequest& request : requests())
        result.push_back(request.body);
    return result;
}

int closedLoopbackPort()
{
    const SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 always binds; getsockname then names the port the kernel drew.
    static_cast<void>(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket was bound but never put into listening, and closing it gives the port back to the
    // system.
    closeSocket(fd);
    return ntohs(address.sin_port);
}

QString closedLoopbackUrl()
{
    return QStringLiteral("http://127.0.0.1:%1/report").arg(closedLoopbackPort());
}
