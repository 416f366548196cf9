#include "veltrine/queued_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/core.h"
#include "veltrine/counter.h"
#include "veltrine/event_loops.h"
#include "veltrine/mirror.h"
#include "veltrine/property.h"
#include "veltrine/service.h"

#include "socket_io.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

struct Reply {
    int status = 0;  // 0: no complete reply arrived
    std::string body;
};

// A minimal HTTP/1.1 client on one TCP connection.
class Client {
public:
    explicit Client(int port) {
        fd_ = test_support::connect_loopback(port);
        connected_ = fd_ >= 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    void send(const std::string& body) {
        std::string req = "POST /predict HTTP/1.1\r\nHost: test\r\nConnection: Keep-Alive\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t off = 0;
        while (off < req.size()) {
            ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // The next reply, or status 0 when none completes within `limit`.
    Reply recv(std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Reply r;
            if (parse(r)) return r;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Reply{};
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return Reply{};
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return Reply{};
            buf_.append(buf, static_cast<size_t>(n));
        }
    }

    Reply call(const std::string& body) {
        send(body);
        return recv();
    }

private:
    bool parse(Reply& r) {
        auto head_end = buf_.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        const std::string head = buf_.substr(0, head_end);
        size_t length = 0;
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        if (buf_.size() < head_end + 4 + length) return false;
        r.status = std::stoi(head.substr(9, 3));
        r.body = buf_.substr(head_end + 4, length);
        buf_.erase(0, head_end + 4 + length);
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Sets a property for the lifetime of the object and writes `after` back.
class Setting {
public:
    Setting(std::string key, int value, int after) : key_(std::move(key)), after_(after) {
        default_properties().put<int>(key_, value);
    }
    ~Setting() { default_properties().put<int>(key_, after_); }

private:
    std::string key_;
    int after_;
};

// A queued service on a random local port.
struct Fixture {
    EventLoops ctx{2};
    std::unique_ptr<Service> srv;
    std::unique_ptr<QueuedService> qs;
    int port = 0;

    Fixture() : Fixture([](Service& s) { return new QueuedService(s); }) {}

    template <typename Make>
    explicit Fixture(Make make) {
        srv = std::make_unique<Service>(ctx, "127.0.0.1", "0");
        port = srv->get_bind_port();
        qs.reset(make(*srv));
    }

    std::unique_ptr<Client> client() const {
        auto c = std::make_unique<Client>(port);
        EXPECT_TRUE(c->connected());
        return c;
    }
};

size_t global_total(const std::string& name) {
    global_counter_manager()->reduce();
    return global_counter(name).value();
}

// Requests reach the queue on a network thread shortly after they are sent.
void settle() { std::this_thread::sleep_for(100ms); }

const char* const kUnexpected =
    "Unexpected read operation, requests must be responded with write/error before next read operation.";

TEST(QueuedService, SingleReadAndWriteRoundTrip) {
    Fixture f;
    auto c = f.client();
    c->send("hello");
    EXPECT_EQ(f.qs->read(), "hello");
    f.qs->write("world");
    Reply r = c->recv();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "world");

    // The same connection goes on with the next request.
    c->send("again");
    EXPECT_EQ(f.qs->read(), "again");
    f.qs->write("");
    r = c->recv();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
}

TEST(QueuedService, SecondReadWithoutAnswerThrowsAndKeepsThePendingRequest) {
    Fixture f;
    auto c = f.client();
    c->send("first");
    EXPECT_EQ(f.qs->read(), "first");
    try {
        f.qs->read();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kUnexpected);
    }
    try {
        f.qs->read_upto(4, 10, true);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kUnexpected);
    }
    f.qs->write("answer");
    EXPECT_EQ(c->recv().body, "answer");
}

TEST(QueuedService, SingleWriteNeedsExactlyOnePending) {
    Fixture f;
    // Nothing pending: nothing happens.
    f.qs->write("into the void");

    auto a = f.client();
    auto b = f.client();
    a->send("a");
    b->send("b");
    settle();
    auto got = f.qs->read_upto(2, 1000, true);
    ASSERT_EQ(got.size(), 2u);
    f.qs->write("only one");
    for (Client* c : {a.get(), b.get()}) {
        Reply r = c->recv();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "bad response");
    }
    // The list was cleared: the thread may read again.
    a->send("next");
    EXPECT_EQ(f.qs->read(), "next");
    f.qs->write("ok");
    EXPECT_EQ(a->recv().body, "ok");
}

