/*
 * Checks how framework.health_status follows the two readiness flags, rpc.ready and model.ready,
 * through listeners on the shared default properties. Each test puts flags in some order and reads
 * back the status, where -1 is the undecided start, 0 is reached once both flags are 1, and a
 * forced 1 stays.
 */
#include <gtest/gtest.h>

#include <string>

#include "veltrine/core.h"
#include "veltrine/handlers.h"
#include "veltrine/property.h"

using namespace oru::veltrine;

namespace {

class Health : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // What the service factory does for each new service.
        default_properties().listen<int>(
            "rpc.ready", [](int) { update_health(); }, EDGE);
    }
    void SetUp() override {
        auto& p = default_properties();
        // The properties outlive a test, so all three are put back. The status comes last, so that
        // nothing set off by the flags can replace the -1.
        p.put<int>("rpc.ready", 0);
        p.put<int>("model.ready", 0);
        p.put<int>("framework.health_status", -1);
    }
    static int health() { return default_properties().get_integer("framework.health_status", -1); }
};

TEST_F(Health, FollowsReadinessInEitherOrder) {
    for (bool rpc_first : {true, false}) {
        // GoogleTest calls SetUp once per test, so the second order needs its own reset.
        SetUp();
        auto& p = default_properties();
        p.put<int>(rpc_first ? "rpc.ready" : "model.ready", 1);
        EXPECT_EQ(health(), -1) << rpc_first;
        p.put<int>(rpc_first ? "model.ready" : "rpc.ready", 1);
        EXPECT_EQ(health(), 0) << rpc_first;
    }
}

TEST_F(Health, ForcedUnhealthyStays) {
    auto& p = default_properties();
    p.put<int>("framework.health_status", 1);
    p.put<int>("rpc.ready", 1);
    p.put<int>("model.ready", 1);
    p.put<int>("rpc.ready", 1);
    EXPECT_EQ(health(), 1);
}

TEST_F(Health, DroppedFlagDoesNotTurnUnhealthy) {
    auto& p = default_properties();
    p.put<int>("rpc.ready", 1);
    p.put<int>("model.ready", 1);
    ASSERT_EQ(health(), 0);
    p.put<int>("model.ready", 0);
    p.put<int>("rpc.ready", 0);
    EXPECT_EQ(health(), 0);
}

TEST_F(Health, OtherValuesAreNotReady) {
    auto& p = default_properties();
    p.put<int>("rpc.ready", 2);
    p.put<int>("model.ready", 1);
    EXPECT_EQ(health(), -1);
    // Replaces the int with a string, which must not count as ready either.
    p.put<std::string>("rpc.ready", "yes");
    EXPECT_EQ(health(), -1);
}

}  // namespace
