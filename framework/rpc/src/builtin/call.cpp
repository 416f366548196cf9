// call: runs a function of the process by name. The body is the function's
// name, one blank and the data handed to it.
#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <string>

#include "veltrine/builtin.h"
#include "veltrine/core.h"

namespace oru::veltrine {

namespace {

using CallTarget = int (*)(const char* data, int size);

// A failing result's status is its magnitude; the most negative int has no
// positive counterpart and saturates.
int failure_status(int result) {
    const int64_t magnitude = result < 0 ? -static_cast<int64_t>(result) : static_cast<int64_t>(result);
    return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

std::string call_handler(const std::string& body) {
    const size_t blank = body.find(' ');
    if (blank == std::string::npos) return "bad request, expected format: func_name<space>data";
    const std::string name = body.substr(0, blank);
    const std::string data = body.substr(blank + 1);
    // The global scope, in the dynamic linker's default order.
    void* symbol = name.empty() ? nullptr : ::dlsym(RTLD_DEFAULT, name.c_str());
    if (!symbol) throw handler_exception(400, "function not found: " + name);
    auto target = reinterpret_cast<CallTarget>(symbol);
    const int size = data.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(data.size());
    const int result = target(data.c_str(), size);
    if (result == 0 || result == 200) return std::string();
    throw handler_exception(failure_status(result), "function failed");
}

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(call, call_handler)

}  // namespace oru::veltrine
