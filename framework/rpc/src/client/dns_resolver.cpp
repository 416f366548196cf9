/*
 * Looks up the IPv4 addresses of a host name through c-ares and hands them to a handler before
 * resolve() returns. resolve() splits off an optional port, starts the query, and drive() then
 * polls the library's sockets on the calling thread until ares_cb() has stored a result. The
 * handler runs last, with the addresses on success or an empty list on failure. Name, port, result
 * and list live in the Impl for the length of one lookup, so lookups on one object must not
 * overlap.
 */
#include "veltrine/detail/dns_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "veltrine/detail/endpoint_text.h"
#include "veltrine/logging.h"

namespace oru::veltrine {

namespace {

// Used twice: as the time-out handed to c-ares, and as the poll wait when the library names no
// deadline.
constexpr int kTimeoutMs = 5000;

// ares_library_init is not thread-safe: it runs once per process and is
// never undone (other resolvers may still be alive on other threads).
int library_init() {
    static std::once_flag once;
    // Static, so later calls return the outcome of the one initialization; call_once makes
    // concurrent callers wait until it is set.
    static int status = ARES_SUCCESS;
    std::call_once(once, [] {
        status = ares_library_init(ARES_LIB_INIT_ALL);
        if (status != ARES_SUCCESS)
            LOG_WARN("failed to initialize hostname resolve function, reason: %s\n", ares_strerror(status));
    });
    return status;
}

// The port after the first ':' ("8080", "" or junk gives 0, beyond int too).
int read_port(const std::string& text) {
    errno = 0;
    // Parsing stops at the first non-digit, so "80/x" gives 80. A negative number is returned as
    // it is and later ignored by the port_ > 0 test.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
    return static_cast<int>(value);
}

}  // namespace

class DnsResolver::Impl {
public:
    Impl() {
        library_init();
        ares_options options{};
        options.timeout = kTimeoutMs;
        // The flag makes c-ares read the timeout field as milliseconds. On failure the channel
        // stays null, which the destructor and resolve() both test.
        init_status_ = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS);
        if (init_status_ != ARES_SUCCESS) {
            channel_ = nullptr;
            LOG_WARN("hostname resolve module failed to setup local data structure, reason: %s\n",
                     ares_strerror(init_status_));
        }
    }

    ~Impl() {
        if (channel_) ares_destroy(channel_);
    }

    void resolve(const std::string& domain, Resolver_Func handler);

    static void ares_cb(void* arg, int status, int timeouts, hostent* host);

    ares_channel channel_ = nullptr;
    int init_status_ = ARES_SUCCESS;
    std::vector<Endpoint> iplists_;
    Resolver_Func handler_;
    std::string name_;
    int port_ = -1;

private:
    void drive();

    // Set by ares_cb() whatever the status; it is what ends the loop in drive().
    bool answered_ = false;
    ResolverError result_ = Err_Exception;
};

void DnsResolver::Impl::resolve(const std::string& domain, Resolver_Func handler) {
    // "db:8080" gives the name "db" and port 8080. Without a colon the port is -1 and the
    // endpoints keep their default port.
    const size_t colon = domain.find(':');
    if (colon == std::string::npos) {
        name_ = domain;
        port_ = -1;
    } else {
        name_ = domain.substr(0, colon);
        port_ = read_port(domain.substr(colon + 1));
    }
    iplists_.clear();
    handler_ = [this, handler = std::move(handler)](ResolverError result, std::vector<Endpoint>& list) {
        if (port_ > 0)
            for (auto& ep : list) ep.port = port_;
        handler(result, list);
    };
    // Reset before the query starts, because c-ares may run the callback inside
    // ares_gethostbyname, for instance for a numeric address. drive() then finds the answer there
    // and does not poll.
    answered_ = false;
    result_ = Err_Exception;

    if (!channel_) {
        LOG_WARN("dns resolver %s error: %d, %s", log_value(printable(name_)).c_str(), init_status_,
                 ares_strerror(init_status_));
    } else {
        ares_gethostbyname(channel_, name_.c_str(), AF_INET, &Impl::ares_cb, this);
        drive();
    }
    // The handler runs once c-ares is done with this lookup, outside its
    // frames: whatever it throws reaches our caller, not the C library.
    Resolver_Func done = std::move(handler_);
    // A moved-from std::function has an unspecified state, so the member is emptied explicitly.
    handler_ = nullptr;
    std::vector<Endpoint> list;
    // Success can still come with an empty list; on failure the list is left empty.
    if (result_ == Err_Success) list.swap(iplists_);
    done(result_, list);
}

// Waits on the channel's sockets with poll (any descriptor number) until the
// callback has run.
void DnsResolver::Impl::drive() {
    while (!answered_) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // Asked again on each round, since c-ares may open or close sockets while it processes
        // events. The bits tell which entries of socks are in use and for which direction.
        const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds.push_back(pollfd{socks[i], events, 0});
        }
        timeval tv{};
        timeval* next = ares_timeout(channel_, nullptr, &tv);
        // ares_timeout returns null when no query has a deadline. With no sockets either, poll
        // would have nothing that could lead to an answer.
        if (fds.empty() && !next) {
            // Nothing left to wait for: end the query so its callback runs.
            ares_cancel(channel_);
            break;
        }
        // Microseconds are rounded up: 1500 become 2 ms, not 1. Rounding down would wake poll just
        // before the deadline and spin with zero waits.
        const int wait_ms = next ? static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000) : kTimeoutMs;
        const int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            LOG_WARN("dns resolver %s poll failed: %d", log_value(printable(name_)).c_str(), errno);
            // Cancelling runs ares_cb() with an error status before it returns, so the result is a
            // failure and no query keeps a pointer to this object.
            ares_cancel(channel_);
            break;
        }
        if (n == 0) {
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (const pollfd& p : fds) {
            // Error and hang-up flags count as both readable and writable, so that c-ares touches
            // the socket and notices the failure. Ignored, they would make poll return at once
            // again and again.
            const bool in = p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL);
            const bool out = p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL);
            if (in || out) ares_process_fd(channel_, in ? p.fd : ARES_SOCKET_BAD, out ? p.fd : ARES_SOCKET_BAD);
        }
    }
}

void DnsResolver::Impl::ares_cb(void* arg, int status, int /*timeouts*/, hostent* host) {
    auto* self = static_cast<Impl*>(arg);
    self->answered_ = true;
    if (status != ARES_SUCCESS) {
        LOG_WARN("dns resolver %s error: %d, %s", log_value(printable(self->name_)).c_str(), status,
                 ares_strerror(status));
        self->iplists_.clear();
        self->result_ = Err_Exception;
        return;
    }
    if (host && host->h_addr_list) {
        for (char** addr = host->h_addr_list; *addr; ++addr) {
            // Large enough for the longest IPv6 text with its terminator, though the query asks
            // for IPv4.
            char text[46] = {0};
            // An address that cannot be written as text is skipped; the others are still reported.
            if (!inet_ntop(host->h_addrtype, *addr, text, sizeof text)) continue;
            Endpoint ep;
            ep.addr = text;
            self->iplists_.push_back(std::move(ep));
        }
    }
    self->result_ = Err_Success;
}

DnsResolver::DnsResolver() : impl_(std::make_unique<Impl>()) {}

DnsResolver::~DnsResolver() = default;

void DnsResolver::resolve(const std::string& domain, Resolver_Func handler) {
    // Checked before any state changes; an empty handler would otherwise throw only after the
    // whole lookup.
    if (!handler) throw std::invalid_argument("resolver handler must be callable");
    impl_->resolve(domain, std::move(handler));
}

}  // namespace oru::veltrine
