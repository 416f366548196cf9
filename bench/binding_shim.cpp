// A stand-in for libveltrine_shared.so with the same C interface, for
// bench/binding_bench.py: the batch calls do only their C-side copying (the
// reads hand out copies of one body, WriteMany copies every reply into a
// string, as the library does), so what the benchmark times is the Python
// binding's own marshalling. The other functions exist only so that the
// binding loads; they are never called.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "veltrine/c_api.h"

namespace {

std::string g_body = "[1,2]";
size_t g_written = 0;  // bytes WriteMany copied, read back by the benchmark

Buffer copy_of(const std::string& s) {
    Buffer b{nullptr, 0, 0};
    b.assign(s);
    return b;
}

}  // namespace

namespace oru::veltrine {
VELTRINE_API void InitFailureSignalHandler() {}
}  // namespace oru::veltrine

extern "C" {

VELTRINE_API const char* ORURPC_BUILD_VERSION = "binding-shim";

VELTRINE_API void BindingShim_SetBody(const char* data, int size) { g_body.assign(data, static_cast<size_t>(size)); }
VELTRINE_API long BindingShim_Written() { return static_cast<long>(g_written); }

BufferArray Veltrine_QueuedService_ReadUpto(void*, int n, int) {
    BufferArray out{static_cast<Buffer*>(std::malloc(static_cast<size_t>(n) * sizeof(Buffer))), n};
    for (int i = 0; i < n; ++i) out.data[i] = copy_of(g_body);
    return out;
}

Buffer Veltrine_QueuedService_ReadUptoPacked(void*, int n, int) {
    const size_t table = static_cast<size_t>(n + 1) * sizeof(int);
    const size_t total = table + static_cast<size_t>(n) * g_body.size();
    char* p = static_cast<char*>(std::malloc(total));
    int offset = static_cast<int>(table);
    for (int i = 0; i <= n; ++i) {
        std::memcpy(p + static_cast<size_t>(i) * sizeof(int), &offset, sizeof(int));
        if (i < n) std::memcpy(p + offset, g_body.data(), g_body.size());
        offset += static_cast<int>(g_body.size());
    }
    return Buffer{p, n, static_cast<int>(total)};
}

void Veltrine_QueuedService_WriteMany(void*, BufferArray buffers) {
    std::vector<int> codes;
    std::vector<std::string> bodies;
    for (int i = 0; i < buffers.size; ++i) {
        codes.push_back(buffers.data[i].code);
        bodies.push_back(buffers.data[i].str());
        g_written += bodies.back().size();
    }
}

void Veltrine_QueuedService_Free(void*, Buffer msg) { std::free(msg.data); }

void Veltrine_QueuedService_FreeArray(void*, BufferArray msgs) {
    for (int i = 0; i < msgs.size; ++i) std::free(msgs.data[i].data);
    std::free(msgs.data);
}

// Unused by the benchmark.
void* Veltrine_Context_Create(int) { std::abort(); }
void Veltrine_Context_Stop(void*) { std::abort(); }
void Veltrine_Context_Delete(void*) { std::abort(); }
char* Veltrine_Property_Get(const char*, const char*) { std::abort(); }
void Veltrine_Property_Put(const char*, const char*) { std::abort(); }
void Veltrine_Property_Listen(const char*, PyCallback) { std::abort(); }
void* Veltrine_Context_QueuedService(void*, const char*) { std::abort(); }
Buffer Veltrine_QueuedService_Read(void*) { std::abort(); }
Buffer Veltrine_QueuedService_ReadWithID(void*, int64_t*) { std::abort(); }
void Veltrine_QueuedService_Write(void*, Buffer) { std::abort(); }
void Veltrine_QueuedService_WriteWithID(void*, Buffer, int64_t*) { std::abort(); }
void Veltrine_QueuedService_Error(void*, int, Buffer) { std::abort(); }
void Veltrine_QueuedService_Inject(void*, const char*, const char*, PyHandler) { std::abort(); }
void* Veltrine_Context_Channel(void*, const char*) { std::abort(); }
Buffer Veltrine_Channel_Request(void*, Buffer) { std::abort(); }
void Veltrine_Channel_AsyncRequest(void*, Buffer, PyCallback2, PyCallback2) { std::abort(); }
VELTRINE_API int current_loglevel() { std::abort(); }
VELTRINE_API void set_current_loglevel(int) { std::abort(); }
VELTRINE_API int memory_diagnosis() { std::abort(); }
VELTRINE_API const char* memory_diagnosis_info() { std::abort(); }
VELTRINE_API char* get_interface_address(const char*) { std::abort(); }
VELTRINE_API int stroke_get() { std::abort(); }
VELTRINE_API int stroke_set(int) { std::abort(); }

}  // extern "C"
