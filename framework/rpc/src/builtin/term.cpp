// term: a shell per session. The first request of a session starts /bin/sh
// on a new pseudo-terminal, every body goes to the shell's input unchanged,
// and a reader thread per terminal pushes the shell's output back to the
// session as it comes. Meant for a session that stays open (WebSocket).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <system_error>

#include "veltrine/builtin.h"
#include "veltrine/core.h"
#include "veltrine/detail/child_env.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/detail/term_status.h"
#include "veltrine/handlers.h"
#include "veltrine/logging.h"
#include "veltrine/session.h"

namespace oru::veltrine {

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr size_t kChunk = 4096;
// A burst ends after this many chunks, so a shell that never stops printing
// still has its connection and its exit checked.
constexpr int kBurstChunks = 64;
constexpr auto kPause = milliseconds(10);
// After the shell's exit, output still arriving is read for at most this long.
constexpr auto kDrainLimit = milliseconds(1000);
constexpr int kDrainIdleMs = 20;
// Shells the handler keeps at once; a session beyond them is refused.
constexpr size_t kMaxTerminals = 16;

void signal_group(pid_t pid, int signal_number) {
    ::kill(-pid, signal_number);  // the shell leads its own session and group
    ::kill(pid, signal_number);   // in case it has not got that far yet
}

}  // namespace

TermStatus::TermStatus() = default;

TermStatus::TermStatus(const std::string& path, const std::vector<std::string>& argv, CheckFunc conn_check,
                       WriteFunc conn_write, CloseFunc conn_close, bool owns_master, BacklogFunc conn_backlog)
    : conn_check_(std::move(conn_check)),
      conn_write_(std::move(conn_write)),
      conn_close_(std::move(conn_close)),
      conn_backlog_(std::move(conn_backlog)),
      owns_master_(owns_master) {
    // Everything the child needs is built before the fork: after it the child
    // only closes descriptors, executes and, failing that, exits.
    std::vector<char*> args;
    args.reserve(argv.size() + 2);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty()) args.push_back(const_cast<char*>(path.c_str()));
    args.push_back(nullptr);
    const char* file = path.c_str();
    detail::ChildEnvironment env;

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        is_alive_ = false;
        return;
    }
    if (pid == 0) {
        ::close_range(3, ~0U, 0);
        ::execvpe(file, args.data(), env.envp());
        ::_exit(127);
    }
    master_ = master;
    child_ = pid;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    is_alive_ = true;
    try {
        thread_ = std::make_shared<std::thread>([this, master] { read_loop(master); });
    } catch (const std::system_error& e) {
        LOG_ERROR("cannot start the terminal reader: %s", e.what());
        end_shell();
        is_alive_ = false;
    }
}

