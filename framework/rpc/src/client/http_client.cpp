#include "veltrine/http_client.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "veltrine/detail/endpoint_text.h"
#include "veltrine/logging.h"

namespace oru::veltrine {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kCallLimit = std::chrono::seconds(10);
// The status line must arrive within this many bytes.
constexpr size_t kMaxStatusLine = 64 * 1024;

// Synchronous steps with time limits over one private event loop: each step
// starts an asynchronous operation that stores its result, and the loop
// runs until it completes or its limit (never past the call's) has passed.
class Call {
public:
    Call() : deadline_(clock_type::now() + kCallLimit) {}

    // `start(result)` starts the operation; `cancel` ends it at the limit.
    void step(const std::function<void(error_code&)>& start, const std::function<void()>& cancel,
              clock_type::time_point limit) {
        error_code result = asio::error::would_block;
        start(result);
        io_.restart();
        io_.run_until(std::min(limit, deadline_));
        if (result == asio::error::would_block) {
            cancel();
            io_.restart();
            io_.run();  // the cancelled operation completes
            throw boost::system::system_error(asio::error::timed_out);
        }
        if (result) throw boost::system::system_error(result);
    }
    void step(const std::function<void(error_code&)>& start, const std::function<void()>& cancel) {
        step(start, cancel, deadline_);
    }

    // Tries the resolved addresses in order until one accepts.
    void connect(tcp::socket& socket, const std::string& host, const std::string& port) {
        tcp::resolver resolver(io_);
        tcp::resolver::results_type results;
        step(
            [&](error_code& result) {
                resolver.async_resolve(host, port, [&](const error_code& ec, tcp::resolver::results_type found) {
                    result = ec;
                    results = std::move(found);
                });
            },
            [&] { resolver.cancel(); });
        step(
            [&](error_code& result) {
                asio::async_connect(socket, results, [&](const error_code& ec, const tcp::endpoint&) { result = ec; });
            },
            [&] { socket.close(); }, clock_type::now() + kConnectLimit);
    }

    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    clock_type::time_point deadline_;
};

void check_parts(const std::string& host, const std::string& port, const std::string& query_path) {
    if (has_control_bytes(host, true) || has_control_bytes(port, true) || has_control_bytes(query_path, true))
        throw std::invalid_argument("host, port or path holds control characters or blanks");
}

// The status of a status line: the version word beginning with "HTTP/",
// then the code as a decimal number of 0 to 999; -1 for anything else.
int status_of(const std::string& line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    const size_t version = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (line.compare(version, 5, "HTTP/") != 0 || i - version < 5) return -1;
    while (i < line.size() && blank(line[i])) ++i;
    int status = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) return -1;
    }
    return digits > 0 ? status : -1;
}

}  // namespace

int simple_http_post(const std::string& host, const std::string& port, const std::string& query_path,
                     const std::string& data) {
    try {
        check_parts(host, port, query_path);
        Call call;
        tcp::socket socket(call.io());
        call.connect(socket, host, port);

        std::string request;
        request.reserve(256 + host.size() + port.size() + query_path.size() + data.size());
        request += "POST " + query_path + " HTTP/1.0\r\n";
        request += "Host: " + host + ":" + port + "\r\n";
        request += "Accept: */*\r\n";
        if (!data.empty()) request += "Content-Length: " + std::to_string(data.size()) + "\r\n";
        request += "Content-Type: application/x-www-form-urlencoded\r\n";
        request += "Connection: close\r\n\r\n";
        request += data;
        call.step(
            [&](error_code& result) {
                asio::async_write(socket, asio::buffer(request), [&](const error_code& ec, size_t) { result = ec; });
            },
            [&] { socket.close(); });

        asio::streambuf input(kMaxStatusLine);
        size_t line_end = 0;
        call.step(
            [&](error_code& result) {
                asio::async_read_until(socket, input, "\r\n", [&](const error_code& ec, size_t n) {
                    result = ec;
                    line_end = n;
                });
            },
            [&] { socket.close(); });
        const char* begin = asio::buffer_cast<const char*>(input.data());
        const int status = status_of(std::string(begin, line_end));
        if (status < 0) {
            LOG_WARN("got invalid http response");
            return -1;
        }
        if (status == 200) return 200;
        LOG_WARN("response returned with status code is %d, not 200", status);
        return status;
    } catch (const std::exception& e) {
        LOG_WARN("unexpected exception when making http post -- %s", e.what());
        return -1;
    }
}

std::string simple_http_get(const std::string& host, const std::string& port, const std::string& query_path) {
    try {
        check_parts(host, port, query_path);
        Call call;
        tcp::socket socket(call.io());
        call.connect(socket, host, port);

        http::request<http::empty_body> request{http::verb::get, query_path, 11};
        request.set(http::field::host, host);
        request.set(http::field::user_agent, "Boost.Beast/144");
        call.step(
            [&](error_code& result) {
                http::async_write(socket, request, [&](const error_code& ec, size_t) { result = ec; });
            },
            [&] { socket.close(); });

        // Beast reads any framing (length, chunks, or up to the close) and
        // bounds the head and the body.
        boost::beast::flat_buffer input;
        http::response<http::string_body> response;
        call.step(
            [&](error_code& result) {
                http::async_read(socket, input, response, [&](const error_code& ec, size_t) { result = ec; });
            },
            [&] { socket.close(); });

        error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        if (ec && ec != boost::system::errc::not_connected) throw boost::system::system_error(ec);
        const int status = static_cast<int>(response.result_int());
        if (status >= 200 && status <= 299) return response.body();
        LOG_ERROR("http GET response status code is not 2xx, but %d", status);
        return std::string();
    } catch (const std::exception& e) {
        LOG_ERROR("Failed in http GET request, %s", e.what());
        return std::string();
    }
}

}  // namespace oru::veltrine
