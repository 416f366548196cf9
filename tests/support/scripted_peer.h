/*
 * Runs an HTTP server inside the test process whose answers come from a callback. One thread
 * accepts connections and starts another for each, which wraps the socket in a Conn and runs the
 * callback on it. Conn buffers what it receives, cuts requests out of it and adds them to a
 * mutex-guarded list that the test can copy at any time. Destruction shuts the sockets down to
 * wake blocked threads and joins them before closing descriptors, so a callback must return once
 * its reads come back empty.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oru::veltrine::test_support {

// An HTTP peer on 127.0.0.1 for client tests: each accepted connection is
// served by `serve` on a thread of its own, which reads requests and writes
// whatever bytes the test scripts. Every request read is kept, raw.
class ScriptedPeer {
public:
    class Conn {
    public:
        Conn(ScriptedPeer& peer, int fd) : peer_(peer), fd_(fd) {}

        // One request: the head and a Content-Length body; "" once the client closed.
        std::string read_request() {
            size_t head_end;
            while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
                if (!fill()) return std::string();
            // With the head ending at 50 and a Content-Length of 3, the request is 57 bytes; bytes
            // beyond that stay buffered for the next call.
            size_t want = head_end + 4 + content_length(buf_.substr(0, head_end));
            while (buf_.size() < want)
                if (!fill()) return std::string();
            std::string request = buf_.substr(0, want);
            buf_.erase(0, want);
            peer_.record(request);
            return request;
        }
        // Everything until the client closes.
        std::string read_to_end() {
            while (fill()) {
            }
            std::string all;
            all.swap(buf_);
            // Recorded as a single entry, however many requests it holds, and even when nothing
            // came.
            peer_.record(all);
            return all;
        }
        void send(const std::string& bytes) const {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        }
        // Waits until the client closes or the peer shuts down.
        void wait_close() {
            while (fill()) {
            }
        }
        // Only shuts down: the descriptor stays open until the peer's destructor, so its number
        // cannot be reused while `fds_` still lists it.
        void close() { ::shutdown(fd_, SHUT_RDWR); }

    private:
        bool fill() {
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        static size_t content_length(const std::string& head) {
            std::string lower;
            for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The leading line end keeps "x-content-length:" from matching. The pattern is 17
            // characters long, and strtoul() skips the space after it.
            size_t at = lower.find("\r\ncontent-length:");
            return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        }

        ScriptedPeer& peer_;
        int fd_;
        std::string buf_;
    };

    // The socket is listening and `port_` is set before the accept thread starts, so a client may
    // connect as soon as the constructor returns. `serve` can run on several threads at once, so
    // state it captures needs its own locking.
    explicit ScriptedPeer(std::function<void(Conn&)> serve) : serve_(std::move(serve)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedPeer() {
        // Set before the shutdown, so that when accept() fails the loop sees the flag and returns
        // rather than retrying.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // Joined first: after this `fds_` and `servers_` can no longer grow.
        acceptor_.join();
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without `lock_`, because a callback may still be in record(), which needs it;
        // holding it here would deadlock.
        for (auto& t : servers_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_fd_);
    }

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // Counts a connection when it is accepted, even if no request ever arrives on it.
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    void record(const std::string& request) {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            // Sends small scripted writes at once, without holding them back for an
            // acknowledgement of earlier ones.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> guard(lock_);
            ++connections_;
            fds_.push_back(fd);
            // The shutdown after the callback tells the client the connection has ended, although
            // the descriptor stays open until destruction.
            servers_.emplace_back([this, fd] {
                Conn conn(*this, fd);
                serve_(conn);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }

    std::function<void(Conn&)> serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
    std::vector<std::string> requests_;
};

// A 200 answer with a length.
inline std::string http_ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace oru::veltrine::test_support
