// tell: writes the configuration, from a JSON document or, when the body is
// not JSON, from one key=value assignment.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/builtin.h"
#include "veltrine/core.h"
#include "veltrine/detail/property_text.h"
#include "veltrine/detail/token_mask.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

namespace oru::veltrine {

namespace {

namespace pt = boost::property_tree;
using tree = pt::basic_ptree<std::string, std::string>;

// The store merges only documents whose root is an object.
bool parse_document(const std::string& body, tree& out) {
    auto first = std::find_if(body.begin(), body.end(), [](unsigned char c) { return !std::isspace(c); });
    if (first == body.end() || *first != '{') return false;
    // The parser recurses per level: refuse what the store would refuse.
    if (!detail::json_nesting_within(body, detail::kMaxPathDepth)) return false;
    try {
        std::istringstream in(body);
        pt::read_json(in, out);
    } catch (const pt::json_parser_error&) {
        return false;
    }
    return true;
}

// The token values that a write of `value` to `path` would store.
void collect_secrets(const std::string& path, const std::string& value, std::vector<std::string>& secrets) {
    if (value.empty()) return;
    const std::string shown = detail::shown_value(path, value);
    if (shown == value) return;
    if (shown == detail::kSecretMask) {
        secrets.push_back(value);
        return;
    }
    // The mirror's JSON text: the token members' values.
    tree mirror;
    if (parse_document(value, mirror)) {
        std::vector<const tree*> pending{&mirror};
        while (!pending.empty()) {
            const tree* node = pending.back();
            pending.pop_back();
            for (const auto& child : *node) {
                if (child.first == "token" && !child.second.data().empty()) secrets.push_back(child.second.data());
                pending.push_back(&child.second);
            }
        }
    } else {
        secrets.push_back(value);
    }
}

// Walks a document the way the store's merge does (array elements keep the
// array's path).
void collect_document(const tree& node, const std::string& path, std::vector<std::string>& secrets) {
    if (node.empty()) {
        collect_secrets(path, node.data(), secrets);
        return;
    }
    for (const auto& child : node) {
        std::string child_path = child.first.empty() ? path : path.empty() ? child.first : path + "." + child.first;
        collect_document(child.second, child_path, secrets);
    }
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// The body as it may appear in the log line.
std::string loggable(const std::string& body, bool is_document, const tree& doc) {
    std::vector<std::string> secrets;
    if (is_document) {
        collect_document(doc, "", secrets);
        return detail::mask_occurrences(body, secrets);
    }
    auto eq = body.find('=');
    if (eq != std::string::npos) {
        const std::string key = trim(body.substr(0, eq));
        const std::string value = trim(body.substr(eq + 1));
        const std::string shown = detail::shown_value(key, value);
        if (shown == value) return body;
        return body.substr(0, eq + 1) + shown;
    }
    // Neither form writes anything, but a broken document may still hold a
    // token, and where its value ends cannot be told.
    std::string lower(body);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("token") == std::string::npos ? body : std::string(detail::kSecretMask);
}

std::string tell_handler(const std::string& body) {
    tree doc;
    const bool is_document = parse_document(body, doc);
    if (current_loglevel() > 3) LOG_INFO("tell: %s", loggable(body, is_document, doc).c_str());
    try {
        PropertyStorage& store = default_properties();
        if (is_document) {
            std::istringstream in(body);
            // The document parsed, so a failed merge means a write or one of
            // its listeners failed.
            if (!store.merge(in)) throw handler_exception(400, "bad request");
        } else {
            store.update(body);
        }
    } catch (const handler_exception&) {
        throw;
    } catch (const std::exception&) {
        throw handler_exception(400, "bad request");
    }
    return std::string();
}

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(tell, tell_handler)

}  // namespace oru::veltrine
