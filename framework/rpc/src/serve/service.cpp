#include "veltrine/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/exit_files.h"
#include "veltrine/detail/reply_now.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/detail/uri.h"
#include "veltrine/event_loops.h"
#include "veltrine/handlers.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/property.h"
#include "veltrine/signal_keys.h"

namespace oru::veltrine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kMaxSocketPath = 107;  // sun_path minus its terminating NUL
constexpr int kRandomPortTries = 64;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kCloseWait = std::chrono::seconds(1);

const std::string kMethodKey = keys::kRequestMethod;
const std::string kResourceKey = keys::kCanonicalizedResource;

[[noreturn]] void fail(const error_code& ec, const char* what) { throw boost::system::system_error(ec, what); }

error_code last_errno() { return error_code(errno, boost::system::system_category()); }

// The longest accept queue the system allows: bursts of connections beyond a
// shorter one are reset by the kernel before the service sees them.
int listen_backlog() {
    int backlog = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int value = 0;
        if (std::fscanf(f, "%d", &value) == 1 && value > 0) backlog = value;
        std::fclose(f);
    }
    return backlog;
}

size_t setting(PropertyStorage& store, const char* key, int fallback) {
    int value = store.get_integer(key, fallback);
    return static_cast<size_t>(value < 0 ? fallback : value);
}

// Accept failures that another immediate attempt cannot cure: the process or
// the system is out of descriptors or memory.
bool resources_exhausted(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// A socket file that nobody listens on any more (left behind by a process
// that died). Anything else at the path, including a live socket, is kept.
bool stale_socket(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bool refused = rc != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// Only the service's own user (or root) may talk to a Unix-domain service.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LOG_WARN("refused unix connection: no peer credentials: %s", std::strerror(errno));
        return false;
    }
    if (cred.uid == ::geteuid() || cred.uid == 0) return true;
    LOG_WARN("refused unix connection from uid %u (pid %d)", static_cast<unsigned>(cred.uid),
             static_cast<int>(cred.pid));
    return false;
}

// An accepted descriptor on its way to its loop; closed if it never arrives.
struct OwnedFd {
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd;
};

int draw_port(int lower, int upper) {
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(lower, upper - 1);
    return pick(engine);
}

}  // namespace

// ---- shared state -----------------------------------------------------------

// Everything that pending accept completions and live connections may still
// reach after the Service object itself is gone.
class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
public:
    using acceptor_type = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
    using protocol_type = asio::generic::stream_protocol;

    explicit ServiceCore(EventLoops& ctx);
    ~ServiceCore();

    error_code bind_tcp(const std::string& address, const std::string& port, const char*& stage);
    void bind_unix(const std::string& path);
    void start(MsgHandler handler, Initializer initializer) VELTRINE_EXCLUDES(mutex_);
    void inject(const std::string& uri, Initializer entry) VELTRINE_EXCLUDES(mutex_);
    // A copy of the entry, called by the router after the lock.
    Initializer find(const std::string& uri) VELTRINE_EXCLUDES(mutex_);
    void shutdown() VELTRINE_EXCLUDES(mutex_);

    EventLoops& ctx_;
    asio::io_context& io_service_;
    asio::io_context& first_;
    // The loops run with per-descriptor locking off, so a descriptor joins a
    // loop's reactor only on that loop's thread. Binding happens on the
    // caller's thread with a bare descriptor, which the first loop adopts
    // into acceptor_ when accepting starts.
    std::unique_ptr<OwnedFd> listen_fd_;
    protocol_type protocol_{AF_INET, IPPROTO_TCP};
    acceptor_type acceptor_;
    asio::steady_timer backoff_;

    // Bound on any thread, routed on the loops: handlers are copied out
    // under the mutex and called after it.
    Mutex mutex_;
    MsgHandler handler_ VELTRINE_GUARDED_BY(mutex_);
    Initializer initializer_ VELTRINE_GUARDED_BY(mutex_);
    std::map<std::string, Initializer> injections_ VELTRINE_GUARDED_BY(mutex_);
    std::string token_ VELTRINE_GUARDED_BY(mutex_);
    bool running_ VELTRINE_GUARDED_BY(mutex_) = false;

    std::atomic<bool> async_{false};
    std::atomic<bool> closed_{false};
    size_t keepalive_;
    size_t protocol_keepalive_max_request_;
    size_t protocol_keepalive_timeout_;
    int bind_port_ = 0;

    // The socket file this service created, removed again when it closes.
    std::string socket_path_;
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;

