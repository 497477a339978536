#include "support/DashboardServer.h"

#include <chrono>

DashboardServer::DashboardServer(const OrbelCollector::DashboardOptions& options)
{
    m_server.set_tcp_nodelay(true);
    OrbelCollector::registerDashboardRoutes(m_server, options);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port > 0)
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    for (int i = 0; i < 500 && m_port > 0 && !m_server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

DashboardServer::~DashboardServer()
{
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void DashboardServer::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}
