#ifndef ORBELREPORT_TESTS_DASHBOARDSERVER_H
#define ORBELREPORT_TESTS_DASHBOARDSERVER_H

#include "dashboard/DashboardRoutes.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

/** An httplib server with only the dashboard's routes, on an ephemeral 127.0.0.1 port. */
class DashboardServer
{
public:
    explicit DashboardServer(const OrbelCollector::DashboardOptions& options);
    ~DashboardServer();

    int port() const { return m_port; }
    /** Blocks until the server stops (for a standalone process). */
    void wait();

private:
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
};

#endif
