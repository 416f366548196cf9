#pragma once

// The exported C interface of the library, for hosts written in C or bound
// through a foreign-function layer (the Python binding uses ctypes).
//
// Memory: everything the library hands out is malloc'ed and belongs to the
// host: release a Buffer with Veltrine_QueuedService_Free, a BufferArray with
// Veltrine_QueuedService_FreeArray and the text of Veltrine_Property_Get with
// free(). Everything the host passes in is copied before the call returns.
//
// Errors: no C++ exception leaves these functions. Each logs an ERROR line
// and returns NULL, an empty result, or a Buffer with code -1 whose bytes are
// the error text (the reads; a batch read then holds that one element).
// Answering functions that meet unusable arguments answer what they would
// have answered with 500 "bad processor response".

#include <stdint.h>

#include "veltrine/export.h"

#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#endif

// A byte string with a status; data is malloc'ed and not NUL-terminated.
// code: 0 for a body the library returns, the HTTP-style status a host
// answers with, -1 for an error text.
typedef struct Buffer {
    char* data;
    int code;
    int size;

#ifdef __cplusplus
    void assign(const std::string& s) {
        if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
            throw std::length_error("body too large for a Buffer");
        // Never a null data pointer, so that every returned Buffer can be freed alike.
        char* p = static_cast<char*>(std::malloc(s.empty() ? 1 : s.size()));
        if (!p) throw std::bad_alloc();
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        data = p;
        size = static_cast<int>(s.size());
    }
    std::string str() const { return data && size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string(); }
#endif
} Buffer;

typedef struct BufferArray {
    Buffer* data;
    int size;
} BufferArray;

typedef void (*PyCallback)(const char*);
typedef void (*PyCallback2)(Buffer);
typedef char* (*PyHandler)(const char*);

// Contexts. The first successful Veltrine_Context_Create of the process also
// starts the shutdown-signal handler, the metrics timer and the Lua plug-in;
// fewer than one thread gives NULL.
VELTRINE_API void* Veltrine_Context_Create(int num_threads);
VELTRINE_API void Veltrine_Context_Stop(void* self);
VELTRINE_API void Veltrine_Context_Delete(void* self);

// Properties of the process-wide store. Listen registers an EDGE listener
// that runs on the writing thread, under the store's lock.
VELTRINE_API char* Veltrine_Property_Get(const char* name, const char* value);
VELTRINE_API void Veltrine_Property_Put(const char* name, const char* value);
VELTRINE_API void Veltrine_Property_Listen(const char* path, PyCallback callback);

// Queued services. endpoint NULL: rpc.endpoint (default "0.0.0.0:8080");
// guarded by rpc.token when it is set. The handle lives until the process ends.
VELTRINE_API void* Veltrine_Context_QueuedService(void* self, const char* endpoint);

// Reads block until a request is there. Read and ReadUpto make the requests
// pending on the calling thread, which answers them (Write, Error, WriteMany)
// before its next read; ReadWithID parks the request under *id for
// WriteWithID from any thread.
VELTRINE_API Buffer Veltrine_QueuedService_Read(void* self);
VELTRINE_API Buffer Veltrine_QueuedService_ReadWithID(void* self, int64_t* id);
VELTRINE_API BufferArray Veltrine_QueuedService_ReadUpto(void* self, int n, int timeout);
// ReadUpto with the whole batch in one allocation, for hosts that pay per
// call or per object (ctypes): code is the number of bodies k, data starts
// with k + 1 native ints o[0..k] and body i is data[o[i], o[i+1]) (o[0] is
// where the bodies begin, o[k] is size). An error gives code -1 and its text,
// as the other reads. Release it with Veltrine_QueuedService_Free.
VELTRINE_API Buffer Veltrine_QueuedService_ReadUptoPacked(void* self, int n, int timeout);

// msg.code is not used by Write and WriteWithID: they answer with success.
VELTRINE_API void Veltrine_QueuedService_Write(void* self, Buffer msg);
VELTRINE_API void Veltrine_QueuedService_WriteWithID(void* self, Buffer msg, int64_t* id);
VELTRINE_API void Veltrine_QueuedService_Error(void* self, int code, Buffer msg);
// Element i answers pending request i with its code (0: success) and bytes.
VELTRINE_API void Veltrine_QueuedService_WriteMany(void* self, BufferArray buffers);

VELTRINE_API void Veltrine_QueuedService_Free(void* self, Buffer msg);
VELTRINE_API void Veltrine_QueuedService_FreeArray(void* self, BufferArray msgs);

// Routes requests for exactly `path` to `handler` (run on a network thread;
// its NUL-terminated result is copied, never freed; NULL answers 500). A
// non-empty token guards the path.
VELTRINE_API void Veltrine_QueuedService_Inject(void* self, const char* path, const char* token, PyHandler handler);

// Channels to other HTTP services over pooled keep-alive connections.
// url: "http://[token@]host[:port][/path][;pool_size=N][;timeout=MS]" (port
// 80, path "/", 32 connections and the connection's own 5000 ms idle limit
// by default); the user name goes out as the Authorization value. A URL with
// control characters or blanks gives NULL. The handle lives until the
// process ends.
VELTRINE_API void* Veltrine_Context_Channel(void* self, const char* url);
// Sends request.size bytes (none: a GET, else a POST) and blocks until the
// outcome: code 0 and the body of a 200 response, or code -1 and the error
// text (a status other than 200: the response body).
VELTRINE_API Buffer Veltrine_Channel_Request(void* self, Buffer request);
// Returns once the body is handed to a connection; exactly one callback runs
// later on a thread of the channel's context (on the stopping thread for
// requests that a stopped context will never finish), with a Buffer of code
// 0 that the host frees: success_handler with the body of a 200 response,
// failure_handler with the error text ("cannot establish connection" when no
// connection could be made). NULL callbacks: nothing is sent.
VELTRINE_API void Veltrine_Channel_AsyncRequest(void* self, Buffer request, PyCallback2 success_handler,
                                                PyCallback2 failure_handler);
#ifdef __cplusplus
}
#endif
