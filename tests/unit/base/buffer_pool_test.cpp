#include "veltrine/detail/buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace oru::veltrine;

namespace {

TEST(BufferPool, TakesExactSizesAndReusesWhatCameBack) {
    for (size_t size : {size_t{1}, buffer_pool::kMinSize - 1, buffer_pool::kMinSize, size_t{70000}, size_t{1} << 20})
        EXPECT_EQ(buffer_pool::take(size).size(), size);

    std::string a = buffer_pool::take(100000);
    const char* pages = a.data();
    buffer_pool::give(std::move(a));
    // A smaller request of the same size class gets the same memory back.
    std::string b = buffer_pool::take(70000);
    EXPECT_EQ(b.data(), pages);
    EXPECT_EQ(b.size(), 70000u);
}

TEST(BufferPool, SmallBuffersAreNotKept) {
    const size_t before = buffer_pool::held_bytes();
    std::string s(buffer_pool::kMinSize / 2, 'x');
    buffer_pool::give(std::move(s));
    EXPECT_EQ(buffer_pool::held_bytes(), before);
}

TEST(BufferPool, HoldsNoMoreThanItsBoundAfterABurst) {
    // Far more buffers come back than the pool keeps.
    std::vector<std::string> burst;
    for (size_t i = 0; i < 2 * buffer_pool::kMaxBytes / (1 << 20); ++i) burst.push_back(buffer_pool::take(1 << 20));
    for (std::string& s : burst) buffer_pool::give(std::move(s));
    EXPECT_LE(buffer_pool::held_bytes(), buffer_pool::kMaxBytes);
    EXPECT_GT(buffer_pool::held_bytes(), 0u);
}

TEST(BufferPool, WhatStaysUnusedForASecondIsFreed) {
    std::vector<std::string> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(buffer_pool::take(200000));
    for (std::string& s : burst) buffer_pool::give(std::move(s));
    ASSERT_GE(buffer_pool::held_bytes(), 8u * 200000);
    // Two looks a second apart: the buffers sat unused through a whole
    // period between them, so the second frees them.
    for (int look = 0; look < 2; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        buffer_pool::give(std::string(buffer_pool::kMinSize, 'x'));
    }
    EXPECT_LT(buffer_pool::held_bytes(), 200000u);
}

TEST(BufferPool, BuffersMoveBetweenThreads) {
    // Taken on one thread and given back on another, as bodies and replies are.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::string s = buffer_pool::take(static_cast<size_t>(20000 + 1000 * t + i));
                s[0] = 'a';
                std::thread([s = std::move(s)]() mutable { buffer_pool::give(std::move(s)); }).join();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(buffer_pool::held_bytes(), buffer_pool::kMaxBytes);
}

}  // namespace
