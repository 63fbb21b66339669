// The mannequin link of a running Pellamar as a mannequin module meets it: version, subscription
// and publication replies, a heartbeat each second, change messages, a published value that
// reaches the patient's items, eight connections at most, and a malformed message that closes
// only its own connection.
#include "MannequinSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

using namespace pellamartest;
using namespace std::chrono;

namespace {

TEST(MannequinLinkProcess, RepliesHeartbeatsChangesPublicationsAndConnectionLimits) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());

    uint32_t controller = 0;
    auto a = s.connectStandIn(&controller);
    ASSERT_TRUE(a) << "no heartbeat on the RHM port\n" << s.process().output();
    EXPECT_EQ(controller, 1u) << "the core service's id (1..32767), not its node address";

    // Version: "4.1.63" and the controller id.
    ASSERT_TRUE(a->sendVersion(controller));
    mannequin::Received reply;
    ASSERT_EQ(a->receiveCode(2, mannequin::SIM_VERSION_REPLY, &reply, kReplyMs), 1);
    uint32_t repliedId = 0, w1 = 0, w2 = 0;
    std::string version;
    ASSERT_TRUE(reply.versionReply(&repliedId, &version, &w1, &w2));
    EXPECT_EQ(version, "4.1.63");
    EXPECT_EQ(repliedId, controller);

    // Subscriptions: a periodic item at its class period, an on-change item, an unknown name
    // left out of the reply.
    auto granted = subscribe(*a, controller,
                             {{"HW_PATSPEED", 500000, 0, 100}, {"HW_CUFFR", 0, 0, 0}, {"NO_SUCH_ITEM", 0, 0, 0}});
    ASSERT_EQ(granted.size(), 2u);
    const auto* speed = grantFor(granted, "HW_PATSPEED");
    const auto* cuffR = grantFor(granted, "HW_CUFFR");
    ASSERT_TRUE(speed && cuffR);
    EXPECT_EQ(speed->period, 120000u);
    EXPECT_EQ(speed->scale, 100);
    EXPECT_EQ(cuffR->period, 12000u) << "on change at the 12 ms class";
    EXPECT_NE(speed->id, cuffR->id);

    // A heartbeat each second: over 6 s of reading, between 3 and 9 heartbeats ({0,1,1} while the
    // patient runs), and the periodic item arrives as change messages led by the reset entry
    // with the running patient's speed 1 (scaled by 100).
    int heartbeats = 0, speedMessages = 0;
    bool badHeartbeat = false, badLead = false;
    float lastSpeed = -1.0f;
    for (auto deadline = steady_clock::now() + seconds(6); steady_clock::now() < deadline;) {
        mannequin::Received r;
        const int got = a->receive(&r, 200);
        ASSERT_GE(got, 0) << "the engine closed the connection";
        std::vector<mannequin::ValueEntry> e;
        if (got == 0 || !r.values(nullptr, &e)) continue;
        ASSERT_FALSE(e.empty());
        if (e.size() == 1) {
            ++heartbeats;
            badHeartbeat = badHeartbeat || e[0].id != 0 || e[0].scale != 1;
            continue;
        }
        badLead = badLead || e[0].id != 0;
        for (size_t i = 1; i < e.size(); ++i)
            if (e[i].id == speed->id) {
                ++speedMessages;
                lastSpeed = e[i].value();
            }
    }
    EXPECT_GE(heartbeats, 3);
    EXPECT_LE(heartbeats, 9);
    EXPECT_FALSE(badHeartbeat) << "a heartbeat is {0, 1, ready}";
    EXPECT_FALSE(badLead) << "change messages are led by the reset entry";
    EXPECT_GE(speedMessages, 6) << "HW_PATSPEED every 120 ms for 6 s (generous lower bound)";
    EXPECT_FLOAT_EQ(lastSpeed, 1.0f) << "the running patient's speed";

    // A second stand-in publishes HW_CUFFR; the value reaches the patient's item, which the first
    // stand-in sees as a change.
    uint32_t controller2 = 0;
    auto b = s.connectStandIn(&controller2);
    ASSERT_TRUE(b);
    auto published = publish(*b, controller2, {{"HW_CUFFR", 0, 0}, {"NO_SUCH_ITEM", 0, 0}});
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].name, "HW_CUFFR");
    ASSERT_TRUE(b->sendValues(controller2, {mannequin::valueEntry(published[0].id, 42.5f)}));
    float seenCuff = NAN;
    EXPECT_TRUE(watchValues(*a, 10000, [&](const mannequin::ValueEntry& e) {
        if (e.id == cuffR->id) seenCuff = e.value();
        return seenCuff == 42.5f;
    })) << "HW_CUFFR last seen " << seenCuff;

    // Eight peers at most: six more join a and b; the ninth is closed, the eight still answer.
    std::vector<std::unique_ptr<mannequin::Client>> more;
    for (int i = 0; i < 6; ++i) {
        uint32_t id = 0;
        more.push_back(s.connectStandIn(&id));
        ASSERT_TRUE(more.back()) << "peer " << i + 3;
    }
    // The engine accepts the ninth and closes it with a reset; on a busy machine the reset can
    // arrive before this side has seen its connect through, which then reports ECONNRESET (the
    // connection was made and closed: the same outcome). Refused or unanswered is a failure.
    mannequin::Client ninth;
    if (ninth.connect("127.0.0.1", static_cast<uint16_t>(s.base + 80), 5000)) {
        EXPECT_TRUE(ninth.waitClosed(15000)) << "the ninth connection stays open";
    } else {
        EXPECT_EQ(ninth.connectError(), ECONNRESET) << "the ninth connection was not made: " << std::strerror(ninth.connectError());
    }
    more.push_back(std::move(a));
    more.push_back(std::move(b));
    for (auto& c : more) {
        ASSERT_TRUE(c->sendVersion(controller));
        EXPECT_EQ(c->receiveCode(2, mannequin::SIM_VERSION_REPLY, &reply, kReplyMs), 1);
    }

    // Malformed messages close their own connection only; a bystander is still answered. A frame
    // length of 8 is refused by the connection's framing, an element code of 9 by the agent.
    struct Malformed {
        const char* what;
        size_t byte;  // the byte set to `value`
        uint8_t value;
        const char* logLine;
    };
    const Malformed cases[] = {{"frame length 8", 3, 8, "Frame length 8 from 127.0.0.1:"},
                               {"element code 9", 15, 9, "malformed message"}};
    size_t sender = 0;
    for (const Malformed& m : cases) {
        SCOPED_TRACE(m.what);
        std::vector<uint8_t> bad = mannequin::frame(2, mannequin::SIM_VERSION, mannequin::versionPayload(controller));
        if (m.byte == 3) bad[0] = bad[1] = bad[2] = 0;
        bad[m.byte] = m.value;
        ASSERT_TRUE(more[sender]->sendRaw(bad));
        EXPECT_TRUE(more[sender]->waitClosed(15000)) << "the sender of the malformed message is still connected";
        ASSERT_TRUE(more[sender + 1]->sendVersion(controller));
        EXPECT_EQ(more[sender + 1]->receiveCode(2, mannequin::SIM_VERSION_REPLY, &reply, kReplyMs), 1);
        EXPECT_TRUE(s.process().waitForLine(m.logLine, seconds(10))) << s.process().output();
        sender += 2;
    }

    // Its slot is free again: a new peer gets in.
    uint32_t again = 0;
    std::unique_ptr<mannequin::Client> newcomer;
    for (auto deadline = steady_clock::now() + seconds(20); !newcomer && steady_clock::now() < deadline;)
        newcomer = s.connectStandIn(&again);
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(newcomer->sendVersion(controller));
    EXPECT_EQ(newcomer->receiveCode(2, mannequin::SIM_VERSION_REPLY, &reply, kReplyMs), 1);

    more.clear();
    newcomer.reset();
    s.end();
}

}  // namespace
