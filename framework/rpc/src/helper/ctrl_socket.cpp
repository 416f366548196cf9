// The control socket: a management endpoint for local tools of the process's
// own user on a Unix-domain socket (rpc.ctrl_socket), served by a private
// context of its own. It answers property writes (tell), ping, a health probe,
// a switch that marks the process unhealthy, and property reads (prop) on
// every other path. It comes up only when model.model_name is configured by
// the time the helper starts.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "veltrine/builtin.h"
#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/helper.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"
#include "veltrine/service.h"

namespace oru::veltrine {

namespace {

const char* const kDefaultPath = "/tmp/ctrl.socket";
constexpr size_t kThreads = 2;

// 0 is healthy; never written (-1) or forced unhealthy (1) is not.
std::string health_check(const std::string&) {
    if (default_properties().get_integer("framework.health_status", -1) != 0) throw handler_exception(503, "");
    return "OK";
}

std::string force_unhealthy(const std::string&) {
    default_properties().put<int>("framework.health_status", 1);
    return "OK";
}

// Another user's file at the path keeps the socket down or, when that user
// listens there, receives what local tools send: say who holds it.
void report_foreign_owner(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return;
    LOG_ERROR(
        "control socket path %s is held by uid %u, not by this process's uid %u; point rpc.ctrl_socket into "
        "a directory only this user can write",
        log_value(path).c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
}

MsgHandler builtin_handler(const std::string& name) {
    auto& registry = builtin_registry();
    auto it = registry.find(name);
    return it == registry.end() ? MsgHandler() : it->second;
}

}  // namespace

class CtrlSocketImpl {
public:
    CtrlSocketImpl() = default;
    CtrlSocketImpl(const CtrlSocketImpl&) = delete;
    CtrlSocketImpl& operator=(const CtrlSocketImpl&) = delete;
    ~CtrlSocketImpl() { close(); }

    // Sets the socket up; the model name itself is not used. On failure
    // nothing of it is left running.
    void init(const std::string& name);

private:
    void close();

    std::unique_ptr<Context> ctx_;
    std::unique_ptr<Service> srv_;
};

void CtrlSocketImpl::init(const std::string&) {
    try {
        ctx_ = std::make_unique<Context>(kThreads);
        LOG_INFO("create ctrl socket");
        const std::string path = default_properties().get_string("rpc.ctrl_socket", kDefaultPath);
        // Every handler here is unguarded: only a socket path, whose service
        // checks each peer, will do; never a TCP port.
        if (!Service::parse_endpoint(path).second.empty())
            throw std::invalid_argument("rpc.ctrl_socket \"" + log_value(path) + "\" is not a socket path");
        report_foreign_owner(path);
        // A stale socket file is replaced by the bind; anything else at the
        // path stays and the bind fails. rpc.port and rpc.ready belong to the
        // serving endpoint and stay as they are.
        srv_.reset(ctx_->service(path, ServiceRole::side));
        srv_->inject("/api/builtin/tell", builtin_handler("tell"));
        srv_->inject("/api/builtin/ping", builtin_handler("ping"));
        srv_->inject("/health_check", health_check);
        srv_->inject("/force_unhealthy", force_unhealthy);
        srv_->run(builtin_handler("prop"));
    } catch (...) {
        close();
        throw;
    }
}

void CtrlSocketImpl::close() {
    // The service first: it closes its listener on the context's first loop.
    srv_.reset();
    if (!ctx_) return;
    ctx_->stop();
    ctx_.reset();
}

Unit CtrlSocket() {
    auto impl = std::make_shared<CtrlSocketImpl>();
    // LEVEL only: called now when the key exists, never later.
    bool configured = false;
    default_properties().listen<std::string>(
        "model.model_name",
        [raw = impl.get(), &configured](std::string name) {
            configured = true;
            raw->init(name);
        },
        LEVEL);
    if (!configured)
        LOG_INFO(
            "control socket is off: model.model_name was not set when the helper started (it is not set up "
            "later in this process)");
    return [impl] {};
}

VELTRINE_REGISTER_HELPER(CtrlSocket)

}  // namespace oru::veltrine
