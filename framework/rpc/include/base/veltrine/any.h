/*
 * Wraps one value of a fixed set of types behind a common interface and converts it on demand to
 * an integer, a floating-point number or text. A constructor picks the holder for its argument's
 * type and puts it on the heap; each conversion then goes through a virtual call to that holder.
 * Copying clones the holder, so two values share no state, while moving hands the holder over and
 * leaves the source empty.
 */
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace oru::veltrine {

// A small tagged value: what property listeners receive and metric maps carry.
// Held types: int, long, unsigned long, double, bool and std::string.
class Any {
public:
    struct holder_base {
        virtual ~holder_base() = default;
        virtual holder_base* clone() const = 0;
        virtual int as_integer() const = 0;
        virtual float as_float() const { return static_cast<float>(as_double()); }
        virtual double as_double() const = 0;
        virtual std::string as_string() const = 0;
    };

    // Declared without a general definition, so constructing from a type that has no
    // specialization below, such as float, fails to compile.
    template <typename T>
    struct holder;

    Any() = default;
    template <typename T>
    Any(const T& v);
    Any(const char* text);
    // Without this overload a non-const char* would match the template better than const char*
    // does, and no holder exists for it.
    Any(char* text);
    Any(const Any& other) : value(other.value ? other.value->clone() : nullptr) {}
    Any(Any&& other) noexcept = default;
    // The clone is made before reset() frees the old holder, so a failed allocation leaves this
    // value unchanged.
    Any& operator=(const Any& other) {
        if (this != &other) value.reset(other.value ? other.value->clone() : nullptr);
        return *this;
    }
    Any& operator=(Any&& other) noexcept = default;
    ~Any() = default;

    // Tells only whether a holder exists: a value made from "" or a null char pointer is not
    // empty.
    bool empty() const { return !value; }
    // An empty value converts to zero or the empty text.
    int as_integer() const { return value ? value->as_integer() : 0; }
    float as_float() const { return value ? value->as_float() : 0.0f; }
    double as_double() const { return value ? value->as_double() : 0.0; }
    std::string as_string() const { return value ? value->as_string() : std::string(); }

    std::unique_ptr<holder_base> value;

private:
    // Uses the stream's default six significant digits, so a double of 1234567.0 reads
    // "1.23457e+06".
    template <typename T>
    static std::string stream_text(const T& v) {
        std::ostringstream out;
        out << v;
        return out.str();
    }

public:
    // Both bounds are exclusive, so 2147483647.9 still gives 2147483647. NaN fails both
    // comparisons and the negation catches it.
    static int double_to_int(double d) {
        // Truncation toward zero; out of range and NaN give INT_MIN without UB.
        if (!(d > -2147483649.0 && d < 2147483648.0)) return INT_MIN;
        return static_cast<int>(d);
    }
    // Wraps instead of clamping: 4294967297 gives 1, and 2147483648 gives -2147483648.
    static int low32(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }

    template <typename T>
    friend struct holder;
};

template <>
struct Any::holder<int> : Any::holder_base {
    explicit holder(int v) : held_(v) {}
    holder_base* clone() const override { return new holder(held_); }
    int as_integer() const override { return held_; }
    double as_double() const override { return held_; }
    std::string as_string() const override { return stream_text(held_); }
    int held_;
};

template <>
struct Any::holder<long> : Any::holder_base {
    explicit holder(long v) : held_(v) {}
    holder_base* clone() const override { return new holder(held_); }
    int as_integer() const override { return low32(static_cast<uint64_t>(held_)); }
    // Magnitudes above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    double as_double() const override { return static_cast<double>(held_); }
    std::string as_string() const override { return stream_text(held_); }
    long held_;
};

template <>
struct Any::holder<unsigned long> : Any::holder_base {
    explicit holder(unsigned long v) : held_(v) {}
    holder_base* clone() const override { return new holder(held_); }
    int as_integer() const override { return low32(held_); }
    double as_double() const override { return static_cast<double>(held_); }
    std::string as_string() const override { return stream_text(held_); }
    unsigned long held_;
};

template <>
struct Any::holder<double> : Any::holder_base {
    explicit holder(double v) : held_(v) {}
    holder_base* clone() const override { return new holder(held_); }
    int as_integer() const override { return double_to_int(held_); }
    double as_double() const override { return held_; }
    std::string as_string() const override { return stream_text(held_); }
    double held_;
};

template <>
struct Any::holder<bool> : Any::holder_base {
    explicit holder(bool v) : held_(v) {}
    holder_base* clone() const override { return new holder(held_); }
    int as_integer() const override { return held_ ? 1 : 0; }
    double as_double() const override { return held_ ? 1.0 : 0.0; }
    std::string as_string() const override { return held_ ? "1" : "0"; }
    bool held_;
};

template <>
struct Any::holder<std::string> : Any::holder_base {
    explicit holder(const std::string& v) : held_(v) {}
    // Building a std::string from a null pointer is undefined, so null is held as empty text.
    explicit holder(const char* v) : held_(v ? v : "") {}
    explicit holder(char* v) : held_(v ? v : "") {}
    holder_base* clone() const override { return new holder(held_); }
    // Parsing stops at the first character that is not a digit: "12abc" gives 12, "abc" gives 0,
    // and "1e3" gives 1 although as_double() gives 1000. Text beyond the range of long saturates
    // first, so a huge positive number ends up as -1.
    int as_integer() const override { return low32(static_cast<uint64_t>(std::strtol(held_.c_str(), nullptr, 10))); }
    double as_double() const override { return std::strtod(held_.c_str(), nullptr); }
    std::string as_string() const override { return held_; }
    std::string held_;
};

// Defined after the specializations because creating a holder needs its complete type.
template <typename T>
inline Any::Any(const T& v) : value(new holder<T>(v)) {}
inline Any::Any(const char* text) : value(new holder<std::string>(text)) {}
inline Any::Any(char* text) : value(new holder<std::string>(text)) {}

}  // namespace oru::veltrine
