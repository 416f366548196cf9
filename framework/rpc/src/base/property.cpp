/*
 * Keeps settings as text in a tree addressed by dotted paths, with typed reads and writes,
 * listeners, and JSON load, merge and dump. A put ends in PropertyStorageImpl::set, which stores
 * the text and then calls the listeners of that path under one recursive lock; the getters convert
 * the stored text back. Getters also write: they count reads under _defaults_, and listen counts
 * registrations under _callback_, in the same tree. Loading swaps in a new tree without calling
 * listeners, while merge and update go through put.
 */
#include "veltrine/property.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/core.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/detail/property_text.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

namespace pt = boost::property_tree;
using tree = pt::basic_ptree<std::string, std::string>;

namespace {

const char* const kDefaultsRoot = "_defaults_";
const char* const kCallbackRoot = "_callback_";

// Both root names are exactly 10 characters long, which is where the 10 comes from. A shorter path
// simply compares unequal.
bool is_bookkeeping(const std::string& path) {
    return path.compare(0, 10, kDefaultsRoot) == 0 || path.compare(0, 10, kCallbackRoot) == 0;
}

// A node path the tree can take. A trailing '.' makes the tree library create
// a child with an empty name when the path is new but write the parent when
// it exists, which leaves a node with both a text and children and breaks
// every later dump; a path nested without bound overflows the stack of every
// recursive walk of the tree. Such writes are refused.
bool storable_path(const std::string& path) {
    return path.empty() || (path.back() != '.' && detail::path_depth(path) <= detail::kMaxPathDepth);
}

// Typed writes must not give the root a text either.
bool writable_path(const std::string& path) { return !path.empty() && storable_path(path); }

// Parses JSON text whose root must be an object. The parser recurses per
// level, so documents nested deeper than a path may be are refused unread.
bool parse_object(std::istream& in, tree& out) {
    // Read whole, because the text is scanned for its nesting before the parser sees it.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The unsigned char parameter matters: isspace is undefined for negative char values.
    auto first = std::find_if(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
    if (first == text.end() || *first != '{') return false;
    if (!detail::json_nesting_within(text, detail::kMaxPathDepth)) return false;
    std::istringstream src(text);
    try {
        pt::read_json(src, out);
    } catch (const pt::json_parser_error&) {
        return false;
    }
    return true;
}

// Values and keys may hold any bytes, but the dump must stay JSON that the
// store (and every other reader) can parse: bytes that are not UTF-8 are
// shown as U+FFFD.
void make_json_safe(tree& node) {
    // Repairs the node's own text, then its children, and only then the children's names, which
    // need a rebuild of the node.
    if (!detail::valid_utf8(node.data())) node.data() = detail::to_valid_utf8(node.data());
    bool names_ok = true;
    for (auto& child : node) {
        make_json_safe(child.second);
        if (!detail::valid_utf8(child.first)) names_ok = false;
    }
    if (names_ok) return;
    // A child's name is const inside the tree, so the children move into a new node under repaired
    // names. push_back keeps their order, and keeps both children if two names become equal.
    tree fixed(node.data());
    for (auto& child : node)
        fixed.push_back(tree::value_type(detail::to_valid_utf8(child.first), std::move(child.second)));
    node.swap(fixed);
}

}  // namespace

class PropertyStorage::PropertyStorageImpl {
public:
    // Held by shared_ptr for two reasons: remove finds a listener by pointer, since std::function
    // objects cannot be compared, and a snapshot in notify keeps one alive after it is removed.
    struct Listener {
        callback_func func;
    };
    using ListenerList = std::vector<std::shared_ptr<Listener>>;

    // Re-entrant: listeners run under it and may read and write the store.
    RecursiveMutex lock_;
    tree tree_ VELTRINE_GUARDED_BY(lock_);
    std::map<std::string, ListenerList> callbacks_ VELTRINE_GUARDED_BY(lock_);

    // Writes the text without listeners or bookkeeping; paths the tree cannot
    // take are skipped.
    void write_plain(const std::string& path, const std::string& text) VELTRINE_REQUIRES(lock_) {
        if (!storable_path(path)) return;
        // merge_walk comes through here for the root of a document; set refuses the empty path
        // before it gets this far.
        if (path.empty()) {
            tree_.data() = text;
            return;
        }
        tree_.put(tree::path_type(path, '.'), text);
    }

    // The pointer leads into tree_ itself, so it may be used only while lock_ is held and the node
    // is not replaced. Null means there is no such node.
    const tree* find(const std::string& path) const VELTRINE_REQUIRES(lock_) {
        if (path.empty()) return &tree_;
        auto child = tree_.get_child_optional(tree::path_type(path, '.'));
        return child ? &child.get() : nullptr;
    }

