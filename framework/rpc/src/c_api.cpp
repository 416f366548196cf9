// The exported C interface. No exception leaves these functions: a C host
// cannot catch them, so each logs an ERROR line and returns an empty result
// (a read returns the error text with code -1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging.h"
#include "veltrine/c_api.h"
#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/counter.h"
#include "veltrine/detail/process_addons.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/metrics.h"
#include "veltrine/property.h"
#include "veltrine/queued_service.h"
#include "veltrine/service.h"
#include "veltrine/shutdown_signal.h"

using namespace oru::veltrine;

namespace oru::veltrine::detail {

namespace {

std::vector<ProcessAddon> standard_addons() {
    std::vector<ProcessAddon> list;
    list.push_back({"signal handler", [](Context& ctx) { ctx.with(Context::DependencyFactory(SignalHandler)); },
                    nullptr});
    list.push_back({"metrics timer", [](Context& ctx) { ctx.with(Context::DependencyFactory(PerformanceCounter)); },
                    // The timer folds the counters of the attached workers; those
                    // of the context it started on went with that context.
                    [](Context& ctx) {
                        ctx.apply([] { local_counter_manager().set_parent(global_counter_manager()); });
                    }});
    // The plug-in lives as long as its step, so it stays with the context.
    list.push_back({"lua plugin", [](Context& ctx) { ctx.with(LuaPlugin()); }, nullptr});
    return list;
}

}  // namespace

ProcessAddons& process_addons() {
    static ProcessAddons addons;
    static std::once_flag filled;
    std::call_once(filled, [] { addons.list = standard_addons(); });
    return addons;
}

void attach_process_addons(Context& ctx) {
    ProcessAddons& addons = process_addons();
    std::lock_guard<std::mutex> lock(addons.mutex);
    if (addons.initialised) return;
    for (ProcessAddon& addon : addons.list) {
        if (addon.started) {
            if (addon.rebind) addon.rebind(ctx);
            continue;
        }
        try {
            addon.start(ctx);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("starting the ") + addon.name + " failed: " + e.what());
        }
        addon.started = true;
    }
    addons.initialised = true;
}

}  // namespace oru::veltrine::detail

namespace {

void log_failure(const char* name, const char* what) { LOG_ERROR("%s failed: %s", name, what); }

template <typename F, typename R>
R guarded(const char* name, R on_error, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        log_failure(name, e.what());
    } catch (...) {
        log_failure(name, "unknown exception");
    }
    return on_error;
}

template <typename F>
void guarded_void(const char* name, F&& body) {
    guarded(name, 0, [&] {
        body();
        return 0;
    });
}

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

template <typename F>
Buffer guarded_buffer(const char* name, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        log_failure(name, e.what());
        return error_buffer(e.what());
    } catch (...) {
        log_failure(name, "unknown exception");
        return error_buffer("unknown exception");
    }
}

Buffer body_buffer(const std::string& body) {
    Buffer b{nullptr, 0, 0};
    b.assign(body);
    return b;
}

Context& context_of(void* self) {
    if (!self) throw std::invalid_argument("null context handle");
    return *static_cast<Context*>(self);
}

QueuedService& queued_of(void* self) {
    if (!self) throw std::invalid_argument("null queued service handle");
    return *static_cast<QueuedService*>(self);
}

// Raised for an answer whose buffers cannot be read; the requests it was
// meant for get 500 instead, so no client waits for an answer that never comes.
struct bad_answer : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

const char* const kBadAnswer = "bad processor response";

std::string body_of(const Buffer& msg) {
    if (msg.size < 0) throw bad_answer("negative buffer size " + std::to_string(msg.size));
    if (msg.size > 0 && !msg.data) throw bad_answer("null buffer data with size " + std::to_string(msg.size));
    return msg.size > 0 ? std::string(msg.data, static_cast<size_t>(msg.size)) : std::string();
}

}  // namespace

