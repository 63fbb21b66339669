// Refusals a peer repeats are limited in the log, and what a limit held back is said once its
// window is over whether or not another refusal comes: a mannequin's refused publications (the
// RHM server's limit per connection) and an instructor's refused doses (the patient's limit per
// drug and cause), over the real ports of the running service. Every refusal is accounted for:
// the lines said, plus the counts their brackets give, are the refusals made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "../tools/mannequin/process/MannequinSession.h"
#include "ORVARequestRefusals.h"
#include "ORVASESimulatorDataController.h"
#include "RefusalLines.h"

namespace rhm_flood_system_test {

using namespace std::chrono_literals;
using namespace pellamartest;

namespace {

// The refusals the lines of `text` from `from` on that hold `what` account for: one each, and N
// more for a line that ends with "[N <bracket>".
int64_t accountedFor(const std::string& text, size_t from, const std::string& what, const std::string& bracket) {
    int64_t n = 0;
    size_t at = from;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find(what) == std::string::npos) continue;
        ++n;
        const size_t tail = line.rfind(" " + bracket);
        const size_t open = tail == std::string::npos ? std::string::npos : line.rfind('[', tail);
        if (open != std::string::npos) n += std::atoll(line.c_str() + open + 1);
    }
    return n;
}

int linesWith(const std::string& text, size_t from, const std::string& what) {
    int n = 0;
    size_t at = from;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (text.find(what, at) < end) ++n;
        at = end + 1;
    }
    return n;
}

// Waits (up to `limit`) until the refusals said account for `made`; the last count.
int64_t waitUntilAccounted(MannequinSession& s, size_t from, const std::string& what, const std::string& bracket,
                           int64_t made, std::chrono::seconds limit) {
    int64_t said = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
        said = accountedFor(s.output(), from, what, bracket);
        if (said >= made || std::chrono::steady_clock::now() >= deadline) return said;
        std::this_thread::sleep_for(200ms);
    }
}

// A window of the limits and the flush's second, with room for a loaded machine.
constexpr auto kSaidWithin = 60s;

}  // namespace

// A mannequin that repeats a refused publication on its one connection, more often than its
// limit lets through in a window, and then asks nothing more: the connection stays open, and the
// requests the limit held back are said once the window is over ("[N more refused requests from
// this peer were not logged]" on the last one held back).
TEST(RhmFlood, RefusedPublicationsHeldBackAreSaidOnceTheirWindowIsOver) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.output();
    const size_t from = s.output().size();
    constexpr int kRequests = SDC_REFUSAL_LINES_PER_WINDOW + 7;
    int answered = 0;
    for (int k = 0; k < kRequests; ++k) {
        mannequin::Received reply;
        if (c->sendPublish(controller, {{"HW_RESET", 0, 0}}) &&
            c->receiveCode(2, mannequin::SIM_PUBLISH_REPLY, &reply, kReplyMs) == 1)
            ++answered;
    }
    EXPECT_EQ(answered, kRequests) << s.output();
    const std::string what = "publications refused, the reply lists the 0 granted: HW_RESET";
    const std::string bracket = "more refused requests from this peer were not logged]";
    const int64_t said = waitUntilAccounted(s, from, what, bracket, kRequests, kSaidWithin);
    EXPECT_LT(linesWith(s.output(), from, what), kRequests) << "the limit held nothing back";
    EXPECT_EQ(said, kRequests) << "refusals held back and never said\n" << s.output().substr(from);
    EXPECT_TRUE(c->connected()) << "said only because the connection ended";
    c->close();
    s.end();
}

// An instructor that gives a refused dose more often than the patient's limit of lines lets
// through, and then nothing more: the ones held back are said once the window is over ("[N more
// not logged]" on the last one held back).
TEST(RhmFlood, RefusedDosesHeldBackAreSaidOnceTheirWindowIsOver) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    const size_t from = s.output().size();
    constexpr int kDoses = com_kelmo::model::REFUSAL_LINES_PER_KEY + 3;
    // Sent back to back (as a client repeating its request does), well within one window.
    for (int k = 0; k < kDoses; ++k)
        ASSERT_TRUE(s.instructor.send(2, 19, instructor::drugBody(s.patient, "Adrenaline", -5.0f, 0))) << "dose " << k;
    const std::string what = "Refused dose of Adrenaline: -5 is not a finite number from 0 to 1e+06";
    const int64_t said = waitUntilAccounted(s, from, what, "more not logged]", kDoses, kSaidWithin);
    EXPECT_LT(linesWith(s.output(), from, what), kDoses) << "the limit held nothing back";
    EXPECT_EQ(said, kDoses) << "refusals held back and never said\n" << s.output().substr(from);
    s.end();
}

// An instructor that repeats a refused request (a stop of a patient this service does not have)
// more often than its sender's limit lets through in a window, and then nothing more on its still
// open session: the ones held back are said once the window is over ("[N more refusals from this
// sender were not logged]" on the last one held back), without another refusal to carry them.
TEST(RhmFlood, RefusedApplicationRequestsHeldBackAreSaidOnceTheirWindowIsOver) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    const size_t from = s.output().size();
    const int32_t unknown = s.patient + 40;  // this core service's node, no such patient
    constexpr int kRequests = REFUSAL_LINES_PER_WINDOW + 10;
    for (int k = 0; k < kRequests; ++k)
        ASSERT_TRUE(s.instructor.send(2, 14, instructor::wordsBody({unknown}))) << "stop " << k;
    const std::string what = "stop_patient (2/14): unknown patient";
    const int64_t said =
        waitUntilAccounted(s, from, what, "more refusals from this sender were not logged]", kRequests, kSaidWithin);
    EXPECT_LT(linesWith(s.output(), from, what), kRequests) << "the limit held nothing back";
    EXPECT_EQ(said, kRequests) << "refusals held back and never said\n" << s.output().substr(from);
    s.end();
}

}  // namespace rhm_flood_system_test
