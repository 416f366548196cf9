// A WebSocket load client for bench/bench.py: C connections, one thread
// each, every one sending a masked binary message and waiting for the echo
// before the next, for S seconds. Prints one JSON line like bench/post.lua.
//   ws_load HOST PORT CONNECTIONS SECONDS [PAYLOAD]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a failed call; without it SIGPIPE would end the whole process.
bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Here n is the total size buf must reach, not a number of further bytes. Whatever already lies in
// buf counts, and a recv may leave more than n there, so callers erase just what they consumed.
bool read_exact(int fd, std::string& buf, size_t n) {
    while (buf.size() < n) {
        char tmp[4096];
        ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
        if (got <= 0) return false;
        buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
}

int connect_to(const char* host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged,
    // which would distort the latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string masked_frame(const std::string& payload) {
    std::string f;
    // 0x82 is the final-fragment bit plus opcode 2, a binary message.
    f += static_cast<char>(0x82);
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    // 0x80 marks the payload as masked, which the protocol demands of clients. A 5-byte payload
    // gives 0x85 and a frame of 2 + 4 + 5 = 11 bytes.
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        // The value 126 announces a 16-bit length, high byte first: 300 bytes become 0x01 0x2c.
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Each connection's thread fills its own Stats and main reads them after the joins, so no lock is
// needed.
struct Stats {
    long messages = 0;
    long errors = 0;
    std::vector<uint32_t> latency_us;
};

void run(const char* host, int port, double seconds, const std::string& payload, Stats& stats) {
    int fd = connect_to(host, port);
    if (fd < 0) {
        ++stats.errors;
        return;
    }
    const std::string hello =
        "GET /ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string in;
    if (!send_all(fd, hello)) {
        ++stats.errors;
        ::close(fd);
        return;
    }
    size_t end = std::string::npos;
    // Asking for one byte more than is held forces one more recv each time, until the blank line
    // ending the response headers is in.
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
        if (!read_exact(fd, in, in.size() + 1)) {
            ++stats.errors;
            ::close(fd);
            return;
        }
    if (in.compare(0, 12, "HTTP/1.1 101") != 0) {
        ++stats.errors;
        ::close(fd);
        return;
    }
    // Bytes after the headers already belong to the frame stream and stay in the buffer.
    in.erase(0, end + 4);
    const std::string frame = masked_frame(payload);
    // The time runs from the finished handshake and is checked between messages, so the last echo
    // may end after it.
    const auto stop = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < stop) {
        const auto t0 = clock_type::now();
        if (!send_all(fd, frame) || !read_exact(fd, in, 2)) {
            ++stats.errors;
            break;
        }
        // The low seven bits hold the length; head counts the header bytes before the payload, as
        // server frames carry no mask.
        size_t len = static_cast<unsigned char>(in[1]) & 0x7f, head = 2;
        if (len == 126) {
            if (!read_exact(fd, in, 4)) break;
            len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
            head = 4;
        }
        if (!read_exact(fd, in, head + len)) {
            ++stats.errors;
            break;
        }
        in.erase(0, head + len);
        ++stats.messages;
        stats.latency_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count()));
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: ws_load HOST PORT CONNECTIONS SECONDS [PAYLOAD]\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const int conns = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const std::string payload = argc > 5 ? argv[5] : "[1,2]";
    // Sized before any thread starts and not resized afterwards, so the references handed to the
    // threads stay valid.
    std::vector<Stats> stats(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    const auto t0 = clock_type::now();
    for (int i = 0; i < conns; ++i)
        threads.emplace_back(run, host, port, seconds, std::cref(payload), std::ref(stats[static_cast<size_t>(i)]));
    for (auto& t : threads) t.join();
    // Includes connecting and the handshakes, so it exceeds the requested seconds a little.
    const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    long messages = 0, errors = 0;
    std::vector<uint32_t> all;
    for (auto& s : stats) {
        messages += s.messages;
        errors += s.errors;
        all.insert(all.end(), s.latency_us.begin(), s.latency_us.end());
    }
    std::sort(all.begin(), all.end());
    // With 10 samples, 0.50 picks index 5 and 0.99 index 9; no samples give 0.
    auto pct = [&](double q) { return all.empty() ? 0u : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
    std::printf(
        "BENCH {\"requests\": %ld, \"seconds\": %.6f, \"p50_us\": %u, \"p99_us\": %u, \"errors\": %ld, "
        "\"status_errors\": 0}\n",
        messages, elapsed, pct(0.50), pct(0.99), errors);
    return 0;
}
