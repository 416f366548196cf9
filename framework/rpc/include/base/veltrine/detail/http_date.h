#pragma once

#include <cstdint>
#include <string_view>

namespace oru::veltrine::detail {

// Reads an HTTP date in any of its three forms (IMF-fixdate, the obsolete
// RFC 850 form and the asctime form; day and month names in their exact
// case, optional white space around) as seconds since the Unix epoch. A
// two-digit RFC 850 year is taken in the century that puts it at most 50
// years after `now` (seconds since the epoch). False when the text is none
// of these or names a date that does not exist.
bool parse_http_date(std::string_view text, int64_t now, int64_t& seconds);

}  // namespace oru::veltrine::detail
