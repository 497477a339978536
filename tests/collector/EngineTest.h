#ifndef ORBELREPORT_TESTS_COLLECTOR_ENGINETEST_H
#define ORBELREPORT_TESTS_COLLECTOR_ENGINETEST_H

#include "collector/StoreEngines.h"
#include "store/Database.h"
#include "store/Store.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

/**
 * A test run once for each engine of the build, on a location nothing has used, in a folder of
 * its own; skipped, with the reason, where the engine cannot run here. Instantiate a suite with
 * INSTANTIATE_ENGINE_TEST_SUITE.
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

    /** The writer's store at @p location (the test's own by default), made and migrated as the
     * collector does; null, with the failure reported, when it cannot be opened. */
    std::unique_ptr<OrbelCollector::Store> openTestStore(const std::string& location = {}) const
    {
        std::string error;
        std::unique_ptr<OrbelCollector::Store> store
            = OrbelCollector::openStore(location.empty() ? m_location : location, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    /** A reader's connection to the test's store, made and migrated first; null, with the
     * failure reported, when either fails. */
    std::unique_ptr<OrbelCollector::Database> openTestDatabase() const
    {
        if (!openTestStore())
            return nullptr;
        std::string error;
        std::unique_ptr<OrbelCollector::Database> db
            = OrbelCollector::openDatabase(m_location, &error);
        EXPECT_TRUE(db) << error;
        return db;
    }

    QTemporaryDir m_dir;
    std::string m_location;
};

/** A test's name for the engine it runs on: "SQLite", "PostgreSQL". */
inline std::string engineTestName(const ::testing::TestParamInfo<StoreEngine>& engine)
{
    return engine.param.name;
}

/** Runs every test of @p suite (an EngineTest) once on each engine of the build. */
#define INSTANTIATE_ENGINE_TEST_SUITE(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::ValuesIn(storeEngines()), engineTestName)

#endif
