/*
 * Checks the shortening of long values in log lines and the holding back of repeated failures. An
 * Attempt collects the lines its thread logs, and finish() decides whether they are written or
 * only counted. The first failures of a run appear in full, later ones once per growing pause, and
 * a different failure or a success starts over.
 */
#include "veltrine/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace oru::veltrine;

namespace {

using std::chrono::milliseconds;

// Counts matches that do not overlap, since the search resumes behind each one. `part` must not be
// empty: the position would never advance and the loop would not end.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// One attempt that logs `what` and ends as `failed`; whether it was written.
bool attempt(RetryLog& log, const std::string& what, bool failed) {
    // The attempt has to exist before the line is logged, or the line would go out directly.
    RetryLog::Attempt a(log);
    LOG_ERROR("%s", what.c_str());
    return a.finish(failed);
}

TEST(LogValue, CutAfterTheLimitWithTheWholeLength) {
    EXPECT_EQ(log_value("short"), "short");
    const std::string limit(kLogValueLimit, 'a');
    EXPECT_EQ(log_value(limit), limit);
    // One byte over the limit is enough to cut, and the number is the length before the cut: 512 +
    // 1 = 513.
    EXPECT_EQ(log_value(limit + "b"), limit + "...(513 bytes)");
    const std::string mib(1 << 20, 'x');
    EXPECT_EQ(log_value(mib), std::string(kLogValueLimit, 'x') + "...(1048576 bytes)");
}

TEST(RetryLog, RepeatedFailuresBackOff) {
    const int level = current_loglevel();
    // The expected output has both [WARN] and [ERROR] lines, so the level is fixed here and put
    // back at the end.
    set_current_loglevel(4);
    RetryLog log(milliseconds(500), milliseconds(60000));
    testing::internal::CaptureStderr();
    std::vector<bool> written;
    for (int i = 0; i < 10; ++i) written.push_back(attempt(log, "down: refused", true));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, std::vector<bool>({true, true, true, false, false, false, false, false, false, false}));
    EXPECT_EQ(count(out, "[ERROR] down: refused\n"), 3u) << out;

    // After the pause one is written again, with what was left out.
    std::this_thread::sleep_for(milliseconds(550));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(attempt(log, "down: refused", true));
    EXPECT_FALSE(attempt(log, "down: refused", true));
    out = testing::internal::GetCapturedStderr();
    // Ten attempts less the three written leave 7. The second attempt above came right after the
    // written one and is held back again.
    EXPECT_EQ(out, "[WARN] 7 more attempts failed the same way (not logged)\n[ERROR] down: refused\n");

    // The pause has doubled to 1 s: 600 ms later still nothing.
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_FALSE(attempt(log, "down: refused", true));

    // Another failure is written at once; so is a success, which ends the run.
    testing::internal::CaptureStderr();
    // The 2 reported below are the attempts held back since the last written line, one right after
    // it and one 600 ms later. The new text starts its own run, so its repeat is written too.
    EXPECT_TRUE(attempt(log, "down: timed out", true));
    EXPECT_TRUE(attempt(log, "down: timed out", true));
    EXPECT_TRUE(attempt(log, "up", false));
    // The same text was held back before, but the success in between ended that run, so it is
    // written without a pause.
    EXPECT_TRUE(attempt(log, "down: refused", true));
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "[WARN] 2 more attempts failed the same way (not logged)\n[ERROR] down: timed out\n"
              "[ERROR] down: timed out\n[ERROR] up\n[ERROR] down: refused\n");
    set_current_loglevel(level);
}

TEST(RetryLog, HoldsBackOnlyItsOwnThread) {
    RetryLog log;
    // Uses up the failures written in full, before the capture starts, so that the next "same" is
    // held back.
    for (int i = 0; i < RetryLog::kInFull; ++i) attempt(log, "same", true);
    testing::internal::CaptureStderr();
    {
        RetryLog::Attempt a(log);
        LOG_ERROR("same");
        // Logged and joined while the attempt on this thread is still open, so the line must
        // bypass its held lines.
        std::thread([] { LOG_ERROR("from another thread"); }).join();
        EXPECT_FALSE(a.finish(true));
    }
    // An attempt that ends without finish() (an exception) keeps its lines.
    try {
        RetryLog::Attempt a(log);
        LOG_ERROR("before the throw");
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[ERROR] from another thread\n[ERROR] before the throw\n");
}

}  // namespace
