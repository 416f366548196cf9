// The one-time start of the process add-ons by Veltrine_Context_Create, with
// stand-in add-ons (the real ones install signal handlers and threads).
#include "veltrine/c_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/context.h"
#include "veltrine/detail/process_addons.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/service.h"

#include "socket_io.h"

using namespace oru::veltrine;

namespace {

struct Record {
    std::mutex m;
    std::vector<std::string> events;  // "start:<name>@<ctx>", "rebind:<name>@<ctx>"

    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        return std::move(events);
    }
};

std::string tag(const Context& c) { return std::to_string(reinterpret_cast<uintptr_t>(&c)); }

// Installs stand-ins: "a" always starts, "b" fails for the first
// `b_failures` attempts, "c" always starts; "a" has a rebind step.
void install(Record& rec, int b_failures) {
    auto& addons = detail::process_addons();
    MutexLock lock(addons.mutex);
    addons.initialised = false;
    addons.list.clear();
    auto failures = std::make_shared<std::atomic<int>>(b_failures);
    addons.list.push_back({"a",
                           [&rec](Context& c) {
                               rec.add("start:a@" + tag(c));
                               c.with(Dependency([] {}));
                           },
                           [&rec](Context& c) { rec.add("rebind:a@" + tag(c)); }});
    addons.list.push_back({"b",
                           [&rec, failures](Context& c) {
                               if (failures->fetch_sub(1) > 0) {
                                   rec.add("fail:b@" + tag(c));
                                   throw std::runtime_error("no thread");
                               }
                               rec.add("start:b@" + tag(c));
                           },
                           nullptr});
    addons.list.push_back({"c", [&rec](Context& c) { rec.add("start:c@" + tag(c)); }, nullptr});
}

TEST(ProcessAddons, StartedOnceOnTheFirstContext) {
    Record rec;
    install(rec, 0);
    void* first = Veltrine_Context_Create(1);
    ASSERT_NE(first, nullptr);
    void* second = Veltrine_Context_Create(2);
    ASSERT_NE(second, nullptr);
    const std::string t = tag(*static_cast<Context*>(first));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"start:a@" + t, "start:b@" + t, "start:c@" + t}));
    // The add-on's step stays with the first context; the second is bare.
    EXPECT_EQ(static_cast<Context*>(first)->__deps__.size(), 1u);
    EXPECT_TRUE(static_cast<Context*>(second)->__deps__.empty());
    Veltrine_Context_Delete(second);
    Veltrine_Context_Delete(first);
}

TEST(ProcessAddons, FailureHalfWayResumesWithoutRestartingEarlierOnes) {
    Record rec;
    install(rec, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Veltrine_Context_Create(1), nullptr);
    EXPECT_EQ(Veltrine_Context_Create(1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Veltrine_Context_Create failed: starting the b failed: no thread"), std::string::npos)
        << err;
    auto failed = rec.take();
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_EQ(failed[0].rfind("start:a@", 0), 0u);
    EXPECT_EQ(failed[1].rfind("fail:b@", 0), 0u);
    // The second attempt only rebinds "a" to its new context.
    EXPECT_EQ(failed[2].rfind("rebind:a@", 0), 0u);
    EXPECT_EQ(failed[3].rfind("fail:b@", 0), 0u);

    void* ctx = Veltrine_Context_Create(1);
    ASSERT_NE(ctx, nullptr);
    const std::string t = tag(*static_cast<Context*>(ctx));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"rebind:a@" + t, "start:b@" + t, "start:c@" + t}));
    void* later = Veltrine_Context_Create(1);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(rec.take().empty());
    Veltrine_Context_Delete(later);
    Veltrine_Context_Delete(ctx);
}

TEST(ProcessAddons, ConcurrentFirstCallsStartEachOnce) {
    Record rec;
    install(rec, 0);
    std::vector<void*> made(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < made.size(); ++i) threads.emplace_back([&made, i] { made[i] = Veltrine_Context_Create(1); });
    for (auto& t : threads) t.join();
    auto events = rec.take();
    ASSERT_EQ(events.size(), 3u);
    // All three went to the same context, in order.
    const std::string owner = events[0].substr(events[0].find('@'));
    EXPECT_EQ(events[0], "start:a" + owner);
    EXPECT_EQ(events[1], "start:b" + owner);
    EXPECT_EQ(events[2], "start:c" + owner);
    for (void* c : made) {
        EXPECT_NE(c, nullptr);
        Veltrine_Context_Delete(c);
    }
}

TEST(ProcessAddons, BadThreadCountsGiveNullWithoutStartingAnything) {
    Record rec;
    install(rec, 0);
    testing::internal::CaptureStderr();
    for (int n : {0, -1, -2147483647 - 1}) EXPECT_EQ(Veltrine_Context_Create(n), nullptr) << n;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Veltrine_Context_Create failed: num_threads must be at least 1"), std::string::npos);
    EXPECT_TRUE(rec.take().empty());
}

