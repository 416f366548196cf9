#include "veltrine/detail/child_env.h"

#include <cstring>

extern char** environ;

namespace oru::veltrine::detail {

ChildEnvironment::ChildEnvironment() {
    const size_t name = std::strlen(kConfigVariable);
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, kConfigVariable, name) == 0 && (*e)[name] == '=') continue;
        entries_.emplace_back(*e);
    }
    pointers_.reserve(entries_.size() + 1);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace oru::veltrine::detail
