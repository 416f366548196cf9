#pragma once

#include <map>
#include <string>

#include "veltrine/common.h"

// Byte ranges of the texts compiled into the library (see
// cmake/embed_resource.cmake); each `_end` is one past the last byte.
extern "C" {
extern const char incbin_config_lua_start[];
extern const char incbin_config_lua_end[];
}

namespace oru::veltrine {

// Serves the texts compiled into the library by name.
class ResourceManager : private noncopyable {
public:
    // The text of a named resource, "" for an unknown name.
    static std::string get(const std::string& name);

    std::string read_mem(const std::string& name) const;

private:
    ResourceManager();

    std::string path_;  // always empty: every resource comes from memory
    std::map<std::string, std::string> resources_;
};

}  // namespace oru::veltrine
