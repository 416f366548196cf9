#pragma once

#include <string>
#include <utility>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

class EventLoops;

// A serving endpoint is the process's published one: its bound port goes to
// rpc.port, and the context's factories reset rpc.ready for it. A side
// endpoint (a local management socket) leaves both as they are.
enum class ServiceRole { serving, side };

// One listening endpoint (a TCP port or a Unix-domain socket path). Accepts on
// the context's first loop, hands each connection to the next loop as a
// server session, and routes every request by its exact path either to an
// injected handler or to the service's own handler.
//
// A service must be destroyed before its event loops. Destroying it closes the
// listening sockets; connections already accepted carry on.
class VELTRINE_API Service : public DependencyContainer<Service>, public noncopyable {
public:
    explicit Service(const EventLoops& ctx);
    // Binds at once: a given port, a random port of the configured range for
    // "0", or a Unix-domain socket at `address` when `port` is empty.
    Service(const EventLoops& ctx, const std::string& address, const std::string& port);
    Service(const EventLoops& ctx, const std::string& address, const std::string& port, ServiceRole role);
    ~Service();

    // Opens, binds and listens. Only before run().
    void bind(const std::string& address, const std::string& port);
    // Binds to an endpoint text: "host:port", or a socket path.
    void bind(const std::string& endpoint);

    // The drawn port after a random bind, 0 after a bind to a given port,
    // -1 for a Unix-domain socket.
    int get_bind_port() const;
    // Sessions accepted afterwards leave writing the reply to the application.
    void set_async(bool async);

    // Keeps the service's own handler (or per-connection initializer) and
    // starts accepting. Called once.
    void run(MsgHandler handler);
    void run(Initializer initializer);

    // Routes requests for exactly `uri` (query included) to `handler`. With a
    // token the handler sits behind the access guard; without one it is
    // guarded by the service's token when set_token() gave one. An injection
    // for a path already present replaces it. Safe while the service accepts.
    void inject(const std::string& uri, const std::string& token, MsgHandler handler);
    void inject(const std::string& uri, MsgHandler handler);

    // The access token that guards later injections made without a token.
    void set_token(const std::string& token);

    // Splits an endpoint text into (host, port) or, for a socket path, into
    // (path, ""). Throws std::invalid_argument for a text that names neither
    // a port nor a path.
    static std::pair<std::string, std::string> parse_endpoint(const std::string& url);

    class Impl;

private:
    Impl* impl_;
};

}  // namespace oru::veltrine
