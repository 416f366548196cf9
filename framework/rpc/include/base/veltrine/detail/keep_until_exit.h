#pragma once

// Objects that live until the process ends, on purpose, and are never
// freed: process-wide state that threads running while the process exits
// (replies encoded on host threads, the add-ons' loops, listeners, the
// metrics thread) may still reach after static destructors have run.
// Wrapped where the object is made,
//     static Pool* pool = keep_until_exit(new Pool());
// so the reason is stated once, not by a destructor or teardown step that
// never runs. The object stays listed (reachable for leak checkers).

namespace oru::veltrine {

namespace detail {
void keep_reachable(const void* object);
}  // namespace detail

template <typename T>
T* keep_until_exit(T* object) {
    detail::keep_reachable(object);
    return object;
}

}  // namespace oru::veltrine
