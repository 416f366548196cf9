// Scratch directories of the unit tests, under /tmp, and the files in them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// What the file at `path` holds ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
