// libFuzzer target for the configuration store: JSON merges, key=value
// updates, typed writes, listeners and dumps, driven by a script of records
// separated by the byte 0x1e. Each record starts with one letter:
//
//   M<json>          merge the JSON text
//   U<exp>           update with a key=value text
//   L<k><f><path>    listen on path; k '0'..'3' picks the listener (records;
//                    asks to be removed; throws a kept handler error; throws
//                    a std::runtime_error on the value "!"), f 'E' for EDGE,
//                    anything else for LEVEL_EDGE
//   P<path>=<text>   put a text        I<path>=<int>   put an int
//   G<path>          typed reads       D<path>         dump of a subtree
//   K<json>          the masked forms of the text (a mirror setting, a tell body)
//
// Besides memory safety it checks the store against a plain model (the last
// text written at each path, the listener calls each write makes): merges of
// broken or too deeply nested documents change nothing; a merge writes the
// leaves in document order and its inner nodes without listeners; exactly the
// listeners of the written path run, in order; a throwing listener ends the
// merge; every path reads back its last text; the whole dump is JSON that
// merges into an empty store and dumps to the same text. The masked forms
// of a text, read back by the same JSON reader, hold no token: no "token"
// member but the mask, no leaf that a read of its path would still mask, and
// everything else as the original reads.
//
//   scripts/fuzz.sh 60            (all targets; builds with clang)
//   build-fuzz/fuzz/property_fuzz -max_total_time=60 fuzz/corpus/property

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/core.h"
#include "veltrine/detail/json_document.h"
#include "veltrine/detail/property_text.h"
#include "veltrine/detail/token_mask.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

using namespace oru::veltrine;

namespace {

namespace pt = boost::property_tree;
using tree = pt::basic_ptree<std::string, std::string>;

constexpr size_t kMaxDepth = 128;  // names in a path, levels in a document
constexpr size_t kMaxListeners = 16;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property_fuzz: %s\n", what);
    std::abort();
}

size_t depth(const std::string& path) {
    size_t names = 1;
    for (char c : path) names += c == '.';
    return names;
}

bool writable(const std::string& path) { return !path.empty() && path.back() != '.' && depth(path) <= kMaxDepth; }

// A path as names: what a write creates. The empty path is the root.
using Names = std::vector<std::string>;

Names split(const std::string& path) {
    Names names;
    if (path.empty()) return names;
    names.emplace_back();
    for (char c : path) {
        if (c == '.')
            names.emplace_back();
        else
            names.back().push_back(c);
    }
    return names;
}

// What a read finds: the tree library drops one trailing separator.
Names lookup(const std::string& path) {
    Names names = split(path);
    if (!path.empty() && path.back() == '.') names.pop_back();
    return names;
}

std::string join(const Names& names) {
    std::string path;
    for (size_t i = 0; i < names.size(); ++i) path += (i ? "." : "") + names[i];
    return path;
}

bool bookkeeping_root(const Names& names) {
    return !names.empty() && (names[0] == "_defaults_" || names[0] == "_callback_");
}

// Whether the dump keeps every name of the path apart: a node whose children
// all have empty names is written as an array, and names with bytes that are
// not UTF-8 are shown with U+FFFD and may then coincide.
bool distinct_names(const Names& names) {
    for (const auto& name : names)
        if (name.empty() || !detail::valid_utf8(name)) return false;
    return true;
}

// Nesting of objects and arrays, strings skipped; written apart from the
// store's own check on purpose.
size_t nesting(const std::string& text) {
    size_t level = 0, deepest = 0;
    bool quoted = false, escaped = false;
    for (char c : text) {
        if (quoted) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '{' || c == '[') {
            if (++level > deepest) deepest = level;
        } else if ((c == '}' || c == ']') && level > 0) {
            --level;
        }
    }
    return deepest;
}

struct Stop {};  // a listener's std::runtime_error, as the model sees it

struct Recorder {
    std::string path;
    int kind = 0;
    bool active = false;  // registered and not removed
    std::vector<std::string> got, want;
};

struct Model {
    std::map<Names, std::string> values;
    std::vector<std::unique_ptr<Recorder>>& listeners;
    bool unkept_names = false;  // a read or listener made a name the dump cannot keep

    void note_bookkeeping(const std::string& node) {
        if (!distinct_names(split(node))) unkept_names = true;
    }

    bool exists(const Names& names) const {
        if (names.empty() || values.count(names)) return true;
        auto it = values.upper_bound(names);
        return it != values.end() && it->first.size() > names.size() &&
               std::equal(names.begin(), names.end(), it->first.begin());
    }

