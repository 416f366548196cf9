// Scratch directories of the unit tests, under /tmp.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

// A fresh directory "/tmp/<prefix>.XXXXXX", or "" when none can be made.
inline std::string make_scratch_dir(const std::string& prefix) {
    std::string path = "/tmp/" + prefix + ".XXXXXX";
    return ::mkdtemp(path.data()) ? path : std::string();
}

// Removes a scratch directory with all it holds; false when anything stayed.
inline bool remove_scratch_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}
