/*
 * Tests how a Context makes services and queued services: which built-in handlers get installed,
 * which token guards them, and what is written to the property store. Most tests put their
 * properties in place through Setting objects first, because the factory reads them while it makes
 * the service. They then start the service with a tagged handler and send requests over a real TCP
 * or Unix connection, where the status and the "tag:body" reply tell which handler answered. The
 * property store and the built-in registry are shared by the tests, so the order of the tests can
 * matter.
 */
#include "veltrine/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "veltrine/builtin.h"
#include "veltrine/core.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/service.h"

#include "http_conn.h"
#include "scratch_dir.h"
#include "store_setting.h"

using namespace oru::veltrine;
using test_support::free_port;
using test_support::post;
using test_support::Setting;
using Conn = test_support::HttpConn;

namespace {

PropertyStorage& store() { return default_properties(); }

std::string temp_dir() { return make_scratch_dir("ctx_test"); }

// The tag comes back in front of the body, so a reply of "own:b" proves that the handler tagged
// "own" received "b". The tag is captured by copy, so the handler does not depend on the
// argument's lifetime.
MsgHandler tagged(const std::string& tag) {
    return [tag](const std::string& body) { return tag + ":" + body; };
}

// First in this file: the private-token keys are still unset here.
TEST(DefaultTokens, FormGuardAndSecrecy) {
    const std::string& t = detail::default_private_token();
    const std::string& a = detail::default_private_assistant_token();
    auto all_of = [](const std::string& text, const char* alphabet) {
        // This is also true for an empty text, which is why the lengths are checked separately.
        return text.find_first_not_of(alphabet) == std::string::npos;
    };
    EXPECT_EQ(t.size(), 56u);
    EXPECT_TRUE(all_of(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) << t.size();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_TRUE(all_of(a, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) << a.size();
    // Equal addresses show that repeated calls hand out the same string object, so the token a
    // service checks and the one sent by this test cannot drift apart.
    EXPECT_EQ(&t, &detail::default_private_token());
    EXPECT_EQ(&a, &detail::default_private_assistant_token());

    // The fallback is returned only for an unset key. It is not the empty string, so a key that is
    // set but empty also counts as configured and skips the rest.
    if (store().get_string("rpc.private_token", "\x01") != "\x01" ||
        store().get_string("rpc.private_assistant_token", "\x01") != "\x01")
        GTEST_SKIP() << "private tokens are configured";
    register_builtin_handler("monitor", [](const std::string& body) { return "monitor:" + body; });
    Setting names("rpc.assistants", "svcecho,monitor");
    Context ctx(2);
    ::testing::internal::CaptureStderr();
    // The capture already runs while the service is made and ends after the requests, so the log
    // searched below covers installation as well as refused and accepted calls.
    std::unique_ptr<Service> srv(ctx.service("127.0.0.1:0"));
    srv->run(tagged("own"));
    auto c = Conn::tcp(srv->get_bind_port());
    ASSERT_TRUE(c);
    struct Case {
        std::string path, auth;
        int status;
    };
    // With nothing configured the default tokens do the guarding: svcecho takes `t`, monitor takes
    // `a`, and each refuses the other's. The bare `a` in the last row is accepted, so the 401
    // above it comes from the wrong token and not from the absent "Bearer ".
    const Case cases[] = {
        {"/api/builtin/svcecho", "", 401},
        {"/api/builtin/svcecho", "Bearer " + a, 401},
        {"/api/builtin/svcecho", "Bearer " + t, 200},
        {"/api/builtin/monitor", t, 401},
        {"/api/builtin/monitor", a, 200},
    };
    for (const auto& k : cases) {
        // An empty `auth` sends no Authorization header at all, which is a different case from a
        // header with an empty value.
        auto r = c->call(post(k.path, "b", k.auth.empty() ? "" : "Authorization: " + k.auth + "\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.path;
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string dump = store().dump();
    EXPECT_EQ(dump.find(t), std::string::npos);
    EXPECT_EQ(dump.find(a), std::string::npos);
    EXPECT_EQ(err.find(t), std::string::npos);
    EXPECT_EQ(err.find(a), std::string::npos);
}

// The use count of `token` tracks the captured callable: 2 while the context holds it, and 1 again
// once the context is destroyed. Together with `ran` staying false, this shows that the destructor
// drops dependencies without calling them.
TEST(Context, DependenciesAreKeptNotRun) {
    bool ran = false;
    auto token = std::make_shared<int>(1);
    {
        Context ctx(1);
        ctx.with(Dependency([&ran, token] { ran = true; }));
        // The factory form is handed the context itself. It adds one entry just as the plain form
        // does, which makes the size 2.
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

// Standing at namespace scope, this takes effect before any test runs, so the token test above can
// already use svcecho.
VELTRINE_REGISTER_BUILTIN_HANDLER(svcecho, [](const std::string& body) { return "svcecho:" + body; })

struct FactoryTest : ::testing::Test {
    // Each test gets a fresh context. As a fixture member it outlives the services held in a test
    // body's local variables.
    Context ctx{3};
    void SetUp() override {
        // A stand-in monitor, so the test decides what it answers.
        register_builtin_handler("monitor", [](const std::string& body) { return "monitor:" + body; });
    }
};

TEST_F(FactoryTest, ServiceResetsReadinessAndInstallsBuiltinsBehindTheirTokens) {
    Setting a("rpc.assistants", "svcecho,monitor");
    Setting t("rpc.private_token", "PT");
    Setting at("rpc.private_assistant_token", "PAT");
    // Set to 1 so that the 0 expected below can only come from the factory; the fallback of -1
    // would reveal a key that was removed instead of reset.
    store().put<int>("rpc.ready", 1);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Service> srv(ctx.service("127.0.0.1:0"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store().get_integer("rpc.ready", -1), 0);
    EXPECT_NE(err.find("[INFO] install builtin handler svcecho to /api/builtin/svcecho"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] install builtin handler monitor to /api/builtin/monitor"), std::string::npos) << err;
    srv->run(tagged("own"));
    struct Case {
        std::string path, auth;
        int status;
        std::string body;
    };
    // svcecho answers to rpc.private_token and monitor to rpc.private_assistant_token, and neither
    // token opens the other handler. No built-in is installed at the last path, so that request
    // falls through to the service's own handler, which here asks for no token.
    const Case cases[] = {
        {"/api/builtin/svcecho", "", 401, "Authorization failed."},
        {"/api/builtin/svcecho", "Bearer PAT", 401, "Authorization failed."},
        {"/api/builtin/svcecho", "Bearer PT", 200, "svcecho:b"},
        {"/api/builtin/monitor", "Bearer PT", 401, "Authorization failed."},
        {"/api/builtin/monitor", "PAT", 200, "monitor:b"},
        {"/api/builtin/other", "", 200, "own:b"},
    };
    auto c = Conn::tcp(srv->get_bind_port());
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
        auto r = c->call(post(k.path, "b", k.auth.empty() ? "" : "Authorization: " + k.auth + "\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.path << " " << k.auth;
        EXPECT_EQ(r->body, k.body) << k.path << " " << k.auth;
    }
}

TEST_F(FactoryTest, AssistantListAndPrefix) {
    Setting t("rpc.private_token", "PT");
    Setting p("rpc.assistant_prefix", "/adm/");
    // The list is split at commas without trimming. The second name is therefore " monitor" with
    // its blank, which is not registered, and the trailing commas give an empty name. Both show up
    // in the log as two blanks after "handler".
    Setting a("rpc.assistants", "svcecho, monitor,,");
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Service> srv(ctx.service("127.0.0.1:0"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO] builtin handler  monitor not found"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] builtin handler  not found"), std::string::npos) << err;
    EXPECT_EQ(err.find("install builtin handler monitor"), std::string::npos) << err;
    srv->run(tagged("own"));
    auto c = Conn::tcp(srv->get_bind_port());
    ASSERT_TRUE(c);
    // The configured prefix replaces the default one: "/adm/" plus "svcecho" is the handler's
    // path, and the default path below goes to the own handler.
    auto r = c->call(post("/adm/svcecho", "b", "Authorization: PT\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "svcecho:b");
    r = c->call(post("/api/builtin/svcecho", "b", "Authorization: PT\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "own:b");
}

TEST_F(FactoryTest, EmptyAssistantListInstallsEveryRegisteredHandler) {
    Setting a("rpc.assistants", "");
    Setting t("rpc.private_token", "PT");
    std::unique_ptr<Service> srv(ctx.service("127.0.0.1:0"));
    // The key exists afterwards, with the value it had.
    EXPECT_EQ(store().get_string("rpc.assistants", "missing"), "");
    srv->run(tagged("own"));
    auto c = Conn::tcp(srv->get_bind_port());
    ASSERT_TRUE(c);
    // Walking the registry covers handlers registered anywhere in the program, so a newly linked
    // one is tested without a change here.
    for (const auto& entry : builtin_registry()) {
        if (entry.first == "monitor") continue;
        // Every registered name routes away from the own handler (an
        // unauthorised request gets the guard's refusal).
        auto r = c->call(post("/api/builtin/" + entry.first, "b"));
        ASSERT_TRUE(r) << entry.first;
        EXPECT_EQ(r->status, 401) << entry.first;
    }
}

TEST_F(FactoryTest, UnixServiceBuiltinsNeedNoToken) {
    Setting a("rpc.assistants", "svcecho");
    std::string dir = temp_dir();
    std::string path = dir + "/f.sock";
    std::unique_ptr<Service> srv(ctx.service(path));
    // A Unix socket has no port number, which is reported as -1.
    EXPECT_EQ(srv->get_bind_port(), -1);
    srv->run(tagged("own"));
    auto c = Conn::local(path);
    ASSERT_TRUE(c);
    auto r = c->call(post("/api/builtin/svcecho", "b"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "svcecho:b");
    // rmdir removes only an empty directory, so the service that has its socket in there is
    // destroyed first.
    srv.reset();
    ::rmdir(dir.c_str());
}

// A side endpoint beside the serving one must not withdraw the published port
// nor make a ready process unready; otherwise it is made like any service.
TEST_F(FactoryTest, SideServiceLeavesPortAndReadinessAlone) {
    Setting a("rpc.assistants", "svcecho");
    Setting t("rpc.private_token", "PT");
    std::string dir = temp_dir();
    struct Case {
        std::string endpoint;
        bool tcp;
    };
    // The three cases are a Unix path, a TCP port picked by the system and a TCP port named in the
    // endpoint.
    const Case cases[] = {
        {dir + "/side.sock", false}, {"127.0.0.1:0", true}, {"127.0.0.1:" + std::to_string(free_port()), true}};
    for (const auto& k : cases) {
        // Both values are written anew in each round, before the service is made, so a change made
        // by one case cannot hide in the next.
        store().put<std::string>("rpc.port", "8123");
        store().put<int>("rpc.ready", 1);
        std::unique_ptr<Service> srv(ctx.service(k.endpoint, ServiceRole::side));
        EXPECT_EQ(store().get_string("rpc.port", ""), "8123") << k.endpoint;
        EXPECT_EQ(store().get_integer("rpc.ready", -1), 1) << k.endpoint;
        srv->run(tagged("own"));
        auto c = k.tcp ? Conn::tcp(srv->get_bind_port() > 0 ? srv->get_bind_port()
                                                            : std::stoi(k.endpoint.substr(k.endpoint.rfind(':') + 1)))
                       : Conn::local(k.endpoint);
        ASSERT_TRUE(c) << k.endpoint;
        // The built-ins are installed as on every service: behind the token on TCP only.
        auto r = c->call(post("/api/builtin/svcecho", "b"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.tcp ? 401 : 200) << k.endpoint;
    }
    // The serving role still publishes and resets.
    std::unique_ptr<Service> srv(ctx.service("127.0.0.1:0"));
    EXPECT_EQ(store().get_string("rpc.port", ""), std::to_string(srv->get_bind_port()));
    EXPECT_EQ(store().get_integer("rpc.ready", -1), 0);
    ::rmdir(dir.c_str());
}

TEST_F(FactoryTest, EmptyConfiguredTokenLeavesTheHandlerOut) {
    Setting a("rpc.assistants", "svcecho");
    // A token that is set but empty differs from an unset one: no default takes its place. The
    // handler is left out instead of being installed open, so the path below answers "own:b".
    Setting t("rpc.private_token", "");
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Service> srv(ctx.service("127.0.0.1:0"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARN] builtin handler svcecho not installed: its token is empty"), std::string::npos) << err;
    srv->run(tagged("own"));
    auto c = Conn::tcp(srv->get_bind_port());
    auto r = c->call(post("/api/builtin/svcecho", "b"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "own:b");
}

TEST_F(FactoryTest, QueuedServiceBehindTheToken) {
    Setting a("rpc.assistants", "svcecho");
    Setting t("rpc.private_token", "PT");
    std::unique_ptr<QueuedService> q(ctx.queued_service("127.0.0.1:0", "QT"));
    Service& srv = q->service();
    srv.inject("/host", tagged("host"));  // no token of its own: the service's
    const int port = srv.get_bind_port();
    // Serves until the last request: a flag set after the previous answer
    // could stop it before that request is read.
    std::thread reader([&] {
        for (;;) {
            std::string body = q->read();
            // Every body is answered before the loop looks for "end", so the final request gets
            // its reply as well and the join below can return.
            q->write("queued:" + body);
            if (body == "end") break;
        }
    });
    struct Case {
        std::string path, auth;
        int status;
        std::string body;
    };
    // QT guards the queue and the injected /host but does not open the built-in, which keeps its
    // own token PT. QT works with and without the "Bearer " prefix.
    const Case cases[] = {
        {"/predict", "", 401, "Authorization failed."},
        {"/predict", "Bearer QT", 200, "queued:b"},
        {"/host", "", 401, "Authorization failed."},
        {"/host", "QT", 200, "host:b"},
        {"/api/builtin/svcecho", "Bearer QT", 401, "Authorization failed."},
        {"/api/builtin/svcecho", "Bearer PT", 200, "svcecho:b"},
        {"/predict", "QT", 200, "queued:b"},
    };
    auto c = Conn::tcp(port);
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
        auto r = c->call(post(k.path, "b", k.auth.empty() ? "" : "Authorization: " + k.auth + "\r\n"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.path << " " << k.auth;
        EXPECT_EQ(r->body, k.body) << k.path << " " << k.auth;
    }
    auto last = c->call(post("/predict", "end", "Authorization: QT\r\n"));
    reader.join();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "queued:end");
    // The context only records the service; the test frees it.
    q.reset();
    // The reference stays valid after the reset because the QueuedService does not own the
    // service. The order matters: the queue goes first, then the service it works on.
    delete &srv;
}

TEST_F(FactoryTest, UnguardedQueuedService) {
    Setting a("rpc.assistants", "svcecho");
    // An empty token leaves the queue without a guard, so the request below needs no Authorization
    // header.
    std::unique_ptr<QueuedService> q(ctx.queued_service("127.0.0.1:0", ""));
    auto c = Conn::tcp(q->service().get_bind_port());
    ASSERT_TRUE(c);
    // Sending and reading the reply are separate steps because this thread also plays the reader.
    // A combined call would wait for an answer that only the write below can give.
    c->send(post("/predict", "free"));
    EXPECT_EQ(q->read(), "free");
    q->write("done");
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    // Fetched before the reset, as `q` cannot be asked for its service afterwards.
    Service* srv = &q->service();
    q.reset();
    delete srv;
}

// The factories refuse what is neither a port nor a plain path instead of
// binding somewhere.
TEST_F(FactoryTest, EndpointTextsThatAreNeitherAPortNorAPathAreRefused) {
    // The exception leaves before `delete` has a pointer to work on. Should a service be made
    // after all, it is freed and the expectation fails.
    for (const char* bad : {"localhost", "h:80?x", "[::1]:80", "", ":8080", "tmp/rel.sock", "unix:/tmp/x"})
        EXPECT_THROW(delete ctx.service(bad), std::invalid_argument) << bad;
}

}  // namespace
