#ifndef ORBELREPORT_TESTS_COLLECTOR_ENGINETEST_H
#define ORBELREPORT_TESTS_COLLECTOR_ENGINETEST_H

#include "collector/StoreEngines.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

/**
 * A test run once for each engine of the build, on a location nothing has used, in a folder of
 * its own; skipped, with the reason, where the engine cannot run here.
 */
class EngineTest : public ::testing::TestWithParam<StoreEngine>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        std::string whyNot;
        m_location = GetParam().freshLocation(m_dir.path().toStdString(), &whyNot);
        if (m_location.empty())
            GTEST_SKIP() << whyNot;
    }

    /** True when this SetUp() skipped or failed: a derived SetUp() then goes no further. */
    bool engineMissing() const { return IsSkipped() || HasFatalFailure(); }

    QTemporaryDir m_dir;
    std::string m_location;
};

#endif
