// The period every path grants, as its clients see it on a running Pellamar (-simtype valdo, the
// private database, a started resting adult): an application's published subscription (2/6) and
// control subscription (2/7) over the UI port, an RHM peer's SIM_SUBSCRIBE over the RHM port, and
// the instructor tool's `watch`. One rule for all (at least the variable's own rate, at least
// 12 ms, at most 72 s, rounded down to a group period), nonsense periods at its edges; what each
// reply carries is the period granted.
//
// And the subscriptions the service refuses whole (a count the body does not hold, names the
// patient does not carry): each is one WARNING naming the requester's connection, the patient and
// the names, each is answered with its reply (262, 263) of the request's patient, count 0 and no
// entries, and the connection goes on. A subscription of more names than one reply can hold is
// answered with those that fit and the rest said.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tools/mannequin/process/MannequinSession.h"
#include "InstructorClient.h"
#include "InstructorToolRun.h"

namespace subscription_period_system_test {

using namespace std::chrono_literals;
using namespace pellamartest;

namespace {

constexpr int32_t kOwnRate = -1;  // expected: the period granted for period 0 (the variable's own rate)

struct PeriodCase {
    int64_t requested;  // the period word sent (µs, as a 32-bit word)
    int32_t granted;    // or kOwnRate
};

std::string hexId(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

void appendName(std::vector<uint8_t>& body, const std::string& name) {
    char field[32] = {};
    name.copy(field, sizeof field - 1);
    body.insert(body.end(), field, field + sizeof field);
}

// The granted period of `name` in the 2/7 reply to a control subscription of it at `period`;
// -1 when no reply came.
int32_t controlPeriod(instructor::InstructorClient& c, int32_t patient, const std::string& name, int32_t period) {
    std::vector<uint8_t> body = instructor::wordsBody({patient, 1, period});
    appendName(body, name);
    if (!c.send(2, 7, body)) return -1;
    auto reply = c.waitFor(
        [patient](const instructor::AppMessage& m) {
            int32_t id = 0;
            return m.protocol == 1 && m.category == 2 && m.code == 263 && m.integer(0, &id) && id == patient;
        },
        kAnswer);
    int32_t id = 0;
    std::vector<instructor::SubscribedVariable> granted;
    if (!reply || !instructor::decodeControlReply(*reply, &id, &granted)) return -1;
    for (const auto& g : granted)
        if (g.name == name) return g.period;
    return -1;
}

int32_t publishedPeriod(instructor::InstructorClient& c, int32_t patient, const std::string& name, int32_t period) {
    auto granted = c.subscribe(patient, {name}, period, kAnswer);
    if (!granted) return -1;
    for (const auto& g : *granted)
        if (g.name == name) return g.period;
    return -1;
}

int32_t rhmPeriod(mannequin::Client& c, uint32_t controller, const std::string& name, uint32_t period,
                  uint32_t fallback = 0) {
    const auto grants = subscribe(c, controller, {{name, period, fallback, 0}});
    const auto* g = grantFor(grants, name);
    return g != nullptr ? static_cast<int32_t>(g->period) : -1;
}

// Runs `cases` through `grant` (request -> granted): the variable's own rate first (period 0),
// then every case against the table.
template <typename Grant>
void expectTable(const char* path, const std::vector<PeriodCase>& cases, Grant grant, MannequinSession& s) {
    SCOPED_TRACE(path);
    const int32_t own = grant(0);
    ASSERT_GE(own, 12000) << "period 0 not answered with the variable's own rate\n" << s.output();
    ASSERT_LE(own, 1200000);
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.requested);
        const int32_t expected = c.granted == kOwnRate ? own : c.granted;
        EXPECT_EQ(grant(static_cast<int32_t>(static_cast<uint32_t>(c.requested))), expected);
    }
}

}  // namespace

