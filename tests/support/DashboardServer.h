#ifndef ORBELREPORT_TESTS_DASHBOARDSERVER_H
#define ORBELREPORT_TESTS_DASHBOARDSERVER_H

#include "dashboard/DashboardRoutes.h"
#include "http/HttpServer.h"

/** The collector's HTTP server with only the dashboard's routes, on an ephemeral 127.0.0.1 port. */
class DashboardServer
{
public:
    explicit DashboardServer(const OrbelCollector::DashboardOptions& options);
    ~DashboardServer();

    int port() const { return m_port; }

private:
    OrbelCollector::HttpServer m_server;
    int m_port = -1;
};

#endif
