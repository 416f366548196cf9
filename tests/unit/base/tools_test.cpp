#include "veltrine/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "veltrine/logging.h"

namespace {

TEST(Tools, StrokeIsPerThread) {
    int seen_other = -1;
    std::thread t([&] {
        EXPECT_EQ(stroke_set(5), 0);
        EXPECT_EQ(stroke_get(), 5);
        std::thread([&] { seen_other = stroke_get(); }).join();
    });
    t.join();
    EXPECT_EQ(seen_other, 0);
    EXPECT_EQ(stroke_get(), 0);
}

TEST(Tools, InterfaceAddress) {
    const char* lo = get_interface_address("lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_STREQ(lo, "127.0.0.1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_interface_address("no-such-if0"), nullptr);
    EXPECT_EQ(get_interface_address(nullptr), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO] cannot find interface no-such-if0 of AF_INET\n"), std::string::npos) << err;
}

TEST(Tools, LogThresholds) {
    struct Case {
        int level;
        const char* expected;
    };
    const Case cases[] = {
        {0, ""},
        {2, "[ERROR] e\n"},
        {3, "[ERROR] e\n[WARN] w\n"},
        {4, "[ERROR] e\n[WARN] w\n[INFO] i\n"},
        {5, "[ERROR] e\n[WARN] w\n[INFO] i\n[DEBUG] d\n"},
    };
    int saved = current_loglevel();
    EXPECT_EQ(saved, 4);
    for (const auto& c : cases) {
        set_current_loglevel(c.level);
        testing::internal::CaptureStderr();
        LOG_ERROR("e");
        LOG_WARN("w");
        LOG_INFO("i");
        LOG_DEBUG("d");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.level;
    }
    set_current_loglevel(saved);
}

}  // namespace