TEST(SubscriptionPeriodSystem, EveryPathGrantsByTheOneRuleAndSaysWhatItGranted) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    instructor::InstructorClient& ui = s.instructor;
    const int32_t patient = s.patient;

    // Requests every path reads alike: below the variable's own rate, rounded down, the edges.
    const std::vector<PeriodCase> common = {
        {1, kOwnRate},          {11999, kOwnRate},       {1200000, 1200000},     {5000000, 1200000},
        {6000000, 6000000},     {50000000, 36000000},    {72000000, 72000000},   {100000000, 72000000},
        {2147483000, 72000000},
    };
    auto with = [&](std::vector<PeriodCase> more) {
        more.insert(more.begin(), common.begin(), common.end());
        return more;
    };
    // 2/6: INT_MAX is "keep only" and a negative period "on change, looked at every |period|".
    expectTable("2/6 HR",
                with({{INT_MAX, kOwnRate}, {-5, kOwnRate}, {-5000000, 1200000}, {INT_MIN, 72000000}}),
                [&](int32_t period) { return publishedPeriod(ui, patient, "HR", period); }, s);
    // 2/7: every word is a period; INT_MAX is past the maximum, a negative one below the minimum.
    expectTable("2/7 HR_FACTOR", with({{INT_MAX, 72000000}, {-5, kOwnRate}, {INT_MIN, kOwnRate}}),
                [&](int32_t period) { return controlPeriod(ui, patient, "HR_FACTOR", period); }, s);

    // An RHM peer: a patient variable (granted its rate by the patient's core service, then the
    // same rule) and an engine item of its own (12 ms).
    uint32_t controller = 0;
    auto rhm = s.connectStandIn(&controller);
    ASSERT_TRUE(rhm) << s.output();
    const auto rhmCases = with({{0x7FFFFFFE, 72000000}, {0x80000005u, kOwnRate}, {0xFFFFFFFFu, kOwnRate}});
    expectTable("SIM_SUBSCRIBE HR", rhmCases,
                [&](int32_t period) { return rhmPeriod(*rhm, controller, "HR", static_cast<uint32_t>(period)); }, s);
    expectTable("SIM_SUBSCRIBE HW_PATSPEED", rhmCases,
                [&](int32_t period) {
                    return rhmPeriod(*rhm, controller, "HW_PATSPEED", static_cast<uint32_t>(period));
                },
                s);
    // On change with a fallback period: the fallback is granted by the same rule.
    EXPECT_EQ(rhmPeriod(*rhm, controller, "HW_PATSPEED", 0, 5000000), 1200000);
    EXPECT_EQ(rhmPeriod(*rhm, controller, "HW_PATSPEED", 0, 0xFFFFFFFFu), 12000);

    // The instructor tool prints what was granted, not what it asked for: 5 s is 1.2 s, its
    // longest period (2147483 ms) is 72 s (its first value comes at once all the same).
    const std::string id = hexId(patient);
    for (const auto& [asked, said] : {std::pair{"5000", "# HR every 1200 ms"}, std::pair{"2147483", "# HR every 72000 ms"}}) {
        SCOPED_TRACE(asked);
        const systemtest::ToolRun r =
            systemtest::runTool(s.base, std::string("--csv watch ") + id + " HR --period-ms " + asked + " --count 1",
                                "subscription-period");
        EXPECT_EQ(r.code, 0) << r.err << s.output();
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
    rhm.reset();
    s.end();
}

