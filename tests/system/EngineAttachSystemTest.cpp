// The simulation engine drives one patient at a time, as the mannequin and an instructor see it:
// starts, pauses and stops of several patients leave the right one attached with the mannequin's
// ECG following it; a mannequin module's subscriptions follow each started patient; its long
// lists are answered; what the patient's session or the engine refuses is left out of the reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CSLog.h"
#include "../tools/mannequin/process/MannequinSession.h"
#include "ORVASESimulatorDataController.h"
#include "ORVASimulationEngineDataIdentifier.h"

namespace engine_attach_system_test {

using namespace std::chrono_literals;
using namespace pellamartest;

namespace {

constexpr int kWaitMs = 60000;

// The first `n` bound SE item names of the kinds asked for, in table order (the engine's own
// control items left out).
std::vector<std::string> itemNames(std::set<int32_t> kinds, size_t n) {
    static const std::set<std::string> engineItems{"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_SYSTEM_SHUTDOWN",
                                                   "HW_SHUTDOWN_NOW"};
    std::vector<std::string> names;
    if (buildSEDataTables() != 0 || bindSEDataTable() != 0) return names;
    std::set<std::string> seen;
    for (const SEDataItem& row : g_seDataTable) {
        if (names.size() == n) break;
        if (row.binding == nullptr || kinds.count(row.binding->kind) == 0) continue;
        const std::string name(row.binding->name, strnlen(row.binding->name, sizeof row.binding->name));
        if (name.empty() || name.size() > 31 || engineItems.count(name) || !seen.insert(name).second) continue;
        names.push_back(name);
    }
    return names;
}

// Reads value messages until the leading reset entry reads `ready` (0 running, 1 not).
bool resetReads(mannequin::Client& c, float ready, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        mannequin::Received r;
        if (c.receive(&r, 1000) < 0) return false;
        std::vector<mannequin::ValueEntry> entries;
        if (r.values(nullptr, &entries) && !entries.empty() && entries[0].id == 0 && entries[0].value() == ready)
            return true;
    }
    return false;
}

// Reads value messages until the leading reset entry reads `ready` and the speed item (on
// change, `speed` its last value known) reads `wanted`.
bool engineFollows(mannequin::Client& c, uint32_t speedId, float* speed, float ready, float wanted, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    float reset = -1.0f;
    while (std::chrono::steady_clock::now() < deadline) {
        mannequin::Received r;
        if (c.receive(&r, 1000) < 0) return false;
        std::vector<mannequin::ValueEntry> entries;
        if (!r.values(nullptr, &entries) || entries.empty()) continue;
        if (entries[0].id == 0) reset = entries[0].value();
        for (size_t i = 1; i < entries.size(); ++i)
            if (entries[i].id == speedId) *speed = entries[i].value();
        if (reset == ready && *speed == wanted) return true;
    }
    return false;
}

// The number of lines of `text` from `from` on that hold `what`.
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

// True once the item took `distinct` different values.
bool keepsChanging(mannequin::Client& c, uint32_t id, size_t distinct, int timeoutMs) {
    std::set<float> values;
    return watchValues(c, timeoutMs, [&](const mannequin::ValueEntry& e) {
        if (e.id == id) values.insert(e.value());
        return values.size() >= distinct;
    });
}

int32_t openPatient(MannequinSession& s) {
    auto opened = s.instructor.openFromProfile(kRestingAdultProfile, kAnswer);
    if (!opened || *opened == instructor::NO_ID) return instructor::NO_ID;
    s.instructor.subscribeEvents(*opened);
    return *opened;
}

std::string refusal(int32_t refused, int32_t owner) {
    return "Patient " + com_kelmo::csHexId(refused) + " not attached: the simulation engine drives patient " +
           com_kelmo::csHexId(owner);
}

}  // namespace

