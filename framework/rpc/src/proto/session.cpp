#include "veltrine/session.h"

namespace oru::veltrine {

Session* Session::current(Session* session, int set) {
    thread_local Session* current_session = nullptr;
    Session* old = current_session;
    if (set) current_session = session;
    return old;
}

void Session::answer(std::string_view msg, int status_code, int64_t dequeued_us, bool) {
    answer_owned(std::string(msg), status_code, dequeued_us);
}

void Session::answer_owned(std::string msg, int status_code, int64_t dequeued_us) {
    if (dequeued_us > 0) signaling(TIME_REQUEST_DQ, dequeued_us);
    if (status_code != 0)
        write(std::move(msg), status_code);
    else
        write(std::move(msg));
}

}  // namespace oru::veltrine
