#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace oru::veltrine {

using Unit = std::function<void()>;
using Dependency = Unit;
// Decoded request body in, reply body out.
using MsgHandler = std::function<std::string(const std::string&)>;
// A named signal (key, value); true when the hook consumed it.
using SigHook = std::function<bool(const std::string&, const std::string&)>;
// Makes one connection's handler and signal hook.
using Initializer = std::function<std::pair<MsgHandler, SigHook>()>;

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

// Keeps teardown steps with their owner. The steps record ownership only:
// nothing ever runs them, the destructor just releases what they captured.
// What is to live until the process ends is made with keep_until_exit()
// (detail/keep_until_exit.h), not left in a step.
template <typename T>
class DependencyContainer {
public:
    using DependencyFactory = std::function<Dependency(T&)>;

    T& with(Dependency d) {
        __deps__.push_back(std::move(d));
        return static_cast<T&>(*this);
    }
    T& with(DependencyFactory f) {
        __deps__.push_back(f(static_cast<T&>(*this)));
        return static_cast<T&>(*this);
    }

    std::vector<Dependency> __deps__;
};

}  // namespace oru::veltrine