    // Counts a read per path and fallback, whether or not the path is set: reading "a.b" with
    // fallback 5 stores "1" at "_defaults_.a.b=5", and the next such read stores "2". A dot in the
    // fallback text splits the node name further, but find and write_plain split it alike, so the
    // count still adds up. Bookkeeping paths are skipped, so that reading a counter does not
    // create another one.
    void count_fallback(const std::string& path, const std::string& fallback_text) VELTRINE_REQUIRES(lock_) {
        if (is_bookkeeping(path)) return;
        std::string node = std::string(kDefaultsRoot) + "." + path + "=" + fallback_text;
        const tree* found = find(node);
        int64_t count = 1;
        if (found) {
            int64_t old = 0;
            // A counter whose text is not a number starts again at 1.
            if (detail::parse_whole(found->data(), old)) count = old + 1;
        }
        write_plain(node, std::to_string(count));
    }

    // Calls the listeners of exactly this path with a fresh value each.
    void notify(const std::string& path, const Any& value) VELTRINE_REQUIRES(lock_) {
        auto it = callbacks_.find(path);
        if (it == callbacks_.end()) return;
        // A snapshot keeps the loop valid while listeners add or remove others.
        ListenerList snapshot = it->second;
        // A listener removed by an earlier one during this loop is still called this once, because
        // the snapshot holds it.
        for (const auto& listener : snapshot) {
            try {
                listener->func(value);
            } catch (const handler_exception& e) {
                // ERR_HANDLER_INVALID is how a listener asks to be dropped; other codes are
                // ignored and the loop goes on. Exceptions of other types leave notify and reach
                // the writer, with the new text already stored and the remaining listeners not
                // called.
                if (e.code() == ERR_HANDLER_INVALID) remove(path, listener);
            }
        }
    }

    void remove(const std::string& path, const std::shared_ptr<Listener>& listener) VELTRINE_REQUIRES(lock_) {
        auto it = callbacks_.find(path);
        if (it == callbacks_.end()) return;
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), listener), list.end());
    }

    template <typename T>
    void set(const std::string& path, const T& value, const std::string& text) {
        MutexLock guard(lock_);
        if (!writable_path(path)) {
            LOG_WARN("property write to '%.200s' refused: the path is empty, ends with '.' or nests too deep",
                     path.c_str());
            return;
        }
        // Stored before the listeners run, so one that reads the path sees the new value. The lock
        // stays held through the calls, so a slow listener holds up other threads that use the
        // store.
        write_plain(path, text);
        // Listeners get the value in the type it was put with, not the stored text.
        notify(path, Any(value));
    }

    // Decides in two steps. The parsed value, or the fallback if there is no node or the text
    // cannot be parsed, is final only when true. Otherwise the text decides, and anything except
    // empty, "false", "0", "no" or "off" in either case counts as true: "enabled" gives true even
    // with a false fallback, while a missing node with a false fallback gives false.
    bool read_boolean(const std::string& path, bool fallback, bool bookkeeping) {
        MutexLock guard(lock_);
        if (bookkeeping) count_fallback(path, Any(fallback).as_string());
        bool v = fallback;
        const tree* node = find(path);
        std::string text = node ? node->data() : std::string();
        if (node) {
            bool read = false;
            if (detail::parse_boolean(text, read)) v = read;
        }
        if (v) return true;
        std::string lower = text;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return !(lower.empty() || lower == "false" || lower == "0" || lower == "no" || lower == "off");
    }

    template <typename T>
    T read_number(const std::string& path, T fallback) {
        MutexLock guard(lock_);
        count_fallback(path, fallback_text(fallback));
        const tree* node = find(path);
        T value{};
        // Missing nodes and text that does not parse both end in the fallback, so a caller cannot
        // tell them apart.
        if (node && detail::parse_whole(node->data(), value)) return value;
        return fallback;
    }

    template <typename T>
    static std::string fallback_text(T fallback) {
        if constexpr (std::is_same_v<T, int64_t>)
            return Any(static_cast<long>(fallback)).as_string();
        else
            return Any(fallback).as_string();
    }

    // A copy of a subtree in which access tokens are masked.
    tree masked_copy(const std::string& path) const VELTRINE_REQUIRES(lock_) {
        const tree* node = find(path);
        // Thrown for the caller to handle: dump(path) lets it pass, while dump() has its call
        // inside the try block.
        if (!node) throw pt::ptree_bad_path("No such node", tree::path_type(path, '.'));
        // Masking and repair change only this copy; the store keeps the real text.
        tree copy = *node;
        for (const char* secret : detail::kSecretKeys) {
            // The keys are full paths, while the copy starts at path, so the leading part is cut
            // off: path "a" and key "a.b.c" give rel "b.c".
            std::string key = secret;
            std::string rel;
            if (path.empty())
                rel = key;
            else if (key.compare(0, path.size() + 1, path + ".") == 0)
                rel = key.substr(path.size() + 1);
            else
                continue;
            auto child = copy.get_child_optional(tree::path_type(rel, '.'));
            // An empty value stays empty, so the dump still shows that nothing is set.
            if (child && !child->data().empty()) child->data() = detail::kSecretMask;
        }
        make_json_safe(copy);
        return copy;
    }
};

