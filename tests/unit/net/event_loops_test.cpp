/*
 * Checks that EventLoops hands out its io_contexts in rotation, runs applied work on each worker,
 * returns from run() once another thread has called stop(), keeps a worker going after a handler
 * throws and refuses zero threads. Handlers run on the worker threads, so results come back
 * through promises, and those waits end after five seconds instead of hanging.
 */
#include "veltrine/event_loops.h"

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

TEST(EventLoops, RoundRobinAcrossLoops) {
    EventLoops ctx(3);
    boost::asio::io_context* seen[6];
    for (auto& s : seen) s = &ctx.next_io();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_EQ(seen[0], seen[3]);
    EXPECT_EQ(seen[1], seen[4]);
    EXPECT_EQ(seen[2], seen[5]);
    // Asked after six next_io() calls, so first_io() must stay with the loop handed out first,
    // wherever the rotation stands.
    EXPECT_EQ(&ctx.first_io(), seen[0]);
}

TEST(EventLoops, ApplyRunsOncePerWorkerWithStrokeSet) {
    EventLoops ctx(4);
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
        // Counted last: when the fourth call fulfils the promise, all four inserts are done and
        // ids can be read without the lock.
        if (++calls == 4) done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(strokes.load(), 4);
    EXPECT_EQ(stroke_get(), 0);  // not a worker
}

TEST(EventLoops, StopThenRunReturns) {
    EventLoops ctx(2);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.stop();
    });
    ctx.run();
    stopper.join();
}

TEST(EventLoops, WorkerSurvivesThrowingHandler) {
    EventLoops ctx(1);
    testing::internal::CaptureStderr();
    boost::asio::post(ctx.first_io(), [] { throw std::runtime_error("handler broke"); });
    std::promise<void> after;
    // Queued behind the throwing handler on a one-worker loop, so its completion shows that the
    // worker went on.
    boost::asio::post(ctx.first_io(), [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] worker handler failed: handler broke"), std::string::npos) << err;
}

TEST(EventLoops, NeedsAtLeastOneThread) { EXPECT_THROW(EventLoops(0), std::invalid_argument); }

}  // namespace
