// The WARNING of a refused application request: it names the sender and the command, and one
// sender repeating bad requests is held to its limit without silencing another sender.
#include "LogCapture.h"
#include "ORVACSServiceAgent.h"
#include "ORVARequestRefusals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

// What a refused request named, as its line says it: the patient, then the handles of a change
// or the names of a subscription (the first four, then how many more; fewer in the body than
// counted is said); a command that names no patient says nothing more.
TEST(RequestRefusalsTest, TheLineNamesThePatientAndTheHandlesOrNamesTheRequestListed) {
    const auto words = [](std::initializer_list<int32_t> w) {
        std::vector<uint8_t> b;
        for (int32_t v : w) {
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            b.insert(b.end(), p, p + 4);
        }
        return b;
    };
    const auto name = [](std::vector<uint8_t> b, const char* text) {
        char field[32] = {};
        std::snprintf(field, sizeof field, "%s", text);
        b.insert(b.end(), field, field + 32);
        return b;
    };
    const auto subscribe = [&](int32_t count, std::initializer_list<const char*> names, bool control) {
        std::vector<uint8_t> b = words({0x00010000, count});
        for (const char* n : names) {
            const std::vector<uint8_t> head = control ? words({120000}) : words({120000, 0});
            b.insert(b.end(), head.begin(), head.end());
            b = name(b, n);
        }
        return b;
    };
    const struct {
        const char* what;
        int32_t code;
        std::vector<uint8_t> body;
        std::string said;
    } cases[] = {
        {"a change of one handle", 8, words({0x00010000, 0, 1, 977, 0}), "patient 0x00010000, handles 977"},
        {"a change of six handles", 56, words({0x00010000, 0, 6, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}),
         "patient 0x00010000, handles 1, 2, 3, 4 and 2 more"},
        {"a timed change (12-byte items)", 18, words({0x00010000, 0, 2, 5, 0, 100, 6, 0, 100}),
         "patient 0x00010000, handles 5, 6"},
        {"a change counting more items than it holds", 8, words({0x00010000, 0, 1000, 977, 0}),
         "patient 0x00010000, handles 977 and 999 more (1 of 1000 in the body)"},
        {"a subscription", 6, subscribe(2, {"HR", "NO_SUCH_VARIABLE"}, false),
         "patient 0x00010000, names \"HR\", \"NO_SUCH_VARIABLE\""},
        {"a control subscription (36-byte items)", 7, subscribe(1, {"HR_FACTOR"}, true),
         "patient 0x00010000, names \"HR_FACTOR\""},
        {"a stop", 14, words({0x00010000}), "patient 0x00010000"},
        {"a list request names no patient", 1, words({0x00010000}), ""},
        {"an empty body", 8, {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cdmDescribeRequest(c.code, c.body.empty() ? nullptr : c.body.data(), static_cast<int32_t>(c.body.size())),
                  c.said)
            << c.what;
    }
    // The line carries it after the reason.
    CSServiceAgent a;
    makeSender(&a, 0x47, 907);
    LogCapture log;
    ASSERT_TRUE(cdmLogRefusal(&a, 2, 8, "the changes were refused", "patient 0x00010000, handles 977"));
    EXPECT_EQ(log.count("patient data values (2/8): the changes were refused; the request was for patient 0x00010000, "
                        "handles 977"),
              1);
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
