#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace oru::veltrine::detail {

// The pieces of a list setting between separators, as std::getline cuts
// them: empty pieces inside are kept, one trailing separator adds none.
inline std::vector<std::string> split_list(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, separator)) pieces.push_back(piece);
    return pieces;
}

}  // namespace oru::veltrine::detail
