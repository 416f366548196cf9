#pragma once

// What the exported C functions do, in C++: each C function checks its
// arguments and makes one of these calls inside `guarded`, so that no
// exception crosses into a C host.

#include <cstdint>
#include <string>

#include "veltrine/c_api.h"
#include "veltrine/logging.h"

namespace oru::veltrine {

class Channel;
class Context;
class QueuedService;

namespace c_calls {

// Runs `body`; an exception is logged as "<name> failed: <what>" and what
// `make_error` makes of that text is returned instead.
template <typename E, typename F>
auto guarded_with(const char* name, E&& make_error, F&& body) -> decltype(body());
// The same with a fixed `on_error`, or nothing; for a Buffer: code -1 and
// the error text.
template <typename R, typename F>
R guarded(const char* name, R on_error, F&& body);
template <typename F>
void guarded_void(const char* name, F&& body);
template <typename F>
Buffer guarded_buffer(const char* name, F&& body);
// The batch form: one element with code -1 and the error text.
template <typename F>
BufferArray guarded_array(const char* name, F&& body);

void log_failure(const char* name, const char* what);
Buffer error_buffer(const char* text);
BufferArray error_array(const char* text);

Context& context_of(void* self);
QueuedService& queued_of(void* self);
Channel& channel_of(void* self);

// Contexts: the first successful one also starts the process add-ons.
void* create_context(int num_threads);
void stop_context(Context& ctx);
void delete_context(Context* ctx);
void* queued_service(Context& ctx, const char* endpoint);

char* property_get(const char* name, const char* value);
void property_put(const char* name, const char* value);
void property_listen(const char* path, PyCallback callback);

Buffer read(QueuedService& q);
Buffer read_with_id(QueuedService& q, int64_t& id);
BufferArray read_upto(QueuedService& q, int n, int timeout);
Buffer read_upto_packed(QueuedService& q, int n, int timeout);
void write(QueuedService& q, const Buffer& msg);
void write_with_id(QueuedService& q, const Buffer& msg, int64_t id);
void error(QueuedService& q, int code, const Buffer& msg);
void write_many(QueuedService& q, const BufferArray& buffers);
void inject(QueuedService& q, const char* path, const char* token, PyHandler handler);
void free_array(const BufferArray& msgs);

void* channel(Context& ctx, const char* url);
// Errors of the request itself come back as code -1 and their text.
Buffer channel_request(Channel& ch, const Buffer& request);
void channel_async_request(Channel& ch, const Buffer& request, PyCallback2 success_handler,
                           PyCallback2 failure_handler);

// ---- templates ----

template <typename E, typename F>
auto guarded_with(const char* name, E&& make_error, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        log_failure(name, e.what());
        return make_error(e.what());
    } catch (...) {
        log_failure(name, "unknown exception");
        return make_error("unknown exception");
    }
}

template <typename R, typename F>
R guarded(const char* name, R on_error, F&& body) {
    return guarded_with(
        name, [&on_error](const char*) { return on_error; }, [&body]() -> R { return body(); });
}

template <typename F>
void guarded_void(const char* name, F&& body) {
    guarded_with(
        name, [](const char*) {}, body);
}

template <typename F>
Buffer guarded_buffer(const char* name, F&& body) {
    return guarded_with(name, error_buffer, body);
}

template <typename F>
BufferArray guarded_array(const char* name, F&& body) {
    return guarded_with(name, error_array, body);
}

}  // namespace c_calls
}  // namespace oru::veltrine