// The sequences that wedged the engine (a stopped patient's neighbour paused and resumed) and
// hijacked it (a start while the attached patient was paused) end with the patient that should
// be attached attached, and the mannequin's ECG moving with it.
TEST(EngineAttachSystem, OnePatientAtATimeAndTheMannequinFollowsIt) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.output();
    EXPECT_GE(controller, 1u) << "the controller id is the core service's id";
    EXPECT_LE(controller, 32767u) << "the controller id is the core service's id";
    auto granted = subscribe(*c, controller, {{"HW_ECGLA", 0, 0, 0}});
    ASSERT_EQ(granted.size(), 1u) << s.output();
    const uint32_t ecg = granted[0].id;
    auto& ui = s.instructor;
    const int32_t d = s.patient;
    ASSERT_TRUE(keepsChanging(*c, ecg, 10, kWaitMs)) << s.output();

    // Wedge: E's start is refused while D runs; D stops; E's pause and resume do not touch the
    // engine, which says it is not running.
    const int32_t e = openPatient(s);
    ASSERT_NE(e, instructor::NO_ID);
    ASSERT_EQ(ui.start(e, kAnswer), 1);
    ASSERT_TRUE(s.process().waitForLine(refusal(e, d), 30s)) << s.output();
    ASSERT_TRUE(ui.stop(d, kAnswer)) << s.output();
    ASSERT_TRUE(ui.pause(e, true, kAnswer));
    ASSERT_TRUE(ui.pause(e, false, kAnswer));
    EXPECT_TRUE(resetReads(*c, 1.0f, kWaitMs)) << "the heartbeat says running with nothing attached";
    const int32_t f = openPatient(s);
    ASSERT_NE(f, instructor::NO_ID);
    ASSERT_EQ(ui.start(f, kAnswer), 1);
    EXPECT_TRUE(resetReads(*c, 0.0f, kWaitMs)) << s.output();
    EXPECT_TRUE(keepsChanging(*c, ecg, 10, kWaitMs)) << "the ECG stays frozen\n" << s.output();

    // Hijack: G starts while F is paused: refused; F's stop releases F's session, and the next
    // patient attaches.
    ASSERT_TRUE(ui.pause(f, true, kAnswer));
    EXPECT_TRUE(resetReads(*c, 1.0f, kWaitMs));
    const int32_t g = openPatient(s);
    ASSERT_NE(g, instructor::NO_ID);
    ASSERT_EQ(ui.start(g, kAnswer), 1);
    ASSERT_TRUE(s.process().waitForLine(refusal(g, f), 30s)) << s.output();
    ASSERT_TRUE(ui.stop(f, kAnswer));
    const int32_t h = openPatient(s);
    ASSERT_NE(h, instructor::NO_ID);
    ASSERT_EQ(ui.start(h, kAnswer), 1);
    EXPECT_TRUE(resetReads(*c, 0.0f, kWaitMs)) << s.output();
    EXPECT_TRUE(keepsChanging(*c, ecg, 10, kWaitMs)) << s.output();
    // Every attach so far compiled the module whole (H's compile is over: its ECG moves).
    EXPECT_EQ(linesWith(s.output(), 0, "Module compilation failed"), 0) << s.output();

    // A reset that leaves H paused is a pause for the engine: the reset entry and the speed the
    // control components follow say so; the resume undoes it. A reset that leaves a paused
    // patient running is a resume.
    auto speedGrant = subscribe(*c, controller, {{"HW_PATSPEED", 0, 0, 0}});
    ASSERT_EQ(speedGrant.size(), 1u) << s.output();
    const uint32_t speedId = speedGrant[0].id;
    float speed = speedGrant[0].value();
    EXPECT_EQ(speed, 1.0f);
    ASSERT_TRUE(ui.resetPatient(h, 0, kAnswer)) << s.output();
    EXPECT_TRUE(engineFollows(*c, speedId, &speed, 1.0f, 0.0f, kWaitMs)) << "a reset to paused\n" << s.output();
    ASSERT_TRUE(ui.pause(h, false, kAnswer));
    EXPECT_TRUE(engineFollows(*c, speedId, &speed, 0.0f, 1.0f, kWaitMs)) << "the resume after it\n" << s.output();
    ASSERT_TRUE(ui.pause(h, true, kAnswer));
    EXPECT_TRUE(engineFollows(*c, speedId, &speed, 1.0f, 0.0f, kWaitMs)) << "a pause\n" << s.output();
    ASSERT_TRUE(ui.resetPatient(h, 1, kAnswer)) << s.output();
    EXPECT_TRUE(engineFollows(*c, speedId, &speed, 0.0f, 1.0f, kWaitMs)) << "a reset to running\n" << s.output();
    EXPECT_TRUE(keepsChanging(*c, ecg, 10, kWaitMs)) << s.output();
    // Whom the engine drives now shows in the refusal of the next start.
    const int32_t j = openPatient(s);
    ASSERT_NE(j, instructor::NO_ID);
    ASSERT_EQ(ui.start(j, kAnswer), 1);
    EXPECT_TRUE(s.process().waitForLine(refusal(j, h), 30s)) << s.output();

    for (int32_t other : {e, g, j}) ui.stop(other, kAnswer);
    s.patient = h;
    s.end();
}

