#pragma once

#include <cstddef>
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

// The deepest path the store keeps, in names. The tree is walked, copied,
// written and freed recursively, so a hostile document or key must not be
// able to nest it without bound.
inline constexpr size_t kMaxPathDepth = 128;

inline size_t path_depth(const std::string& path) {
    size_t names = 1;
    for (char c : path) names += c == '.';
    return names;
}

// Whether JSON text nests objects and arrays at most `limit` deep; strings
// are skipped, so brackets inside them do not count.
inline bool json_nesting_within(const std::string& text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF); the JSON reader refuses other bytes.
inline size_t utf8_sequence(const std::string& s, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xc0) != 0x80) return 0;
    return n;
}

inline bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD.
inline std::string to_valid_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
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
