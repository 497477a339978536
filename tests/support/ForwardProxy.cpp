/*
 * Relays POST requests to an upstream loopback port and copies back only the status, while GET
 * requests for .pac paths yield a proxy script or 404. The handlers run on the server's threads,
 * so the fetch count and target list they share with the test sit behind one mutex.
 */
#include "support/ForwardProxy.h"

#include <chrono>
#include <stdexcept>

ForwardProxy::ForwardProxy(int upstreamPort, int scriptDelayMs)
    : m_server(new httplib::Server)
    , m_upstreamPort(upstreamPort)
{
    m_server->Get(R"(/.*\.pac)", [this, scriptDelayMs](const httplib::Request& request,
                                                       httplib::Response& response) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counted before the delay, so a test can see a fetch that is still waiting for its
            // script.
            ++m_scriptFetches;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(scriptDelayMs));
        if (request.path != "/proxy.pac") {
            response.status = 404;
            return;
        }
        response.set_content("function FindProxyForURL(url, host) { return \"PROXY " + address()
                                 + "\"; }",
                             "application/x-ns-proxy-autoconfig");
    });
    m_server->Post(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the target is checked, so a request refused with 400 is listed too.
            m_targets.push_back(request.path);
        }
        const size_t scheme = request.path.find("://");
        const size_t pathStart
            = scheme == std::string::npos ? std::string::npos : request.path.find('/', scheme + 3);
        if (pathStart == std::string::npos) {
            response.status = 400;
            return;
        }
        httplib::Client upstream("127.0.0.1", m_upstreamPort);
        const std::string contentType = request.get_header_value("Content-Type");
        const httplib::Result answer = upstream.Post(request.path.substr(pathStart).c_str(),
                                                     request.body, contentType.c_str());
        response.status = answer ? answer->status : 502;
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop() issued before the accept loop runs would be lost, and the destructor's join would
    // hang.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ForwardProxy::~ForwardProxy()
{
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string ForwardProxy::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> ForwardProxy::targets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_targets;
}

int ForwardProxy::scriptFetches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scriptFetches;
}
