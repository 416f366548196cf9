/*
 * Maps HPACK header fields to index numbers and back, over one index space: the fixed static table
 * comes first, then the dynamic entries in data_, newest first. Add inserts at the front and drops
 * from the back, so each insertion moves the older dynamic entries up by one index. Add and
 * set_max_size keep size_ equal to the summed HeaderFieldSize of data_ and within max_size_. The
 * lookups change nothing and report a name-only match separately from a full one.
 */
#include "veltrine/detail/hpack_table.h"

namespace oru::veltrine {

// RFC 7541 Appendix A, in index order from 1.
const HeaderTable::HeaderFieldVec HeaderTable::static_table_ = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// Must follow static_table_ in this file: it is built from it at load.
const std::map<std::string, uint64_t> HeaderTable::static_map_ = HeaderTable::InitStaticMap();

std::map<std::string, uint64_t> HeaderTable::InitStaticMap() {
    std::map<std::string, uint64_t> m;
    // Walking backwards leaves the lowest index of each name.
    for (uint64_t i = static_table_.size(); i >= 1; --i) m[static_table_[i - 1].name] = i;
    return m;
}

// Index 0 and indexes past the last dynamic entry give nullptr. The pointer may dangle once Add or
// set_max_size changes data_.
const HeaderTable::HeaderField* HeaderTable::Entry(uint64_t index) const {
    if (index == 0) return nullptr;
    if (index <= kStaticCount) return &static_table_[index - 1];
    // With 61 static entries, index 62 becomes position 0, the newest dynamic entry.
    const uint64_t pos = index - kStaticCount - 1;
    if (pos >= data_.size()) return nullptr;
    return &data_[pos];
}

// True means name and value both match. False with a nonzero index means only the name matched,
// and 0 means neither did.
bool HeaderTable::IndexStatic(const std::string& name, const std::string& value, uint64_t& index) {
    index = 0;
    auto it = static_map_.find(name);
    if (it == static_map_.end()) return false;
    index = it->second;
    // Entries that share a name are adjacent, so the scan stops at the first other name. ":method"
    // with "POST" starts at 2 and returns 3; with "PUT" it returns false and leaves 2.
    for (uint64_t i = index; i <= kStaticCount && static_table_[i - 1].name == name; ++i) {
        if (static_table_[i - 1].value == value) {
            index = i;
            return true;
        }
    }
    return false;
}

bool HeaderTable::Index(const std::string& name, const std::string& value, uint64_t& index) const {
    if (IndexStatic(name, value, index)) return true;
    for (size_t i = 0; i < data_.size(); ++i) {
        if (data_[i].name != name) continue;
        const uint64_t at = kStaticCount + 1 + i;
        if (data_[i].value == value) {
            index = at;
            return true;
        }
        // A static name match, or else the newest dynamic one, is kept while the search for a full
        // match goes on.
        if (index == 0) index = at;
    }
    return false;
}

void HeaderTable::evict_to(uint64_t limit) {
    uint64_t size = size_;
    while (size > limit && !data_.empty()) {
        size -= HeaderFieldSize(data_.back().name, data_.back().value);
        data_.pop_back();
    }
    size_ = static_cast<uint32_t>(size);
}

bool HeaderTable::Add(const std::string& name, const std::string& value) {
    const uint64_t size = HeaderFieldSize(name, value);
    // An entry larger than the whole table empties it and is not stored.
    if (size > max_size_) {
        data_.clear();
        size_ = 0;
        return false;
    }
    data_.insert(data_.begin(), HeaderField(name, value));
    // Sum in 64 bits: the old contents and the new entry may each be near the maximum.
    uint64_t total = static_cast<uint64_t>(size_) + size;
    // No empty check is needed: the new entry fits by itself, so the loop ends before reaching it.
    // With a maximum of 100, 80 held and 50 added, dropping an oldest entry of 40 leaves 90.
    while (total > max_size_) {
        total -= HeaderFieldSize(data_.back().name, data_.back().value);
        data_.pop_back();
    }
    size_ = static_cast<uint32_t>(total);
    return true;
}

// False means the maximum was already this value, not that the call failed.
bool HeaderTable::set_max_size(uint32_t max) {
    if (max == max_size_) return false;
    max_size_ = max;
    if (max == 0) {
        data_.clear();
        size_ = 0;
    } else {
        evict_to(max);
    }
    return true;
}

std::string HeaderTable::dump_dynamic() const {
    std::string out;
    for (const auto& f : data_) out += f.name + "--" + f.value + "\r\n";
    return out;
}

}  // namespace oru::veltrine