TermStatus::~TermStatus() {
    if (thread_ && thread_->joinable()) {
        if (thread_->get_id() == std::this_thread::get_id()) {
            thread_->detach();
        } else {
            stop_ = true;  // the reader hangs the shell up and collects it
            thread_->join();
        }
    }
    thread_.reset();
    conn_check_ = nullptr;
    conn_write_ = nullptr;
    conn_close_ = nullptr;
    MutexLock lock(mutex_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

int TermStatus::master() {
    MutexLock lock(mutex_);
    return master_;
}

void TermStatus::write_input(const std::string& body) {
    MutexLock lock(mutex_);
    // A descriptor closed on hang-up is never written: its number may be reused.
    if (master_ < 0 || body.empty()) return;
    if (pending_.size() + body.size() > kPendingLimit) {
        LOG_WARN("terminal input backlog full, %zu bytes dropped", body.size());
        return;
    }
    size_t done = 0;
    if (pending_.empty()) {
        while (done < body.size()) {
            const ssize_t n = ::write(master_, body.data() + done, body.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return;  // the terminal is gone
            }
        }
    }
    if (done < body.size()) pending_.append(body, done, std::string::npos);
}

void TermStatus::flush_pending() {
    MutexLock lock(mutex_);
    if (master_ < 0 || pending_.empty()) return;
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(master_, pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done = pending_.size();
            break;
        }
    }
    pending_.erase(0, done);
}

// Sends what the terminal holds; false when it has nothing more to give.
bool TermStatus::pump_output(int master, char* buffer, size_t size) {
    for (int i = 0; i < kBurstChunks; ++i) {
        if (backlogged()) return false;
        const ssize_t n = ::read(master, buffer, size);
        if (n > 0) {
            conn_write_(std::string(buffer, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// After the shell's exit: everything it printed, until the terminal reports
// its other side closed (EIO) or stays silent.
void TermStatus::drain_after_exit(int master, char* buffer, size_t size) {
    const auto deadline = steady::now() + kDrainLimit;
    while (steady::now() < deadline) {
        if (backlogged()) {
            std::this_thread::sleep_for(kPause);
            continue;
        }
        const ssize_t n = ::read(master, buffer, size);
        if (n > 0) {
            conn_write_(std::string(buffer, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else (a background job) still holds the terminal.
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, kDrainIdleMs) > 0) continue;
        }
        return;
    }
}

bool TermStatus::child_ended() {
    int status = 0;
    const pid_t r = ::waitpid(child_, &status, WNOHANG);
    // ECHILD: the host collected it (or ignores SIGCHLD); either way it is gone.
    return r == child_ || (r < 0 && errno == ECHILD);
}

void TermStatus::end_shell() {
    signal_group(child_, SIGHUP);
    if (owns_master_) {
        MutexLock lock(mutex_);
        if (master_ >= 0) ::close(master_);  // hangs the terminal up
        master_ = -1;
        pending_.clear();
    }
    const auto deadline = steady::now() + milliseconds(kHangupGraceMs);
    while (steady::now() < deadline) {
        if (child_ended()) return;
        std::this_thread::sleep_for(kPause);
    }
    signal_group(child_, SIGKILL);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
}

void TermStatus::read_loop(int master) {
    char buffer[kChunk];
    bool quit = false;
    while (!stop_ && conn_check_()) {
        pump_output(master, buffer, sizeof buffer);
        flush_pending();
        std::this_thread::sleep_for(kPause);
        // The empty text keeps an idle session open; one that has not sent
        // what it holds is not idle.
        if (!backlogged()) conn_write_(std::string());
        if (child_ended()) {
            drain_after_exit(master, buffer, sizeof buffer);
            conn_close_();
            LOG_INFO("terminal quit.");
            quit = true;
            break;
        }
    }
    if (!quit) end_shell();
    LOG_INFO("terminal connection is down");
    is_alive_ = false;
}

namespace {

const char* const kShell = "/bin/sh";

Mutex& terms_mutex() {
    static Mutex* mutex = keep_until_exit(new Mutex());
    return *mutex;
}

// Readers may still run at exit, so the table is never destroyed.
std::map<Session*, std::shared_ptr<TermStatus>>& get_terms() VELTRINE_REQUIRES(terms_mutex()) {
    static auto* terms = keep_until_exit(new std::map<Session*, std::shared_ptr<TermStatus>>());
    return *terms;
}

// Terminals of start_pty callers, kept until the process ends.
std::vector<std::shared_ptr<TermStatus>>& detached_terms() VELTRINE_REQUIRES(terms_mutex()) {
    static auto* terms = keep_until_exit(new std::vector<std::shared_ptr<TermStatus>>());
    return *terms;
}

void reap(std::map<Session*, std::shared_ptr<TermStatus>>& terms) {
    for (auto it = terms.begin(); it != terms.end();) {
        if (it->second->is_alive_) {
            ++it;
            continue;
        }
        LOG_INFO("delete term for %p", static_cast<void*>(it->first));
        if (it->second->thread_ && it->second->thread_->joinable()) it->second->thread_->join();
        it = terms.erase(it);
    }
}

size_t live_terminals(const std::map<Session*, std::shared_ptr<TermStatus>>& terms) {
    size_t n = 0;
    for (const auto& entry : terms) n += entry.second->is_alive_ ? 1 : 0;
    return n;
}

std::string term_handler(const std::string& body) {
    Session* current = Session::current();
    MutexLock lock(terms_mutex());
    auto& terms = get_terms();
    auto it = terms.find(current);
    if (it == terms.end()) {
        // Each terminal is a shell and a thread: their number is bounded.
        reap(terms);
        if (live_terminals(terms) >= kMaxTerminals) {
            LOG_WARN("terminal refused for %p: %zu terminals are open", static_cast<void*>(current), kMaxTerminals);
            throw handler_exception(503, "terminal refused: " + std::to_string(kMaxTerminals) +
                                             " terminals are open, the most this process keeps");
        }
        LOG_INFO("create terminal for %p", static_cast<void*>(current));
        if (!current) throw std::bad_weak_ptr();
        std::shared_ptr<Session> session = current->shared_from_this();
        auto term = std::make_shared<TermStatus>(
            kShell, std::vector<std::string>{kShell}, [session] { return session->is_open(); },
            [session](const std::string& text) {
                session->write(text);
                return true;
            },
            [session] { session->stop(); }, true, [session] { return session->unsent_bytes(); });
        it = terms.emplace(current, std::move(term)).first;
    }
    if (it->second->is_alive_) it->second->write_input(body);
    reap(terms);
    return std::string();
}

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(term, term_handler)

}  // namespace oru::veltrine

extern "C" int start_pty(const std::string& path, const std::vector<std::string>& argv,
                         oru::veltrine::TermStatus::CheckFunc conn_check,
                         oru::veltrine::TermStatus::WriteFunc conn_write) {
    using oru::veltrine::TermStatus;
    auto term = std::make_shared<TermStatus>(
        path, argv, std::move(conn_check), std::move(conn_write), [] {}, false);
    const int master = term->is_alive_ ? term->master() : -1;
    // Nobody ever joins it: the record is kept until the process ends.
    if (term->thread_) term->thread_->detach();
    oru::veltrine::MutexLock lock(oru::veltrine::terms_mutex());
    oru::veltrine::detached_terms().push_back(std::move(term));
    return master;
}
