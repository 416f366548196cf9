#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "veltrine/export.h"

extern "C" {

// A byte string with a status; data is malloc'ed and not NUL-terminated.
struct Buffer {
    char* data;
    int code;
    int size;

#ifdef __cplusplus
    void assign(const std::string& s) {
        size = static_cast<int>(s.size());
        data = static_cast<char*>(std::malloc(s.size() ? s.size() : 1));
        if (data && !s.empty()) std::memcpy(data, s.data(), s.size());
    }
    std::string str() const { return data ? std::string(data, static_cast<size_t>(size)) : std::string(); }
#endif
};

struct BufferArray {
    Buffer* data;
    int size;
};

typedef void (*PyCallback)(const char*);
typedef void (*PyCallback2)(Buffer);
typedef char* (*PyHandler)(const char*);

VELTRINE_API void* Veltrine_Context_Create(int num_threads);
VELTRINE_API void Veltrine_Context_Stop(void* self);
VELTRINE_API void Veltrine_Context_Delete(void* self);

VELTRINE_API char* Veltrine_Property_Get(const char* name, const char* value);
VELTRINE_API void Veltrine_Property_Put(const char* name, const char* value);
VELTRINE_API void Veltrine_Property_Listen(const char* path, PyCallback callback);

}