    std::string text(const Names& names) const {
        auto it = values.find(names);
        return it == values.end() ? std::string() : it->second;
    }

    // A typed write: the text, then each listener of exactly this path.
    void set(const std::string& path, const std::string& value) {
        if (!writable(path)) return;
        values[split(path)] = value;
        for (auto& r : listeners) {
            if (!r->active || r->path != path) continue;
            r->want.push_back(value);
            if (r->kind == 1) r->active = false;
            if (r->kind == 3 && value == "!") throw Stop();
        }
    }

    // An inner node of a merge: its text, no listener.
    void plain(const std::string& path, const std::string& value) {
        if (path.empty() || writable(path)) values[split(path)] = value;
    }

    void merge(const tree& node, const std::string& path) {
        if (node.empty()) {
            set(path, node.data());
            return;
        }
        plain(path, node.data());
        for (const auto& child : node) {
            const std::string child_path = child.first.empty() ? path
                                           : path.empty()      ? child.first
                                                               : path + "." + child.first;
            merge(child.second, child_path);
        }
    }
};

void check_listeners(const std::vector<std::unique_ptr<Recorder>>& listeners) {
    for (const auto& r : listeners) require(r->got == r->want, "listener calls differ from the model");
}

bool parses(const std::string& text, tree& out) {
    try {
        std::istringstream in(text);
        pt::read_json(in, out);
    } catch (const pt::json_parser_error&) {
        return false;
    }
    return true;
}

void do_merge(PropertyStorage& store, Model& model, const std::string& text) {
    tree parsed;
    const size_t first = text.find_first_not_of(" \t\r\n");
    const bool valid =
        first != std::string::npos && text[first] == '{' && nesting(text) <= kMaxDepth && parses(text, parsed);
    const std::string before = valid ? std::string() : store.dump();
    std::istringstream in(text);
    const bool merged = store.merge(in);
    if (!valid) {
        require(!merged, "a broken document merged");
        require(store.dump() == before, "a refused merge changed the store");
        return;
    }
    bool want = true;
    try {
        model.merge(parsed, "");
    } catch (const Stop&) {
        want = false;
    }
    require(merged == want, "merge result differs from the model");
}

