#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veltrine/common.h"
#include "veltrine/event_loops.h"
#include "veltrine/export.h"

namespace oru::veltrine {

class Service;
class QueuedService;
enum class ServiceRole;  // veltrine/service.h

// The runtime a host creates: the event loops that everything on the
// network side runs in, and the factories that build services on them.
// Teardown steps kept with `with` are released after the loops have ended.
class VELTRINE_API Context : public DependencyContainer<Context>, public EventLoops {
public:
    explicit Context(size_t num_threads) : EventLoops(num_threads) {}

    // Service factories. Each resets rpc.ready, binds at once and installs the
    // built-in handlers named by rpc.assistants under rpc.assistant_prefix,
    // each behind its private token (unguarded on a Unix-domain socket). The
    // caller owns the result; bind errors are thrown.
    //   url: "host:port" (port "0" draws a random port) or a socket path.
    Service* service(const std::string& url);
    // port empty: a Unix-domain socket at `addr`.
    Service* service(const std::string& addr, const std::string& port);
    // With ServiceRole::side the service leaves rpc.port and rpc.ready as
    // they are (a management socket beside the serving endpoint).
    Service* service(const std::string& url, ServiceRole role);
    Service* service(const std::string& addr, const std::string& port, ServiceRole role);
    // A queued service on service(endpoint), started at once; with a token
    // every request (and every injection made later without a token of its
    // own) is behind the access guard with that token.
    QueuedService* queued_service(const std::string& endpoint, const std::string& token);
    // As above with the token of rpc.token.
    QueuedService* queued_service(const std::string& endpoint);
};

namespace detail {

// The defaults of rpc.private_token (56 of A-Z0-9) and
// rpc.private_assistant_token (44 Base64 characters): drawn once per process
// from the system's random source, so no token is built into the library.
const std::string& default_private_token();
const std::string& default_private_assistant_token();

}  // namespace detail

}  // namespace oru::veltrine
