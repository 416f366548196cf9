#include "veltrine/endpoint_synchronizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "veltrine/property.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

// Nothing listens on the cache server: every refresh fails at once.
void no_cache_server() {
    default_properties().put<std::string>("network.cache_server", "127.0.0.1");
    default_properties().put<std::string>("network.cache_server_port", "1");
}

TEST(EndpointSynchronizer, StopIsIdempotentAndSafeWithoutStart) {
    no_cache_server();
    EndpointSynchronizer never_started("ns", "region");
    never_started.stop();
    never_started.stop();
    EXPECT_FALSE(never_started.has_endpoint());

    EndpointSynchronizer twice("ns", "region");
    twice.start();
    twice.start();
    twice.stop();
    twice.stop();
    // Started again after a stop, then destroyed while started.
    twice.start();
    std::this_thread::sleep_for(150ms);
}

TEST(EndpointSynchronizer, DestroyedWhileStartedWithoutAStop) {
    no_cache_server();
    testing::internal::CaptureStderr();
    {
        EndpointSynchronizer sync("ns", "region");
        sync.start();
        std::this_thread::sleep_for(300ms);  // one failed refresh, then waiting for the next
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] failed to get endpoints of ns. err: 1\n"), std::string::npos) << log;
    // The wait that the destruction cancelled says nothing.
    EXPECT_EQ(log.find("ignore unexpected endpoint sync timer exception"), std::string::npos) << log;
}

}  // namespace
