#include "veltrine/session.h"

#include <algorithm>

namespace oru::veltrine {

Session* Session::current(Session* session, int set) {
    thread_local Session* current_session = nullptr;
    Session* old = current_session;
    if (set) current_session = session;
    return old;
}

void Session::answer(std::string msg, int status_code, int64_t dequeued_us, bool) {
    if (dequeued_us > 0) signaling(TIME_REQUEST_DQ, dequeued_us);
    if (status_code != 0)
        write(std::move(msg), status_code);
    else
        write(std::move(msg));
}

void Session::answer_batch(std::vector<Answer>& answers, bool direct) {
    if (direct) {
        for (Answer& a : answers) a.session->answer(std::move(a.msg), a.status_code, a.dequeued_us, true);
        return;
    }
    // Grouped by loop, in the batch's order within each group.
    std::vector<std::pair<void*, std::shared_ptr<std::vector<Answer>>>> groups;
    for (Answer& a : answers) {
        void* loop = a.session->loop();
        if (!loop) {
            a.session->answer(std::move(a.msg), a.status_code, a.dequeued_us, false);
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(), [loop](const auto& g) { return g.first == loop; });
        if (it == groups.end()) it = groups.insert(groups.end(), {loop, std::make_shared<std::vector<Answer>>()});
        it->second->push_back(std::move(a));
    }
    for (auto& [loop, group] : groups) {
        std::shared_ptr<Session> carrier = group->front().session;
        carrier->post_to_loop([group = std::move(group)] {
            for (Answer& a : *group) a.session->answer(std::move(a.msg), a.status_code, a.dequeued_us, false);
        });
    }
}

}  // namespace oru::veltrine
