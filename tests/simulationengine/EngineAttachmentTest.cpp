// One attached patient at a time, and what follows it: the patient events acting on the attached
// patient only, a peer's patient variables taken up again at every attach, refusals said in the
// reply, long lists answered in several replies, data-controller passes that catch up, and the
// pass-through components pairing their items by name.
#include "CSLog.h"
#include "RHMTestSupport.h"

#include "LogCapture.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASERHMServiceSimProtoAction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace setest;
using namespace rhmtest;
using mannequin::frame;

namespace {

// Engine-local items (kind 48) other than the engine's own control items, in name order.
std::vector<std::string> localNames(ORVASimulationEnginePatient* sep, size_t n) {
    const std::set<std::string> skip{"HW_RESET", "HW_PATSPEED", "HW_FLUSH", "HW_SYSTEM_SHUTDOWN", "HW_SHUTDOWN_NOW"};
    std::vector<std::string> names;
    for (const auto& [name, sepId] : sep->infoByName) {
        const SEPatientDataInfo* info = findSEPatientItem(sep, name.c_str());
        if (names.size() == n) break;
        if (info != nullptr && info->kind == 48 && name.size() < 31 && skip.count(name) == 0) names.push_back(name);
    }
    return names;
}

// The entries of every value message the agent sent (the leading reset entry left out).
std::vector<mannequin::ValueEntry> sentValues(LocalAgent& a) {
    std::vector<mannequin::ValueEntry> all;
    for (const auto& r : a.sent()) {
        std::vector<mannequin::ValueEntry> entries;
        if (!r.values(nullptr, &entries)) continue;
        all.insert(all.end(), entries.begin() + (entries.empty() ? 0 : 1), entries.end());
    }
    return all;
}

constexpr int32_t kD = kPatient, kE = kPatient + 1, kF = kPatient + 2;

}  // namespace

// The event sequences that once wedged or hijacked the engine end with the right patient
// attached; a refused start names both patients once; a stop releases its own session.
TEST(EngineAttachment, PatientEventsActOnTheAttachedPatientOnly) {
    enum { START = 274, PAUSE = 275, STOP = 276, SPEED = 279 };
    struct Step {
        int32_t code, patient, word;  // word: the pause state (275), 1 otherwise
        int32_t attached, state;      // afterwards
        int refusals;                 // WARNING lines naming both patients, so far
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    } sequences[] = {
        {"wedge",
         {{START, kD, 1, kD, SEP_STATE_ATTACHED, 0},
          {START, kE, 1, kD, SEP_STATE_ATTACHED, 1},
          {STOP, kD, 1, SEP_NO_PATIENT, SEP_STATE_DETACHED, 1},
          {PAUSE, kE, 1, SEP_NO_PATIENT, SEP_STATE_DETACHED, 1},
          {PAUSE, kE, 0, SEP_NO_PATIENT, SEP_STATE_DETACHED, 1},
          {SPEED, kE, 1, SEP_NO_PATIENT, SEP_STATE_DETACHED, 1},
          {START, kF, 1, kF, SEP_STATE_ATTACHED, 1}}},
        {"hijack",
         {{START, kD, 1, kD, SEP_STATE_ATTACHED, 0},
          {PAUSE, kD, 1, kD, SEP_STATE_PAUSED, 0},
          {START, kE, 1, kD, SEP_STATE_PAUSED, 1},
          {PAUSE, kE, 0, kD, SEP_STATE_PAUSED, 1},
          {STOP, kE, 1, kD, SEP_STATE_PAUSED, 1},
          {STOP, kD, 1, SEP_NO_PATIENT, SEP_STATE_DETACHED, 1},
          {START, kE, 1, kE, SEP_STATE_ATTACHED, 1}}},
    };
    for (const Sequence& s : sequences) {
        EngineFixture f;
        f.patient.otherPatients = {kE, kF};
        LogCapture log;
        int step = 0;
        for (const Step& c : s.steps) {
            SCOPED_TRACE(std::string(s.name) + " step " + std::to_string(step++));
            std::vector<uint32_t> body{uint32_t(c.patient), uint32_t(c.word)};
            if (c.code == PAUSE) body.push_back(1);
            if (c.code == SPEED) body = {uint32_t(c.patient), 0x3F800000u, 1};
            dispatchEvent(f, c.code, body);
            EXPECT_EQ(getSEAttachedPatient(f.engine), c.attached);
            EXPECT_EQ(getSEPatientResetState(f.sep), c.state);
            // One engine session at a time, and each stop released its own.
            EXPECT_EQ(f.patient.opens - f.patient.closes, c.attached == SEP_NO_PATIENT ? 0 : 1);
            EXPECT_EQ(log.count("not attached: the simulation engine drives patient " + com_kelmo::csHexId(kD)),
                      c.refusals);
        }
        // The engine's reset item says what its state says: running only with a patient attached.
        EXPECT_EQ(f.item("HW_RESET"), 0.0f) << s.name;
    }
}

