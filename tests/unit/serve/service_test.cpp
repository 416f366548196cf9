#include "veltrine/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "veltrine/core.h"
#include "veltrine/event_loops.h"
#include "veltrine/handlers.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/session.h"
#include "veltrine/signature.h"

#include "http_conn.h"
#include "http_date_now.h"
#include "scratch_dir.h"
#include "socket_io.h"
#include "store_setting.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;
using test_support::free_port;
using test_support::get;
using test_support::post;
using test_support::Setting;
using Conn = test_support::HttpConn;

namespace {

PropertyStorage& store() { return default_properties(); }

// Holds a TCP port on 127.0.0.1, listening. Bound with SO_REUSEADDR, as
// the service binds: closed connections' ports (TIME_WAIT) do not stand in
// the way, while a listening holder still keeps every other bind out.
struct PortHolder {
    int fd = -1;
    explicit PortHolder(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = test_support::loopback(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~PortHolder() {
        if (fd >= 0) ::close(fd);
    }
};

// Two adjacent ports: the first held by us, the second free. They are
// taken below the range the kernel gives outgoing connections, whose closed
// connections (TIME_WAIT) can hold every port of one parity in that range
// while many tests run at once.
int held_then_free(std::unique_ptr<PortHolder>& holder) {
    int first = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &first) != 1) first = 32768;
        std::fclose(f);
    }
    const int low = 10000, high = std::max(low + 2, std::min(first, 65535) - 1);
    int p = low + static_cast<int>(::getpid() % (high - low));
    for (int tries = 0; tries < 200; ++tries, p = p + 2 < high ? p + 2 : low) {
        auto h = std::make_unique<PortHolder>(p);
        if (h->fd < 0) continue;
        PortHolder probe(p + 1);
        if (probe.fd < 0) continue;
        holder = std::move(h);
        return p;
    }
    return -1;
}

std::string temp_dir() { return make_scratch_dir("svc_test"); }