TEST(QueuedService, ErrorAnswersEveryPendingRequestWithItsStatus) {
    Fixture f;
    auto a = f.client();
    auto b = f.client();
    a->send("a");
    b->send("b");
    settle();
    ASSERT_EQ(f.qs->read_upto(2, 1000, true).size(), 2u);
    f.qs->error(503, "model unavailable");
    for (Client* c : {a.get(), b.get()}) {
        Reply r = c->recv();
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "model unavailable");
    }
    // Empty list: nothing happens.
    f.qs->error(500, "nobody");
}

TEST(QueuedService, ReadWithIdIsAnsweredFromAnotherThread) {
    Fixture f;
    auto a = f.client();
    auto b = f.client();
    a->send("by id a");
    int64_t id_a = -1, id_b = -1;
    EXPECT_EQ(f.qs->read(id_a), "by id a");
    b->send("by id b");
    EXPECT_EQ(f.qs->read(id_b), "by id b");
    EXPECT_EQ(id_b, id_a + 1);
    // Parked requests are not this thread's pending ones: a plain read works.
    auto c = f.client();
    c->send("plain");
    EXPECT_EQ(f.qs->read(), "plain");
    f.qs->write("plain done");
    EXPECT_EQ(c->recv().body, "plain done");

    std::thread([&] {
        f.qs->write("answer a", id_a);
        f.qs->error(429, "slow down", id_b);
    }).join();
    Reply ra = a->recv();
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(ra.body, "answer a");
    Reply rb = b->recv();
    EXPECT_EQ(rb.status, 429);
    EXPECT_EQ(rb.body, "slow down");

    // Answered ids are gone: a second answer writes nothing.
    f.qs->write("again", id_a);
    int64_t unknown = 777777;
    f.qs->error(500, "x", unknown);
    a->send("still alive");
    EXPECT_EQ(f.qs->read(), "still alive");
    f.qs->write("yes");
    Reply again = a->recv();
    EXPECT_EQ(again.body, "yes");
}

TEST(QueuedService, BatchReadGathersWhatIsThereOrWaitsForTheTimeout) {
    Fixture f;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(f.client());
        clients.back()->send("m" + std::to_string(i));
    }
    settle();
    auto t0 = std::chrono::steady_clock::now();
    auto got = f.qs->read_upto(4, 5000, true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "four waiting return at once";
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
    f.qs->write(std::vector<std::string>{"r", "r", "r", "r"});
    for (auto& c : clients) EXPECT_EQ(c->recv().body, "r");

    // One waiting and no more coming: the batch closes after the time-out.
    clients[0]->send("lonely");
    settle();
    t0 = std::chrono::steady_clock::now();
    got = f.qs->read_upto(4, 200, true);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, std::vector<std::string>{"lonely"});
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 2000ms);
    f.qs->write(std::vector<std::string>{"done"});
    EXPECT_EQ(clients[0]->recv().body, "done");

    // A batch of one has no timed phase.
    clients[1]->send("single");
    t0 = std::chrono::steady_clock::now();
    got = f.qs->read_upto(1, 10000, true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    EXPECT_EQ(got, std::vector<std::string>{"single"});
    f.qs->write(std::vector<std::string>{"s"});
    EXPECT_EQ(clients[1]->recv().body, "s");
}

TEST(QueuedService, BatchSizeBelowOneReadsOneAndHugeSizesAreCapped) {
    Fixture f;
    struct Case {
        int64_t numb;
        size_t sent;
        size_t expected;
    };
    const Case cases[] = {{0, 2, 1}, {-5, 2, 1}, {int64_t(1) << 40, 3, 3}, {INT64_MAX, 2, 2}};
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t i = 0; i < c.sent; ++i) {
            clients.push_back(f.client());
            clients.back()->send("x");
        }
        settle();
        size_t read = 0;
        // The first call shows the size; the rest drains what is left.
        auto got = f.qs->read_upto(c.numb, 50, true);
        EXPECT_EQ(got.size(), c.expected) << "numb " << c.numb;
        for (;;) {
            read += got.size();
            f.qs->error(500, "drained");
            if (read >= c.sent) break;
            got = f.qs->read_upto(16, 50, true);
        }
        for (auto& cl : clients) EXPECT_EQ(cl->recv().status, 500);
    }
}

