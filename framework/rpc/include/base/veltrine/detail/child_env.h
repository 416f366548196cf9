#pragma once

#include <string>
#include <vector>

namespace oru::veltrine::detail {

// The configuration's environment variable: it holds every configured token.
inline constexpr const char* kConfigVariable = "SERVICE_CONFIG";

// The environment of a process the library starts (a terminal's shell, a
// script's command): the process's own, without kConfigVariable. The
// process's own environment stays as it is; hosts may read it. Build it
// before forking: the child may only use what it holds.
class ChildEnvironment {
public:
    ChildEnvironment();
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // NULL-terminated, for execve and posix_spawn; valid while this lives.
    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace oru::veltrine::detail
