// A test whose configuration map is a fresh local one that knows the product code K07; the
// map is deleted after the test.
#ifndef AGENT_BASE_TEST_CONFIGMAP_FIXTURE_H
#define AGENT_BASE_TEST_CONFIGMAP_FIXTURE_H

#include "environment_keeper.h"
#include "configmap.h"

#include <gtest/gtest.h>

#include <optional>

class LocalConfigMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.emplace();
        configMap = new ConfigMapAgent();
        configMap->initializeLocalMap();
        set("ZRB_PRODUCT_CODE", "K07");
    }
    void TearDown() override {
        delete configMap;
        configMap = nullptr;
        environment_.reset();
    }
    std::optional<testutil::EnvironmentKeeper> environment_;
    static void set(const char *name, const char *value) { configMap->setEnvProperty(name, value, true, false); }
};

#endif
