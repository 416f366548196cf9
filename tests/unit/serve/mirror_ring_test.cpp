/*
 * Exercises the ring queue, the per-thread rings that MirrorData captures messages into, and the
 * Notifier that visits those rings. Producers fill their own ring through capture(), and notify()
 * hands each registered ring to the handler for draining. The capture switch and the handler are
 * shared by all threads, so tests that need capture switch it on first and those that set a
 * handler remove it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/mirror.h"

using namespace oru::veltrine;

namespace {

TEST(CircleQueue, KeepsOneSlotFreeAndOrderAcrossWraps) {
    CircleQueue<int, 8> q;
    int next_in = 0;
    int next_out = 0;
    // Fill to capacity, then take a few and refill, many times round the ring.
    for (int round = 0; round < 50; ++round) {
        while (q.enqueue(int(next_in))) ++next_in;
        // Of 8 slots 7 can be used.
        EXPECT_EQ(q.size(), 7u) << round;
        int v = -1;
        // Takes 1 to 7 items depending on the round, so the wrap falls at changing positions and
        // the ring is sometimes emptied completely.
        for (int k = 0; k < 1 + round % 7; ++k) {
            ASSERT_TRUE(q.dequeue(v));
            EXPECT_EQ(v, next_out++);
        }
    }
    int v = -1;
    while (q.dequeue(v)) EXPECT_EQ(v, next_out++);
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.dequeue(v));
}

TEST(CircleQueue, FullSizeRingHolds65535) {
    auto q = std::make_unique<Queue<std::unique_ptr<MirrorMsg>>>();
    uint64_t n = 0;
    while (q->enqueue(std::make_unique<MirrorMsg>("m"))) ++n;
    EXPECT_EQ(n, 65535u);
    EXPECT_EQ(q->size(), 65535u);
    std::unique_ptr<MirrorMsg> m;
    ASSERT_TRUE(q->dequeue(m));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "m");
    EXPECT_TRUE(q->enqueue(std::make_unique<MirrorMsg>("again")));
    // Clears a nearly full ring of owning pointers, not just an empty one.
    MirrorData::clear(*q);
    EXPECT_EQ(q->size(), 0u);
}

// Runs `body` on a thread of its own and waits for it (and its ring's end).
template <typename F>
void on_thread(F&& body) {
    // Joining before returning keeps the caller's by-reference captures valid while the body runs.
    std::thread t(std::forward<F>(body));
    t.join();
}

TEST(MirrorData, CapRefusesUntilTheConsumerTakesOne) {
    MirrorData::enable(true);
    on_thread([] {
        for (uint64_t i = 0; i < MirrorData::kMaxSize; ++i) ASSERT_TRUE(MirrorData::capture("x")) << i;
        EXPECT_FALSE(MirrorData::capture("over"));
        EXPECT_EQ(MirrorData::local().mirror_queue_.size(), MirrorData::kMaxSize);
        std::unique_ptr<MirrorMsg> m;
        // Taking one message makes room for exactly one more: the cap limits what is waiting, not
        // the total ever captured.
        ASSERT_TRUE(MirrorData::local().mirror_queue_.dequeue(m));
        EXPECT_TRUE(MirrorData::capture("fits"));
        EXPECT_FALSE(MirrorData::capture("over"));
    });
}

TEST(MirrorData, ProducerThreadEndStopsCaptureEverywhere) {
    // Other threads may already have a ring registered, so the test compares against this count
    // and not against zero.
    const size_t before = MirrorData::notifier().size();
    MirrorData::enable(true);
    on_thread([&] {
        EXPECT_TRUE(MirrorData::capture("body"));
        EXPECT_EQ(MirrorData::notifier().size(), before + 1);
    });
    // The end of a single producer thread turns the switch off for the whole process, which is why
    // the last capture fails on this thread as well.
    EXPECT_FALSE(MirrorData::enable());
    EXPECT_EQ(MirrorData::notifier().size(), before);
    EXPECT_FALSE(MirrorData::capture("dropped"));
}

TEST(MirrorData, SingleProducerSingleConsumerDeliversEverythingInOrder) {
    constexpr int kCount = 200000;  // wraps the ring several times
    MirrorData::enable(true);
    std::atomic<bool> consumed{false};
    std::vector<std::string> got;
    got.reserve(kCount);
    // The handler runs on the thread that calls notify(), here the consumer, so got is written by
    // one thread and read by the test only after the joins.
    MirrorData::set_handler([&](MirrorQueue& q) {
        std::unique_ptr<MirrorMsg> m;
        while (q.dequeue(m)) got.push_back(std::move(m->data));
    });

    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            if (MirrorData::capture(std::to_string(i)))
                ++i;
            else
                std::this_thread::yield();  // at the cap: wait for the consumer
        }
        // The ring's end drops what is left, so stay until all was taken.
        while (!consumed.load()) std::this_thread::yield();
    });
    std::thread consumer([&] {
        while (got.size() < static_cast<size_t>(kCount)) {
            MirrorData::notify();
            std::this_thread::yield();
        }
        consumed = true;
    });
    consumer.join();
    producer.join();
    // The handler refers to got, a local of this test, and must be gone before the test returns.
    MirrorData::set_handler(nullptr);

    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
}

TEST(MirrorData, SwitchingOffDrainsEveryRingAndKeepsTheHandler) {
    MirrorData::enable(true);
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            // Producer p leaves p + 1 messages, which gives the 1 + 2 + 3 expected below.
            for (int i = 0; i <= p; ++i) MirrorData::capture("m");
            // Counted only after the captures, so at three the rings are known to be filled.
            ready.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    while (ready.load() < 3) std::this_thread::yield();

    int visits = 0;
    MirrorData::set_handler([&](MirrorQueue&) { ++visits; });
    uint64_t waiting = 0;
    MirrorData::notifier().visit([&](MirrorData& d) { waiting += d.mirror_queue_.size(); });
    EXPECT_EQ(waiting, 1u + 2u + 3u);

    MirrorData::enable(false);
    waiting = 0;
    MirrorData::notifier().visit([&](MirrorData& d) { waiting += d.mirror_queue_.size(); });
    EXPECT_EQ(waiting, 0u);
    EXPECT_FALSE(MirrorData::capture("off"));
    MirrorData::notify();
    // One notify() accounts for all the visits, so switching off emptied the rings without calling
    // the handler, and the handler is still set afterwards.
    EXPECT_EQ(static_cast<size_t>(visits), MirrorData::notifier().size());
    EXPECT_GE(visits, 3);

    // The producers are held until here because a ring is unregistered when its thread ends, which
    // would upset the counts above.
    release = true;
    for (auto& t : producers) t.join();
    MirrorData::set_handler(nullptr);
}

TEST(MirrorData, SwitchingOnDropsLeftovers) {
    // A message that landed after the last switch-off must not be sent later.
    MirrorData::enable(false);
    std::atomic<bool> stale_in{false};
    std::atomic<bool> checked{false};
    uint64_t after = 99;
    std::thread producer([&] {
        // Goes to the ring directly because capture() refuses while the switch is off.
        MirrorData::local().mirror_queue_.enqueue(std::make_unique<MirrorMsg>("stale"));
        stale_in = true;
        while (!checked.load()) std::this_thread::yield();
    });
    while (!stale_in.load()) std::this_thread::yield();
    MirrorData::enable(true);
    uint64_t total = 0;
    MirrorData::notifier().visit([&](MirrorData& d) { total += d.mirror_queue_.size(); });
    after = total;
    // Released only after counting; if the thread ended earlier, its ring would be gone and the
    // zero would prove nothing.
    checked = true;
    producer.join();
    EXPECT_EQ(after, 0u);
}

TEST(Notifier, VisitsInRegistrationOrder) {
    Notifier<int> n;
    int a = 1, b = 2, c = 3;
    n.regist(&a);
    n.regist(&b);
    n.regist(&c);
    // Removing the middle entry must leave the order of the others intact, so the handler sees 1
    // and then 3.
    n.unregist(&b);
    std::vector<int> seen;
    n.notify();  // no handler: nothing happens
    n.set_handler([&](int& v) { seen.push_back(v); });
    n.notify();
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_EQ(n.size(), 2u);
}

}  // namespace
