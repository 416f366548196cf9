#pragma once

#include <sys/types.h>

#include <string>

namespace oru::veltrine::detail {

// Socket files the process made, removed when it ends through its shutdown
// signals: that exit skips every destructor, and a socket file left behind
// keeps pointing tools at a process that is gone. A file is removed only
// while it is still the one made (same device and inode). Up to a few files.

// Records `path` (the socket file at dev/ino); false when no slot is free.
bool remove_at_signal_exit(const std::string& path, dev_t dev, ino_t ino);
// Forgets `path` (its owner removed it, or leaves it to a successor).
void forget_at_signal_exit(const std::string& path);
// Removes the recorded files. Async-signal-safe: for the exit path.
void remove_signal_exit_files() noexcept;

}  // namespace oru::veltrine::detail
