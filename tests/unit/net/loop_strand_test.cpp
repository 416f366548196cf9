#include "veltrine/detail/loop_strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "veltrine/event_loops.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A loop run by `threads` threads; one thread makes it a loop like a
// context's event loop, marked as such.
struct Loop {
    explicit Loop(int threads = 1) {
        if (threads == 1) LoopStrand::mark_one_thread(io);
        for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    }
    ~Loop() {
        work.reset();
        for (auto& t : pool) t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    // Runs `f` on the loop and waits for it.
    template <typename F>
    void on_loop(F f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
};

TEST(LoopStrand, WorkFromOtherThreadsRunsInTurnOnTheLoop) {
    Loop loop;
    LoopStrand strand(loop.io);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                strand.dispatch([&, t, i] {
                    if (strand.running_in_this_thread() && loop.io.get_executor().running_in_this_thread())
                        inside.fetch_add(1);
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(t * 1000 + i);
                });
        });
    for (auto& s : senders) s.join();
    loop.on_loop([] {});
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), 4000u);
    EXPECT_EQ(inside.load(), 4000);
    // Each sender's work ran in the order it was handed over.
    std::vector<int> last(4, -1);
    for (int v : order) {
        EXPECT_GT(v % 1000, last[static_cast<size_t>(v / 1000)]);
        last[static_cast<size_t>(v / 1000)] = v % 1000;
    }
}

TEST(LoopStrand, DispatchRunsAtOnceOnItsLoopOnlyWhenNothingWaits) {
    Loop loop;
    LoopStrand strand(loop.io);
    EXPECT_FALSE(strand.running_in_this_thread());
    std::vector<std::string> seen;
    loop.on_loop([&] {
        // On the loop, nothing handed over waits: at once, and inside.
        strand.dispatch([&] {
            EXPECT_TRUE(strand.running_in_this_thread());
            seen.push_back("first");
            // From inside: at once, before what follows.
            strand.dispatch([&] { seen.push_back("nested"); });
            seen.push_back("after nested");
        });
        EXPECT_FALSE(strand.running_in_this_thread());
        // Once work waits, a dispatch on the loop goes after it.
        strand.post([&] { seen.push_back("posted"); });
        strand.dispatch([&] { seen.push_back("dispatched behind"); });
        seen.push_back("end of handler");
    });
    loop.on_loop([] {});
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "nested", "after nested", "end of handler", "posted",
                                              "dispatched behind"}));
}

TEST(LoopStrand, AnotherThreadNeverRunsTheWorkItself) {
    Loop loop;
    LoopStrand strand(loop.io);
    std::promise<std::thread::id> ran;
    strand.dispatch([&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(ran.get_future().get(), loop.pool.front().get_id());
}

// A loop that several threads run gives each connection a strand of its
// own: its work never overlaps and keeps each sender's order, however many
// threads hand it over and however many run the loop.
TEST(LoopStrand, OnALoopOfSeveralThreadsWorkStillRunsOneAtATimeInTurn) {
    Loop loop(4);
    LoopStrand strand(loop.io);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> nested_inline{0};
    std::vector<int> order;  // touched by the strand's work only
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto step = [&, t, i] {
                    if (inside.fetch_add(1) != 0) overlap = true;
                    EXPECT_TRUE(strand.running_in_this_thread());
                    // Handed over from inside: runs at once, still alone.
                    bool ran = false;
                    strand.dispatch([&] { ran = true; });
                    if (ran) nested_inline.fetch_add(1);
                    order.push_back(t * 10000 + i);
                    inside.fetch_sub(1);
                };
                if (i % 2)
                    strand.post(step);
                else
                    strand.dispatch(step);
            }
        });
    for (auto& s : senders) s.join();
    std::promise<void> done;
    strand.post([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(nested_inline.load(), 8000);
    ASSERT_EQ(order.size(), 8000u);
    std::vector<int> last(4, -1);
    for (int v : order) {
        EXPECT_GT(v % 10000, last[static_cast<size_t>(v / 10000)]);
        last[static_cast<size_t>(v / 10000)] = v % 10000;
    }
    EXPECT_FALSE(strand.running_in_this_thread());
}

TEST(LoopStrand, OnlyMarkedLoopsCountAsOneThreadAndEventLoopsAreMarked) {
    asio::io_context plain;
    EXPECT_FALSE(LoopStrand::one_thread(plain));
    asio::io_context marked;
    LoopStrand::mark_one_thread(marked);
    EXPECT_TRUE(LoopStrand::one_thread(marked));
    EventLoops loops(2);
    EXPECT_TRUE(LoopStrand::one_thread(loops.next_io()));
    EXPECT_TRUE(LoopStrand::one_thread(loops.next_io()));
}

}  // namespace
