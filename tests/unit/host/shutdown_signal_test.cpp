#include "veltrine/shutdown_signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "veltrine/context.h"
#include "veltrine/property.h"

#include "scratch_dir.h"
#include "unstartable_threads.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

// Signals end or park the process, so every case runs in a child process;
// the test process itself never starts the add-on.
namespace {

const char* const kStarted = "[INFO] signal handler is started\n";
const char* const kWithdraw = "[INFO] unregister zorvex port\n";
const char* const kAnnounce = "[INFO] shutting down context ... press Ctrl+C again to force quit\n";
const char* const kAtExit = "exit handlers ran\n";

// Child failure codes; 0 is reserved for the forced exit.
enum Failure {
    NOT_STOPPED = 10,  // the second signal did not end the process
    NO_ANNOUNCEMENT,
    PORT_WRONG,
    CONTEXT_STUCK,
    LISTENER_NOT_ENTERED,
    FIRST_START_DID_NOT_FAIL,
    NOT_ROLLED_BACK,
    NOT_RESTORED,
    THREW,
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Child {
    int status = -1;
    std::string err;
};

// Runs body in a forked child whose standard error goes to a file that the
// body may read (its own log lines); the child ends with body's result.
Child run_child(const std::function<int(const std::string& err_path)>& body) {
    char path[] = "/tmp/veltrine_signal_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        int rc = THREW;
        try {
            rc = body(path);
        } catch (...) {
        }
        _exit(rc);
    }
    close(fd);
    Child child;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid, &child.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &child.status, 0);
            ADD_FAILURE() << "child did not end";
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    child.err = read_file(path);
    unlink(path);
    // The forced exit skips the sanitizers' own exit status: look at their reports.
    EXPECT_EQ(child.err.find("Sanitizer"), std::string::npos) << child.err;
    return child;
}

bool wait_for_log(const std::string& err_path, const std::string& text, size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (count(read_file(err_path), text) >= times) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Sends the second signal; reaching the end means it did not stop us.
int second_signal(int signal_number) {
    kill(getpid(), signal_number);
    std::this_thread::sleep_for(5s);
    return NOT_STOPPED;
}

bool context_still_runs(Context& ctx) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    ctx.apply([ran] { ran->set_value(); });
    return done.wait_for(5s) == std::future_status::ready;
}

bool is_default_action(int signal_number) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

struct Case {
    const char* name;
    int first;
    int second;
    const char* gateway;  // null: not set
    bool withdraws;
};

class TwoStage : public testing::TestWithParam<Case> {};

TEST_P(TwoStage, FirstSignalAnnouncesSecondExitsWithZero) {
    const Case c = GetParam();
    Child child = run_child([&](const std::string& err) {
        atexit([] { fputs(kAtExit, stderr); });
        Context ctx(1);
        PropertyStorage& store = default_properties();
        if (c.gateway) store.put<const char*>("network.gateway", c.gateway);
        store.put<const char*>("rpc.port", "50123");
        Dependency teardown = SignalHandler(ctx);

        kill(getpid(), c.first);
        if (!wait_for_log(err, kAnnounce)) return int(NO_ANNOUNCEMENT);
        const std::string expected_port = c.withdraws ? "-1" : "50123";
        if (store.get_string("rpc.port", "") != expected_port) return int(PORT_WRONG);
        // Serving goes on after the first signal.
        if (!context_still_runs(ctx)) return int(CONTEXT_STUCK);
        return second_signal(c.second);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status << "\n" << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.err;
    EXPECT_EQ(count(child.err, kStarted), 1u) << child.err;
    EXPECT_EQ(count(child.err, kAnnounce), 1u) << child.err;
    EXPECT_EQ(count(child.err, kWithdraw), c.withdraws ? 1u : 0u) << child.err;
    EXPECT_EQ(count(child.err, kAtExit), 0u) << "the forced exit runs no exit handlers\n" << child.err;
    if (c.withdraws) {
        EXPECT_LT(child.err.find(kWithdraw), child.err.find(kAnnounce));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, TwoStage,
                         testing::Values(Case{"TermTwiceZorvex", SIGTERM, SIGTERM, "zorvex", true},
                                         Case{"IntThenQuitNoGateway", SIGINT, SIGQUIT, nullptr, false},
                                         Case{"QuitThenIntOtherGateway", SIGQUIT, SIGINT, "other", false},
                                         Case{"IntThenTermZorvex", SIGINT, SIGTERM, "zorvex", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A listener of rpc.port that never returns keeps the signal thread busy;
// the second signal must end the process all the same.
TEST(ShutdownSignal, SecondSignalExitsWhileTheSignalThreadIsBusy) {
    Child child = run_child([](const std::string&) {
        Context ctx(1);
        PropertyStorage& store = default_properties();
        store.put<const char*>("network.gateway", "zorvex");
        static std::atomic<bool> entered{false};
        store.listen<std::string>(
            "rpc.port",
            [](std::string port) {
                if (port != "-1") return;
                entered = true;
                for (;;) std::this_thread::sleep_for(1s);
            },
            EDGE);
        Dependency teardown = SignalHandler(ctx);
        kill(getpid(), SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!entered) return int(LISTENER_NOT_ENTERED);
        return second_signal(SIGTERM);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status << "\n" << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.err;
    EXPECT_EQ(count(child.err, kWithdraw), 1u) << child.err;
    EXPECT_EQ(count(child.err, kAnnounce), 0u) << "the first handler is still stuck\n" << child.err;
}

using test_support::UnstartableThreads;

TEST(ShutdownSignal, StartsOnceEvenAfterAFailedAttempt) {
    Child child = run_child([](const std::string& err) {
        Context ctx(1);
        Context other(1);
        try {
            UnstartableThreads failing;
            SignalHandler(ctx);
            return int(FIRST_START_DID_NOT_FAIL);
        } catch (const std::system_error&) {
        }
        // The failed attempt gave the signals back.
        for (int s : {SIGINT, SIGTERM, SIGQUIT})
            if (!is_default_action(s)) return int(NOT_ROLLED_BACK);
        Dependency teardown = SignalHandler(ctx);
        Dependency again = SignalHandler(other);
        again();  // a repeated start's teardown does nothing
        kill(getpid(), SIGTERM);
        if (!wait_for_log(err, kAnnounce)) return int(NO_ANNOUNCEMENT);
        return second_signal(SIGTERM);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status << "\n" << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.err;
    EXPECT_EQ(count(child.err, kStarted), 1u) << child.err;
    EXPECT_EQ(count(child.err, kAnnounce), 1u) << "one signal set, one announcement\n" << child.err;
}

TEST(ShutdownSignal, TeardownGivesTheSignalsBack) {
    Child child = run_child([](const std::string& err) {
        Context ctx(1);
        Dependency teardown = SignalHandler(ctx);
        if (!wait_for_log(err, kStarted)) return int(THREW);
        teardown();
        teardown();  // a second run does nothing
        for (int s : {SIGINT, SIGTERM, SIGQUIT})
            if (!is_default_action(s)) return int(NOT_RESTORED);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(5s);
        return int(NOT_STOPPED);
    });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << "\n" << child.err;
    EXPECT_EQ(WTERMSIG(child.status), SIGTERM);
    EXPECT_EQ(count(child.err, kAnnounce), 0u) << child.err;
}

}  // namespace