// A peer's patient variables subscribed before a patient starts are taken up at its attach, and
// again at the next patient's: the peer gets the values each patient's updates bring.
TEST(EngineAttachment, PeerSubscriptionsFollowEveryAttachedPatient) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    ORVASimulatorDataController* sdc = &a.agent.sdc;
    int32_t period = 0, fallback = 0, scale = 0;
    const SDCItemRequest request{nullptr, "HR", &period, &fallback, nullptr, &scale};
    const int32_t hr = addSDCItem(sdc, SDC_KIND_SUBSCRIPTION, &request);
    ASSERT_GT(hr, 0) << "kept while no patient runs";
    EXPECT_EQ(refreshSDCPatientItems(sdc), 0) << "nothing attached, nothing to take up";

    uint32_t tick = 0;
    for (float value : {88.0f, 91.0f}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(f.attach(), 0);
        ASSERT_EQ(runRHMAgentTick(&a.agent, ++tick), 0);
        a.sent();
        EXPECT_EQ(f.deliver(7, value), 0);  // HR is the patient's variable 7
        ASSERT_EQ(runRHMAgentTick(&a.agent, ++tick), 0);
        bool seen = false;
        for (const auto& e : sentValues(a)) seen = seen || (e.id == uint32_t(hr) && e.value() == value);
        EXPECT_TRUE(seen) << "the update of the attached patient did not reach the peer";
        EXPECT_EQ(refreshSDCPatientItems(sdc), 0) << "taken up once per attach";
        ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
        EXPECT_EQ(refreshSDCPatientItems(sdc), 0);
    }
}

// What a settled patient's session refuses, and the engine's own items, are left out of the reply
// with one WARNING per request naming the peer's refused items; the rest are granted.
TEST(EngineAttachment, RefusedItemsAreLeftOutOfTheReplyWithOneWarning) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    const auto local = localNames(f.sep, 1);
    ASSERT_EQ(local.size(), 1u);
    f.patient.refused = {"MAP"};
    ASSERT_EQ(f.attach(), 0);

    struct Case {
        bool publication;
        std::vector<std::string> asked, granted;
        std::string warning;
    } cases[] = {
        {false, {"HR", "MAP", "SAO2"}, {"HR", "SAO2"}, "1 of 3 subscriptions refused"},
        {true,
         {"HW_RESET", "HW_PATSPEED", "HW_SHUTDOWN_NOW", "HW_SYSTEM_SHUTDOWN", local[0]},
         {"HW_SYSTEM_SHUTDOWN", local[0]},
         "3 of 5 publications refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        LogCapture log;
        std::vector<std::string> names;
        if (c.publication) {
            std::vector<mannequin::PublishRequest> r;
            for (const auto& n : c.asked) r.push_back({n, 0, 0});
            ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(id, r))), 0);
            auto out = a.sent();
            ASSERT_EQ(out.size(), 1u);
            std::vector<mannequin::PublishGrant> grants;
            ASSERT_TRUE(out[0].publishReply(nullptr, &grants));
            for (const auto& g : grants) names.push_back(g.name);
        } else {
            std::vector<mannequin::SubscribeRequest> r;
            for (const auto& n : c.asked) r.push_back({n, 0, 0, 0});
            ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_SUBSCRIBE, mannequin::subscribePayload(id, r))), 0);
            auto out = a.sent();
            ASSERT_EQ(out.size(), 1u);
            std::vector<mannequin::SubscribeGrant> grants;
            ASSERT_TRUE(out[0].subscribeReply(nullptr, &grants));
            for (const auto& g : grants) names.push_back(g.name);
        }
        EXPECT_EQ(names, c.granted);
        EXPECT_EQ(log.count(c.warning), 1);
        EXPECT_EQ(log.count("WARNING"), 1) << "one line per request";
    }
    // A publication the peer was refused takes no value.
    const float reset = f.item("HW_RESET");
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_VALUES, mannequin::valuesPayload(id, {mannequin::valueEntry(2, 1.0f)}))), 0);
    runSDCPublicationPass(&a.agent.sdc, 10);
    EXPECT_EQ(f.item("HW_RESET"), reset);
}

