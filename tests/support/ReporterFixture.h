#ifndef ORBELREPORT_TESTS_REPORTERFIXTURE_H
#define ORBELREPORT_TESTS_REPORTERFIXTURE_H

#include <OrbelReport.h>

#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

/**
 * A fresh single instance reporting to a loopback server, with a temporary spool directory.
 * The instance is released after each test, so every test starts from zero.
 */
class ReporterFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        reporter()->reportInitialize(m_server.url(), m_spool.path());
        reporter()->init(QStringLiteral("host"), QStringLiteral("1.0"));
    }

    void TearDown() override
    {
        waitForDelivery();
        OrbelReport::release();
    }

    static OrbelReport* reporter() { return OrbelReport::instanse(); }

    /** Waits for delivery and returns every body the server received, sorted. */
    std::vector<std::string> deliveredBodies() const
    {
        waitForDelivery();
        std::vector<std::string> bodies = m_server.bodies();
        std::sort(bodies.begin(), bodies.end());
        return bodies;
    }

    QTemporaryDir m_spool;
    LoopbackServer m_server;
    LogCapture m_log;
};

#endif