mode_t file_mode(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

MsgHandler tagged(const std::string& tag) {
    return [tag](const std::string& body) { return tag + ":" + body; };
}

struct ServiceTest : ::testing::Test {
    EventLoops ctx{3};
};

// ---- binding ------------------------------------------------------------------

TEST_F(ServiceTest, FixedPortPublishesPortAndServes) {
    int port = free_port();
    Service srv(ctx, "127.0.0.1", std::to_string(port));
    EXPECT_EQ(srv.get_bind_port(), 0);
    EXPECT_EQ(store().get_string("rpc.port", ""), std::to_string(port));
    srv.run(tagged("own"));
    auto c = Conn::tcp(port);
    ASSERT_TRUE(c);
    auto r = c->call(post("/anything", "hello"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "own:hello");
}

TEST_F(ServiceTest, RandomPortComesFromTheConfiguredRange) {
    int p = free_port();
    struct Case {
        int lower, upper;
        int expect_lo, expect_hi;  // the drawn port lies in [expect_lo, expect_hi)
        bool warns;
    };
    const Case cases[] = {
        {p, p + 1, p, p + 1, false},
        {60000, 50000, 50000, 60000, true},
    };
    for (const auto& c : cases) {
        Setting lo("rpc.port_lowerbound", std::to_string(c.lower));
        Setting hi("rpc.port_upperbound", std::to_string(c.upper));
        ::testing::internal::CaptureStderr();
        Service srv(ctx, "127.0.0.1", "0");
        std::string err = ::testing::internal::GetCapturedStderr();
        int bound = srv.get_bind_port();
        EXPECT_GE(bound, c.expect_lo);
        EXPECT_LT(bound, c.expect_hi);
        EXPECT_EQ(store().get_string("rpc.port", ""), std::to_string(bound));
        EXPECT_EQ(err.find("[WARN] the port range [60000, 50000] in config is illegal, using default range "
                           "[50000, 60000]") != std::string::npos,
                  c.warns)
            << err;
        srv.run(tagged("r"));
        auto conn = Conn::tcp(bound);
        ASSERT_TRUE(conn);
        auto r = conn->call(post("/", "x"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "r:x");
    }
}

TEST_F(ServiceTest, RandomPortSkipsPortsInUseAndGivesUp) {
    std::unique_ptr<PortHolder> holder;
    int p = held_then_free(holder);
    ASSERT_GT(p, 0);
    {
        // Both ports of the range get drawn; the held one is skipped.
        Setting lo("rpc.port_lowerbound", std::to_string(p));
        Setting hi("rpc.port_upperbound", std::to_string(p + 2));
        for (int i = 0; i < 5; ++i) {
            Service srv(ctx, "127.0.0.1", "0");
            EXPECT_EQ(srv.get_bind_port(), p + 1);
        }
    }
    {
        // A range holding only a used port ends with that error, not a loop.
        Setting lo("rpc.port_lowerbound", std::to_string(p));
        Setting hi("rpc.port_upperbound", std::to_string(p + 1));
        ::testing::internal::CaptureStderr();
        try {
            Service srv(ctx, "127.0.0.1", "0");
            ADD_FAILURE() << "bound a port that is in use";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        size_t retries = 0;
        for (size_t at = 0;
             (at = err.find("failed to bind port " + std::to_string(p) + ", try again", at)) != std::string::npos; ++at)
            ++retries;
        EXPECT_EQ(retries, 64u);
    }
}

TEST_F(ServiceTest, ErrorsAnotherPortCannotCureAreNotRetried) {
    ::testing::internal::CaptureStderr();
    try {
        // Documentation address: never local.
        Service srv(ctx, "192.0.2.1", "0");
        ADD_FAILURE() << "bound a foreign address";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRNOTAVAIL);
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("try again"), std::string::npos) << err;
    EXPECT_THROW(Service(ctx, "no-such-host.invalid", "8080"), boost::system::system_error);
}

TEST_F(ServiceTest, ReusePortLetsTwoServicesShareAPort) {
    int port = free_port();
    {
        Setting reuse("rpc.reuseport", "1");
        Service a(ctx, "127.0.0.1", std::to_string(port));
        Service b(ctx, "127.0.0.1", std::to_string(port));
        a.run(tagged("a"));
        b.run(tagged("b"));
        for (int i = 0; i < 4; ++i) {
            auto c = Conn::tcp(port);
            ASSERT_TRUE(c);
            auto r = c->call(post("/", "x"));
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->body == "a:x" || r->body == "b:x") << r->body;
        }
    }
    Setting reuse("rpc.reuseport", "0");
    Service a(ctx, "127.0.0.1", std::to_string(port));
    try {
        Service b(ctx, "127.0.0.1", std::to_string(port));
        ADD_FAILURE() << "second bind without reuseport succeeded";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
    }
}

TEST_F(ServiceTest, UnixSocketIsOwnerOnlyWhateverTheUmask) {
    std::string dir = temp_dir();
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
        std::string path = dir + "/s" + std::to_string(mask) + ".sock";
        mode_t old = ::umask(mask);
        std::unique_ptr<Service> srv;
        try {
            srv = std::make_unique<Service>(ctx, path, "");
        } catch (...) {
            ::umask(old);
            throw;
        }
        ::umask(old);
        EXPECT_EQ(srv->get_bind_port(), -1);
        EXPECT_EQ(store().get_string("rpc.port", "x"), "");
        EXPECT_TRUE(S_ISSOCK(file_mode(path)));
        EXPECT_EQ(file_mode(path) & 07777, 0600u) << "umask " << mask;
        srv->run(tagged("unix"));
        auto c = Conn::local(path);
        ASSERT_TRUE(c);
        auto r = c->call(post("/p", "x"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "unix:x");
        srv.reset();
        // The service removes the socket file it made.
        EXPECT_EQ(file_mode(path), 0u);
    }
    ::rmdir(dir.c_str());
}

TEST_F(ServiceTest, UnixSocketPathRules) {
    std::string dir = temp_dir();
    // A socket left behind by a dead process is replaced.
    std::string stale = dir + "/stale.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    ASSERT_TRUE(S_ISSOCK(file_mode(stale)));
    {
        Service srv(ctx, stale, "");
        srv.run(tagged("fresh"));
        auto c = Conn::local(stale);
        ASSERT_TRUE(c);
        auto r = c->call(post("/", "x"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "fresh:x");

        // A live socket is not taken over.
        try {
            Service second(ctx, stale, "");
            ADD_FAILURE() << "took over a live socket";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
        }
        // ... and still answers.
        auto again = Conn::local(stale);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->call(post("/", "y")));
    }
    // Anything that is not a socket stays as it is.
    std::string plain = dir + "/plain";
    std::ofstream(plain) << "keep me";
    EXPECT_THROW(Service(ctx, plain, ""), boost::system::system_error);
    EXPECT_EQ(read_file(plain), "keep me");
    ::unlink(plain.c_str());

    // A path that does not fit a socket address.
    std::string longer = dir + "/" + std::string(108 - dir.size(), 'x');
    ASSERT_GT(longer.size(), 107u);
    try {
        Service srv(ctx, longer, "");
        ADD_FAILURE() << "bound a path longer than 107 bytes";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
    ::rmdir(dir.c_str());
}

TEST_F(ServiceTest, UnixPeersOfOtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string dir = temp_dir();
    std::string path = dir + "/peer.sock";
    Service srv(ctx, path, "");
    srv.run(tagged("ok"));
    // Open the file itself, so only the credential check stands in the way.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Everything the child needs is made before fork: it only makes system calls.
    const std::string request = post("/", "x");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::testing::internal::CaptureStderr();
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        // Closed unread: an end of stream or a reset, never a reply.
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::this_thread::sleep_for(50ms);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(err.find("[WARN] refused unix connection from uid 65534"), std::string::npos) << err;
    // The owner still gets in.
    auto c = Conn::local(path);
    ASSERT_TRUE(c);
    auto r = c->call(post("/", "x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok:x");
}

TEST_F(ServiceTest, EndpointTexts) {
    struct Good {
        const char* text;
        const char* host;
        const char* port;
    };
    const Good good[] = {
        {"0.0.0.0:8080", "0.0.0.0", "8080"},
        {"127.0.0.1:0", "127.0.0.1", "0"},
        {"/tmp/ctrl.socket", "/tmp/ctrl.socket", ""},
    };
    for (const auto& g : good) {
        auto parts = Service::parse_endpoint(g.text);
        EXPECT_EQ(parts.first, g.host) << g.text;
        EXPECT_EQ(parts.second, g.port) << g.text;
    }
    // Neither a port nor a plain path: refused instead of binding somewhere.
    for (const char* bad : {"localhost", "h:80?x", "[::1]:80", "", ":8080", "tmp/rel.sock", "unix:/tmp/x"}) {
        EXPECT_THROW(Service::parse_endpoint(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(Service(ctx, "", ""), std::invalid_argument);
    Service unbound(ctx);
    EXPECT_THROW(unbound.bind("localhost"), std::invalid_argument);
}

// ---- routing ------------------------------------------------------------------

TEST_F(ServiceTest, RoutesByExactPath) {
    Service srv(ctx, "127.0.0.1", "0");
    srv.inject("/api/x", tagged("injected"));
    srv.run(tagged("own"));
    struct Case {
        std::string path;
        std::string expect;
    };
    const Case cases[] = {
        {"/api/x", "injected:b"}, {"/api/x?a=1", "own:b"}, {"/api/X", "own:b"},
        {"/api/x/", "own:b"},     {"/api", "own:b"},       {"/api/xy", "own:b"},
    };
    for (const auto& c : cases) {
        auto conn = Conn::tcp(srv.get_bind_port());
        ASSERT_TRUE(conn);
        auto r = conn->call(post(c.path, "b"));
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->body, c.expect) << c.path;
    }
    // A later injection for the same path replaces the first.
    srv.inject("/api/x", tagged("second"));
    auto conn = Conn::tcp(srv.get_bind_port());
    auto r = conn->call(post("/api/x", "b"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "second:b");
}

// What the service's own per-connection hook saw.
struct Seen {
    std::mutex mu;
    std::vector<std::string> signals;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mu);
        signals.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mu);
        return std::move(signals);
    }
};

TEST_F(ServiceTest, EveryRequestOfAConnectionIsRoutedByItsOwnPath) {
    auto seen = std::make_shared<Seen>();
    Service srv(ctx, "127.0.0.1", "0");
    srv.inject("/api/x", tagged("injected"));
    srv.run(Initializer([seen]() {
        MsgHandler h = [](const std::string& body) { return "own:" + body; };
        SigHook hook = [seen](const std::string& key, const std::string& value) {
            if (key == "_Request-Method" || key == "_Canonicalized-Resource") seen->add(key + "=" + value);
            return false;
        };
        return std::make_pair(h, hook);
    }));
    auto c = Conn::tcp(srv.get_bind_port());
    ASSERT_TRUE(c);
    struct Step {
        std::string request;
        std::string expect;
    };
    const Step steps[] = {
        {post("/api/x", "1"), "injected:1"}, {post("/other", "2"), "own:2"}, {post("/api/x", "3"), "injected:3"},
        {post("/api/x", "4"), "injected:4"}, {get("/again"), "own:"},        {post("/other", "6"), "own:6"},
    };
    for (const auto& s : steps) {
        auto r = c->call(s.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, s.expect);
    }
    // The own hook saw the method of each request it got, also right after
    // the connection came back from an injected path.
    EXPECT_EQ(seen->take(), (std::vector<std::string>{
                                "_Request-Method=POST",
                                "_Canonicalized-Resource=/other",
                                "_Request-Method=GET",
                                "_Canonicalized-Resource=/again",
                                "_Request-Method=POST",
                                "_Canonicalized-Resource=/other",
                            }));
}

TEST_F(ServiceTest, GuardedInjectionChecksEveryRequest) {
    const std::string token = "svc-token-1";
    Service srv(ctx, "127.0.0.1", "0");
    srv.inject("/adm", token, tagged("adm"));
    srv.run(tagged("own"));
    auto c = Conn::tcp(srv.get_bind_port());
    ASSERT_TRUE(c);

    const std::string type = "text/plain";
    const std::string date = http_date_now();
    auto signed_headers = [&](const std::string& method, const std::string& resource) {
        std::string sig = HmacSignature(token, method + "\n\n" + type + "\n" + date + "\n" + resource);
        return "Content-Type: " + type + "\r\nDate: " + date + "\r\nAuthorization: ORU " + sig + "\r\n";
    };
    struct Step {
        std::string request;
        int status;
        std::string body;
    };
    const Step steps[] = {
        // First request of the connection, signed over its real method.
        {post("/adm", "1", signed_headers("POST", "/adm")), 200, "adm:1"},
        // An admission does not carry over to the next request.
        {post("/adm", "2"), 401, "Authorization failed."},
        {post("/adm", "3", "Authorization: Bearer " + token + "\r\n"), 200, "adm:3"},
        {post("/elsewhere", "4"), 200, "own:4"},
        {post("/adm", "5", signed_headers("GET", "/adm")), 401, "Authorization failed."},
        {get("/adm", signed_headers("GET", "/adm")), 200, "adm:"},
        {post("/adm", "7", "Authorization: " + token + "\r\n"), 200, "adm:7"},
        {post("/adm", "8", "Authorization: bearer " + token + "\r\n"), 401, "Authorization failed."},
    };
    for (const auto& s : steps) {
        auto r = c->call(s.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, s.status) << s.request;
        EXPECT_EQ(r->body, s.body) << s.request;
    }
}

TEST_F(ServiceTest, ServiceTokenGuardsInjectionsWithoutTheirOwn) {
    Service srv(ctx, "127.0.0.1", "0");
    srv.inject("/before", tagged("before"));
    srv.set_token("svc");
    srv.inject("/plain", tagged("plain"));
    srv.inject("/own-token", "other", tagged("other"));
    srv.run(tagged("own"));
    struct Case {
        std::string path, auth;
        int status;
    };
    const Case cases[] = {
        {"/before", "", 200},
        {"/plain", "", 401},
        {"/plain", "Bearer svc", 200},
        {"/own-token", "Bearer svc", 401},
        {"/own-token", "Bearer other", 200},
    };
    auto c = Conn::tcp(srv.get_bind_port());
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
        auto r = c->call(post(k.path, "x", k.auth.empty() ? "" : "Authorization: " + k.auth + "\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.path << " " << k.auth;
    }
}

TEST_F(ServiceTest, AsyncServiceAnswersInjectedPathsExactlyOnce) {
    Service srv(ctx, "127.0.0.1", "0");
    srv.set_async(true);
    srv.inject("/direct", tagged("direct"));
    srv.inject("/fails", [](const std::string&) -> std::string { throw handler_exception(404, "nope"); });
    // The own handler answers later, from another thread.
    srv.run(MsgHandler([](const std::string& body) {
        auto session = Session::current()->shared_from_this();
        std::thread([session, body] {
            std::this_thread::sleep_for(20ms);
            session->write("late:" + body);
        }).detach();
        return std::string("ignored");
    }));
    auto c = Conn::tcp(srv.get_bind_port());
    ASSERT_TRUE(c);
    struct Step {
        std::string path, body;
        int status;
        std::string reply;
    };
    const Step steps[] = {
        {"/direct", "1", 200, "direct:1"}, {"/queue", "2", 200, "late:2"}, {"/fails", "3", 404, "nope"},
        {"/direct", "4", 200, "direct:4"}, {"/queue", "5", 200, "late:5"},
    };
    for (const auto& s : steps) {
        auto r = c->call(post(s.path, s.body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, s.status);
        EXPECT_EQ(r->body, s.reply);
    }
    // Nothing further: no second answer for any of them.
    EXPECT_TRUE(c->silent_for(200));
}

TEST_F(ServiceTest, ServiceWithoutHandlerAnswersEmptyReplies) {
    Service srv(ctx, "127.0.0.1", "0");
    srv.inject("/x", tagged("x"));
    srv.run(MsgHandler());
    auto c = Conn::tcp(srv.get_bind_port());
    ASSERT_TRUE(c);
    for (const auto& [path, expect] :
         std::vector<std::pair<std::string, std::string>>{{"/a", ""}, {"/x", "x:body"}, {"/b", ""}}) {
        auto r = c->call(post(path, "body"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, expect) << path;
    }
}

TEST_F(ServiceTest, InjectingWhileAcceptingIsSafe) {
    Service srv(ctx, "127.0.0.1", "0");
    srv.run(tagged("own"));
    const int port = srv.get_bind_port();
    std::atomic<bool> done{false};
    std::thread injector([&] {
        for (int i = 0; i < 300; ++i) srv.inject("/p" + std::to_string(i % 20), tagged("p" + std::to_string(i % 20)));
        done = true;
    });
    std::vector<std::thread> clients;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&, t] {
            auto c = Conn::tcp(port);
            if (!c) {
                ++bad;
                return;
            }
            for (int i = 0; i < 60; ++i) {
                std::string path = "/p" + std::to_string((i + t) % 20);
                auto r = c->call(post(path, "z"));
                if (!r || (r->body != "own:z" && r->body != path.substr(1) + ":z")) ++bad;
            }
        });
    }
    injector.join();
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    auto c = Conn::tcp(port);
    auto r = c->call(post("/p7", "z"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "p7:z");
}

// ---- lifetime -----------------------------------------------------------------

TEST_F(ServiceTest, DestroyingClosesTheListenerAndLeavesConnections) {
    int port = free_port();
    auto srv = std::make_unique<Service>(ctx, "127.0.0.1", std::to_string(port));
    srv->inject("/x", tagged("x"));
    srv->run(tagged("own"));
    auto kept = Conn::tcp(port);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->call(post("/", "1")));
    srv.reset();
    // No longer listening: the port can be bound again at once.
    EXPECT_FALSE(Conn::tcp(port));
    Service again(ctx, "127.0.0.1", std::to_string(port));
    // The connection accepted before goes on with the service's own handler.
    auto r = kept->call(post("/x", "2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "own:2");
}

TEST_F(ServiceTest, RepeatedDestroyWhileAcceptingAndConnecting) {
    std::string dir = temp_dir();
    for (int i = 0; i < 30; ++i) {
        std::unique_ptr<Service> srv;
        std::string path = dir + "/c.sock";
        bool unix_socket = i % 2 == 1;
        if (unix_socket)
            srv = std::make_unique<Service>(ctx, path, "");
        else
            srv = std::make_unique<Service>(ctx, "127.0.0.1", "0");
        int port = srv->get_bind_port();
        srv->run(tagged("s"));
        std::atomic<bool> stop{false};
        std::thread hammer([&] {
            while (!stop) {
                auto c = unix_socket ? Conn::local(path) : Conn::tcp(port);
                if (c) c->send(post("/", "x"));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
        srv.reset();
        stop = true;
        hammer.join();
    }
    ::rmdir(dir.c_str());
}

TEST_F(ServiceTest, AcceptBacksOffWhileOutOfDescriptors) {
    Service srv(ctx, "127.0.0.1", "0");
    srv.run(tagged("own"));
    const int port = srv.get_bind_port();
    // Made before the descriptors run out; connecting needs none.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    ::testing::internal::CaptureStderr();
    rlimit low = old;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    sockaddr_in addr = test_support::loopback(port);
    int rc = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(600ms);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, 0);
    // Once descriptors are back, the waiting connection is served.
    Conn c(client);
    auto r = c.call(post("/", "late"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "own:late");
    size_t failures = 0;
    for (size_t at = 0; (at = err.find("[INFO] acceptor error: Too many open files", at)) != std::string::npos; ++at)
        ++failures;
    // About one attempt per 100 ms, not a spin.
    EXPECT_GE(failures, 2u);
    EXPECT_LE(failures, 12u);
}

}  // namespace