private:
    void adopt_listener();
    void do_accept();
    void on_accept(const error_code& ec, const std::shared_ptr<SessionImpl::socket_type>& socket);
    void handover(const std::shared_ptr<SessionImpl::socket_type>& socket);
    void serve(const std::shared_ptr<SessionImpl::socket_type>& socket) VELTRINE_EXCLUDES(mutex_);
    void close_now();
    void remove_socket_file();
};

// ---- per-connection routing -------------------------------------------------

// One connection's choice between the service's own handler and the injected
// ones, made anew for every request line. Lives in the session's handler and
// hook, so it never outlives the session.
class Route {
public:
    Route(std::weak_ptr<ServiceCore> core, SessionImpl* session, MsgHandler own, SigHook own_hook)
        : core_(std::move(core)), session_(session), own_handler_(std::move(own)), own_hook_(std::move(own_hook)) {}

    bool signal(const std::string& key, const std::string& value) {
        if (key == kResourceKey) return on_resource(value);
        if (key == kMethodKey) {
            // Held back until the path tells whose hook this request is for.
            method_ = value;
            method_pending_ = true;
            return false;
        }
        const SigHook& hook = routed_ ? routed_->hook : own_hook_;
        return hook ? hook(key, value) : false;
    }

    std::string handle(const std::string& msg) {
        if (routed_) {
            std::string reply = routed_->handler ? routed_->handler(msg) : std::string();
            // An injected handler answers directly, also on a session that
            // otherwise leaves answering to the application.
            if (session_->async()) {
                reply_now(*session_, std::move(reply));
                return std::string();
            }
            return reply;
        }
        return own_handler_ ? own_handler_(msg) : std::string();
    }

private:
    bool on_resource(const std::string& uri) {
        Initializer entry;
        if (auto core = core_.lock()) entry = core->find(uri);
        if (entry) {
            auto made = entry();
            routed_ = std::make_unique<Routed>(Routed{std::move(made.first), std::move(made.second)});
            // A fresh hook (a guard) sees this request from its first line.
            deliver_method(routed_->hook);
            if (routed_->hook) routed_->hook(kResourceKey, uri);
            return false;
        }
        routed_.reset();
        deliver_method(own_hook_);
        session_->signaling(NORMAL_SERVICE, 1);
        return own_hook_ ? own_hook_(kResourceKey, uri) : false;
    }

    void deliver_method(const SigHook& hook) {
        if (!method_pending_) return;
        method_pending_ = false;
        if (hook) hook(kMethodKey, method_);
    }

    std::weak_ptr<ServiceCore> core_;
    SessionImpl* session_;
    MsgHandler own_handler_;
    SigHook own_hook_;
    // An injected path's handler and hook: made only for connections that
    // reach one, so the others do not carry them.
    struct Routed {
        MsgHandler handler;
        SigHook hook;
    };
    std::unique_ptr<Routed> routed_;
    bool method_pending_ = false;
    std::string method_;
};

// ---- ServiceCore ------------------------------------------------------------

ServiceCore::ServiceCore(EventLoops& ctx)
    : ctx_(ctx), io_service_(ctx.next_io()), first_(ctx.first_io()), acceptor_(first_), backoff_(first_) {
    // A service takes two turns of the loop choice; the second one names no
    // loop that the service uses.
    (void)ctx.next_io();
    auto& store = default_properties();
    keepalive_ = setting(store, "rpc.keepalive", 5000);
    protocol_keepalive_max_request_ = setting(store, "rpc.protocol_keepalive.max_request", 1000);
    protocol_keepalive_timeout_ = setting(store, "rpc.protocol_keepalive.timeout", 5000);
}

ServiceCore::~ServiceCore() {
    error_code ec;
    acceptor_.close(ec);
    remove_socket_file();
}

