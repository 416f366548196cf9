#pragma once

#include <string>

#include "veltrine/export.h"

namespace oru::veltrine {

// One-shot blocking HTTP calls for small control requests. Each call makes
// its own event loop, resolver and socket and destroys them before it
// returns; nothing is pooled or shared between calls. The connect must
// complete within 5 s and the whole call within 10 s. A host, port or path
// with control bytes or blanks is refused before connecting. Neither
// function throws: a failure is logged and gives the failure result.

// A form POST over HTTP/1.0 with "Connection: close". Returns 200 for a 200
// answer, the status of any other answer (with a WARN line), and -1 when the
// answer's first line is not an HTTP status line (status 0 to 999) or the
// call fails. Only the status line is read.
VELTRINE_API int simple_http_post(const std::string& host, const std::string& port, const std::string& query_path,
                                  const std::string& data);

// An HTTP/1.1 GET: the body of a 2xx response, else an empty text.
VELTRINE_API std::string simple_http_get(const std::string& host, const std::string& port,
                                         const std::string& query_path);

}  // namespace oru::veltrine
