// The WARNING of a refused application request: it names the sender and the command, and one
// sender repeating bad requests is held to its limit without silencing another sender.
#include "LogCapture.h"
#include "ORVACSServiceAgent.h"
#include "ORVARequestRefusals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An application agent as the refusal line reads it: its address (index, service type 3) and
// its connection. Each test takes senders of its own, so the per-sender windows start empty.
void makeSender(CSServiceAgent* a, int32_t index, int32_t connection) {
    a->index = index;
    a->serviceType = 3;
    a->connection = connection;
}

TEST(RequestRefusalsTest, TheLineNamesTheSenderTheCommandAndTheReason) {
    CSServiceAgent a;
    makeSender(&a, 0x41, 901);
    LogCapture log;
    ASSERT_TRUE(cdmLogRefusal(&a, 2, 14, "unknown patient 0x00050007"));
    const std::string expected =
        "Refused request from application 0x03000041 (connection 901): stop_patient (2/14): unknown patient 0x00050007";
    EXPECT_EQ(log.count(expected), 1) << (log.lines().empty() ? std::string("no line") : log.lines().back());
    EXPECT_EQ(log.count("WARNING"), 1);
}

TEST(RequestRefusalsTest, PatientDataMessagesAreNamedByWhatTheyCarry) {
    CSServiceAgent a;
    makeSender(&a, 0x44, 904);
    LogCapture log;
    const struct {
        int32_t code;
        const char* named;
    } cases[] = {{6, "patient data request (2/6)"},
                 {7, "patient data request (2/7)"},
                 {8, "patient data values (2/8)"},
                 {18, "patient data triples (2/18)"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(cdmLogRefusal(&a, 2, c.code, "unknown patient 0x00050009"));
        EXPECT_EQ(log.count(std::string("(connection 904): ") + c.named + ": unknown patient"), 1) << c.named;
    }
}

TEST(RequestRefusalsTest, ASenderPastItsLimitIsHeldBackAndAnotherSenderIsStillHeard) {
    CSServiceAgent noisy, quiet;
    makeSender(&noisy, 0x42, 902);
    makeSender(&quiet, 0x43, 903);
    LogCapture log;
    // Written lines until the first one held back. The window is long enough that the limit is
    // reached inside it; a window that ended on a very slow machine would only let more through,
    // which the bound of the loop still catches.
    int written = 0;
    bool held = false;
    for (int i = 0; i < 10 * REFUSAL_LINES_PER_WINDOW && !held; ++i) {
        if (cdmLogRefusal(&noisy, 2, 5, "unknown patient 0x00050009")) ++written;
        else held = true;
    }
    ASSERT_TRUE(held) << "a sender repeating a bad request was never held back";
    EXPECT_GE(written, REFUSAL_LINES_PER_WINDOW);
    EXPECT_EQ(log.count("(connection 902): pause_patient (2/5)"), written);
    // Another sender's refusal is said although the first one is past its limit.
    EXPECT_TRUE(cdmLogRefusal(&quiet, 2, 14, "unknown patient 0x00050009"));
    EXPECT_EQ(log.count("(connection 903): stop_patient (2/14)"), 1);
}

}  // namespace