error_code ServiceCore::bind_tcp(const std::string& address, const std::string& port, const char*& stage) {
    error_code ec;
    stage = "resolve";
    tcp::resolver resolver(io_service_);
    auto results = resolver.resolve(address, port, tcp::resolver::address_configured, ec);
    if (!ec && results.empty()) ec = asio::error::host_not_found;
    if (ec) return ec;
    tcp::endpoint endpoint = results.begin()->endpoint();
    int reuseport = default_properties().get_integer("rpc.reuseport", 0);

    stage = "open";
    auto fd =
        std::make_unique<OwnedFd>(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd->fd < 0) return last_errno();
    stage = "set_option";
    int one = 1;
    if (::setsockopt(fd->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_errno();
    if (reuseport != 0 && ::setsockopt(fd->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return last_errno();
    stage = "bind";
    if (::bind(fd->fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return last_errno();
    stage = "listen";
    if (::listen(fd->fd, listen_backlog()) != 0) return last_errno();
    listen_fd_ = std::move(fd);
    protocol_ = protocol_type(endpoint.protocol().family(), IPPROTO_TCP);
    bind_port_ = 0;
    return ec;
}

void ServiceCore::bind_unix(const std::string& path) {
    if (path.empty()) throw std::invalid_argument("service endpoint names neither a port nor a socket path");
    if (path.size() > kMaxSocketPath) fail(error_code(ENAMETOOLONG, boost::system::system_category()), "bind");
    LOG_INFO("bind service to %s", path.c_str());
    auto fd = std::make_unique<OwnedFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd->fd < 0) fail(last_errno(), "open");
    int one = 1;
    if (::setsockopt(fd->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(last_errno(), "set_option");
    // The socket file takes its mode from the socket (less the umask), so it
    // is never more open than this, not even for a moment.
    if (::fchmod(fd->fd, S_IRUSR | S_IWUSR) != 0) fail(last_errno(), "chmod");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto do_bind = [&] { return ::bind(fd->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; };
    bool bound = do_bind();
    if (!bound && errno == EADDRINUSE && stale_socket(path)) {
        LOG_INFO("removing stale socket %s", path.c_str());
        ::unlink(path.c_str());
        bound = do_bind();
    }
    if (!bound) fail(last_errno(), "bind");
    struct stat st;
    // Exactly owner read and write, whatever the umask took away.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(path.c_str(), &st) != 0) {
        error_code err = last_errno();
        ::unlink(path.c_str());
        fail(err, "chmod");
    }
    if (::listen(fd->fd, listen_backlog()) != 0) {
        error_code err = last_errno();
        ::unlink(path.c_str());
        fail(err, "listen");
    }
    listen_fd_ = std::move(fd);
    protocol_ = protocol_type(AF_UNIX, 0);
    socket_path_ = path;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
    bind_port_ = -1;
    detail::remove_at_signal_exit(path, st.st_dev, st.st_ino);
}

// What the tables held before leaves with the arguments, after the lock:
// no handler's state is released while it is held.
void ServiceCore::start(MsgHandler handler, Initializer initializer) {
    bool begin = false;
    {
        MutexLock lock(mutex_);
        if (handler) handler_.swap(handler);
        if (initializer) initializer_.swap(initializer);
        begin = !running_;
        running_ = true;
    }
    if (begin)
        asio::post(first_, [self = shared_from_this()] {
            self->adopt_listener();
            self->do_accept();
        });
}

void ServiceCore::inject(const std::string& uri, Initializer entry) {
    MutexLock lock(mutex_);
    injections_[uri].swap(entry);
}

Initializer ServiceCore::find(const std::string& uri) {
    MutexLock lock(mutex_);
    auto it = injections_.find(uri);
    return it == injections_.end() ? Initializer() : it->second;
}

void ServiceCore::adopt_listener() {
    if (closed_ || !listen_fd_) return;
    error_code ec;
    acceptor_.assign(protocol_, listen_fd_->fd, ec);
    if (ec) {
        LOG_ERROR("acceptor error: %s", ec.message().c_str());
        return;
    }
    listen_fd_->fd = -1;
    listen_fd_.reset();
}

void ServiceCore::do_accept() {
    if (closed_ || !acceptor_.is_open()) return;
    // Accepted on the first loop; the connection moves to its own loop below.
    auto socket = std::make_shared<SessionImpl::socket_type>(first_);
    auto done = [self = shared_from_this(), socket](const error_code& ec) { self->on_accept(ec, socket); };
    acceptor_.async_accept(*socket, std::move(done));
}

void ServiceCore::on_accept(const error_code& ec, const std::shared_ptr<SessionImpl::socket_type>& socket) {
    if (closed_ || !acceptor_.is_open()) return;
    if (ec) {
        local_builtin_counter().failed_connections += 1;
        LOG_INFO("acceptor error: %s", ec.message().c_str());
        if (resources_exhausted(ec)) {
            // Retrying at once would spin until a descriptor frees up.
            backoff_.expires_after(kAcceptBackoff);
            backoff_.async_wait([self = shared_from_this()](const error_code&) { self->do_accept(); });
            return;
        }
        do_accept();
        return;
    }
    if (bind_port_ < 0 && !peer_allowed(socket->native_handle())) {
        error_code ignored;
        socket->close(ignored);
        do_accept();
        return;
    }
    handover(socket);
    do_accept();
}

// The loops run with per-descriptor locking off, so a socket is registered
// with its loop's reactor only on that loop's own thread: the descriptor
// travels there bare.
void ServiceCore::handover(const std::shared_ptr<SessionImpl::socket_type>& socket) {
    error_code ec;
    SessionImpl::socket_type::protocol_type protocol = socket->local_endpoint(ec).protocol();
    if (ec) {
        LOG_INFO("acceptor error: %s", ec.message().c_str());
        socket->close(ec);
        return;
    }
    auto fd = std::make_shared<OwnedFd>(socket->release(ec));
    if (ec) {
        LOG_INFO("acceptor error: %s", ec.message().c_str());
        return;
    }
    asio::io_context& io = ctx_.next_io();
    // Weak: this handler runs (or is dropped) on another loop, which must not
    // end up destroying objects of the first loop.
    asio::post(io, [weak = weak_from_this(), &io, fd, protocol] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        auto peer = std::make_shared<SessionImpl::socket_type>(io);
        error_code err;
        peer->assign(protocol, fd->fd, err);
        if (err) {
            LOG_INFO("acceptor error: %s", err.message().c_str());
            return;
        }
        fd->fd = -1;
        try {
            self->serve(peer);
        } catch (const std::exception& e) {
            LOG_ERROR("failed to start connection: %s", e.what());
            peer->close(err);
        }
    });
}

void ServiceCore::serve(const std::shared_ptr<SessionImpl::socket_type>& socket) {
    auto session = std::make_shared<SessionImpl>(
        socket, keepalive_, KeepAliveSettings{protocol_keepalive_timeout_, protocol_keepalive_max_request_});
    session->set_async(async_);
    MsgHandler handler;
    Initializer initializer;
    {
        MutexLock lock(mutex_);
        handler = handler_;
        initializer = initializer_;
    }
    SigHook hook;
    if (initializer) {
        auto made = initializer();
        handler = std::move(made.first);
        hook = std::move(made.second);
    }
    auto route = std::make_shared<Route>(weak_from_this(), session.get(), std::move(handler), std::move(hook));
    // The session keeps the route; the hook and the handler, which live in
    // the session too, reach it by address and so hold it in place.
    Route* r = route.get();
    session->attach(std::move(route));
    session->wire().sig_hook = [r](const std::string& key, const std::string& value) { return r->signal(key, value); };
    // Before start: from then on the wire belongs to the session's strand.
    session->signaling(CNT_CONNECTIONS, 1);
    MsgHandler entry = [r](const std::string& msg) { return r->handle(msg); };
    session->start(entry);
}

void ServiceCore::shutdown() {
    if (closed_.exchange(true)) return;
    bool running;
    std::map<std::string, Initializer> injections;  // released after the lock
    {
        MutexLock lock(mutex_);
        running = running_;
        // Connections that outlive the service keep only its own handler.
        injections.swap(injections_);
    }
    if (!running || first_.get_executor().running_in_this_thread()) {
        close_now();
        return;
    }
    // The acceptors are the first loop's: close them there, and wait a little
    // so the port is free when the destructor returns. A stopped loop closes
    // them when the context goes away.
    auto closed = std::make_shared<std::promise<void>>();
    auto future = closed->get_future();
    asio::post(first_, [self = shared_from_this(), closed] {
        self->close_now();
        closed->set_value();
    });
    if (!first_.stopped()) future.wait_for(kCloseWait);
}

void ServiceCore::close_now() {
    error_code ec;
    backoff_.cancel();
    acceptor_.close(ec);
    listen_fd_.reset();
    remove_socket_file();
}

void ServiceCore::remove_socket_file() {
    if (socket_path_.empty()) return;
    detail::forget_at_signal_exit(socket_path_);
    struct stat st;
    // Only the file this service made; a successor's socket stays.
    if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_)
        ::unlink(socket_path_.c_str());
    socket_path_.clear();
}

// ---- Service ----------------------------------------------------------------

class Service::Impl {
public:
    explicit Impl(EventLoops& ctx) : core_(std::make_shared<ServiceCore>(ctx)) {}
    ~Impl() { core_->shutdown(); }

    void bind(const std::string& address, const std::string& port) {
        {
            MutexLock lock(core_->mutex_);
            if (core_->running_) throw std::logic_error("a service binds before it runs");
        }
        if (port.empty()) {
            core_->bind_unix(address);
            return;
        }
        const char* stage = "";
        error_code ec = core_->bind_tcp(address, port, stage);
        if (ec) fail(ec, stage);
    }

    void bind_random(const std::string& address, ServiceRole role) {
        auto& store = default_properties();
        int lower = store.get_integer("rpc.port_lowerbound", 50000);
        int upper = store.get_integer("rpc.port_upperbound", 60000);
        if (lower >= upper || lower < 1 || upper > 65536) {
            LOG_WARN("the port range [%d, %d] in config is illegal, using default range [%d, %d]", lower, upper, 50000,
                     60000);
            lower = 50000;
            upper = 60000;
        }
        LOG_INFO("trying to bind to a random port between [%d, %d]", lower, upper);
        error_code ec;
        const char* stage = "bind";
        for (int attempt = 0; attempt < kRandomPortTries; ++attempt) {
            int port = draw_port(lower, upper);
            ec = core_->bind_tcp(address, std::to_string(port), stage);
            if (!ec) {
                core_->bind_port_ = port;
                if (role == ServiceRole::side) {
                    LOG_INFO("RPC bound to port %d", port);
                    return;
                }
                store.put<std::string>("rpc.port", std::to_string(port));
                LOG_INFO("RPC bound to port %d, saved to property rpc.port", port);
                return;
            }
            // Only a port in use is cured by another port.
            bool in_use = ec == asio::error::address_in_use &&
                          (std::strcmp(stage, "bind") == 0 || std::strcmp(stage, "listen") == 0);
            if (!in_use) fail(ec, stage);
            LOG_INFO("failed to bind port %d, try again", port);
        }
        fail(ec, stage);
    }

    std::shared_ptr<ServiceCore> core_;
};

Service::Service(const EventLoops& ctx) : impl_(new Impl(const_cast<EventLoops&>(ctx))) { LOG_INFO("create service"); }

Service::Service(const EventLoops& ctx, const std::string& address, const std::string& port)
    : Service(ctx, address, port, ServiceRole::serving) {}

Service::Service(const EventLoops& ctx, const std::string& address, const std::string& port, ServiceRole role)
    : Service(ctx) {
    // Delegated: should binding throw, the destructor frees the state.
    if (port == "0") {
        impl_->bind_random(address, role);
    } else {
        impl_->bind(address, port);
        LOG_INFO("rpc binds to predefined port %s", log_value(port).c_str());
        if (role == ServiceRole::serving) default_properties().put<const std::string&>("rpc.port", port);
    }
}

Service::~Service() {
    delete impl_;
    LOG_INFO("stop service");
}

void Service::bind(const std::string& address, const std::string& port) { impl_->bind(address, port); }

void Service::bind(const std::string& endpoint) {
    auto parts = parse_endpoint(endpoint);
    impl_->bind(parts.first, parts.second);
}

int Service::get_bind_port() const { return impl_->core_->bind_port_; }

void Service::set_async(bool async) { impl_->core_->async_ = async; }

void Service::run(MsgHandler handler) { impl_->core_->start(std::move(handler), nullptr); }

void Service::run(Initializer initializer) { impl_->core_->start(nullptr, std::move(initializer)); }

void Service::inject(const std::string& uri, const std::string& token, MsgHandler handler) {
    std::string guard = token;
    if (guard.empty()) {
        MutexLock lock(impl_->core_->mutex_);
        guard = impl_->core_->token_;
    }
    if (!guard.empty()) {
        impl_->core_->inject(uri, api_guard(guard, std::move(handler)));
        return;
    }
    impl_->core_->inject(uri, [handler = std::move(handler)]() { return std::make_pair(handler, SigHook()); });
}

void Service::inject(const std::string& uri, MsgHandler handler) { inject(uri, std::string(), std::move(handler)); }

void Service::set_token(const std::string& token) {
    MutexLock lock(impl_->core_->mutex_);
    impl_->core_->token_ = token;
}

std::pair<std::string, std::string> Service::parse_endpoint(const std::string& url) {
    URI uri;
    parse_uri(url, uri);
    if (!uri.port.empty() && !uri.host.empty()) return {uri.host, uri.port};
    // A socket path is a bare path: a text with a host but no port is a
    // mistake, not a request for a socket somewhere under "/".
    if (uri.port.empty() && uri.host.empty() && uri.schema.empty() && !uri.path.empty()) return {uri.path, ""};
    throw std::invalid_argument("endpoint \"" + url + "\" names neither a port nor a socket path");
}

}  // namespace oru::veltrine
