#include "veltrine/detail/token_mask.h"

#include <cctype>
#include <functional>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/detail/json_document.h"

namespace oru::veltrine::detail {

namespace {

namespace pt = boost::property_tree;
using tree = pt::basic_ptree<std::string, std::string>;

const char* const kTokenMember = "token";

std::string child_path(const std::string& path, const std::string& name) {
    if (name.empty()) return path;  // an array element keeps the array's path
    return path.empty() ? name : path + "." + name;
}

// A JSON string literal for `text`.
std::string quoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string masked_literal() { return quoted(kSecretMask); }

// One value met by the rewrite.
struct Visit {
    const std::string* name;  // the decoded member name; null for array elements and the root
    const std::string& path;  // where the store's merge writes it
    bool container;           // object or array
    bool empty;               // "", {} or []
    const std::string& text;  // a string decoded, a number or word as written; empty for containers
};

// Decides whether a value is replaced whole (true, with the replacement).
using Decide = std::function<bool(const Visit&, std::string&)>;

// Walks JSON text (as the reader accepts it) and replaces the values that
// `decide` picks, keeping every other byte as written.
class Rewriter {
public:
    Rewriter(const std::string& text, Decide decide) : s_(text), decide_(std::move(decide)) {}

    bool run(std::string& out) {
        skip_space();
        if (!value(nullptr, std::string(), 0)) return false;
        skip_space();
        if (i_ != s_.size()) return false;
        size_t at = 0;
        out.clear();
        for (const Replacement& r : replacements_) {
            out.append(s_, at, r.begin - at);
            out += r.text;
            at = r.end;
        }
        out.append(s_, at, std::string::npos);
        return true;
    }

private:
    struct Replacement {
        size_t begin, end;
        std::string text;
    };

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool hex4(unsigned& out) {
        if (s_.size() - i_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // A string literal at i_, decoded.
    bool string(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        out.clear();
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xdc00 && cp <= 0xdfff) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        unsigned low = 0;
                        if (s_.compare(i_, 2, "\\u") != 0) return false;
                        i_ += 2;
                        if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // A number or one of the words, as written.
    bool scalar(std::string& out) {
        const size_t begin = i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
            ++i_;
        }
        out.assign(s_, begin, i_ - begin);
        return !out.empty();
    }

    bool value(const std::string* name, const std::string& path, size_t depth) {
        if (i_ >= s_.size() || depth > kMaxPathDepth) return false;
        const size_t begin = i_;
        const size_t mark = replacements_.size();
        const char c = s_[i_];
        std::string text;
        bool container = false;
        bool empty = false;
        if (c == '{' || c == '[') {
            container = true;
            const char close = c == '{' ? '}' : ']';
            ++i_;
            skip_space();
            empty = i_ < s_.size() && s_[i_] == close;
            while (!empty) {
                std::string member;
                if (c == '{') {
                    if (!string(member)) return false;
                    skip_space();
                    if (i_ >= s_.size() || s_[i_] != ':') return false;
                    ++i_;
                    skip_space();
                }
                if (!value(c == '{' ? &member : nullptr, child_path(path, member), depth + 1)) return false;
                skip_space();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    skip_space();
                    continue;
                }
                break;
            }
            if (i_ >= s_.size() || s_[i_] != close) return false;
            ++i_;
        } else if (c == '"') {
            if (!string(text)) return false;
            empty = text.empty();
        } else if (!scalar(text)) {
            return false;
        }
        std::string replacement;
        if (decide_(Visit{name, path, container, empty, text}, replacement)) {
            replacements_.resize(mark);  // the whole value goes, with what was replaced inside it
            replacements_.push_back(Replacement{begin, i_, std::move(replacement)});
        }
        return true;
    }

    const std::string& s_;
    size_t i_ = 0;
    Decide decide_;
    std::vector<Replacement> replacements_;
};

bool is_token_member(const std::string& name, const tree& node) {
    return name == kTokenMember && (!node.data().empty() || !node.empty());
}

void mask_token_members(tree& node) {
    for (auto& child : node) {
        if (is_token_member(child.first, child.second)) {
            child.second.clear();
            child.second.data() = kSecretMask;
        } else {
            mask_token_members(child.second);
        }
    }
}

void show_leaves(tree& node, const std::string& path) {
    if (node.empty()) {
        node.data() = shown_value(path, node.data());
        return;
    }
    for (auto& child : node) show_leaves(child.second, child_path(path, child.first));
}

// The rewritten text when it reads back as `expected`; otherwise the
// expected tree written anew (or the mask, if even that fails).
std::string checked(const std::string& rewritten, bool ok, const tree& expected) {
    tree back;
    if (ok && read_json_document(rewritten, back) && back == expected) return rewritten;
    try {
        std::ostringstream out;
        pt::write_json(out, expected, false);
        std::string text = out.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    } catch (const std::exception&) {
        return kSecretMask;
    }
}

bool might_hold_token(const std::string& text) {
    if (text.find('\\') != std::string::npos) return true;  // an escape may spell it
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(kTokenMember) != std::string::npos;
}

}  // namespace

std::string mask_json_tokens(const std::string& text) {
    tree doc;
    // Not a document the mirror could read: where a value ends cannot be told.
    if (!read_json_document(text, doc)) return might_hold_token(text) ? std::string(kSecretMask) : text;
    std::string out;
    const bool ok = Rewriter(text, [](const Visit& v, std::string& replacement) {
                        if (!v.name || *v.name != kTokenMember || v.empty) return false;
                        replacement = masked_literal();
                        return true;
                    }).run(out);
    mask_token_members(doc);
    return checked(out, ok, doc);
}

std::string shown_value(const std::string& path, const std::string& value) {
    if (value.empty()) return value;
    if (is_secret_key(path)) return kSecretMask;
    if (path == kMirrorKey) return mask_json_tokens(value);
    const std::string prefix = std::string(kMirrorKey) + ".";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        const size_t dot = path.rfind('.');
        if (path.compare(dot + 1, std::string::npos, kTokenMember) == 0) return kSecretMask;
    }
    return value;
}

std::string mask_document(const std::string& text) {
    tree doc;
    if (!read_json_document(text, doc)) return kSecretMask;
    std::string out;
    const bool ok = Rewriter(text, [](const Visit& v, std::string& replacement) {
                        if (v.container) return false;
                        const std::string shown = shown_value(v.path, v.text);
                        if (shown == v.text) return false;
                        replacement = quoted(shown);
                        return true;
                    }).run(out);
    show_leaves(doc, std::string());
    return checked(out, ok, doc);
}

}  // namespace oru::veltrine::detail
