#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/export.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

// One shell on a pseudo-terminal, with a reader thread that pushes what the
// shell prints to a connection. The reader ends when the shell exits (the
// connection is then closed) or when the connection no longer wants output
// (the shell is then hung up, killed after a grace period and collected).
struct TermStatus {
    using CheckFunc = std::function<bool()>;
    using WriteFunc = std::function<bool(const std::string&)>;
    using CloseFunc = std::function<void()>;
    using BacklogFunc = std::function<size_t()>;

    CheckFunc conn_check_;  // true while the connection still wants output
    WriteFunc conn_write_;  // sends output to the connection
    CloseFunc conn_close_;  // closes the connection once the shell has ended
    // Output handed to the connection and not sent yet; none: not known.
    BacklogFunc conn_backlog_;
    // Pseudo-terminal master, non-blocking; -1 when none (or closed). The
    // reader uses its own copy: only it and the destructor (after it) close this.
    int master_ VELTRINE_GUARDED_BY(mutex_) = -1;
    std::atomic<bool> is_alive_{false};
    std::shared_ptr<std::thread> thread_;

    // Input that did not fit into the terminal yet is kept up to this many bytes.
    static constexpr size_t kPendingLimit = 1024 * 1024;
    // A shell that outlives its connection's hang-up by this long is killed.
    static constexpr int kHangupGraceMs = 2000;
    // While the connection holds more unsent output than this, the terminal
    // is not read: the shell blocks on its full terminal instead of the
    // process buffering for a peer that does not read.
    static constexpr size_t kOutputHighWater = 256 * 1024;

    TermStatus();
    // Starts `path` (searched along PATH) with `argv` on a new terminal, in
    // the environment of the library's children (without SERVICE_CONFIG).
    TermStatus(const std::string& path, const std::vector<std::string>& argv, CheckFunc conn_check,
               WriteFunc conn_write, CloseFunc conn_close, bool owns_master = true, BacklogFunc conn_backlog = nullptr);
    ~TermStatus();
    TermStatus(const TermStatus&) = delete;
    TermStatus& operator=(const TermStatus&) = delete;

    // Writes a request body to the shell's input unchanged and in order; what
    // the terminal cannot take yet is written by the reader later. A body
    // that would grow the backlog past kPendingLimit is dropped whole.
    void write_input(const std::string& body) VELTRINE_EXCLUDES(mutex_);
    // master_ (-1 when none or closed).
    int master() VELTRINE_EXCLUDES(mutex_);

    // The shell's process id (-1 when it was not started).
    pid_t pid() const { return child_; }

private:
    void read_loop(int master);
    bool pump_output(int master, char* buffer, size_t size);
    void flush_pending() VELTRINE_EXCLUDES(mutex_);
    void drain_after_exit(int master, char* buffer, size_t size);
    bool backlogged() const { return conn_backlog_ && conn_backlog_() > kOutputHighWater; }
    void end_shell() VELTRINE_EXCLUDES(mutex_);
    bool child_ended();

    pid_t child_ = -1;
    // Closing the master on hang-up: a descriptor handed to a caller stays open.
    bool owns_master_ = true;
    Mutex mutex_;
    std::string pending_ VELTRINE_GUARDED_BY(mutex_);  // input the terminal has not taken yet
    std::atomic<bool> stop_{false};
};

}  // namespace oru::veltrine

// Starts a shell for a caller outside the library: returns the master
// descriptor (-1 when the terminal could not be started). The terminal lives
// until the process ends.
extern "C" VELTRINE_API int start_pty(const std::string& path, const std::vector<std::string>& argv,
                                      oru::veltrine::TermStatus::CheckFunc conn_check,
                                      oru::veltrine::TermStatus::WriteFunc conn_write);
