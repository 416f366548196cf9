// A configuration key of the process-wide store set for the length of a
// scope.
#pragma once

#include <string>

#include "veltrine/property.h"

namespace oru::veltrine::test_support {

// Restores a configuration key when the test ends; a key that was unset gets
// the value its readers take as default (the store cannot remove keys).
class Setting {
public:
    Setting(const std::string& key, const std::string& value)
        : key_(key), old_(default_properties().get_string(key, default_of(key))) {
        default_properties().put<const std::string&>(key, value);
    }
    ~Setting() { default_properties().put<const std::string&>(key_, old_); }

    static std::string default_of(const std::string& key) {
        if (key == "rpc.assistant_prefix") return "/api/builtin/";
        if (key == "rpc.port_lowerbound") return "50000";
        if (key == "rpc.port_upperbound") return "60000";
        if (key == "rpc.reuseport") return "0";
        return "";
    }

private:
    std::string key_, old_;
};

}  // namespace oru::veltrine::test_support
