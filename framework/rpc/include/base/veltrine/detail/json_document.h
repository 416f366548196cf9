#pragma once

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "veltrine/detail/property_text.h"

namespace oru::veltrine::detail {

// Reads JSON text with the property tree's reader (the one the store and the
// mirror use). The reader recurses per level: a text nested deeper than the
// store keeps is refused unread. False when the text does not read.
inline bool read_json_document(const std::string& text, boost::property_tree::ptree& out) {
    if (!json_nesting_within(text, kMaxPathDepth)) return false;
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, out);
    } catch (const boost::property_tree::json_parser_error&) {
        return false;
    }
    return true;
}

}  // namespace oru::veltrine::detail
