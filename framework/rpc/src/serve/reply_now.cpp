/*
 * Writes a reply to the session, passing the status along only when it is nonzero.
 */
#include "veltrine/detail/reply_now.h"

#include <utility>

namespace oru::veltrine {

void reply_now(Session& session, std::string text, int status) {
    if (status != 0)
        session.write(std::move(text), status);
    else
        session.write(std::move(text));
}

}  // namespace oru::veltrine