PropertyStorage::PropertyStorage() : impl_(new PropertyStorageImpl()) {}

// Delegated: should loading throw, the destructor frees the tree.
PropertyStorage::PropertyStorage(const std::string& path) : PropertyStorage() {
    // The result is ignored: without a readable file the store starts empty. The environment is
    // merged afterwards, so its values win over those of the file.
    load(path);
    if (const char* env = std::getenv("SERVICE_CONFIG")) {
        std::istringstream in(env);
        tree parsed;
        // Parsed here only as a check. That uses up the stream, so merge gets a new one over the
        // same text.
        if (parse_object(in, parsed)) {
            std::istringstream again(env);
            merge(again);
            LOG_INFO("env:SERVICE_CONFIG is merged into properties.");
        } else {
            LOG_WARN("env:SERVICE_CONFIG is not valid JSON, ignored.");
        }
    }
}

// The process-wide store is never destroyed; stores made by callers free
// their tree when they go.
PropertyStorage::~PropertyStorage() { delete impl_; }

// Parses into a local tree without the lock, so a bad file leaves the store as it was. A good one
// replaces the whole tree, counters included; registered listeners stay but are not called.
bool PropertyStorage::load(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    tree parsed;
    if (!parse_object(in, parsed)) return false;
    {
        MutexLock guard(impl_->lock_);
        impl_->tree_.swap(parsed);
    }
    LOG_INFO("file:%s is loaded into properties.", path.c_str());
    return true;
}

bool PropertyStorage::load(std::istream& in) {
    tree parsed;
    if (!parse_object(in, parsed)) return false;
    // Declared after parsed, so the lock is released before the old tree, now held in parsed, is
    // freed.
    MutexLock guard(impl_->lock_);
    impl_->tree_.swap(parsed);
    return true;
}

bool PropertyStorage::merge(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    if (!merge(in)) return false;
    LOG_INFO("file:%s is merged into properties.", path.c_str());
    return true;
}

namespace {

// Walks the document depth first. Leaves go through put and reach listeners; inner nodes only have
// their text written. {"a": {"b": 1}} writes an empty text at "a" and then puts "1" at "a.b".
// Array elements share one path, so [1, 2] calls the listeners twice and leaves "2". The lock is
// taken per node, not for the whole walk, so other threads can see a half-merged document unless
// the caller holds a Lock.
void merge_walk(PropertyStorage& store, PropertyStorage::PropertyStorageImpl& impl, const tree& node,
                const std::string& path) {
    if (node.empty()) {
        store.put<const std::string&>(path, node.data());
        return;
    }
    {
        MutexLock guard(impl.lock_);
        impl.write_plain(path, node.data());
    }
    for (const auto& child : node) {
        // Array elements have empty names and keep the array's own path.
        std::string child_path = child.first.empty() ? path : path.empty() ? child.first : path + "." + child.first;
        merge_walk(store, impl, child.second, child_path);
    }
}

}  // namespace

