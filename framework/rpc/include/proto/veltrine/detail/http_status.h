#pragma once

// The texts of HTTP statuses.

namespace oru::veltrine {

// The standard reason phrase of an HTTP status, "" for any other code.
const char* reason_phrase(int status);

// The body of a refusal the HTTP/1.1 codec answers itself.
const char* reason_text(int status);

}  // namespace oru::veltrine