void do_update(PropertyStorage& store, Model& model, const std::string& exp) {
    bool want = false, stop = false;
    const size_t eq = exp.find('=');
    if (eq != std::string::npos) {
        auto trim = [](const std::string& s) {
            const size_t b = s.find_first_not_of(' ');
            return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
        };
        const std::string key = trim(exp.substr(0, eq));
        want = writable(key);
        try {
            model.set(key, trim(exp.substr(eq + 1)));
        } catch (const Stop&) {
            stop = true;
        }
    }
    bool got = false, thrown = false;
    try {
        got = store.update(exp);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    require(thrown == stop, "update let a listener error through or made one up");
    if (!stop) require(got == want, "update result differs from the model");
}

void do_listen(PropertyStorage& store, Model& model, std::vector<std::unique_ptr<Recorder>>& listeners, int kind,
               bool level, const std::string& path) {
    // The bookkeeping subtrees are not modelled.
    if (listeners.size() >= kMaxListeners || bookkeeping_root(lookup(path))) return;
    model.note_bookkeeping("_callback_." + path);
    listeners.push_back(std::make_unique<Recorder>());
    Recorder* r = listeners.back().get();
    r->path = path;
    r->kind = kind;
    PropertyStorage::callback_func f = [r](Any value) {
        const std::string text = value.as_string();
        r->got.push_back(text);
        if (r->kind == 1) throw handler_exception(ERR_HANDLER_INVALID, "done");
        if (r->kind == 2) throw handler_exception(400, "kept");
        if (r->kind == 3 && text == "!") throw std::runtime_error("listener failed");
    };
    // The immediate call of LEVEL_EDGE: any exception from it reaches the
    // caller, and the listener is then not registered.
    bool throws = false;
    if (level && model.exists(lookup(path))) {
        const std::string now = model.text(lookup(path));
        r->want.push_back(now);
        throws = kind == 1 || kind == 2 || (kind == 3 && now == "!");
    }
    bool thrown = false;
    try {
        store.listen(path, f, static_cast<int>(level ? LEVEL_EDGE : EDGE));
    } catch (const std::exception&) {
        thrown = true;
    }
    require(thrown == throws, "the immediate listener call differs from the model");
    r->active = !throws;
}

void check_subtree_dump(PropertyStorage& store, const std::string& path) {
    std::string text;
    try {
        text = store.dump(path, path.size() % 2 == 0);
    } catch (const pt::ptree_bad_path&) {
        return;
    }
    tree back;
    if (!text.empty()) require(parses(text, back), "a subtree dump is not JSON");
}

void final_checks(PropertyStorage& store, const Model& model) {
    const std::string dumped = store.dump();
    if (!dumped.empty()) {
        tree back;
        require(parses(dumped, back), "the dump is not JSON");
        bool kept_names = !model.unkept_names;
        for (const auto& [names, text] : model.values)
            if (!distinct_names(names)) kept_names = false;
        if (kept_names) {
            // Arrays merge to their last element; without them (and without
            // names that the dump cannot tell apart) the dump is exact.
            PropertyStorage fresh;
            std::istringstream in(dumped);
            require(fresh.merge(in), "the dump does not merge back");
            require(fresh.dump() == dumped, "the dump does not round-trip");
        }
    }
    // Reads record their fallbacks under _defaults_, which is left out.
    for (const auto& [names, text] : model.values) {
        if (bookkeeping_root(names)) continue;
        require(store.get_string(join(names), "\x01none") == text, "a path does not read back its last text");
    }
}

void mask_tokens(tree& node) {
    for (auto& child : node) {
        if (child.first == "token" && (!child.second.data().empty() || !child.second.empty())) {
            child.second.clear();
            child.second.data() = detail::kSecretMask;
        } else {
            mask_tokens(child.second);
        }
    }
}

void all_leaves_shown(const tree& node, const std::string& path) {
    if (node.empty()) {
        require(detail::shown_value(path, node.data()) == node.data(), "a masked document still shows a token");
        return;
    }
    for (const auto& child : node) {
        const std::string sub = child.first.empty() ? path : path.empty() ? child.first : path + "." + child.first;
        all_leaves_shown(child.second, sub);
    }
}

void check_masking(const std::string& text) {
    tree doc;
    const bool parsed = detail::read_json_document(text, doc);
    const std::string shown = detail::mask_json_tokens(text);
    if (!parsed) {
        require(shown == text || shown == detail::kSecretMask, "an unreadable text was changed, not masked whole");
        return;
    }
    tree back;
    require(detail::read_json_document(shown, back), "a masked setting does not read back");
    mask_tokens(doc);
    require(back == doc, "a masked setting reads otherwise than the setting with its tokens masked");
    tree body;
    if (!detail::read_json_document(text, body)) return;
    tree masked;
    require(detail::read_json_document(detail::mask_document(text), masked), "a masked document does not read back");
    all_leaves_shown(masked, std::string());
}

std::vector<std::string> records(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1e)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_current_loglevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::unique_ptr<Recorder>> listeners;  // outlives the store
    PropertyStorage store;
    Model model{{}, listeners};
    for (const std::string& rec : records(data, size)) {
        if (rec.empty()) continue;
        const std::string arg = rec.substr(1);
        const size_t eq = arg.find('=');
        switch (rec[0]) {
            case 'M': do_merge(store, model, arg); break;
            case 'U': do_update(store, model, arg); break;
            case 'L':
                if (arg.size() >= 2 && arg[0] >= '0' && arg[0] <= '3')
                    do_listen(store, model, listeners, arg[0] - '0', arg[1] != 'E', arg.substr(2));
                break;
            case 'P':
            case 'I': {
                if (eq == std::string::npos) break;
                const std::string path = arg.substr(0, eq);
                std::string value = arg.substr(eq + 1);
                bool stop = false, thrown = false;
                if (rec[0] == 'I') value = std::to_string(std::atoi(value.c_str()));
                try {
                    model.set(path, value);
                } catch (const Stop&) {
                    stop = true;
                }
                try {
                    if (rec[0] == 'I')
                        store.put<int>(path, std::atoi(value.c_str()));
                    else
                        store.put<const std::string&>(path, value);
                } catch (const std::runtime_error&) {
                    thrown = true;
                }
                require(thrown == stop, "a write let a listener error through or made one up");
                break;
            }
            case 'G':
                if (!bookkeeping_root(lookup(arg))) {
                    model.note_bookkeeping("_defaults_." + arg + "=");
                    (void)store.get_integer(arg, 7);
                    (void)store.get_size_t(arg, 7);
                    (void)store.get_int64(arg, -7);
                    (void)store.get_double(arg, 0.5);
                    (void)store.get_boolen(arg, arg.size() % 2 == 0);
                    const Names names = lookup(arg);
                    require(store.get_string(arg, "\x01none") == (model.exists(names) ? model.text(names) : "\x01none"),
                            "a read differs from the model");
                }
                break;
            case 'D': check_subtree_dump(store, arg); break;
            case 'K': check_masking(arg); break;
            default: break;
        }
        check_listeners(listeners);
    }
    final_checks(store, model);
    return 0;
}
