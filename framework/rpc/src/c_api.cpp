// The exported C interface. No exception leaves these functions: a C host
// cannot catch them, so each logs an ERROR line and returns an empty result.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "logging.h"
#include "veltrine/c_api.h"
#include "veltrine/context.h"
#include "veltrine/property.h"

using namespace oru::veltrine;

namespace {

template <typename F, typename R>
R guarded(const char* name, R on_error, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_ERROR("%s failed: %s", name, e.what());
    } catch (...) {
        LOG_ERROR("%s failed with an unknown exception", name);
    }
    return on_error;
}

}  // namespace

extern "C" {

void* Veltrine_Context_Create(int num_threads) {
    return guarded("Veltrine_Context_Create", static_cast<void*>(nullptr), [&]() -> void* {
        if (num_threads < 1) throw std::invalid_argument("num_threads must be at least 1");
        return new Context(static_cast<size_t>(num_threads));
    });
}

void Veltrine_Context_Stop(void* self) {
    if (!self) return;
    guarded("Veltrine_Context_Stop", 0, [&] {
        static_cast<Context*>(self)->stop();
        return 0;
    });
}

void Veltrine_Context_Delete(void* self) {
    if (!self) return;
    guarded("Veltrine_Context_Delete", 0, [&] {
        delete static_cast<Context*>(self);
        return 0;
    });
}

char* Veltrine_Property_Get(const char* name, const char* value) {
    return guarded("Veltrine_Property_Get", static_cast<char*>(nullptr), [&] {
        std::string text = default_properties().get_string(name ? name : "", value ? value : "");
        return strdup(text.c_str());
    });
}

void Veltrine_Property_Put(const char* name, const char* value) {
    guarded("Veltrine_Property_Put", 0, [&] {
        default_properties().put<const char*>(name ? name : "", value ? value : "");
        return 0;
    });
}

void Veltrine_Property_Listen(const char* path, PyCallback callback) {
    if (!path || !callback) return;
    guarded("Veltrine_Property_Listen", 0, [&] {
        default_properties().listen<std::string>(
            path, [callback](std::string text) { callback(text.c_str()); }, EDGE);
        return 0;
    });
}

}