TEST(QueuedService, BatchWritesMatchTheirRequestsOrFailThemAll) {
    Fixture f;
    auto a = f.client();
    auto b = f.client();
    // Requests of different connections may come out of the queue in any
    // order; the answers follow the order of the batch.
    std::vector<std::string> got;
    auto gather = [&] {
        a->send("a");
        b->send("b");
        settle();
        got = f.qs->read_upto(2, 1000, true);
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (std::vector<std::string>{"a", "b"}));
    };

    // Wrong count: throws, nothing written, the same requests stay pending.
    gather();
    try {
        f.qs->write(std::vector<std::string>{"only one"});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "response batch size != request batch size");
    }
    EXPECT_EQ(a->recv(200ms).status, 0);
    f.qs->write(std::vector<std::string>{"to " + got[0], "to " + got[1]});
    EXPECT_EQ(a->recv().body, "to a");
    EXPECT_EQ(b->recv().body, "to b");

    // Codes and bodies, one to one.
    gather();
    auto code_for = [](const std::string& body) { return body == "a" ? 200 : 404; };
    f.qs->write(std::vector<int>{code_for(got[0]), code_for(got[1])},
                std::vector<std::string>{"for " + got[0], "for " + got[1]});
    Reply ra = a->recv(), rb = b->recv();
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(ra.body, "for a");
    EXPECT_EQ(rb.status, 404);
    EXPECT_EQ(rb.body, "for b");

    // Any length that does not match the pending batch fails every request.
    struct Case {
        std::vector<int> codes;
        std::vector<std::string> bodies;
    };
    const Case mismatches[] = {
        {{200}, {"x", "y"}},                 // the lists differ
        {{200}, {"x"}},                      // shorter than the batch
        {{200, 200, 200}, {"x", "y", "z"}},  // longer than the batch
        {{}, {}},                            // empty
    };
    for (const Case& m : mismatches) {
        gather();
        f.qs->write(m.codes, m.bodies);
        for (Client* c : {a.get(), b.get()}) {
            Reply r = c->recv();
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, "bad processor response");
        }
    }
}

TEST(QueuedService, QueueBoundRefusesWithServerBusy) {
    Fixture f;
    // Follows rpc.max_queue_size while running; a bound of 2 lets 3 wait.
    Setting bound("rpc.max_queue_size", 2, 32);
    EXPECT_EQ(f.qs->max_size(), 2u);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(f.client());
        clients.back()->send("q" + std::to_string(i));
        settle();
    }
    Reply busy = clients[3]->recv();
    EXPECT_EQ(busy.status, 450);
    EXPECT_EQ(busy.body, "server busy");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[static_cast<size_t>(i)]->recv(100ms).status, 0);

    auto got = f.qs->read_upto(8, 100, true);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"q0", "q1", "q2"}));
    f.qs->error(200, "served");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[static_cast<size_t>(i)]->recv().body, "served");

    // A negative bound refuses nothing.
    default_properties().put<int>("rpc.max_queue_size", -1);
    EXPECT_EQ(f.qs->max_size(), SIZE_MAX);
    for (auto& c : clients) c->send("any");
    settle();
    size_t total = 0;
    while (total < clients.size()) {
        auto batch = f.qs->read_upto(8, 100, true);
        total += batch.size();
        f.qs->error(200, "ok");
    }
    for (auto& c : clients) EXPECT_EQ(c->recv().status, 200);
    // Set directly, too.
    EXPECT_EQ(f.qs->max_size(0), 0u);
    EXPECT_EQ(f.qs->max_size(), 0u);
}