TEST(CApi, BuffersAndNullHandles) {
    Buffer b{nullptr, 0, 0};
    b.assign(std::string("a\0b", 3));
    EXPECT_EQ(b.size, 3);
    EXPECT_EQ(b.str(), std::string("a\0b", 3));
    Veltrine_QueuedService_Free(nullptr, b);
    Buffer empty{nullptr, 0, 0};
    empty.assign("");
    EXPECT_NE(empty.data, nullptr);  // every returned Buffer can be freed alike
    EXPECT_EQ(empty.size, 0);
    Veltrine_QueuedService_Free(nullptr, empty);
    Veltrine_QueuedService_FreeArray(nullptr, BufferArray{nullptr, 3});

    testing::internal::CaptureStderr();
    Buffer r = Veltrine_QueuedService_Read(nullptr);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.str(), "null queued service handle");
    Veltrine_QueuedService_Free(nullptr, r);
    BufferArray a = Veltrine_QueuedService_ReadUpto(nullptr, 4, 10);
    ASSERT_EQ(a.size, 1);
    EXPECT_EQ(a.data[0].code, -1);
    Veltrine_QueuedService_FreeArray(nullptr, a);
    Buffer packed = Veltrine_QueuedService_ReadUptoPacked(nullptr, 4, 10);
    EXPECT_EQ(packed.code, -1);
    EXPECT_EQ(packed.str(), "null queued service handle");
    Veltrine_QueuedService_Free(nullptr, packed);
    EXPECT_EQ(Veltrine_Context_QueuedService(nullptr, "127.0.0.1:0"), nullptr);
    Veltrine_QueuedService_Write(nullptr, Buffer{nullptr, 0, 0});
    EXPECT_EQ(Veltrine_Property_Get(nullptr, "x"), nullptr);
    Veltrine_Property_Put(nullptr, "x");
    Veltrine_Property_Listen("p", nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line :
         {"[ERROR] Veltrine_QueuedService_Read failed: null queued service handle",
          "[ERROR] Veltrine_QueuedService_ReadUpto failed: null queued service handle",
          "[ERROR] Veltrine_QueuedService_ReadUptoPacked failed: null queued service handle",
          "[ERROR] Veltrine_Context_QueuedService failed: null context handle",
          "[ERROR] Veltrine_QueuedService_Write failed: null queued service handle",
          "[ERROR] Veltrine_Property_Get failed: null name", "[ERROR] Veltrine_Property_Put failed: null name",
          "[ERROR] Veltrine_Property_Listen failed: null callback"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

// The offsets and bodies of a packed batch read, read back as a host would.
std::vector<std::string> unpack(const Buffer& b) {
    std::vector<int> ends(static_cast<size_t>(b.code) + 1);
    std::memcpy(ends.data(), b.data, ends.size() * sizeof(int));
    EXPECT_EQ(ends.front(), static_cast<int>(ends.size() * sizeof(int)));
    EXPECT_EQ(ends.back(), b.size);
    std::vector<std::string> bodies;
    for (size_t i = 0; i + 1 < ends.size(); ++i)
        bodies.emplace_back(b.data + ends[i], static_cast<size_t>(ends[i + 1] - ends[i]));
    return bodies;
}

void post(int fd, const std::string& body) {
    const std::string req =
        "POST / HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
}

TEST(CApi, PackedBatchReadsLayBodiesAfterTheirOffsets) {
    using namespace std::chrono_literals;
    Context ctx(1);
    auto srv = std::make_unique<Service>(ctx, "127.0.0.1", "0");
    QueuedService q(*srv);
    const std::vector<std::string> sent = {"", std::string("a\0b", 3), std::string(5000, 'x')};
    std::vector<int> fds;
    for (const std::string& body : sent) {
        fds.push_back(test_support::connect_loopback(srv->get_bind_port()));
        ASSERT_GE(fds.back(), 0);
        post(fds.back(), body);
        std::this_thread::sleep_for(20ms);  // queued in this order
    }
    Buffer b = Veltrine_QueuedService_ReadUptoPacked(&q, 8, 50);
    ASSERT_EQ(b.code, 3) << b.str();
    std::vector<std::string> got = unpack(b);
    Veltrine_QueuedService_Free(&q, b);
    EXPECT_EQ(got, sent);
    Veltrine_QueuedService_Error(&q, 503, Buffer{nullptr, 0, 0});
    for (int fd : fds) {
        const std::string reply = test_support::read_until(
            fd, [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; }, 5s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
        ::close(fd);
    }

    // A batch whose only request belongs to a closed connection: the table alone.
    // Idle connections of this service time out quickly (the setting is read when it starts).
    default_properties().put<int>("rpc.keepalive", 300);
    auto brief = std::make_unique<Service>(ctx, "127.0.0.1", "0");
    default_properties().put<int>("rpc.keepalive", 5000);
    QueuedService brief_q(*brief);
    const int fd = test_support::connect_loopback(brief->get_bind_port());
    ASSERT_GE(fd, 0);
    post(fd, "late");
    std::this_thread::sleep_for(700ms);  // queued, then its connection times out
    b = Veltrine_QueuedService_ReadUptoPacked(&brief_q, 4, 0);
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(b.size, static_cast<int>(sizeof(int)));
    EXPECT_TRUE(unpack(b).empty());
    Veltrine_QueuedService_Free(&brief_q, b);
    ::close(fd);
}

}  // namespace
