#pragma once

// Feeds one input whole, byte by byte and cut in two at every point, and
// expects the same outcome every time. Each piece is placed so that it ends
// right where an inaccessible page begins, and the piece before it is
// overwritten: a read past a piece's end, or of a piece already handed
// back, crashes or shows instead of passing unseen.
//
//   grind(input, expected, [](Pass& pass) {
//       Outcome out;
//       for (std::string_view piece : pass) ...;  // valid until the next piece
//       return out;
//   });

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::veltrine::test_support {

// Memory whose usable bytes end at a PROT_NONE page.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t capacity) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_ = capacity == 0 ? page_ : (capacity + page_ - 1) / page_ * page_;
        void* p = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<char*>(p);
        if (mprotect(base_ + size_, page_, PROT_NONE) != 0) std::abort();
    }
    ~GuardedBuffer() { munmap(base_, size_ + page_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Copies `bytes` to end at the guard page; the bytes placed before are
    // overwritten with a filler first.
    std::string_view place(std::string_view bytes) {
        if (bytes.size() > size_) std::abort();
        if (last_.second > 0) std::memset(last_.first, 0xa5, last_.second);
        char* at = base_ + size_ - bytes.size();
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        last_ = {at, bytes.size()};
        return {at, bytes.size()};
    }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
    size_t page_ = 0;
    std::pair<char*, size_t> last_{nullptr, 0};
};

// One way of cutting an input: its pieces in order, each placed against
// the guard page when it is reached.
class Pass {
public:
    Pass(GuardedBuffer& buffer, std::string_view input, std::vector<size_t> ends)
        : buffer_(buffer), input_(input), ends_(std::move(ends)) {}

    size_t size() const { return ends_.size(); }
    std::string_view piece(size_t i) {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return buffer_.place(input_.substr(begin, ends_[i] - begin));
    }

    struct iterator {
        Pass* pass;
        size_t i;
        std::string_view operator*() const { return pass->piece(i); }
        iterator& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i != other.i; }
    };
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }

private:
    GuardedBuffer& buffer_;
    std::string_view input_;
    std::vector<size_t> ends_;
};

// `run(pass)` over `input` whole, byte by byte and cut in two at every
// point: each outcome must equal `expected` (the first failing cut is named).
// A long input whose opening holds what is worth cutting is cut only before
// `cut_limit`.
template <class Outcome, class Run>
void grind(std::string_view input, const Outcome& expected, Run&& run, size_t cut_limit = SIZE_MAX) {
    GuardedBuffer buffer(input.size());
    {
        Pass whole(buffer, input, {input.size()});
        EXPECT_EQ(run(whole), expected) << "whole";
    }
    {
        std::vector<size_t> ends;
        for (size_t i = 1; i <= input.size(); ++i) ends.push_back(i);
        Pass bytes(buffer, input, std::move(ends));
        EXPECT_EQ(run(bytes), expected) << "byte by byte";
    }
    for (size_t cut = 1; cut < std::min(input.size(), cut_limit); ++cut) {
        Pass two(buffer, input, {cut, input.size()});
        if (!(run(two) == expected)) {
            ADD_FAILURE() << "cut at " << cut;
            break;
        }
    }
}

}  // namespace oru::veltrine::test_support