TEST(QueuedService, RateLimitRefusesWithoutATokenAndMirrorKeepsTheCopy) {
    Fixture f;
    std::mutex mu;
    std::vector<std::string> mirrored;
    MirrorData::set_handler([&](MirrorQueue& ring) {
        std::unique_ptr<MirrorMsg> m;
        while (ring.dequeue(m)) {
            std::lock_guard<std::mutex> lock(mu);
            mirrored.push_back(m->data);
        }
    });
    MirrorData::enable(true);

    // Bound 0: one request may wait; the one refused as busy is not copied.
    f.qs->max_size(0);
    auto a = f.client();
    auto b = f.client();
    a->send("queued");
    settle();
    b->send("too many");
    Reply busy = b->recv();
    EXPECT_EQ(busy.status, 450);
    EXPECT_EQ(busy.body, "server busy");
    EXPECT_EQ(f.qs->read(), "queued");
    f.qs->write("ok");
    EXPECT_EQ(a->recv().body, "ok");

    {
        // One token a second, the bucket starts empty.
        Setting rate("rpc.rate_limit", 1, 0);
        a->send("limited");
        Reply r = a->recv();
        EXPECT_EQ(r.status, 450);
        EXPECT_EQ(r.body, "upto ratelimit");
        std::this_thread::sleep_for(1300ms);
        a->send("admitted");
        EXPECT_EQ(f.qs->read(), "admitted");
        f.qs->write("in");
        EXPECT_EQ(a->recv().body, "in");
    }
    // Limit off again: requests pass at once.
    a->send("free");
    EXPECT_EQ(f.qs->read(), "free");
    f.qs->write("out");
    EXPECT_EQ(a->recv().body, "out");

    MirrorData::notify();
    MirrorData::enable(false);
    MirrorData::set_handler(nullptr);
    std::sort(mirrored.begin(), mirrored.end());
    EXPECT_EQ(mirrored, (std::vector<std::string>{"admitted", "free", "limited", "queued"}));
}

TEST(QueuedService, RequestsOfClosedConnectionsAreSkippedAndCounted) {
    // Idle connections time out quickly: the codec answers 408 and the
    // session counts as closed.
    Setting idle("rpc.keepalive", 300, 5000);
    Fixture f;
    const size_t failed_before = global_total("failed_requests");
    auto expire = [](Client& c) {
        Reply r = c.recv(3000ms);
        EXPECT_EQ(r.status, 408);
        // The 408 may leave before the session has marked itself closed.
        std::this_thread::sleep_for(50ms);
    };

    // Single read: the dead request is dropped, the live one returned.
    auto dead = f.client();
    dead->send("dead");
    expire(*dead);
    auto live = f.client();
    live->send("live");
    EXPECT_EQ(f.qs->read(), "live");
    f.qs->write("alive");
    EXPECT_EQ(live->recv().body, "alive");

    // Batch read.
    auto dead2 = f.client();
    dead2->send("dead2");
    expire(*dead2);
    live = f.client();
    live->send("live2");
    settle();
    EXPECT_EQ(f.qs->read_upto(4, 50, true), std::vector<std::string>{"live2"});
    f.qs->write(std::vector<std::string>{"alive2"});
    EXPECT_EQ(live->recv().body, "alive2");

    // Answers: by id, single write, batch writes and error.
    auto by_id = f.client();
    by_id->send("parked");
    int64_t id = -1;
    EXPECT_EQ(f.qs->read(id), "parked");
    expire(*by_id);
    f.qs->write("late", id);

    auto single = f.client();
    single->send("single");
    EXPECT_EQ(f.qs->read(), "single");
    expire(*single);
    f.qs->write("late");

    auto b1 = f.client();
    auto b2 = f.client();
    b1->send("b1");
    b2->send("b2");
    settle();
    ASSERT_EQ(f.qs->read_upto(2, 1000, true).size(), 2u);
    expire(*b1);
    expire(*b2);
    f.qs->write(std::vector<int>{200, 200}, std::vector<std::string>{"late", "late"});

    // 2 dropped at reading, 1 by id, 1 single, 2 in the batch.
    EXPECT_EQ(global_total("failed_requests") - failed_before, 6u);
}

TEST(QueuedService, CountsAndTimesReachTheGlobalCounters) {
    Fixture f;
    const size_t requests = global_total("requests");
    const size_t queue_time = global_total("queue_time");
    const size_t process_time = global_total("process_time");
    auto c = f.client();
    c->send("timed");
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(f.qs->read(), "timed");
    std::this_thread::sleep_for(40ms);
    f.qs->write("timed reply");
    EXPECT_EQ(c->recv().body, "timed reply");
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(global_total("requests") - requests, 1u);
    EXPECT_GE(global_total("queue_time") - queue_time, 50000u);
    EXPECT_GE(global_total("process_time") - process_time, 35000u);
}

