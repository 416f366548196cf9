/*
 * Checks that counters add up across handles, managers and threads. Threads count in a manager of
 * their own, attached to a parent, and reduce() or the end of the thread moves the amounts into
 * the parent's counter of the same name. Totals are therefore read only after the writers are
 * joined or a fold has run.
 */
#include "veltrine/counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "veltrine/detail/builtin_counter.h"

using namespace oru::veltrine;

namespace {

TEST(Counter, GetCreatesOnceAndAddReturnsTotal) {
    CounterManager mgr;
    Counter a = mgr.get("a");
    EXPECT_EQ(a.async(), 0u);
    EXPECT_EQ(a += 5, 5u);
    // A second lookup of the name gives a handle on the same counter, so the 2 added through it
    // shows in the first handle as 7.
    Counter again = mgr["a"];
    EXPECT_EQ(again.async(), 5u);
    EXPECT_EQ(again += 2, 7u);
    EXPECT_EQ(a.value(), 7u);
    EXPECT_EQ(mgr.counters_.size(), 1u);
}

TEST(Counter, ReduceFoldsChildrenIntoParent) {
    auto parent = std::make_shared<CounterManager>();
    CounterManager child;
    child.set_parent(parent);
    child.set_parent(parent);  // attaching twice lists the child once
    EXPECT_EQ(parent->child_count(), 1u);
    child.get("only_in_child") += 3;
    parent->reduce();
    EXPECT_EQ(parent->get("only_in_child").async(), 3u);
    // Folding moves the amount instead of copying it. The child is back at 0, so the second
    // reduce() leaves the parent at 3, not 6.
    EXPECT_EQ(child.get("only_in_child").async(), 0u);
    parent->reduce();
    EXPECT_EQ(parent->get("only_in_child").async(), 3u);
}

TEST(Counter, ThreadExitFoldsAndDetaches) {
    auto global = global_counter_manager();
    size_t before = global->get("requests").async();
    size_t children_before = global->child_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([global] {
            local_counter_manager().set_parent(global);
            for (int i = 0; i < 1000; ++i) local_builtin_counter().requests += 1;
            local_counter("custom") += 2;
        });
    // No reduce() is called here: the end of each thread folds its counts and takes its manager
    // off the parent's list.
    for (auto& th : threads) th.join();
    EXPECT_EQ(global->get("requests").async(), before + 4000);
    // One run adds 4 * 2 = 8, so the remainder stays 0 even when the test is repeated in one
    // process.
    EXPECT_EQ(global_counter("custom").async() % 8, 0u);
    EXPECT_EQ(global->child_count(), children_before);
}

TEST(Counter, ConcurrentFoldsLoseNothing) {
    auto parent = std::make_shared<CounterManager>();
    std::atomic<bool> stop{false};
    std::thread folder([&] {
        while (!stop) parent->reduce();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([parent] {
            local_counter_manager().set_parent(parent);
            for (int i = 0; i < 20000; ++i) local_builtin_counter().traffic_in += 3;
        });
    for (auto& th : threads) th.join();
    // Set only after the writers are joined, so that folds overlap with their additions; the
    // reduce() below then picks up whatever the loop left.
    stop = true;
    folder.join();
    parent->reduce();
    EXPECT_EQ(parent->get("traffic_in").async(), 4u * 20000u * 3u);
}

TEST(Counter, BuiltinRecordHasNamedMembers) {
    BuiltinCounter& mine = local_builtin_counter();
    mine.response_processor_failed += 1;
    EXPECT_EQ(local_counter("response_processor_failed").async(), 1u);
    // The built-in record alone accounts for these 19, so a new built-in counter changes this
    // number.
    EXPECT_EQ(local_counter_manager().counters_.size(), 19u);
    global_builtin_counter().connections += 1;
    EXPECT_GE(global_counter("connections").async(), 1u);
}

}  // namespace
