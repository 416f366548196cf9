#pragma once

#include <ios>
#include <sstream>
#include <string>
#include <type_traits>

namespace oru::veltrine::detail {

// Keys whose values are access tokens: never shown in clear by a dump or the
// fallback bookkeeping.
inline constexpr const char* kSecretKeys[] = {"rpc.token", "rpc.private_token", "rpc.private_assistant_token"};
inline constexpr const char* kSecretMask = "******";

inline bool is_secret_key(const std::string& path) {
    for (const char* key : kSecretKeys)
        if (path == key) return true;
    return false;
}

inline std::string recorded_fallback(const std::string& path, const std::string& fallback) {
    return (!fallback.empty() && is_secret_key(path)) ? std::string(kSecretMask) : fallback;
}

// Reads the whole text as one T: leading white space and '+' accepted,
// trailing white space allowed, anything else left over fails.
template <typename T>
bool parse_whole(const std::string& text, T& out) {
    std::istringstream in(text);
    T value{};
    in >> value;
    if (in.fail()) return false;
    if (!in.eof()) in >> std::ws;
    if (!in.eof()) return false;
    out = value;
    return true;
}

// The boolean reading: a number that must be 0 or 1, else the words
// "true"/"false", with white space around allowed.
inline bool parse_boolean(const std::string& text, bool& out) {
    std::istringstream in(text);
    bool value = false;
    in >> value;
    if (in.fail()) {
        in.clear();
        in.setf(std::ios_base::boolalpha);
        in >> value;
    }
    if (!in.eof()) in >> std::ws;
    if (in.fail() || !in.eof()) return false;
    out = value;
    return true;
}

// The text forms that the typed setters store.
template <typename T>
std::string setter_text(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        std::ostringstream out;
        out.precision(17);
        out << value;
        return out.str();
    } else {
        return std::to_string(value);
    }
}

}  // namespace oru::veltrine::detail