TEST(QueuedService, TransformRunsBeforeQueueing) {
    Fixture f([](Service& s) {
        return new QueuedService(s, MsgHandler([](const std::string& body) -> std::string {
                                     if (body == "reject") throw handler_exception(422, "unprocessable");
                                     return "[" + body + "]";
                                 }));
    });
    auto c = f.client();
    c->send("body");
    EXPECT_EQ(f.qs->read(), "[body]");
    f.qs->write("fine");
    EXPECT_EQ(c->recv().body, "fine");
    Reply r = c->call("reject");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "unprocessable");
}

TEST(QueuedService, InitializerHandlerAndRefusalsAnswerOnTheConnection) {
    std::atomic<int> connections{0};
    Fixture f([&](Service& s) {
        return new QueuedService(s, Initializer([&]() -> std::pair<MsgHandler, SigHook> {
                                     ++connections;
                                     MsgHandler h = [](const std::string& body) -> std::string {
                                         if (body == "deny") throw handler_exception(401, "Authorization failed.");
                                         return body + "+";
                                     };
                                     return {h, nullptr};
                                 }));
    });
    auto c = f.client();
    Reply denied = c->call("deny");
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.body, "Authorization failed.");
    c->send("pass");
    EXPECT_EQ(f.qs->read(), "pass+");
    f.qs->write("passed");
    EXPECT_EQ(c->recv().body, "passed");
    EXPECT_EQ(connections.load(), 1);

    // The queue's own refusal takes the same way.
    f.qs->max_size(0);
    auto d = f.client();
    d->send("waits");
    settle();
    Reply busy = c->call("refused");
    EXPECT_EQ(busy.status, 450);
    EXPECT_EQ(busy.body, "server busy");
    EXPECT_EQ(f.qs->read(), "waits+");
    f.qs->write("w");
    EXPECT_EQ(d->recv().body, "w");
}

TEST(QueuedService, ManyHostThreadsServeManyClients) {
    Fixture f;
    constexpr int kClients = 6;
    constexpr int kRequests = 25;
    std::atomic<int> alive{4};
    std::atomic<int> handled{0};
    std::vector<std::thread> hosts;
    auto answer = [](const std::string& body) { return "re:" + body; };
    // Two plain readers.
    for (int i = 0; i < 2; ++i)
        hosts.emplace_back([&] {
            for (;;) {
                std::string body = f.qs->read();
                // Counted before the answer, which the client may see at once.
                if (body != "quit") ++handled;
                f.qs->write(answer(body));
                if (body == "quit") break;
            }
            --alive;
        });
    // A batch reader taking turns with nobody else.
    hosts.emplace_back([&] {
        bool quit = false;
        while (!quit) {
            auto batch = f.qs->read_upto(8, 5, false);
            std::vector<std::string> replies;
            for (auto& b : batch) {
                quit = quit || b == "quit";
                if (b != "quit") ++handled;
                replies.push_back(answer(b));
            }
            f.qs->write(replies);
        }
        --alive;
    });
    // A reader by id whose answers come from another thread.
    hosts.emplace_back([&] {
        for (;;) {
            int64_t id = 0;
            std::string body = f.qs->read(id);
            if (body != "quit") ++handled;
            std::thread([&, id, body]() mutable { f.qs->write(answer(body), id); }).join();
            if (body == "quit") break;
        }
        --alive;
    });

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Client cl(f.port);
            for (int r = 0; r < kRequests; ++r) {
                std::string body = "c" + std::to_string(c) + "r" + std::to_string(r);
                Reply rep = cl.call(body);
                if (rep.status != 200 || rep.body != answer(body)) ++wrong;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(handled.load(), kClients * kRequests);

    // One quit at a time; each ends exactly one host thread.
    Client quitter(f.port);
    for (int left = 3; left >= 0; --left) {
        ASSERT_EQ(quitter.call("quit").body, "re:quit");
        auto until = std::chrono::steady_clock::now() + 3s;
        while (alive.load() > left && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(alive.load(), left);
    }
    for (auto& t : hosts) t.join();
}

}  // namespace