bool PropertyStorage::merge(std::istream& in) {
    tree parsed;
    if (!parse_object(in, parsed)) return false;
    try {
        // An exception from a listener stops the walk here. The leaves put before it stay in the
        // store although the result is false.
        merge_walk(*this, *impl_, parsed, "");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool PropertyStorage::merge(int argc, char** argv) {
    static const struct option long_options[] = {{"define", required_argument, nullptr, 'D'}, {nullptr, 0, nullptr, 0}};
    int c;
    // getopt_long goes on from the global optind and may reorder argv, so this must not run beside
    // another user of getopt. A refused definition does not change the result, which is true in
    // each case.
    while ((c = getopt_long(argc, argv, "D:", long_options, nullptr)) != -1) {
        if (c == 'D')
            update(optarg ? optarg : "");
        else
            std::printf("?? getopt returned character code 0%o ??\n", c);
    }
    return true;
}

// Splits at the first '=', so "a=b=c" sets a to "b=c". Only spaces around key and value are
// trimmed, not tabs, and an empty value is accepted.
bool PropertyStorage::update(const std::string& exp) {
    auto eq = exp.find('=');
    if (eq == std::string::npos) return false;
    auto trim = [](std::string s) {
        auto b = s.find_first_not_of(' ');
        // Text of blanks only must stop here, since substr would throw for a start of npos.
        if (b == std::string::npos) return std::string();
        auto e = s.find_last_not_of(' ');
        return s.substr(b, e - b + 1);
    };
    std::string key = trim(exp.substr(0, eq));
    std::string value = trim(exp.substr(eq + 1));
    if (!writable_path(key)) {
        LOG_WARN("property update refused: the key is empty, ends with '.' or nests too deep");
        return false;
    }
    put<const std::string&>(key, value);
    return true;
}

std::string PropertyStorage::dump() {
    MutexLock guard(impl_->lock_);
    std::ostringstream out;
    try {
        tree copy = impl_->masked_copy("");
        pt::write_json(out, copy, true);
    } catch (const std::exception& e) {
        // The error is only logged; the caller gets whatever was written up to then, possibly an
        // empty string.
        LOG_WARN("write_json error: %s", boost::diagnostic_information(e).c_str());
    }
    return out.str();
}

std::string PropertyStorage::dump(const std::string& path, bool pretty) {
    MutexLock guard(impl_->lock_);
    tree copy = impl_->masked_copy(path);  // a missing path is the caller's error
    std::ostringstream out;
    try {
        pt::write_json(out, copy, pretty);
    } catch (const std::exception& e) {
        LOG_WARN("write_json(%s) error: %s", path.c_str(), boost::diagnostic_information(e).c_str());
    }
    return out.str();
}

std::string PropertyStorage::get_string(const std::string& path, const std::string& fallback) {
    MutexLock guard(impl_->lock_);
    // The node name holds the text from recorded_fallback, not the raw fallback, because node
    // names show up in dumps.
    impl_->count_fallback(path, detail::recorded_fallback(path, fallback));
    const tree* node = impl_->find(path);
    return node ? node->data() : fallback;
}

int PropertyStorage::get_integer(const std::string& path, int fallback) {
    return impl_->read_number<int>(path, fallback);
}

size_t PropertyStorage::get_size_t(const std::string& path, size_t fallback) {
    return impl_->read_number<unsigned long>(path, fallback);
}

int64_t PropertyStorage::get_int64(const std::string& path, int64_t fallback) {
    return impl_->read_number<int64_t>(path, fallback);
}

double PropertyStorage::get_double(const std::string& path, double fallback) {
    return impl_->read_number<double>(path, fallback);
}

bool PropertyStorage::get_boolen(const std::string& path, bool fallback) {
    return impl_->read_boolean(path, fallback, true);
}

std::string PropertyStorage::get(const std::string& path, const char* default_value) {
    // A null default becomes an empty string, as std::string must not be built from null.
    return get_string(path, default_value ? default_value : "");
}

template <>
std::string PropertyStorage::get<std::string>(const std::string& path, const std::string& default_value) {
    return get_string(path, default_value);
}

template <>
int PropertyStorage::get<int>(const std::string& path, const int& default_value) {
    return get_integer(path, default_value);
}

template <>
double PropertyStorage::get<double>(const std::string& path, const double& default_value) {
    return get_double(path, default_value);
}

template <typename T>
void PropertyStorage::put(const std::string& path, T value) {
    using V = std::decay_t<T>;
    // Pointers are turned into a std::string first, so a listener gets a value that does not
    // depend on the caller's buffer. Null is stored as empty text.
    if constexpr (std::is_same_v<V, char*> || std::is_same_v<V, const char*>) {
        std::string text = value ? value : "";
        impl_->set(path, text, text);
    } else if constexpr (std::is_same_v<V, std::string>) {
        impl_->set(path, std::string(value), value);
    } else {
        impl_->set(path, static_cast<V>(value), detail::setter_text(static_cast<V>(value)));
    }
}

// The body of put is defined in this source file, so callers elsewhere can link only against the
// types instantiated here; a new type needs its own line.
template VELTRINE_API void PropertyStorage::put<int>(const std::string&, int);
template VELTRINE_API void PropertyStorage::put<unsigned long>(const std::string&, unsigned long);
template VELTRINE_API void PropertyStorage::put<double>(const std::string&, double);
template VELTRINE_API void PropertyStorage::put<bool>(const std::string&, bool);
template VELTRINE_API void PropertyStorage::put<std::string>(const std::string&, std::string);
template VELTRINE_API void PropertyStorage::put<std::string&>(const std::string&, std::string&);
template VELTRINE_API void PropertyStorage::put<const std::string&>(const std::string&, const std::string&);
template VELTRINE_API void PropertyStorage::put<char*>(const std::string&, char*);
template VELTRINE_API void PropertyStorage::put<const char*>(const std::string&, const char*);

// Each entry is a separate put, in key order, and listeners receive it as a string. For one atomic
// update the caller must hold a PropertyStorage::Lock around the call.
void PropertyStorage::put_many(const std::string& path, const std::map<std::string, Any>& values) {
    for (const auto& [key, value] : values) put<const std::string&>(path + "." + key, value.as_string());
}

// LEVEL calls back once, right away, if the path exists; EDGE calls back on later writes;
// LEVEL_EDGE does both. Other flag values are ignored silently.
void PropertyStorage::listen(const std::string& path, callback_func callback, int flags) {
    const bool level = flags == LEVEL || flags == LEVEL_EDGE;
    const bool edge = flags == EDGE || flags == LEVEL_EDGE;
    if (!level && !edge) return;

    auto listener = std::make_shared<PropertyStorageImpl::Listener>();
    listener->func = std::move(callback);
    bool exists = false;
    std::string text;
    {
        MutexLock guard(impl_->lock_);
        // Registering before the immediate call means no write in between is lost.
        if (edge) impl_->callbacks_[path].push_back(listener);
        if (level) {
            if (const tree* node = impl_->find(path)) {
                exists = true;
                text = node->data();
            }
        }
    }
    // Runs after the lock is released, with the text copied under it, so unlike a call from notify
    // it does not hold up other threads.
    if (exists) {
        try {
            listener->func(Any(text));
        } catch (...) {
            // Undoes the registration, so a listen that throws leaves no listener behind.
            if (edge) {
                MutexLock guard(impl_->lock_);
                impl_->remove(path, listener);
            }
            throw;
        }
    }
    if (edge) {
        // Counted only after the first call went well. The number is of registrations made: remove
        // does not lower it.
        MutexLock guard(impl_->lock_);
        std::string node = std::string(kCallbackRoot) + "." + path;
        const tree* found = impl_->find(node);
        int64_t count = 0;
        if (!found || !detail::parse_whole(found->data(), count)) count = 0;
        impl_->write_plain(node, std::to_string(count + 1));
    }
}

template <typename T>
void PropertyStorage::listen(const std::string& path, std::function<void(T)> callback, SIGNAL flags) {
    // Converts to T on each call, since the value may be the stored text, as in the immediate
    // call, or the type that was put.
    callback_func adapter = [callback = std::move(callback)](Any value) {
        if constexpr (std::is_same_v<T, int>)
            callback(value.as_integer());
        else if constexpr (std::is_same_v<T, float>)
            callback(value.as_float());
        else if constexpr (std::is_same_v<T, double>)
            callback(value.as_double());
        else
            callback(value.as_string());
    };
    listen(path, std::move(adapter), static_cast<int>(flags));
}

// As with put, only these types can be used from other source files.
template VELTRINE_API void PropertyStorage::listen<int>(const std::string&, std::function<void(int)>, SIGNAL);
template VELTRINE_API void PropertyStorage::listen<float>(const std::string&, std::function<void(float)>, SIGNAL);
template VELTRINE_API void PropertyStorage::listen<double>(const std::string&, std::function<void(double)>, SIGNAL);
template VELTRINE_API void PropertyStorage::listen<std::string>(const std::string&, std::function<void(std::string)>,
                                                                SIGNAL);

// Not analysed: the header names the store for its lock, which the impl holds.
VELTRINE_NO_THREAD_SAFETY_ANALYSIS PropertyStorage::Lock::Lock(PropertyStorage& store) : store_(store) {
    // The lock is recursive, so its holder can go on calling get and put on this store. The store
    // must outlive the Lock.
    store_.impl_->lock_.lock();
}
VELTRINE_NO_THREAD_SAFETY_ANALYSIS PropertyStorage::Lock::~Lock() { store_.impl_->lock_.unlock(); }

PropertyStorage& default_properties() {
    // Never destroyed: listeners may run from threads that outlive static teardown.
    static PropertyStorage* store = keep_until_exit(new PropertyStorage("defaults.properties"));
    return *store;
}

}  // namespace oru::veltrine
