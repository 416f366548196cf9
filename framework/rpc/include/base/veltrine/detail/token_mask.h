#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "veltrine/detail/property_text.h"

namespace oru::veltrine::detail {

// The mirror setting carries the access tokens of its targets in "token"
// members of its JSON text.
inline constexpr const char* kMirrorKey = "rpc.mirror";

// Reads a JSON string starting at text[pos] == '"'; sets `end` past the
// closing quote and returns the raw (still escaped) contents. False when
// the string is not terminated.
inline bool scan_json_string(const std::string& text, size_t pos, size_t& end, std::string& raw) {
    size_t i = pos + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text[i] == '"') {
            raw = text.substr(pos + 1, i - pos - 1);
            end = i + 1;
            return true;
        }
        ++i;
    }
    return false;
}

// Unescapes the common JSON escapes; enough to look inside a JSON text that
// is itself held in a JSON string.
inline std::string json_unescape(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        char c = raw[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            default: out += c; break;  // \" \\ \/ and anything unusual
        }
    }
    return out;
}

inline std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Masks the value of every "token" member, at any depth, of a JSON text and
// keeps everything else as written. Text that is not a JSON document but
// mentions a token is masked whole: it cannot be told where the value is.
inline std::string mask_json_tokens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    bool broken = false;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        size_t end = 0;
        std::string name;
        if (!scan_json_string(text, i, end, name)) {
            broken = true;
            break;
        }
        out.append(text, i, end - i);
        i = end;
        size_t j = i;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= text.size() || text[j] != ':' || name != "token") continue;
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        out.append(text, i, j - i);
        i = j;
        if (i < text.size() && text[i] == '"') {
            std::string value;
            if (!scan_json_string(text, i, end, value)) {
                broken = true;
                break;
            }
            out += '"';
            if (!value.empty()) out += kSecretMask;
            out += '"';
            i = end;
        } else {
            // A bare scalar still names the token.
            size_t k = i;
            while (k < text.size() && text[k] != ',' && text[k] != '}' && text[k] != ']' &&
                   !std::isspace(static_cast<unsigned char>(text[k])))
                ++k;
            if (k > i) out += std::string("\"") + kSecretMask + "\"";
            i = k;
        }
    }
    if (broken) {
        std::string lower;
        for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("token") != std::string::npos) return kSecretMask;
        return text;
    }
    return out;
}

// The value that a read of `path` may show: tokens masked, everything else
// as stored.
inline std::string shown_value(const std::string& path, const std::string& value) {
    if (value.empty()) return value;
    if (is_secret_key(path)) return kSecretMask;
    if (path == kMirrorKey) return mask_json_tokens(value);
    const std::string prefix = std::string(kMirrorKey) + ".";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        const size_t dot = path.rfind('.');
        if (path.compare(dot + 1, std::string::npos, "token") == 0) return kSecretMask;
    }
    return value;
}

// Replaces every occurrence of each secret (and of its JSON-escaped form)
// in a text meant for a log line.
inline std::string mask_occurrences(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (const std::string& form : {secret, json_escape(secret)}) {
            size_t pos = 0;
            while ((pos = text.find(form, pos)) != std::string::npos) {
                text.replace(pos, form.size(), kSecretMask);
                pos += std::char_traits<char>::length(kSecretMask);
            }
        }
    }
    return text;
}

}  // namespace oru::veltrine::detail