// Lists longer than one reply holds are answered in several replies, every grant in one of them.
TEST(EngineAttachment, LongListsAreAnsweredInSeveralReplies) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const uint32_t id = a.controller();
    const auto names = localNames(f.sep, 210);
    ASSERT_EQ(names.size(), 210u) << "the table has fewer local items than the test needs";
    struct Case {
        bool publication;
        size_t count;
        std::vector<size_t> replies;
    } cases[] = {{false, 192, {192}}, {false, 200, {192, 8}}, {true, 208, {208}}, {true, 210, {208, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.publication ? " publications" : " subscriptions"));
        std::vector<std::string> asked(names.begin(), names.begin() + static_cast<long>(c.count));
        std::vector<uint8_t> payload;
        if (c.publication) {
            std::vector<mannequin::PublishRequest> r;
            for (const auto& n : asked) r.push_back({n, 0, 0});
            payload = mannequin::publishPayload(id, r);
        } else {
            std::vector<mannequin::SubscribeRequest> r;
            for (const auto& n : asked) r.push_back({n, 0, 0, 0});
            payload = mannequin::subscribePayload(id, r);
        }
        ASSERT_EQ(a.deliver(frame(2, c.publication ? mannequin::SIM_PUBLISH : mannequin::SIM_SUBSCRIBE, payload)), 0);
        std::vector<size_t> sizes;
        std::vector<std::string> granted;
        for (const auto& r : a.sent()) {
            uint32_t controller = 0;
            if (c.publication) {
                std::vector<mannequin::PublishGrant> g;
                ASSERT_TRUE(r.publishReply(&controller, &g));
                for (const auto& e : g) granted.push_back(e.name);
                sizes.push_back(g.size());
            } else {
                std::vector<mannequin::SubscribeGrant> g;
                ASSERT_TRUE(r.subscribeReply(&controller, &g));
                for (const auto& e : g) granted.push_back(e.name);
                sizes.push_back(g.size());
            }
            EXPECT_EQ(controller, id);
        }
        EXPECT_EQ(sizes, c.replies);
        EXPECT_EQ(granted, asked);
    }
}

