#include "veltrine/detail/c_calls.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veltrine/channel.h"
#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/detail/buffer_pool.h"
#include "veltrine/detail/process_addons.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/service.h"

namespace oru::veltrine::c_calls {

namespace {

Buffer body_buffer(const std::string& body) {
    Buffer b{nullptr, 0, 0};
    b.assign(body);
    return b;
}

// The bodies in one allocation: k + 1 int offsets, then the bodies back to
// back (see Veltrine_QueuedService_ReadUptoPacked); code is k.
Buffer packed_buffer(const std::vector<std::string>& bodies) {
    constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
    const size_t table = (bodies.size() + 1) * sizeof(int);
    size_t total = table;
    if (total > kMax) throw std::length_error("batch too large for a Buffer");
    for (const std::string& body : bodies) {
        if (body.size() > kMax - total) throw std::length_error("batch too large for a Buffer");
        total += body.size();
    }
    char* p = static_cast<char*>(std::malloc(total));
    if (!p) throw std::bad_alloc();
    int offset = static_cast<int>(table);
    char* out = p + table;
    for (size_t i = 0; i < bodies.size(); ++i) {
        std::memcpy(p + i * sizeof(int), &offset, sizeof(int));
        if (!bodies[i].empty()) std::memcpy(out, bodies[i].data(), bodies[i].size());
        out += bodies[i].size();
        offset += static_cast<int>(bodies[i].size());
    }
    std::memcpy(p + bodies.size() * sizeof(int), &offset, sizeof(int));
    return Buffer{p, static_cast<int>(bodies.size()), static_cast<int>(total)};
}

// Raised for an answer whose buffers cannot be read; the requests it was
// meant for get 500 instead, so no client waits for an answer that never comes.
struct bad_answer : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

const char* const kBadAnswer = "bad processor response";

std::string_view body_view(const Buffer& msg) {
    if (msg.size < 0) throw bad_answer("negative buffer size " + std::to_string(msg.size));
    if (msg.size > 0 && !msg.data) throw bad_answer("null buffer data with size " + std::to_string(msg.size));
    return msg.size > 0 ? std::string_view(msg.data, static_cast<size_t>(msg.size)) : std::string_view();
}

std::string body_of(const Buffer& msg) { return std::string(body_view(msg)); }

// Bodies copied out to the host give their buffers back for the next ones.
void recycle(std::vector<std::string>& bodies) {
    for (std::string& body : bodies) buffer_pool::give(std::move(body));
}

}  // namespace

void log_failure(const char* name, const char* what) { LOG_ERROR("%s failed: %s", name, what); }

// An error as a Buffer: code -1 and the text. When even that cannot be
// allocated the Buffer is empty, still with code -1.
Buffer error_buffer(const char* text) {
    Buffer b{nullptr, -1, 0};
    try {
        b.assign(text);
    } catch (...) {
        b.data = nullptr;
        b.size = 0;
    }
    b.code = -1;
    return b;
}

BufferArray error_array(const char* text) {
    BufferArray out{static_cast<Buffer*>(std::malloc(sizeof(Buffer))), 0};
    if (out.data) {
        out.data[0] = error_buffer(text);
        out.size = 1;
    }
    return out;
}

Context& context_of(void* self) {
    if (!self) throw std::invalid_argument("null context handle");
    return *static_cast<Context*>(self);
}

QueuedService& queued_of(void* self) {
    if (!self) throw std::invalid_argument("null queued service handle");
    return *static_cast<QueuedService*>(self);
}

Channel& channel_of(void* self) {
    if (!self) throw std::invalid_argument("null channel handle");
    return *static_cast<Channel*>(self);
}

void* create_context(int num_threads) {
    auto ctx = std::make_unique<Context>(static_cast<size_t>(num_threads));
    detail::attach_process_addons(*ctx);
    return ctx.release();
}

void stop_context(Context& ctx) { ctx.stop(); }

void delete_context(Context* ctx) { delete ctx; }

void* queued_service(Context& ctx, const char* endpoint) {
    PropertyStorage& store = default_properties();
    const std::string where = endpoint ? std::string(endpoint) : store.get_string("rpc.endpoint", "0.0.0.0:8080");
    return ctx.queued_service(where);
}

char* property_get(const char* name, const char* value) {
    std::string text = default_properties().get_string(name, value ? value : "");
    char* out = strdup(text.c_str());
    if (!out) throw std::bad_alloc();
    return out;
}

void property_put(const char* name, const char* value) {
    default_properties().put<const char*>(name, value ? value : "");
}

void property_listen(const char* path, PyCallback callback) {
    default_properties().listen<std::string>(
        path, [callback](std::string text) { callback(text.c_str()); }, EDGE);
}

Buffer read(QueuedService& q) {
    std::string body = q.read();
    try {
        Buffer out = body_buffer(body);
        buffer_pool::give(std::move(body));
        return out;
    } catch (...) {
        // Not handed out: answered here, so the thread's next read is free.
        q.error(500, kBadAnswer);
        throw;
    }
}

Buffer read_with_id(QueuedService& q, int64_t& id) {
    int64_t parked = 0;
    std::string body = q.read(parked);
    id = parked;
    try {
        return body_buffer(body);
    } catch (...) {
        q.error(500, kBadAnswer, parked);
        throw;
    }
}

BufferArray read_upto(QueuedService& q, int n, int timeout) {
    std::vector<std::string> bodies = q.read_upto(static_cast<int64_t>(n), static_cast<int64_t>(timeout), false);
    BufferArray out{static_cast<Buffer*>(std::malloc((bodies.empty() ? 1 : bodies.size()) * sizeof(Buffer))), 0};
    try {
        if (!out.data) throw std::bad_alloc();
        for (const std::string& body : bodies) {
            out.data[out.size] = body_buffer(body);
            ++out.size;
        }
        recycle(bodies);
    } catch (...) {
        free_array(out);
        // Requests read but not handed out would block this thread's next read.
        if (!bodies.empty()) guarded_void("Veltrine_QueuedService_ReadUpto", [&] { q.error(500, kBadAnswer); });
        throw;
    }
    return out;
}

Buffer read_upto_packed(QueuedService& q, int n, int timeout) {
    std::vector<std::string> bodies = q.read_upto(static_cast<int64_t>(n), static_cast<int64_t>(timeout), false);
    try {
        Buffer out = packed_buffer(bodies);
        recycle(bodies);
        return out;
    } catch (...) {
        // Requests read but not handed out would block this thread's next read.
        if (!bodies.empty()) guarded_void("Veltrine_QueuedService_ReadUptoPacked", [&] { q.error(500, kBadAnswer); });
        throw;
    }
}

void write(QueuedService& q, const Buffer& msg) {
    try {
        q.write(body_of(msg));
    } catch (const bad_answer&) {
        q.error(500, kBadAnswer);
        throw;
    }
}

void write_with_id(QueuedService& q, const Buffer& msg, int64_t id) {
    try {
        q.write(body_of(msg), id);
    } catch (const bad_answer&) {
        q.error(500, kBadAnswer, id);
        throw;
    }
}

void error(QueuedService& q, int code, const Buffer& msg) {
    try {
        q.error(code, body_of(msg));
    } catch (const bad_answer&) {
        q.error(500, kBadAnswer);
        throw;
    }
}

void write_many(QueuedService& q, const BufferArray& buffers) {
    std::vector<int> codes;
    std::vector<std::string_view> bodies;
    try {
        if (buffers.size < 0) throw bad_answer("negative array size " + std::to_string(buffers.size));
        if (buffers.size > 0 && !buffers.data)
            throw bad_answer("null array data with size " + std::to_string(buffers.size));
        codes.reserve(static_cast<size_t>(buffers.size));
        bodies.reserve(static_cast<size_t>(buffers.size));
        for (int i = 0; i < buffers.size; ++i) {
            codes.push_back(buffers.data[i].code);
            bodies.push_back(body_view(buffers.data[i]));
        }
    } catch (const bad_answer&) {
        q.error(500, kBadAnswer);
        throw;
    }
    // The host's buffers are read during the call only.
    q.write(codes, bodies);
}

void inject(QueuedService& q, const char* path, const char* token, PyHandler handler) {
    LOG_INFO("inject py handler %p", reinterpret_cast<void*>(handler));
    MsgHandler wrapped = [handler](const std::string& body) -> std::string {
        const char* reply = handler(body.c_str());
        // The host's text stays the host's: copied, never freed.
        if (!reply) throw handler_exception(500, kBadAnswer);
        return std::string(reply);
    };
    if (token && *token)
        q.service().inject(path, token, std::move(wrapped));
    else
        q.service().inject(path, std::move(wrapped));
}

void* channel(Context& ctx, const char* url) { return new Channel(ctx, std::string(url)); }

Buffer channel_request(Channel& ch, const Buffer& request) {
    std::string body = body_of(request);
    Buffer reply{nullptr, 0, 0};
    try {
        ch.request_into(std::move(body), [&reply](const std::string& answer) { reply = body_buffer(answer); });
    } catch (const std::exception& e) {
        // The outcome of the call, not a failure of this function: no ERROR line.
        std::free(reply.data);
        return error_buffer(e.what());
    }
    return reply;
}

void channel_async_request(Channel& ch, const Buffer& request, PyCallback2 success_handler,
                           PyCallback2 failure_handler) {
    std::string body = body_of(request);
    MsgHandler on_success = [success_handler](const std::string& reply) {
        success_handler(body_buffer(reply));
        return std::string();
    };
    // The failure is known by the callback that runs: its Buffer has code 0.
    Channel::ErrorCallback on_failure = [failure_handler](int, const std::string& text) {
        failure_handler(body_buffer(text));
    };
    int sent = 1;
    try {
        sent = ch.async_request(std::move(body), std::move(on_success), on_failure);
    } catch (const std::exception& e) {
        log_failure("Veltrine_Channel_AsyncRequest", e.what());
    }
    // The host hears of a request that never started like of any other failure.
    if (sent != 0) ch.report_failure(std::move(on_failure), 1, "cannot establish connection");
}

void free_array(const BufferArray& msgs) {
    if (msgs.data)
        for (int i = 0; i < msgs.size; ++i) std::free(msgs.data[i].data);
    std::free(msgs.data);
}

}  // namespace oru::veltrine::c_calls