extern "C" {

void* Veltrine_Context_Create(int num_threads) {
    return guarded("Veltrine_Context_Create", static_cast<void*>(nullptr), [&]() -> void* {
        if (num_threads < 1) throw std::invalid_argument("num_threads must be at least 1");
        auto ctx = std::make_unique<Context>(static_cast<size_t>(num_threads));
        detail::attach_process_addons(*ctx);
        return ctx.release();
    });
}

void Veltrine_Context_Stop(void* self) {
    if (!self) return;
    guarded_void("Veltrine_Context_Stop", [&] { static_cast<Context*>(self)->stop(); });
}

void Veltrine_Context_Delete(void* self) {
    if (!self) return;
    guarded_void("Veltrine_Context_Delete", [&] { delete static_cast<Context*>(self); });
}

char* Veltrine_Property_Get(const char* name, const char* value) {
    return guarded("Veltrine_Property_Get", static_cast<char*>(nullptr), [&] {
        if (!name) throw std::invalid_argument("null name");
        std::string text = default_properties().get_string(name, value ? value : "");
        char* out = strdup(text.c_str());
        if (!out) throw std::bad_alloc();
        return out;
    });
}

void Veltrine_Property_Put(const char* name, const char* value) {
    guarded_void("Veltrine_Property_Put", [&] {
        if (!name) throw std::invalid_argument("null name");
        default_properties().put<const char*>(name, value ? value : "");
    });
}

void Veltrine_Property_Listen(const char* path, PyCallback callback) {
    guarded_void("Veltrine_Property_Listen", [&] {
        if (!path) throw std::invalid_argument("null path");
        if (!callback) throw std::invalid_argument("null callback");
        default_properties().listen<std::string>(
            path, [callback](std::string text) { callback(text.c_str()); }, EDGE);
    });
}

void* Veltrine_Context_QueuedService(void* self, const char* endpoint) {
    return guarded("Veltrine_Context_QueuedService", static_cast<void*>(nullptr), [&]() -> void* {
        Context& ctx = context_of(self);
        PropertyStorage& store = default_properties();
        const std::string where = endpoint ? std::string(endpoint) : store.get_string("rpc.endpoint", "0.0.0.0:8080");
        const std::string token = store.get_string("rpc.token", "");
        return ctx.queued_service(where, token);
    });
}

Buffer Veltrine_QueuedService_Read(void* self) {
    return guarded_buffer("Veltrine_QueuedService_Read", [&] {
        QueuedService& q = queued_of(self);
        std::string body = q.read();
        try {
            return body_buffer(body);
        } catch (...) {
            // Not handed out: answered here, so the thread's next read is free.
            q.error(500, kBadAnswer);
            throw;
        }
    });
}

Buffer Veltrine_QueuedService_ReadWithID(void* self, int64_t* id) {
    return guarded_buffer("Veltrine_QueuedService_ReadWithID", [&] {
        QueuedService& q = queued_of(self);
        // Checked before reading: a request taken without a place for its id
        // could never be answered.
        if (!id) throw std::invalid_argument("null id pointer");
        int64_t parked = 0;
        std::string body = q.read(parked);
        *id = parked;
        try {
            return body_buffer(body);
        } catch (...) {
            q.error(500, kBadAnswer, parked);
            throw;
        }
    });
}

BufferArray Veltrine_QueuedService_ReadUpto(void* self, int n, int timeout) {
    const char* const name = "Veltrine_QueuedService_ReadUpto";
    // The error form: one element with code -1 and the text.
    auto failed = [](const char* what) {
        BufferArray out{static_cast<Buffer*>(std::malloc(sizeof(Buffer))), 0};
        if (out.data) {
            out.data[0] = error_buffer(what);
            out.size = 1;
        }
        return out;
    };
    std::vector<std::string> bodies;
    try {
        bodies = queued_of(self).read_upto(static_cast<int64_t>(n), static_cast<int64_t>(timeout), false);
        BufferArray out{static_cast<Buffer*>(std::malloc((bodies.empty() ? 1 : bodies.size()) * sizeof(Buffer))), 0};
        if (!out.data) throw std::bad_alloc();
        try {
            for (const std::string& body : bodies) {
                out.data[out.size] = body_buffer(body);
                ++out.size;
            }
        } catch (...) {
            for (int i = 0; i < out.size; ++i) std::free(out.data[i].data);
            std::free(out.data);
            throw;
        }
        return out;
    } catch (const std::exception& e) {
        log_failure(name, e.what());
        // Requests read but not handed out would block this thread's next read.
        if (!bodies.empty()) guarded_void(name, [&] { queued_of(self).error(500, kBadAnswer); });
        return failed(e.what());
    } catch (...) {
        log_failure(name, "unknown exception");
        return failed("unknown exception");
    }
}

void Veltrine_QueuedService_Write(void* self, Buffer msg) {
    guarded_void("Veltrine_QueuedService_Write", [&] {
        QueuedService& q = queued_of(self);
        try {
            q.write(body_of(msg));
        } catch (const bad_answer&) {
            q.error(500, kBadAnswer);
            throw;
        }
    });
}

void Veltrine_QueuedService_WriteWithID(void* self, Buffer msg, int64_t* id) {
    guarded_void("Veltrine_QueuedService_WriteWithID", [&] {
        QueuedService& q = queued_of(self);
        if (!id) throw std::invalid_argument("null id pointer");
        int64_t parked = *id;
        try {
            q.write(body_of(msg), parked);
        } catch (const bad_answer&) {
            q.error(500, kBadAnswer, parked);
            throw;
        }
    });
}

void Veltrine_QueuedService_Error(void* self, int code, Buffer msg) {
    guarded_void("Veltrine_QueuedService_Error", [&] {
        QueuedService& q = queued_of(self);
        try {
            q.error(code, body_of(msg));
        } catch (const bad_answer&) {
            q.error(500, kBadAnswer);
            throw;
        }
    });
}

void Veltrine_QueuedService_WriteMany(void* self, BufferArray buffers) {
    guarded_void("Veltrine_QueuedService_WriteMany", [&] {
        QueuedService& q = queued_of(self);
        std::vector<int> codes;
        std::vector<std::string> bodies;
        try {
            if (buffers.size < 0) throw bad_answer("negative array size " + std::to_string(buffers.size));
            if (buffers.size > 0 && !buffers.data)
                throw bad_answer("null array data with size " + std::to_string(buffers.size));
            codes.reserve(static_cast<size_t>(buffers.size));
            bodies.reserve(static_cast<size_t>(buffers.size));
            for (int i = 0; i < buffers.size; ++i) {
                codes.push_back(buffers.data[i].code);
                bodies.push_back(body_of(buffers.data[i]));
            }
        } catch (const bad_answer&) {
            q.error(500, kBadAnswer);
            throw;
        }
        q.write(codes, bodies);
    });
}

void Veltrine_QueuedService_Free(void*, Buffer msg) { std::free(msg.data); }

void Veltrine_QueuedService_FreeArray(void*, BufferArray msgs) {
    if (msgs.data)
        for (int i = 0; i < msgs.size; ++i) std::free(msgs.data[i].data);
    std::free(msgs.data);
}

void Veltrine_QueuedService_Inject(void* self, const char* path, const char* token, PyHandler handler) {
    guarded_void("Veltrine_QueuedService_Inject", [&] {
        QueuedService& q = queued_of(self);
        if (!path) throw std::invalid_argument("null path");
        if (!handler) throw std::invalid_argument("null handler");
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
    });
}

}  // extern "C"
