#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

class Service;

// Hands the requests of a service to host threads through a queue.
//
// Network threads enqueue each request body (refusing it with 450 when the
// queue is over its bound, rpc.max_queue_size, or the rate limit,
// rpc.rate_limit, has no token left). Host threads read requests and answer
// them:
//  - read() and read_upto() make the requests pending on the calling thread,
//    which must answer them (write/error without id) before its next read;
//    the pending list is per thread and shared by every queued service;
//  - read(id) parks the request under a new id; any thread answers it with
//    write(msg, id) or error(code, msg, id).
// Requests whose connection closed meanwhile are dropped and counted as
// failed requests, at reading and at answering.
class VELTRINE_API QueuedService : public DependencyContainer<QueuedService>, public noncopyable {
public:
    // Largest batch that read_upto() gathers at once.
    static constexpr int64_t kMaxBatch = 4096;

    // Each constructor makes the service asynchronous and starts it.
    explicit QueuedService(Service& srv);
    // `transform` runs on the network thread; its result is what is queued.
    QueuedService(Service& srv, MsgHandler transform);
    // Per connection, the initializer's handler runs first and its result is
    // queued; its hook stays with the connection. Refusals of either are
    // answered on the connection directly.
    QueuedService(Service& srv, Initializer initializer);
    ~QueuedService();

    // Blocks until a request is there; it becomes pending on this thread.
    // Throws std::runtime_error while this thread has unanswered requests.
    std::string read();
    // Blocks until a request is there and parks it under a new id.
    std::string read(int64_t& id);
    // Blocks for a first request, then gathers up to `numb` (1 when below 1,
    // at most kMaxBatch) until `timeout` milliseconds have passed since the
    // first. With `seq` false, batch reads of all threads take turns.
    std::vector<std::string> read_upto(int64_t numb, int64_t timeout, bool seq);

    // Answers this thread's single pending request; with none or several
    // pending, each gets 400 "bad response" instead.
    void write(const std::string& msg);
    // Answers the pending requests one to one. A size mismatch throws
    // std::runtime_error and keeps them pending.
    void write(const std::vector<std::string>& responses);
    // Answers each pending request with a status and a body. When either list
    // differs in length from the pending ones, each gets 500
    // "bad processor response".
    void write(const std::vector<int>& error_codes, const std::vector<std::string>& responses);
    // The same with bodies that the caller keeps until the call returns:
    // nothing is copied for a connection answered from this thread.
    void write(const std::vector<int>& error_codes, const std::vector<std::string_view>& responses);
    // Answers every pending request with the status and the text.
    void error(int error_code, const std::string& error_msg);
    // Answer the request parked under `id`; an unknown id is logged.
    void write(const std::string& msg, int64_t& id);
    void error(int error_code, const std::string& error_msg, int64_t& id);

    size_t max_size();
    size_t max_size(size_t size);

    Service& service() { return srv_; }

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    Service& srv_;
};

}  // namespace oru::veltrine
