// A small blocking HTTP/1.1 client for tests that talk to a service over a
// socket, the requests it sends, and a free port to bind.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "socket_io.h"

namespace oru::veltrine::test_support {

// `head` keeps the status line and headers with their line ends but not the blank line, so a test
// can search for a full "Name: value\r\n".
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

class HttpConn {
public:
    // Takes over `fd`, which the destructor closes. The five-second receive timeout makes recv()
    // fail on a silent server, so a read gives up instead of hanging the test.
    explicit HttpConn(int fd) : fd_(fd) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The source gives up its descriptor, so its destructor closes nothing; tcp() and local() move
    // a temporary into the optional they return.
    HttpConn(HttpConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
    ~HttpConn() {
        if (fd_ >= 0) ::close(fd_);
    }

    static std::optional<HttpConn> tcp(int port) {
        int fd = connect_loopback(port);
        if (fd < 0) return std::nullopt;
        return HttpConn(fd);
    }

    static std::optional<HttpConn> local(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return HttpConn(fd);
    }

    void send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would kill the test process. A failed send is not reported here; it shows in the
            // next read.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    // The next reply, or nothing when the peer closed or went quiet.
    std::optional<Reply> read_reply() {
        size_t end;
        // Searches before receiving, because an earlier recv() may already have brought in this
        // reply.
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Reply r;
        r.head = buf_.substr(0, end + 2);
        // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 200 OK" yields 200.
        r.status = std::atoi(r.head.c_str() + 9);
        size_t length = 0;
        if (size_t at = r.head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(r.head.substr(at + 16));
        // With the head ending at 40 and a length of 5, this waits for 49 bytes. Those 49 are then
        // erased, and what follows stays buffered as the start of the next reply.
        while (buf_.size() < end + 4 + length)
            if (!fill()) return std::nullopt;
        r.body = buf_.substr(end + 4, length);
        buf_.erase(0, end + 4 + length);
        return r;
    }

    std::optional<Reply> call(const std::string& request) {
        send(request);
        return read_reply();
    }

    // True when the peer closes without sending anything more.
    bool closed_quietly() {
        char c;
        // Only an orderly close returns 0; a timeout returns -1 and counts as not closed. A byte
        // that does arrive is consumed without reaching `buf_`, so use this as the last check on a
        // connection.
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 && buf_.empty();
    }

    // True when nothing arrives within `ms`.
    bool silent_for(int ms) {
        pollfd p{fd_, POLLIN, 0};
        // A close also makes the socket readable, so it counts as something arriving.
        return buf_.empty() && ::poll(&p, 1, ms) == 0;
    }

private:
    bool fill() {
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
};

inline std::string post(const std::string& path, const std::string& body, const std::string& headers = "") {
    // Each line in `headers` must bring its own "\r\n", since the blank line is added right after
    // them.
    return "POST " + path + " HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + headers + "\r\n" + body;
}

inline std::string get(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nConnection: keep-alive\r\n" + headers + "\r\n";
}

// A port that nobody listens on right now.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, which lets bind() pick a free one; getsockname() reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace oru::veltrine::test_support
