// The exported C interface: argument checks and one call each. No exception
// leaves these functions: a C host cannot catch them, so each logs an ERROR
// line and returns an empty result (a read returns the error text with code -1).
#include "veltrine/c_api.h"

#include <cstdlib>
#include <stdexcept>

#include "veltrine/detail/c_calls.h"

using namespace oru::veltrine;
using namespace oru::veltrine::c_calls;

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

}  // namespace

extern "C" {

void* Veltrine_Context_Create(int num_threads) {
    return guarded("Veltrine_Context_Create", static_cast<void*>(nullptr), [&] {
        require(num_threads >= 1, "num_threads must be at least 1");
        return create_context(num_threads);
    });
}

void Veltrine_Context_Stop(void* self) {
    if (!self) return;
    guarded_void("Veltrine_Context_Stop", [&] { stop_context(context_of(self)); });
}

void Veltrine_Context_Delete(void* self) {
    if (!self) return;
    guarded_void("Veltrine_Context_Delete", [&] { delete_context(&context_of(self)); });
}

char* Veltrine_Property_Get(const char* name, const char* value) {
    return guarded("Veltrine_Property_Get", static_cast<char*>(nullptr), [&] {
        require(name, "null name");
        return property_get(name, value);
    });
}

void Veltrine_Property_Put(const char* name, const char* value) {
    guarded_void("Veltrine_Property_Put", [&] {
        require(name, "null name");
        property_put(name, value);
    });
}

void Veltrine_Property_Listen(const char* path, PyCallback callback) {
    guarded_void("Veltrine_Property_Listen", [&] {
        require(path, "null path");
        require(callback, "null callback");
        property_listen(path, callback);
    });
}

void* Veltrine_Context_QueuedService(void* self, const char* endpoint) {
    return guarded("Veltrine_Context_QueuedService", static_cast<void*>(nullptr),
                   [&] { return queued_service(context_of(self), endpoint); });
}

Buffer Veltrine_QueuedService_Read(void* self) {
    return guarded_buffer("Veltrine_QueuedService_Read", [&] { return read(queued_of(self)); });
}

Buffer Veltrine_QueuedService_ReadWithID(void* self, int64_t* id) {
    return guarded_buffer("Veltrine_QueuedService_ReadWithID", [&] {
        QueuedService& q = queued_of(self);
        // Checked before reading: a request taken without a place for its id
        // could never be answered.
        require(id, "null id pointer");
        return read_with_id(q, *id);
    });
}

BufferArray Veltrine_QueuedService_ReadUpto(void* self, int n, int timeout) {
    return guarded_array("Veltrine_QueuedService_ReadUpto", [&] { return read_upto(queued_of(self), n, timeout); });
}

Buffer Veltrine_QueuedService_ReadUptoPacked(void* self, int n, int timeout) {
    return guarded_buffer("Veltrine_QueuedService_ReadUptoPacked",
                          [&] { return read_upto_packed(queued_of(self), n, timeout); });
}

void Veltrine_QueuedService_Write(void* self, Buffer msg) {
    guarded_void("Veltrine_QueuedService_Write", [&] { write(queued_of(self), msg); });
}

void Veltrine_QueuedService_WriteWithID(void* self, Buffer msg, int64_t* id) {
    guarded_void("Veltrine_QueuedService_WriteWithID", [&] {
        QueuedService& q = queued_of(self);
        require(id, "null id pointer");
        write_with_id(q, msg, *id);
    });
}

void Veltrine_QueuedService_Error(void* self, int code, Buffer msg) {
    guarded_void("Veltrine_QueuedService_Error", [&] { error(queued_of(self), code, msg); });
}

void Veltrine_QueuedService_WriteMany(void* self, BufferArray buffers) {
    guarded_void("Veltrine_QueuedService_WriteMany", [&] { write_many(queued_of(self), buffers); });
}

void Veltrine_QueuedService_Free(void*, Buffer msg) { std::free(msg.data); }

void Veltrine_QueuedService_FreeArray(void*, BufferArray msgs) { free_array(msgs); }

void* Veltrine_Context_Channel(void* self, const char* url) {
    return guarded("Veltrine_Context_Channel", static_cast<void*>(nullptr), [&] {
        Context& ctx = context_of(self);
        require(url, "null url");
        return channel(ctx, url);
    });
}

Buffer Veltrine_Channel_Request(void* self, Buffer request) {
    return guarded_buffer("Veltrine_Channel_Request", [&] { return channel_request(channel_of(self), request); });
}

void Veltrine_Channel_AsyncRequest(void* self, Buffer request, PyCallback2 success_handler,
                                   PyCallback2 failure_handler) {
    guarded_void("Veltrine_Channel_AsyncRequest", [&] {
        Channel& ch = channel_of(self);
        require(success_handler && failure_handler, "null callback");
        channel_async_request(ch, request, success_handler, failure_handler);
    });
}

void Veltrine_QueuedService_Inject(void* self, const char* path, const char* token, PyHandler handler) {
    guarded_void("Veltrine_QueuedService_Inject", [&] {
        QueuedService& q = queued_of(self);
        require(path, "null path");
        require(handler, "null handler");
        inject(q, path, token, handler);
    });
}

}  // extern "C"