// A mannequin module's patient variables subscribed while no patient runs get the values of each
// patient started afterwards; a list over the session's limit is answered with what was granted,
// a list longer than one reply in several replies; the engine's own items cannot be published.
TEST(EngineAttachSystem, PeerItemsFollowEachStartAndEveryRequestIsAnswered) {
    MannequinSession s;
    s.start({"-simtype", "valdo"});
    ASSERT_TRUE(s.ready());
    auto& ui = s.instructor;
    ASSERT_TRUE(ui.stop(s.patient, kAnswer));
    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.output();
    ASSERT_TRUE(resetReads(*c, 1.0f, kWaitMs));

    // Before any patient runs: COPP and PTHORACIC on change.
    auto early = subscribe(*c, controller, {{"COPP", 0, 0, 0}, {"PTHORACIC", 0, 0, 0}});
    ASSERT_EQ(early.size(), 2u) << s.output();
    const uint32_t copp = grantFor(early, "COPP")->id;

    // Every patient variable, before a start: more than the session the next start opens holds.
    // What is granted is within that room and is taken up at the start (each one arrives on its
    // period); the rest is refused in the replies, one WARNING per request and none per item.
    const auto variables = itemNames({2, 3}, 287);
    ASSERT_EQ(variables.size(), 287u);
    size_t mark = s.output().size();
    std::set<uint32_t> granted;
    for (size_t from : {size_t(0), size_t(144)}) {
        std::vector<mannequin::SubscribeRequest> part;
        for (size_t k = from; k < std::min<size_t>(from + 144, variables.size()); ++k)
            part.push_back({variables[k], 120000, 0, 0});
        for (const auto& g : subscribe(*c, controller, part)) granted.insert(g.id);
    }
    EXPECT_GT(granted.size(), 0u) << s.output();
    EXPECT_LT(granted.size(), 287u) << "granted beyond the session's room";
    EXPECT_EQ(linesWith(s.output(), mark, "no patient running"), 0) << s.output().substr(mark);
    EXPECT_LE(linesWith(s.output(), mark, "WARNING"), 2) << s.output().substr(mark);
    mark = s.output().size();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int32_t p = openPatient(s);
        ASSERT_NE(p, instructor::NO_ID);
        ASSERT_EQ(ui.start(p, kAnswer), 1);
        if (round == 0) {
            std::set<uint32_t> arrived;
            EXPECT_TRUE(watchValues(*c, kWaitMs, [&](const mannequin::ValueEntry& e) {
                if (granted.count(e.id)) arrived.insert(e.id);
                return arrived.size() == granted.size();
            })) << arrived.size() << " of " << granted.size() << " arrived\n" << s.output();
            EXPECT_EQ(linesWith(s.output(), mark, "could not be taken up"), 0) << s.output().substr(mark);
            EXPECT_EQ(linesWith(s.output(), mark, "Subscription Failed"), 0) << s.output().substr(mark);
        }
        EXPECT_TRUE(keepsChanging(*c, copp, 3, kWaitMs)) << "COPP never updated\n" << s.output();
        s.patient = p;
        if (round == 0) {
            ASSERT_TRUE(ui.stop(p, kAnswer));
        }
    }

    // 287 patient variables while a patient runs: more than its session holds. The replies list
    // what was granted, and every granted one has its own id.
    // One request holds at most 226 entries: two requests, 144 and 143.
    std::set<uint32_t> ids;
    size_t grants = 0;
    const size_t refusalsFrom = s.process().lines().size();
    for (size_t from : {size_t(0), size_t(144)}) {
        std::vector<mannequin::SubscribeRequest> part;
        for (size_t k = from; k < std::min<size_t>(from + 144, variables.size()); ++k)
            part.push_back({variables[k], 120000, 0, 0});
        auto g = subscribe(*c, controller, part);
        grants += g.size();
        for (const auto& x : g) ids.insert(x.id);
    }
    EXPECT_GT(grants, 0u) << s.output();
    EXPECT_LT(grants, 287u) << "granted beyond the session's variables";
    EXPECT_EQ(ids.size(), grants);
    // The second request's refusal, logged by now or soon: the count below starts after it.
    EXPECT_TRUE(s.process().waitForLine(" of 143 subscriptions refused, the reply lists the ", 30s, refusalsFrom))
        << s.output();

    // A peer that repeats an over-room request at once: one WARNING per request at most, nothing
    // per item.
    mark = s.output().size();
    const size_t overFrom = s.process().lines().size();
    std::vector<mannequin::SubscribeRequest> over;
    for (size_t k = 0; k < 144; ++k) over.push_back({variables[k], 120000, 0, 0});
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(c->sendSubscribe(controller, over));
    for (int k = 0; k < 20; ++k) {
        mannequin::Received r;
        ASSERT_EQ(c->receiveCode(2, mannequin::SIM_SUBSCRIBE_REPLY, &r, kReplyMs), 1) << k;
    }
    EXPECT_TRUE(s.process().waitForLine(" of 144 subscriptions refused, the reply lists the ", 30s, overFrom))
        << s.output();
    EXPECT_LE(linesWith(s.output(), mark, "WARNING") + linesWith(s.output(), mark, "ERROR"), 20)
        << s.output().substr(mark);

    // 200 engine items: two replies, 192 and 8 grants.
    const auto local = itemNames({48}, 200);
    ASSERT_EQ(local.size(), 200u);
    std::vector<mannequin::SubscribeRequest> two;
    for (const auto& n : local) two.push_back({n, 0, 0, 0});
    ASSERT_TRUE(c->sendSubscribe(controller, two));
    std::vector<size_t> sizes;
    for (int k = 0; k < 2; ++k) {
        mannequin::Received r;
        if (c->receiveCode(2, mannequin::SIM_SUBSCRIBE_REPLY, &r, kReplyMs) != 1) break;
        std::vector<mannequin::SubscribeGrant> g;
        ASSERT_TRUE(r.subscribeReply(nullptr, &g));
        sizes.push_back(g.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{192, 8})) << s.output();

    // The engine's reset, speed and flush items, and the ECG control's electrode outputs, are
    // refused, with one WARNING; the shutdown item is the mannequin's own.
    auto published = publish(*c, controller,
                             {{"HW_RESET", 0, 0}, {"HW_PATSPEED", 0, 0}, {"HW_FLUSH", 0, 0}, {"HW_ECGLA", 0, 0},
                              {"HW_ECGLL", 0, 0}, {"HW_SYSTEM_SHUTDOWN", 0, 0}});
    for (const char* refused : {"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_ECGLA", "HW_ECGLL"})
        EXPECT_EQ(grantFor(published, refused), nullptr) << refused;
    EXPECT_NE(grantFor(published, "HW_SYSTEM_SHUTDOWN"), nullptr) << s.output();
    EXPECT_TRUE(s.process().waitForLine("5 of 6 publications refused", 10s)) << s.output();
    EXPECT_TRUE(resetReads(*c, 0.0f, kWaitMs)) << "the patient runs";

    // A peer that reconnects for each batch of refused requests gets no new allowance of WARNINGs
    // with each connection: 50 connections of one address, 25 refused publications each, every
    // one answered; the WARNINGs are bounded by the address's limit per 10 s, over the time they
    // took (a limit per connection alone would let through 20 from each, 1,000 in all).
    const size_t floodFrom = s.output().size();
    const auto floodBegan = std::chrono::steady_clock::now();
    constexpr int kPeers = 50;
    constexpr int kRequests = 25;
    int answered = 0;
    for (int peer = 0; peer < kPeers; ++peer) {
        uint32_t id = 0;
        auto again = s.connectStandIn(&id);
        ASSERT_TRUE(again) << "peer " << peer << "\n" << s.output();
        for (int k = 0; k < kRequests; ++k) {
            if (publish(*again, id, {{"HW_RESET", 0, 0}}).empty()) ++answered;  // refused: an empty reply
        }
        again->close();
    }
    EXPECT_EQ(answered, kPeers * kRequests) << "refused publications not answered";
    const auto floodSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodBegan).count();
    const int floodLines = linesWith(s.output(), floodFrom, "publications refused");
    const int allowed = static_cast<int>(SDC_REFUSAL_LINES_PER_SENDER + 1) * static_cast<int>(floodSeconds / 10 + 2);
    EXPECT_GT(floodLines, 0) << "the refusals were not said";
    EXPECT_LE(floodLines, allowed) << "a reconnecting peer's refusals are limited per connection only, "
                                   << floodSeconds << " s";
    std::printf("%d refused publications of %d connections: %d WARNINGs in %lld s\n", kPeers * kRequests, kPeers,
                floodLines, static_cast<long long>(floodSeconds));
    s.end();
}

}  // namespace engine_attach_system_test
