/*
 * Calls two optional functions of libmemtools.so, loaded at run time so that the program also
 * starts without it. memory_diagnosis returns 0 on success, 1 without the library, 2 without the
 * function and 3 when the call reports an error; memory_diagnosis_info returns the text or null.
 */
#include <dlfcn.h>

#include "veltrine/logging.h"
#include "veltrine/tools.h"

namespace {
const char* const kMemtools = "libmemtools.so";
}

extern "C" {

int memory_diagnosis() {
    void* lib = dlopen(kMemtools, RTLD_LAZY);
    if (!lib) {
        LOG_INFO("Cannot open library libmemtools.so, skip reading memory diagnosis.");
        return 1;
    }
    auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "mem_diag"));
    if (!fn) {
        LOG_ERROR("function mem_diag not found in memtools library.");
        dlclose(lib);
        return 2;
    }
    int rc = fn();
    // Closed only once the call is over, because the function's code lives in the library.
    dlclose(lib);
    if (rc != 0) {
        LOG_ERROR("function call mem_diag failed with code %d", rc);
        return 3;
    }
    return 0;
}

const char* memory_diagnosis_info() {
    void* lib = dlopen(kMemtools, RTLD_LAZY);
    if (!lib) {
        LOG_WARN("Cannot open library libmemtools.so, skip reading memory diagnosis.");
        return nullptr;
    }
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(lib, "mem_diag_info"));
    if (!fn) {
        LOG_WARN("function mem_diag_info not found in memtools library.");
        dlclose(lib);
        return nullptr;
    }
    // The text lives in the library, so it stays open after a successful call.
    return fn();
}
}
