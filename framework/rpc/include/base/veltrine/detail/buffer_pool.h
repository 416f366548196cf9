#pragma once

#include <cstddef>
#include <string>

#include "veltrine/export.h"

namespace oru::veltrine::buffer_pool {

// Large byte buffers (request bodies, replies, frames) kept for reuse across
// connections and threads: a buffer taken by one thread and given back by
// another keeps its pages, so a large body costs no fresh mapping, page
// faults or unmapping per request. Buffers below kMinSize are not pooled;
// the pool holds at most kMaxBytes, whatever bursts came before, and frees
// what stayed unused for a whole second (looked at as buffers come and go).
constexpr size_t kMinSize = 64 * 1024;
constexpr size_t kMaxSize = 64 * 1024 * 1024;
constexpr size_t kMaxBytes = 64 * 1024 * 1024;

// A string of exactly `size` bytes whose contents are unspecified.
VELTRINE_API std::string take(size_t size);
// Gives `buffer` back for reuse; one that is too small or too large, or
// that would take the pool past its bound, is freed instead.
VELTRINE_API void give(std::string&& buffer);
// Bytes the pool holds now.
VELTRINE_API size_t held_bytes();

}  // namespace oru::veltrine::buffer_pool
