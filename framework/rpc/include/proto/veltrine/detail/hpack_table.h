#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace oru::veltrine {

// Static and dynamic header tables of one HPACK context (RFC 7541 section 2.3).
// Index 1..61 is the static table, 62.. the dynamic table, newest first.
class HeaderTable {
public:
    struct HeaderField {
        HeaderField() = default;
        HeaderField(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
        HeaderField(const char* n, const char* v) : name(n), value(v) {}
        bool operator==(const HeaderField&) const = default;

        std::string name;
        std::string value;
    };
    using HeaderFieldVec = std::vector<HeaderField>;

    static constexpr uint64_t kStaticCount = 61;

    explicit HeaderTable(uint32_t max_size) : max_size_(max_size) {}

    uint32_t max_size() const { return max_size_; }
    uint32_t size() const { return size_; }
    const HeaderFieldVec& GetHeaderFieldVec() const { return data_; }

    // Null for 0 and for anything past the last dynamic entry.
    const HeaderField* Entry(uint64_t index) const;
    // True on a full match; otherwise index is the lowest static index with
    // this name, or 0.
    static bool IndexStatic(const std::string& name, const std::string& value, uint64_t& index);
    // Like IndexStatic over both tables; a static name match wins over a
    // dynamic one when there is no full match.
    bool Index(const std::string& name, const std::string& value, uint64_t& index) const;

    // False (and an empty table) when the field alone exceeds the maximum.
    bool Add(const std::string& name, const std::string& value);
    // False when the maximum is unchanged.
    bool set_max_size(uint32_t max);

    static uint64_t HeaderFieldSize(const std::string& name, const std::string& value) {
        return static_cast<uint64_t>(name.size()) + value.size() + 32;
    }

    std::string dump_dynamic() const;

private:
    static std::map<std::string, uint64_t> InitStaticMap();
    void evict_to(uint64_t limit);

    uint32_t size_ = 0;
    uint32_t max_size_;
    HeaderFieldVec data_;

    static const HeaderFieldVec static_table_;
    static const std::map<std::string, uint64_t> static_map_;
};

using HeaderFieldVec = HeaderTable::HeaderFieldVec;

}  // namespace oru::veltrine
