// Requests longer than the core service takes (its 10004-byte message buffer), under the frame
// limit of the stream: each is refused whole at once, said in one WARNING naming the requester,
// the request and why, and a request that has a reply (the subscriptions 2/6, 2/7) gets it
// (count 0, no entries) well within a client's time-out. The connection goes on. The instructor
// tool refuses a `watch` of more names than one request carries at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tools/mannequin/process/MannequinSession.h"
#include "InstructorClient.h"
#include "InstructorToolRun.h"

namespace long_request_system_test {

using namespace std::chrono_literals;
using namespace pellamartest;

namespace {

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// {patient, count, count x {period[, word], name[32]}}: `word` false for a control subscription.
std::vector<uint8_t> subscriptionBody(int32_t patient, int32_t count, bool word) {
    std::vector<uint8_t> body = instructor::wordsBody({patient, count});
    for (int32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> head = word ? instructor::wordsBody({120000, 0}) : instructor::wordsBody({120000});
        body.insert(body.end(), head.begin(), head.end());
        char field[32] = {};
        std::snprintf(field, sizeof field, "HR");
        body.insert(body.end(), field, field + sizeof field);
    }
    return body;
}

}  // namespace

TEST(LongRequestSystem, ARequestAboveTheMessageBufferIsRefusedAtOnceSaidAndAnswered) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    instructor::InstructorClient& ui = s.instructor;
    const int32_t patient = s.patient;
    const std::string who = "(connection " + std::to_string(ui.sessionConnection()) + "): ";

    // From the first count whose request (12-byte header and body) passes 10004 bytes to the
    // largest that one frame carries (10218 bytes with the frame's 32 and the header's 12).
    const struct {
        int32_t code;
        int32_t count;
    } cases[] = {{6, 250}, {6, 254}, {7, 278}, {7, 282}};
    for (const auto& c : cases) {
        SCOPED_TRACE("2/" + std::to_string(c.code) + " of " + std::to_string(c.count) + " names");
        const std::vector<uint8_t> body = subscriptionBody(patient, c.count, c.code == 6);
        ASSERT_GT(12 + body.size(), 10004u);
        ASSERT_LE(32 + 12 + body.size(), static_cast<size_t>(instructor::FRAME_LIMIT));
        const size_t from = s.process().lines().size();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(ui.send(2, c.code, body));
        const int32_t replyCode = c.code == 7 ? 263 : 262;
        const auto reply = ui.waitFor(
            [&](const instructor::AppMessage& m) {
                int32_t id = 0;
                return m.protocol == 1 && m.category == 2 && m.code == replyCode && m.integer(0, &id) && id == patient;
            },
            kAnswer);
        ASSERT_TRUE(reply) << "no reply 2/" << replyCode << "\n" << s.output();
        // Answered at once, not after a client's time-out of 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
        int32_t count = -1;
        EXPECT_TRUE(reply->integer(4, &count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(reply->body.size(), 8u);
        const std::string said = who + "patient data request (2/" + std::to_string(c.code) + "): the request is " +
                                 std::to_string(12 + body.size()) +
                                 " bytes, above the 10004 bytes a request may have (a list too long for one "
                                 "message); the request was for patient " +
                                 hexId(patient) + ", names \"HR\", \"HR\", \"HR\", \"HR\" and " +
                                 std::to_string(c.count - 4) + " more";
        EXPECT_TRUE(s.process().waitForLine(said, kAnswer, from)) << "no WARNING \"" << said << "\"\n" << s.output();
        // The connection goes on: a subscription that fits is granted.
        const auto granted = ui.subscribe(patient, {"HR"}, 120000, kAnswer);
        ASSERT_TRUE(granted) << s.output();
        EXPECT_EQ(granted->size(), 1u);
    }

    // The tool: 300 names in one `watch` are refused at once, saying why.
    std::string names = "HR";
    for (int i = 1; i < 300; ++i) names += ",HR";
    const auto began = std::chrono::steady_clock::now();
    const systemtest::ToolRun r = systemtest::runTool(s.base, "--csv watch " + hexId(patient) + " " + names + " --count 1",
                                                      "long-request");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("refused: a subscription of 300 names is too long for one request (at most 248)"),
              std::string::npos)
        << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);

    // Lists that fit in one request but not in one reply (207 entries): refused at once as too
    // long, never asked (the names past the reply's room would read as unknown). The names are
    // the patient's own (its `variables`), distinct, the tool's probe not among them; a list of
    // exactly 207 is answered whole.
    const systemtest::ToolRun listed = systemtest::runTool(s.base, "variables " + hexId(patient), "long-request-variables");
    ASSERT_EQ(listed.code, 0) << listed.err;
    std::vector<std::string> carried;
    for (size_t at = 0; at < listed.out.size();) {
        const size_t end = listed.out.find('\n', at);
        const std::string name = listed.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!name.empty() && name != instructor::PROBE_VARIABLE) carried.push_back(name);
        at = end == std::string::npos ? listed.out.size() : end + 1;
    }
    const size_t requestRoom = static_cast<size_t>(instructor::SUBSCRIPTION_NAMES_MAX - 1);
    ASSERT_GE(carried.size(), requestRoom) << listed.out;
    for (size_t n : {size_t(207), size_t(208), size_t(209), size_t(230), requestRoom}) {
        SCOPED_TRACE(std::to_string(n) + " names");
        std::string list = carried[0];
        for (size_t i = 1; i < n; ++i) list += "," + carried[i];
        const auto asked = std::chrono::steady_clock::now();
        const systemtest::ToolRun w = systemtest::runTool(s.base, "--csv watch " + hexId(patient) + " " + list + " --count 1",
                                                          "long-request-reply");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
        if (n <= 207) {
            EXPECT_EQ(w.code, 0) << w.err;
            continue;
        }
        EXPECT_EQ(w.code, 1) << w.err;
        EXPECT_NE(w.err.find("refused: a subscription of " + std::to_string(n) +
                             " names is too long for one reply (at most 207)"),
                  std::string::npos)
            << w.err;
    }
    s.end();
}

}  // namespace long_request_system_test