TEST(SubscriptionPeriodSystem, ASubscriptionRefusedWholeOrInPartIsSaidNamingWhoAndWhatAndTheConnectionGoesOn) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    instructor::InstructorClient& ui = s.instructor;
    const int32_t patient = s.patient;
    const std::string who = "(connection " + std::to_string(ui.sessionConnection()) + "): ";
    const std::string of = "; the request was for patient " + hexId(patient);

    std::vector<uint8_t> tooMany = instructor::wordsBody({patient, 1000, 120000, 0});
    appendName(tooMany, "HR");
    std::vector<uint8_t> unknownControl = instructor::wordsBody({patient, 1, 120000});
    appendName(unknownControl, "NO_SUCH_VARIABLE");
    std::vector<uint8_t> unknownPublished = instructor::wordsBody({patient, 2, 120000, 0});
    appendName(unknownPublished, "NO_SUCH_VARIABLE");
    {
        const std::vector<uint8_t> second = instructor::wordsBody({120000, 0});
        unknownPublished.insert(unknownPublished.end(), second.begin(), second.end());
        appendName(unknownPublished, "NOR_THIS_ONE");
    }
    const struct {
        const char* what;
        int32_t code;
        std::vector<uint8_t> body;
        std::string said;
    } cases[] = {
        {"a subscription counting 1000 names with one", 6, tooMany,
         who + "patient data request (2/6): malformed body (56 bytes with its header)" + of +
             ", names \"HR\" and 999 more (1 of 1000 in the body)"},
        {"a control subscription of an unknown name", 7, unknownControl,
         who + "patient data request (2/7): no variable of the list could be subscribed" + of +
             ", names \"NO_SUCH_VARIABLE\""},
        {"a subscription of unknown names only", 6, unknownPublished,
         who + "patient data request (2/6): no variable of the list could be subscribed" + of +
             ", names \"NO_SUCH_VARIABLE\", \"NOR_THIS_ONE\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t from = s.process().lines().size();
        ASSERT_TRUE(ui.send(2, c.code, c.body));
        EXPECT_TRUE(s.process().waitForLine(c.said, kAnswer, from)) << "no WARNING \"" << c.said << "\"\n"
                                                                    << s.output();
        // Nothing was granted, and the requester hears so: the reply of its code with its patient,
        // count 0, no entries, read by the tool's own decoders.
        const int32_t replyCode = c.code == 7 ? 263 : 262;
        const auto reply = ui.waitFor(
            [&](const instructor::AppMessage& m) {
                int32_t id = 0;
                return m.protocol == 1 && m.category == 2 && m.code == replyCode && m.integer(0, &id) && id == patient;
            },
            kAnswer);
        if (!reply) {
            ADD_FAILURE() << "no reply 2/" << replyCode << "\n" << s.output();
        } else {
            int32_t id = 0;
            int32_t count = -1;
            std::vector<instructor::SubscribedVariable> granted(1);
            EXPECT_TRUE(reply->integer(4, &count));
            EXPECT_EQ(count, 0);
            EXPECT_EQ(reply->body.size(), 8u);
            EXPECT_TRUE(c.code == 7 ? instructor::decodeControlReply(*reply, &id, &granted)
                                    : instructor::decodeSubscribeReply(*reply, &id, &granted));
            EXPECT_EQ(id, patient);
            EXPECT_TRUE(granted.empty());
        }
        // The connection goes on: its next question is answered, and a subscription of a name the
        // patient carries is granted.
        ASSERT_TRUE(ui.listPatients(kAnswer)) << s.output();
        EXPECT_EQ(publishedPeriod(ui, patient, "HR", 5000000), 1200000) << s.output();
    }

    // A subscription of more names than one reply holds: the reply lists the 207 that fit (the
    // others are not subscribed), and the rest is said.
    const size_t from = s.process().lines().size();
    const auto granted = ui.subscribe(patient, std::vector<std::string>(230, "HR"), 5000000, kAnswer);
    ASSERT_TRUE(granted) << "no reply\n" << s.output();
    EXPECT_EQ(granted->size(), 207u);
    for (const auto& g : *granted) EXPECT_EQ(g.period, 1200000);
    const std::string said = who +
                             "patient data request (2/6): a reply holds at most 207 entries: the 23 names past them were "
                             "not subscribed" +
                             of + ", names \"HR\", \"HR\", \"HR\", \"HR\" and 226 more";
    EXPECT_TRUE(s.process().waitForLine(said, kAnswer, from)) << "no WARNING \"" << said << "\"\n" << s.output();
    s.end();
}

}  // namespace subscription_period_system_test
