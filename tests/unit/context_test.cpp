#include "veltrine/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "veltrine/tools.h"

using namespace oru::veltrine;

namespace {

TEST(Context, RoundRobinAcrossLoops) {
    Context ctx(3);
    boost::asio::io_context* seen[6];
    for (auto& s : seen) s = &ctx.next_io();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_EQ(seen[0], seen[3]);
    EXPECT_EQ(seen[1], seen[4]);
    EXPECT_EQ(seen[2], seen[5]);
    EXPECT_EQ(&ctx.first_io(), seen[0]);
}

TEST(Context, ApplyRunsOncePerWorkerWithStrokeSet) {
    Context ctx(4);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> calls{0}, strokes{0};
    std::promise<void> done;
    ctx.apply([&] {
        {
            std::lock_guard<std::mutex> g(m);
            ids.insert(std::this_thread::get_id());
        }
        if (stroke_get() == 1) ++strokes;
        if (++calls == 4) done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(strokes.load(), 4);
    EXPECT_EQ(stroke_get(), 0);  // not a worker
}

TEST(Context, StopThenRunReturns) {
    Context ctx(2);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.stop();
    });
    ctx.run();
    stopper.join();
}

TEST(Context, WorkerSurvivesThrowingHandler) {
    Context ctx(1);
    testing::internal::CaptureStderr();
    boost::asio::post(ctx.first_io(), [] { throw std::runtime_error("handler broke"); });
    std::promise<void> after;
    boost::asio::post(ctx.first_io(), [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] worker handler failed: handler broke"), std::string::npos) << err;
}

TEST(Context, NeedsAtLeastOneThread) { EXPECT_THROW(Context(0), std::invalid_argument); }

TEST(Context, DependenciesAreKeptNotRun) {
    bool ran = false;
    auto token = std::make_shared<int>(1);
    {
        Context ctx(1);
        ctx.with(Dependency([&ran, token] { ran = true; }));
        ctx.with(Context::DependencyFactory([&](Context& c) {
            EXPECT_EQ(&c, &ctx);
            return Dependency([] {});
        }));
        EXPECT_EQ(ctx.__deps__.size(), 2u);
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