// A late pass does every rate class that fell due since the previous pass, once, with the newest
// value; a class none of whose ticks passed is not done.
TEST(EngineAttachment, LatePassesCatchUpEveryClassThatFellDue) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    ORVASimulatorDataController* sdc = &a.agent.sdc;
    const auto n = localNames(f.sep, 3);
    ASSERT_EQ(n.size(), 3u);
    // Periodic subscriptions in classes 0 (12 ms), 1 (120 ms, every 10th tick), 2 (1.2 s, 100th).
    const int32_t periods[3] = {12000, 120000, 1200000};
    int32_t ids[3];
    for (int i = 0; i < 3; ++i) {
        int32_t period = periods[i], fallback = 0, scale = 0;
        const SDCItemRequest r{nullptr, n[size_t(i)].c_str(), &period, &fallback, nullptr, &scale};
        ids[i] = addSDCItem(sdc, SDC_KIND_SUBSCRIPTION, &r);
        ASSERT_GT(ids[i], 0);
    }
    struct Case {
        uint32_t tick;
        std::vector<int> classes;  // delivered by the pass at `tick`
    } cases[] = {
        {1, {0}},        {2, {0}},       {9, {0}},     {10, {0, 1}},  {31, {0, 1}},  // 20 and 30: once
        {32, {0}},       {99, {0, 1}},   {100, {0, 1, 2}}, {101, {0}},  {450, {0, 1, 2}},
    };
    float value = 1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        // Two writes between passes: only the newest travels.
        for (const auto& name : n) f.write(name.c_str(), value);
        value += 1.0f;
        for (const auto& name : n) f.write(name.c_str(), value);
        ASSERT_EQ(runSDCSubscriptionPass(sdc, c.tick), 0);
        std::vector<int> delivered;
        for (const auto& e : sdc->changes) {
            for (int i = 0; i < 3; ++i) {
                if (e.itemId != uint32_t(ids[i])) continue;
                delivered.push_back(i);
                float v;
                std::memcpy(&v, &e.valueWord, 4);
                EXPECT_EQ(v, value);
            }
        }
        EXPECT_EQ(delivered, c.classes);
        value += 1.0f;
    }

    // Publications likewise: a value waiting in class 1 reaches its item on a late pass.
    int32_t period = 120000, scale = 0;
    const SDCItemRequest r{nullptr, n[0].c_str(), &period, nullptr, nullptr, &scale};
    const int32_t pub = addSDCItem(sdc, SDC_KIND_PUBLICATION, &r);
    ASSERT_GE(pub, 0);
    ASSERT_EQ(runSDCPublicationPass(sdc, 41), 0);
    EXPECT_EQ(writeSDCPublishedValue(sdc, pub, 6.5f, 1), 0);
    ASSERT_EQ(runSDCPublicationPass(sdc, 49), 0);
    EXPECT_NE(f.item(n[0].c_str()), 6.5f) << "no class-1 tick between 41 and 49";
    ASSERT_EQ(runSDCPublicationPass(sdc, 63), 0);
    EXPECT_EQ(f.item(n[0].c_str()), 6.5f) << "ticks 50 and 60 fell due";
}

// A value that is not a finite number never reaches the item, and is said once per item.
TEST(EngineAttachment, NonFiniteValuesAreRefusedWithOneWarningPerItem) {
    EngineFixture f;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    const auto n = localNames(f.sep, 2);
    ASSERT_EQ(n.size(), 2u);
    int32_t ids[2];
    for (int i = 0; i < 2; ++i) {
        int32_t period = 0, scale = 0;
        const SDCItemRequest r{nullptr, n[size_t(i)].c_str(), &period, nullptr, nullptr, &scale};
        ids[i] = addSDCItem(&a.agent.sdc, SDC_KIND_PUBLICATION, &r);
        ASSERT_GE(ids[i], 0);
    }
    f.write(n[0].c_str(), 3.0f);
    LogCapture log;
    const float bad[] = {NAN, INFINITY, -INFINITY, NAN};
    for (float v : bad) {
        EXPECT_EQ(writeSDCPublishedValue(&a.agent.sdc, ids[0], v, 1), -1);
        EXPECT_EQ(writeSDCPublishedValue(&a.agent.sdc, ids[1], v, 1), -1);
    }
    runSDCPublicationPass(&a.agent.sdc, 0);
    EXPECT_EQ(f.item(n[0].c_str()), 3.0f);
    EXPECT_EQ(log.count("that is not a finite number was refused"), 2);
    EXPECT_EQ(log.count(n[0]), 1);
    EXPECT_EQ(log.count(n[1]), 1);
}

// A pass-through component pairs input and output by name: a refused input leaves its own pair
// out (one WARNING) and every other input still reaches its own output.
TEST(EngineAttachment, PassThroughPairsFollowTheirNames) {
    EngineFixture f;
    // The component names its items by alias; the patient knows them by their bound names.
    auto bound = [](const char* alias) {
        const SEDataItem* row = findSEDataItemByAlias(alias);
        return row == nullptr || row->binding == nullptr ? std::string() : std::string(row->binding->name);
    };
    const std::string tongue = bound("TONGUE"), tongueOut = bound("HW_TONGUE");
    ASSERT_FALSE(tongue.empty());
    ASSERT_FALSE(tongueOut.empty());
    f.patient.acceptAll = true;
    f.patient.refused = {tongue};
    ASSERT_EQ(f.attach(), 0);
    LogCapture log;
    SEControlComponent* c = createAirwayControl();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->setup(c, f.engine), 0);
    EXPECT_EQ(log.count("TONGUE -> HW_TONGUE left out"), 1);
    EXPECT_EQ(c->io.inputs.sepIds.size(), 4u);
    EXPECT_EQ(c->io.outputs.sepIds.size(), 4u);
    const std::pair<const char*, const char*> pairs[] = {
        {"LARYN", "HW_LARYN"}, {"BRONCHOCCL", "HW_BRONCHOCCL"}, {"BRONCHOCCR", "HW_BRONCHOCCR"}, {"PHAROCC", "HW_PHAROCC"}};
    float value = 0.25f;
    for (const auto& [in, out] : pairs) {
        SCOPED_TRACE(in);
        const float before = f.item(tongueOut.c_str());
        ASSERT_EQ(f.write(bound(in).c_str(), value, SEP_ORIGIN_CORE), 0);
        processSEControlComponentInputs(&c->io);
        EXPECT_EQ(f.item(bound(out).c_str()), value);
        EXPECT_EQ(f.item(tongueOut.c_str()), before) << "an input reached the refused pair's output";
        value += 0.25f;
    }
}

