#pragma once

#include <string>

#include "veltrine/detail/property_text.h"

namespace oru::veltrine::detail {

// The mirror setting carries the access tokens of its targets in "token"
// members of its JSON text.
inline constexpr const char* kMirrorKey = "rpc.mirror";

// The JSON text with the value of every member whose name reads "token"
// (however it is escaped), at any depth and of any type, replaced by the
// mask; the rest stays as written. The text is read by the same JSON reader
// the mirror uses, so whatever the mirror takes for a token is masked. Text
// that reader refuses is masked whole when it could hold a token.
std::string mask_json_tokens(const std::string& text);

// The value that a read of `path` may show: tokens masked, everything else
// as stored.
std::string shown_value(const std::string& path, const std::string& value);

// A JSON document that is merged into the store, as a log line may show it:
// every leaf shown as shown_value() shows it at the store path the merge
// writes it to (array elements keep the array's path); the rest as written.
// The document must be one the JSON reader accepts.
std::string mask_document(const std::string& text);

}  // namespace oru::veltrine::detail
