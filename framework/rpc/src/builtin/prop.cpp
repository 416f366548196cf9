// prop: reads the configuration. An empty body dumps the whole tree, any
// other body is one key. Access tokens never leave in clear.
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/builtin.h"
#include "veltrine/detail/token_mask.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

namespace oru::veltrine {

namespace {

namespace pt = boost::property_tree;
using tree = pt::basic_ptree<std::string, std::string>;

const char* const kDefaultsRoot = "_defaults_";

// The count kept by a fallback record; a fallback text with dots in it was
// split into nested nodes, the count sits at the end of that chain.
std::string record_count(const tree& node) {
    const tree* at = &node;
    while (!at->empty()) at = &at->begin()->second;
    return at->data();
}

// The store records every fallback as "_defaults_.<key>=<fallback>". Records
// of token keys whose fallback was a real value are folded into one masked
// record per key.
void mask_fallback_records(tree& root) {
    auto defaults = root.get_child_optional(tree::path_type(kDefaultsRoot, '.'));
    if (!defaults) return;
    for (const char* secret : detail::kSecretKeys) {
        const std::string key = secret;
        const size_t dot = key.rfind('.');
        const std::string parent = key.substr(0, dot);
        const std::string leaf = key.substr(dot + 1) + "=";
        auto holder = defaults->get_child_optional(tree::path_type(parent, '.'));
        if (!holder) continue;
        const std::string masked = leaf + detail::kSecretMask;
        long total = 0;
        bool found = false;
        for (auto it = holder->begin(); it != holder->end();) {
            const std::string& name = it->first;
            if (name.compare(0, leaf.size(), leaf) != 0 || name == leaf || name == masked) {
                ++it;
                continue;
            }
            long count = 0;
            detail::parse_whole(record_count(it->second), count);
            total += count;
            found = true;
            it = holder->erase(it);
        }
        if (!found) continue;
        auto kept = holder->find(masked);
        if (kept != holder->not_found()) {
            long count = 0;
            detail::parse_whole(kept->second.data(), count);
            kept->second.data() = std::to_string(count + total);
        } else {
            holder->push_back(tree::value_type(masked, tree(std::to_string(total))));
        }
    }
}

// The mirror setting: its JSON text, and any "token" node below it when it
// was written as a subtree.
void mask_mirror(tree& root) {
    auto mirror = root.get_child_optional(tree::path_type(detail::kMirrorKey, '.'));
    if (!mirror) return;
    if (!mirror->data().empty()) mirror->data() = detail::mask_json_tokens(mirror->data());
    std::vector<tree*> pending{&mirror.get()};
    while (!pending.empty()) {
        tree* node = pending.back();
        pending.pop_back();
        for (auto& child : *node) {
            if (child.first == "token" && !child.second.data().empty()) child.second.data() = detail::kSecretMask;
            pending.push_back(&child.second);
        }
    }
}

std::string masked_dump() {
    // The store masks the token keys itself; the records and the mirror
    // setting are masked here.
    const std::string text = default_properties().dump();
    tree root;
    try {
        std::istringstream in(text);
        pt::read_json(in, root);
    } catch (const pt::json_parser_error& e) {
        LOG_WARN("prop: cannot mask the dump: %s", e.what());
        return std::string();
    }
    for (const char* secret : detail::kSecretKeys) {
        auto node = root.get_child_optional(tree::path_type(secret, '.'));
        if (node && !node->data().empty()) node->data() = detail::kSecretMask;
    }
    mask_fallback_records(root);
    mask_mirror(root);
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
}

std::string prop_handler(const std::string& body) {
    if (body.empty()) return masked_dump();
    return detail::shown_value(body, default_properties().get_string(body, ""));
}

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(prop, prop_handler)

}  // namespace oru::veltrine
