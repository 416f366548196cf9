#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace boost::asio {
class io_context;
}

namespace oru::veltrine {

class Service;
class QueuedService;

// A fixed set of event loops, one worker thread each.
class VELTRINE_API Context : public DependencyContainer<Context>, public noncopyable {
public:
    explicit Context(size_t num_threads);
    ~Context();

    void run();
    void stop();
    void apply(std::function<void()> func);

    // The next loop in round-robin order; every call advances the choice.
    boost::asio::io_context& next_io();
    // The first loop, where listening acceptors live.
    boost::asio::io_context& first_io();
    size_t size() const;

    // Service factories. Each resets rpc.ready, binds at once and installs the
    // built-in handlers named by rpc.assistants under rpc.assistant_prefix,
    // each behind its private token (unguarded on a Unix-domain socket). The
    // caller owns the result; bind errors are thrown.
    //   url: "host:port" (port "0" draws a random port) or a socket path.
    Service* service(const std::string& url);
    // port empty: a Unix-domain socket at `addr`.
    Service* service(const std::string& addr, const std::string& port);
    // A queued service on service(endpoint), started at once; with a token
    // every request (and every injection made later without a token of its
    // own) is behind the access guard with that token.
    QueuedService* queued_service(const std::string& endpoint, const std::string& token);
    // As above with the token of rpc.token.
    QueuedService* queued_service(const std::string& endpoint);

    class Impl;

private:
    Impl* impl_;
};

namespace detail {

// The defaults of rpc.private_token (56 of A-Z0-9) and
// rpc.private_assistant_token (44 Base64 characters): drawn once per process
// from the system's random source, so no token is built into the library.
const std::string& default_private_token();
const std::string& default_private_assistant_token();

}  // namespace detail

}  // namespace oru::veltrine