// The items the control components write (here the ECG control's electrode outputs and the
// system monitor's battery) are the engine's: a peer's publication of one is refused in the
// reply with one WARNING, and one granted before the first attach (when no component had named
// its outputs yet) is withdrawn at the attach, in one WARNING. The mannequin's own shutdown
// request stays publishable.
TEST(EngineAttachment, ItemsTheControlComponentsWriteAreNotPublishedByPeers) {
    EngineFixture f(0, false, 255);
    f.patient.acceptAll = true;
    LocalAgent a(f.engine);
    ASSERT_TRUE(a.ready);
    auto bound = [](const char* alias) {
        const SEDataItem* row = findSEDataItemByAlias(alias);
        return row == nullptr || row->binding == nullptr ? std::string() : std::string(row->binding->name);
    };
    const std::string ecgRA = bound("HW_ECGRA"), ecgLA = bound("HW_ECGLA"), battery = bound("BATTERY");
    ASSERT_FALSE(ecgRA.empty());
    ASSERT_FALSE(ecgLA.empty());
    ASSERT_FALSE(battery.empty());

    // Before any attach: granted, as nothing says yet that a component writes it.
    int32_t period = 0, scale = 0;
    const SDCItemRequest early{nullptr, ecgRA.c_str(), &period, nullptr, nullptr, &scale};
    const int32_t earlyId = addSDCItem(&a.agent.sdc, SDC_KIND_PUBLICATION, &early);
    ASSERT_GE(earlyId, 0);
    {
        LogCapture log;
        ASSERT_EQ(f.attach(), 0);
        EXPECT_EQ(refreshSDCPatientItems(&a.agent.sdc), 1);
        EXPECT_EQ(log.count("1 publications withdrawn, the engine's control components write them: " + ecgRA), 1);
    }
    // The withdrawn publication takes no value: the ECG control's output stays its own.
    const float before = f.item(ecgRA.c_str());
    EXPECT_EQ(writeSDCPublishedValue(&a.agent.sdc, earlyId, before + 5.0f, 1), -1);
    runSDCPublicationPass(&a.agent.sdc, 10);
    EXPECT_EQ(f.item(ecgRA.c_str()), before);

    LogCapture log;
    std::vector<mannequin::PublishRequest> r;
    for (const auto& n : {ecgLA, battery, std::string("HW_SYSTEM_SHUTDOWN")}) r.push_back({n, 0, 0});
    ASSERT_EQ(a.deliver(frame(2, mannequin::SIM_PUBLISH, mannequin::publishPayload(a.controller(), r))), 0);
    auto out = a.sent();
    ASSERT_EQ(out.size(), 1u);
    std::vector<mannequin::PublishGrant> grants;
    ASSERT_TRUE(out[0].publishReply(nullptr, &grants));
    std::vector<std::string> names;
    for (const auto& g : grants) names.push_back(g.name);
    EXPECT_EQ(names, std::vector<std::string>{"HW_SYSTEM_SHUTDOWN"});
    EXPECT_EQ(log.count("2 of 3 publications refused"), 1);
    EXPECT_EQ(log.count("a control component drives it"), 1) << "one line for the request";
    EXPECT_EQ(log.count("WARNING"), 1);
}
