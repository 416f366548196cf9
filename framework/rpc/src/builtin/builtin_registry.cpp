#include <utility>

#include "veltrine/any.h"
#include "veltrine/builtin.h"
#include "veltrine/property.h"

namespace oru::veltrine {

std::map<std::string, MsgHandler>& builtin_registry() {
    // Created on first use, so registrars in any translation unit may run first.
    static std::map<std::string, MsgHandler> registy;
    return registy;
}

void register_builtin_handler(const std::string& name, MsgHandler handler) {
    std::map<std::string, Any> mark;
    mark.emplace(name, Any(1));
    default_properties().put_many("rpc.handlers.builtins", mark);
    builtin_registry()[name] = std::move(handler);
}

}  // namespace oru::veltrine
