/*
 * Serves the dashboard for as long as the object lives; routes are registered before the start,
 * and the port is set only if that succeeds.
 */
#include "support/DashboardServer.h"

DashboardServer::DashboardServer(const OrbelCollector::DashboardOptions& options)
    : m_server(OrbelCollector::HttpServerOptions{})
{
    OrbelCollector::registerDashboardRoutes(m_server, options);
    std::string error;
    if (m_server.start(&error))
        m_port = m_server.port();
}

DashboardServer::~DashboardServer()
{
    m_server.stop();
}
