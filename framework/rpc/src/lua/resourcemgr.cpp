#include "veltrine/detail/resourcemgr.h"

namespace oru::veltrine {

ResourceManager::ResourceManager() {
    resources_.emplace("config_lua", std::string(incbin_config_lua_start, incbin_config_lua_end));
}

std::string ResourceManager::get(const std::string& name) {
    static ResourceManager manager;
    return manager.read_mem(name);
}

std::string ResourceManager::read_mem(const std::string& name) const {
    auto it = resources_.find(name);
    return it == resources_.end() ? std::string() : it->second;
}

}  // namespace oru::veltrine
