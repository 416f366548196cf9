// The terminal record and its reader, without a network session: a connection
// is stood for by the three functions. The `term` handler over a WebSocket
// session is tested end to end (tests/e2e/test_term.py).
#include "veltrine/detail/term_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "veltrine/builtin.h"
#include "veltrine/handlers.h"
#include "veltrine/property.h"

#include "scratch_dir.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

// A stand-in connection: collects output, counts closes, wanted until dropped.
struct FakeConnection {
    std::mutex mutex;
    std::string output;
    std::atomic<int> closes{0};
    std::atomic<int> empty_writes{0};
    std::atomic<bool> wanted{true};

    TermStatus::CheckFunc check() {
        return [this] { return wanted.load(); };
    }
    TermStatus::WriteFunc write() {
        return [this](const std::string& text) {
            if (text.empty()) ++empty_writes;
            std::lock_guard<std::mutex> lock(mutex);
            output += text;
            return true;
        };
    }
    TermStatus::CloseFunc close() {
        return [this] { ++closes; };
    }
    std::string seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return output;
    }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string temp_path(const char* name) {
    return std::string(::testing::TempDir()) + "term_test_" + std::to_string(getpid()) + "_" + name;
}

std::unique_ptr<TermStatus> shell(FakeConnection& c, const std::string& script) {
    return std::make_unique<TermStatus>("sh", std::vector<std::string>{"sh", "-c", script}, c.check(), c.write(),
                                        c.close());
}

}  // namespace

TEST(Term, RegisteredAsBuiltin) {
    EXPECT_TRUE(builtin_registry().count("term"));
    EXPECT_EQ(default_properties().get_string("rpc.handlers.builtins.term", ""), "1");
}

TEST(Term, ShellThatCannotRunClosesOnce) {
    FakeConnection c;
    testing::internal::CaptureStderr();
    {
        TermStatus term("/nonexistent", {"/nonexistent"}, c.check(), c.write(), c.close());
        EXPECT_GT(term.pid(), 0);
        EXPECT_TRUE(wait_for([&] { return !term.is_alive_; }, 5s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(c.closes.load(), 1);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[INFO] terminal quit.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] terminal connection is down\n"), std::string::npos) << log;
    EXPECT_EQ(c.closes.load(), 1);
}

TEST(Term, OutputComesBackAndTheLastOfItBeforeTheClose) {
    FakeConnection c;
    // The shell prints right before it exits: that output still arrives.
    auto term =
        shell(c, "read line; echo \"got:$line\"; i=0; while [ $i -lt 2000 ]; do echo tail-$i; i=$((i+1)); done");
    term->write_input("hel");
    term->write_input("lo\n");
    ASSERT_TRUE(wait_for([&] { return c.closes.load() > 0; }, 10s)) << c.seen();
    const std::string out = c.seen();
    EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
    EXPECT_NE(out.find("tail-1999\r\n"), std::string::npos) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_TRUE(process_gone(term->pid()));
    // While wanted, an empty text follows every pause.
    EXPECT_GT(c.empty_writes.load(), 0);
}

TEST(Term, PasteBeyondTheTerminalBufferArrivesWhole) {
    FakeConnection c;
    const std::string out_path = temp_path("paste");
    std::string paste;
    for (int i = 0; paste.size() < 256 * 1024; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%06d-%090d\n", i, i);
        paste += line;
    }
    auto term = shell(c, "head -c " + std::to_string(paste.size()) + " > '" + out_path + "'; echo 'DO''NE'");
    term->write_input(paste);
    ASSERT_TRUE(wait_for([&] { return c.seen().find("DONE") != std::string::npos; }, 30s));
    EXPECT_EQ(read_file(out_path), paste);
    ::unlink(out_path.c_str());
}

TEST(Term, InputBeyondTheBacklogLimitIsDroppedWhole) {
    FakeConnection c;
    auto term = shell(c, "sleep 30");
    testing::internal::CaptureStderr();
    term->write_input(std::string(TermStatus::kPendingLimit + 1, 'x'));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[WARN] terminal input backlog full"), std::string::npos) << log;
}

// A connection that goes away ends its shell: hung up, killed when it ignores
// the hang-up, collected, without anyone asking later.
TEST(Term, ShellEndsWithItsConnection) {
    struct Case {
        const char* script;
        std::chrono::milliseconds within;
    } cases[] = {
        {"sleep 60", 1500ms},
        {"trap '' HUP; while :; do sleep 1; done", std::chrono::milliseconds(TermStatus::kHangupGraceMs) + 2s},
    };
    for (const auto& k : cases) {
        FakeConnection c;
        testing::internal::CaptureStderr();
        auto term = shell(c, k.script);
        const pid_t pid = term->pid();
        std::this_thread::sleep_for(200ms);
        ASSERT_FALSE(process_gone(pid));
        const int master = term->master_;
        c.wanted = false;
        EXPECT_TRUE(wait_for([&] { return !term->is_alive_; }, k.within)) << k.script;
        const std::string log = testing::internal::GetCapturedStderr();
        // Collected by the reader: no zombie is left.
        EXPECT_TRUE(process_gone(pid)) << k.script;
        EXPECT_EQ(log.find("terminal quit."), std::string::npos) << log;
        EXPECT_NE(log.find("[INFO] terminal connection is down\n"), std::string::npos) << log;
        EXPECT_EQ(c.closes.load(), 0);

        // The hung-up master is closed; a body never reaches whatever reuses its number.
        EXPECT_EQ(term->master_, -1);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        ASSERT_EQ(::dup2(fds[1], master), master);
        term->write_input("echo must not arrive\n");
        char buf[64];
        EXPECT_EQ(::read(fds[0], buf, sizeof buf), -1);
        ::close(master);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST(Term, DestroyingALiveTerminalEndsItsShell) {
    FakeConnection c;
    pid_t pid;
    {
        auto term = shell(c, "sleep 60");
        pid = term->pid();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST(Term, StartPtyHandsOutAMasterThatStaysOpen) {
    // The terminal lives until the process ends, and so must what its functions use.
    static auto* connection = new FakeConnection;
    FakeConnection& c = *connection;
    const int fd = start_pty("/bin/sh", {"/bin/sh"}, c.check(), c.write());
    ASSERT_GE(fd, 0);
    const std::string line = "echo $((6*7))\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(wait_for([&] { return c.seen().find("42\r\n") != std::string::npos; }, 10s)) << c.seen();
    c.wanted = false;
    // The shell is hung up by signal; the caller's descriptor stays valid.
    std::this_thread::sleep_for(std::chrono::milliseconds(TermStatus::kHangupGraceMs) + 500ms);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
}
