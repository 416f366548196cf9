#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

#include "veltrine/any.h"
#include "veltrine/export.h"
#include "veltrine/thread_annotations.h"

namespace oru::veltrine {

// Listener modes: LEVEL calls once now when the path has a value, EDGE calls on
// every later write of exactly that path, LEVEL_EDGE does both.
enum SIGNAL { LEVEL = 1, EDGE = 2, LEVEL_EDGE = 3 };

// The configuration tree: dotted paths to text values, typed reads with
// recorded fallbacks, typed writes, listeners, JSON load, merge and dump.
// For the lock analysis the store stands for its own lock (see Lock): what
// another component guards with that lock is VELTRINE_GUARDED_BY(the store).
class VELTRINE_API VELTRINE_CAPABILITY("mutex") PropertyStorage {
public:
    using callback_func = std::function<void(Any)>;

    PropertyStorage();
    explicit PropertyStorage(const std::string& path);
    ~PropertyStorage();
    PropertyStorage(const PropertyStorage&) = delete;
    PropertyStorage& operator=(const PropertyStorage&) = delete;

    bool load(const std::string& path);
    bool load(std::istream& in);
    bool merge(const std::string& path);
    bool merge(std::istream& in);
    bool merge(int argc, char** argv);
    bool update(const std::string& exp);

    std::string dump();
    std::string dump(const std::string& path, bool pretty);

    std::string get_string(const std::string& path, const std::string& fallback);
    int get_integer(const std::string& path, int fallback);
    size_t get_size_t(const std::string& path, size_t fallback);
    int64_t get_int64(const std::string& path, int64_t fallback);
    double get_double(const std::string& path, double fallback);
    bool get_boolen(const std::string& path, bool fallback);
    std::string get(const std::string& path, const char* default_value);
    template <typename T>
    T get(const std::string& path, const T& default_value);

    // Typed setters for int, unsigned long, double, bool, texts and C strings.
    template <typename T>
    void put(const std::string& path, T value);
    void put_many(const std::string& path, const std::map<std::string, Any>& values);

    template <typename T>
    void listen(const std::string& path, std::function<void(T)> callback, SIGNAL flags);
    void listen(const std::string& path, callback_func callback, int flags);

    // Holds the store's lock for its lifetime (re-entrant). Components with a
    // lock of their own take this first, so the store lock always comes first.
    // Listeners run under it, but not as far as the analysis can see: one
    // that touches what the lock guards takes a Lock of its own (re-entry is
    // cheap).
    class VELTRINE_API VELTRINE_SCOPED_CAPABILITY Lock {
    public:
        explicit Lock(PropertyStorage& store) VELTRINE_ACQUIRE(store);
        ~Lock() VELTRINE_RELEASE();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PropertyStorage& store_;
    };

    class PropertyStorageImpl;

private:
    PropertyStorageImpl* impl_;
};

template <>
std::string PropertyStorage::get<std::string>(const std::string&, const std::string&);
template <>
int PropertyStorage::get<int>(const std::string&, const int&);
template <>
double PropertyStorage::get<double>(const std::string&, const double&);

// The process-wide store, built from "defaults.properties" and SERVICE_CONFIG
// on first use (which happens while the library loads).
VELTRINE_API PropertyStorage& default_properties();

}  // namespace oru::veltrine
