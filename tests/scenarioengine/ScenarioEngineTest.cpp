// The engine: its two threads over the channel, the INFO lists, load, read back, modify, close,
// the slot and patient limits, the time update, and the replies' framing.
#include "CSLog.h"
#include "LogCapture.h"
#include "ScenarioEngineSupport.h"
#include "ScenarioTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

namespace scenario_engine_test {

using scetest::Command;
using scetest::FormBuilder;
using scetest::RecordingGateway;
using scetest::Reply;
using scetest::takeReplies;

namespace {

constexpr int32_t kPatient = 7;
constexpr int32_t kCsid = 1 << 16;
constexpr int32_t kFirstRef = (1 << 8) | kCsid;

struct EngineDeleter {
    void operator()(ScenarioEngine* e) const { freeScenarioEngine(e); }
};
using EnginePtr = std::unique_ptr<ScenarioEngine, EngineDeleter>;

// "Start": SET HR 80, SET RR 12, one transition; "Recov": SET HR 70; the medical-condition
// object "Apnoea" (condition 42) with one statement.
FormBuilder threeStateForm() {
    FormBuilder f;
    f.scenario(3);
    f.state("Start", 2, 1);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 80.0f);
    f.tag(SCENARIO_KIND_STATEMENT).set("RR", 12.0f);
    f.transition(COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "HR", 100.0f, "Recov", "Start");
    f.state("Recov", 1, 0);
    f.tag(SCENARIO_KIND_STATEMENT).set("HR", 70.0f);
    f.tag(SCENARIO_KIND_MEDICAL).text("Apnoea").valueInt(42).word(1);
    f.tag(SCENARIO_KIND_STATEMENT).set("RR", 0.0f, SCENARIO_MODE_OVERRIDE);
    return f;
}

std::vector<uint8_t> loadCommand(int32_t tag, int32_t patient) {
    return Command(SCE_CLASS_EDIT, CMD_LOAD_SCENARIO).word(tag).word(patient).raw(threeStateForm().bytes()).build();
}

// The same load from a sender of its own: a refusal test's WARNING is then never held back by
// the limit on lines per sender that the other tests' refusals used up.
std::vector<uint8_t> loadCommandFrom(uint32_t agent, int32_t tag, int32_t patient) {
    return Command(SCE_CLASS_EDIT, CMD_LOAD_SCENARIO)
        .from(0x000C0000, agent, 0)
        .word(tag)
        .word(patient)
        .raw(threeStateForm().bytes())
        .build();
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.reset(allocScenarioEngine());
        ASSERT_NE(engine, nullptr);
        const ScenarioPatientGateway g = gateway.gateway();
        ASSERT_EQ(setupScenarioEngine(engine.get(), kCsid, &g), 0);
    }
    // Loads the three-state scenario and returns its Load event.
    Reply load(int32_t tag = 77, int32_t patient = kPatient) {
        EXPECT_EQ(scetest::handleNow(engine.get(), loadCommand(tag, patient)), 0);
        std::vector<Reply> r = takeReplies(engine.get());
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Reply{} : r[0];
    }
    std::vector<Reply> handle(const std::vector<uint8_t>& message) {
        EXPECT_EQ(scetest::handleNow(engine.get(), message), 0);
        return takeReplies(engine.get());
    }
    RecordingGateway gateway;
    EnginePtr engine;
};

}  // namespace

TEST(ScenarioEngineThreads, CommandsGoThroughTheChannelAndStopJoins) {
    RecordingGateway gateway;
    EnginePtr engine(allocScenarioEngine());
    const ScenarioPatientGateway g = gateway.gateway();
    ASSERT_EQ(setupScenarioEngine(engine.get(), kCsid, &g), 0);
    ASSERT_EQ(startScenarioEngine(engine.get(), nullptr), 0);

    auto write = [&](std::vector<uint8_t> bytes) {
        ORVADataXBarMessage m{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())};
        return writeORVAPhyChannel(&engine->channel, 0, &m);
    };
    // A 50-byte message whose length word says 52 is dropped; a log-protocol message is skipped;
    // the list request that follows them is the only one answered.
    std::vector<uint8_t> bad = Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST).word(0).word(0).build(52);
    bad.resize(50);
    ASSERT_GT(write(bad), 0);
    ASSERT_GT(write(Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST, 9).build()), 0);
    ASSERT_GT(write(Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST).build()), 0);
    ASSERT_TRUE(scetest::eventually([&] { return scetest::queuedReplies(engine.get()) >= 1; }));
    // Give any wrongly handled message time to answer too.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<Reply> replies = takeReplies(engine.get());
    ASSERT_EQ(replies.size(), 1u);
    const Reply& r = replies[0];
    ASSERT_EQ(r.size(), 44u);  // no scenario with a patient: the count alone
    EXPECT_EQ(r.bytes[0], 8);
    EXPECT_EQ(r.bytes[1], SCE_PROTOCOL_ID);
    EXPECT_EQ(r.word(4), 44);
    // Back to the sender: its words at 20, 24, 28 first, then those at 8, 12, 16.
    EXPECT_EQ(r.word(8), 0x21);
    EXPECT_EQ(r.word(12), 0x22);
    EXPECT_EQ(r.word(16), 0x23);
    EXPECT_EQ(r.word(20), 0x11);
    EXPECT_EQ(r.word(28), 0x13);
    EXPECT_EQ(r.messageClass(), SCE_CLASS_INFO);
    EXPECT_EQ(r.code(), SCE_REPLY_SCENARIO_LIST);
    EXPECT_EQ(r.payload(0), 0);

    // A load through the channel, then the list shows it.
    ASSERT_GT(write(loadCommand(5, kPatient)), 0);
    ASSERT_GT(write(Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST).build()), 0);
    std::vector<Reply> more;
    ASSERT_TRUE(scetest::eventually([&] {
        for (Reply& x : takeReplies(engine.get())) more.push_back(x);
        return more.size() >= 2;
    }));
    EXPECT_EQ(more[0].code(), SCE_EVENT_LOAD);
    EXPECT_EQ(more[1].payload(0), 1);

    EXPECT_EQ(stopScenarioEngine(engine.get()), 0);
    EXPECT_FALSE(engine->messagingThread.joinable());
    EXPECT_FALSE(engine->mainLoopThread.joinable());
}

TEST_F(EngineTest, LoadListsAndReadBack) {
    const Reply loaded = load(77);
    EXPECT_EQ(loaded.messageClass(), SCE_CLASS_EVENT);
    EXPECT_EQ(loaded.code(), SCE_EVENT_LOAD);
    ASSERT_EQ(loaded.size(), 56u);
    EXPECT_EQ(loaded.payload(0), 77);
    EXPECT_EQ(loaded.payload(1), kPatient);
    EXPECT_EQ(loaded.payload(2), 1);
    // The new scenario's reference: the one the scenario list shows for the patient.
    EXPECT_EQ(loaded.payload(3), kFirstRef);
    // Events come from the engine itself (its gateway kind; this engine is not registered) and go
    // to the sender of the command they answer (its words 8..16).
    EXPECT_EQ(loaded.word(8), SCENARIO_ENGINE_GATEWAY_KIND << 24);
    EXPECT_EQ(loaded.word(12), -1);
    EXPECT_EQ(loaded.word(20), 0x11);
    EXPECT_EQ(loaded.word(24), 0x12);
    EXPECT_EQ(loaded.word(28), 0x13);
    ASSERT_EQ(engine->slotCount, 1);
    EXPECT_EQ(engine->slots[0].scenario->reference, kFirstRef);
    EXPECT_EQ(gateway.sessions, 1);
    EXPECT_EQ(engine->registrations[0].sessionHandle, 5);

    std::vector<Reply> r = handle(Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_LIST).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 4u + 144u);
    EXPECT_EQ(r[0].payload(0), 1);
    EXPECT_EQ(r[0].payload(1), kFirstRef);
    EXPECT_EQ(r[0].payload(2), 0);
    EXPECT_EQ(r[0].payload(3), kPatient);
    EXPECT_EQ(r[0].payload(4), SCENARIO_STATUS_OPENED);

    r = handle(Command(SCE_CLASS_INFO, CMD_GET_PATIENT_SCENARIO_LIST).word(kPatient).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 8u + 140u);
    EXPECT_EQ(r[0].payload(0), kPatient);
    EXPECT_EQ(r[0].payload(1), 1);
    EXPECT_EQ(r[0].payload(2), kFirstRef);
    r = handle(Command(SCE_CLASS_INFO, CMD_GET_PATIENT_SCENARIO_LIST).word(99).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 48u);

    r = handle(Command(SCE_CLASS_INFO, CMD_GET_SCENARIO_FILE_LIST).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 40u + 4u + 132u);

    r = handle(Command(SCE_CLASS_INFO, CMD_GET_CONDITION_OBJECT_LIST).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 4u + 132u);
    EXPECT_EQ(r[0].payload(0), 1);
    EXPECT_EQ(r[0].payload(1), 0x0A030000);
    EXPECT_EQ(std::string(r[0].bytes.begin() + 48, r[0].bytes.begin() + 54), "Apnoea");

    r = handle(Command(SCE_CLASS_INFO, CMD_GET_CONDITION_OBJECT).word(2).word(0x0A030000).word(0x0A090000).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 4u + 152u);  // one object with one event
    EXPECT_EQ(r[0].payload(1), 0x0A030000);
    EXPECT_EQ(r[0].payload(2), 0x0A000000);
    EXPECT_EQ(r[0].payload(3), 0x04000000);
    EXPECT_EQ(r[0].word(40 + 16 + 128 + 4), 1);            // event count
    EXPECT_EQ(r[0].word(40 + 16 + 128 + 8), 0x06030100);   // its reference
    // A count the command does not carry is not answered.
    r = handle(Command(SCE_CLASS_INFO, CMD_GET_CONDITION_OBJECT).word(5).word(0x0A030000).build());
    EXPECT_TRUE(r.empty());

    // The object tree: 3 states, 148 + 4 (k + t) bytes each.
    r = handle(Command(SCE_CLASS_EDIT, CMD_GET_SCENARIO).word(1).word(2).word(kFirstRef).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_REPLY_SCENARIO);
    ASSERT_EQ(r[0].size(), 40u + 16u + 8u + (148u + 12u) + (148u + 4u) + (148u + 4u));
    EXPECT_EQ(r[0].payload(2), kFirstRef);
    EXPECT_EQ(r[0].payload(3), kPatient);
    EXPECT_EQ(r[0].payload(4), kFirstRef);
    EXPECT_EQ(r[0].payload(5), 3);
    EXPECT_EQ(r[0].payload(6), 0x08000000);
    EXPECT_EQ(r[0].payload(7), 0x04000000);
    EXPECT_EQ(r[0].word(40 + 32 + 128), 0x08010000);
    EXPECT_EQ(r[0].word(40 + 32 + 132), 2);
    EXPECT_EQ(r[0].word(40 + 32 + 136), 1);
    EXPECT_EQ(r[0].word(40 + 32 + 140), 0x06010100);
    EXPECT_EQ(r[0].word(40 + 32 + 144), 0x06010200);
    EXPECT_EQ(r[0].word(40 + 32 + 148), 0x07010100);

    // States 1 and 9 asked, state 1 there: n = 2 and one id.
    r = handle(Command(SCE_CLASS_EDIT, CMD_GET_SCENARIO_OBJECT)
                   .word(3).word(kFirstRef).word(2).word(0x08010000).word(0x08090000).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 16u + 4u);
    EXPECT_EQ(r[0].payload(3), 2);
    EXPECT_EQ(r[0].payload(4), 0x08010000);

    // A reference no scenario has is answered at once as no scenario: no patient, no object.
    r = handle(Command(SCE_CLASS_EDIT, CMD_GET_SCENARIO).word(1).word(2).word(kFirstRef + 256).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_REPLY_SCENARIO);
    ASSERT_EQ(r[0].size(), 40u + 16u + 8u);
    EXPECT_EQ(r[0].payload(2), kFirstRef + 256);
    EXPECT_EQ(r[0].payload(3), SCE_NONE);
    EXPECT_EQ(r[0].payload(5), 0);
}

TEST_F(EngineTest, ModifyAddsReplacesAndDeletesOneObjectAtATime) {
    load();
    Scenario* s = engine->slots[0].scenario;
    auto modify = [&](uint8_t sub, uint32_t count) {
        return Command(SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO).word(kFirstRef).word(9).word(1).byte(sub).word(0).word(count);
    };
    FormBuilder event;
    event.tag(SCENARIO_KIND_STATEMENT).set("SAO2", 88.0f);

    // Add after event 1 of state 1: the third event created, reference 0x06010300.
    std::vector<Reply> r = handle(modify(SCE_MODIFY_ADD, 1).word(0x06010100).raw(event.bytes()).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_REPLY_MODIFY);
    ASSERT_EQ(r[0].size(), 69u);
    EXPECT_EQ(r[0].payload(0), kFirstRef);
    EXPECT_EQ(r[0].payload(1), 9);
    EXPECT_EQ(r[0].payload(2), 1);
    EXPECT_EQ(r[0].bytes[52], SCE_MODIFY_REPLY_ADD);
    EXPECT_EQ(r[0].word(53), kFirstRef);
    EXPECT_EQ(r[0].word(57), 1);
    EXPECT_EQ(r[0].word(61), 0x06010100);
    EXPECT_EQ(r[0].word(65), 0x06010300);
    ASSERT_EQ(s->states[0].eventCount, 3);
    EXPECT_EQ(s->states[0].events[1].ref, 0x06010300u);
    EXPECT_EQ(std::string(s->states[0].events[1].statement.variable), "SAO2");
    EXPECT_EQ(s->states[0].events[2].ref, 0x06010200u);
    EXPECT_NE(std::find(gateway.publications.begin(), gateway.publications.end(), "SAO2@7"),
              gateway.publications.end());

    // An event the state does not have: {F, 0x06000000}, nothing added.
    r = handle(modify(SCE_MODIFY_ADD, 1).word(0x06010900).raw(event.bytes()).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].word(65), 0x06000000);
    EXPECT_EQ(s->states[0].eventCount, 3);

    // Two objects in one message, or a malformed object: refused without a reply.
    EXPECT_TRUE(handle(modify(SCE_MODIFY_ADD, 2).word(0x06010100).raw(event.bytes()).build()).empty());
    std::vector<uint8_t> cut = event.bytes();
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(handle(modify(SCE_MODIFY_ADD, 1).word(0x06010100).raw(cut).build()).empty());
    EXPECT_EQ(s->states[0].eventCount, 3);

    // Modify replaces and keeps the reference.
    r = handle(modify(SCE_MODIFY_MODIFY, 1).word(0x06010300).raw(event.bytes()).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes[52], SCE_MODIFY_REPLY_MODIFY);
    EXPECT_EQ(r[0].word(65), 1);
    EXPECT_EQ(s->states[0].events[1].ref, 0x06010300u);

    // A new state after state 2 gets state number 4 for itself and its objects.
    FormBuilder state;
    state.state("Extra", 1, 0);
    state.tag(SCENARIO_KIND_STATEMENT).set("HR", 50.0f);
    r = handle(modify(SCE_MODIFY_ADD, 1).word(0x08020000).raw(state.bytes()).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].word(65), 0x08040000);
    ASSERT_EQ(s->stateCount, 4);
    EXPECT_EQ(s->states[2].id, 0x08040000u);
    EXPECT_EQ(s->states[2].events[0].ref, 0x06040100u);
    EXPECT_EQ(s->states[3].id, 0x0A030000u);

    // Delete two objects: one there, one not.
    r = handle(modify(SCE_MODIFY_DELETE, 2).word(0x06010100).word(0).word(0x08090000).word(0).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 61u + 16u);
    EXPECT_EQ(r[0].bytes[52], SCE_MODIFY_REPLY_DELETE);
    EXPECT_EQ(r[0].word(61), 0x06010100);
    EXPECT_EQ(r[0].word(65), 1);
    EXPECT_EQ(r[0].word(69), 0x08090000);
    EXPECT_EQ(r[0].word(73), 0);
    EXPECT_EQ(s->states[0].eventCount, 2);
    EXPECT_EQ(s->states[0].events[0].ref, 0x06010300u);

    // Delete the second of the states: the others keep their storage and events.
    r = handle(modify(SCE_MODIFY_DELETE, 1).word(0x08020000).word(0).build());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(s->stateCount, 3);
    EXPECT_EQ(s->states[1].id, 0x08040000u);
    EXPECT_EQ(s->states[1].events[0].ref, 0x06040100u);

    // Entries the message does not hold, too many entries, a second sub-command: no reply.
    EXPECT_TRUE(handle(modify(SCE_MODIFY_DELETE, 3).word(0x06010100).word(0).build()).empty());
    EXPECT_TRUE(handle(modify(SCE_MODIFY_DELETE, 17).build()).empty());
    EXPECT_TRUE(handle(modify(SCE_MODIFY_DELETE, -1u).build()).empty());
    EXPECT_TRUE(handle(Command(SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO).word(kFirstRef).word(9).word(2).byte(3).word(0)
                           .word(1).word(0x06010300).word(0).build())
                    .empty());
    // An unknown scenario: answered at once with no pair.
    r = handle(Command(SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO).word(kFirstRef + 256).word(9).word(1).byte(3)
                   .word(0).word(1).word(0x06010300).word(0).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_REPLY_MODIFY);
    ASSERT_EQ(r[0].size(), 40u + 21u);
    EXPECT_EQ(r[0].bytes[40 + 12], SCE_MODIFY_REPLY_DELETE);
    EXPECT_EQ(r[0].word(40 + 17), 0);
    EXPECT_EQ(s->states[0].eventCount, 2);
    EXPECT_EQ(s->hold, 1);  // loaded and not started: still held after the edits
}

TEST_F(EngineTest, CloseAndTheLimits) {
    load();
    std::vector<Reply> r = handle(Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).word(kFirstRef).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), SCE_EVENT_CLOSE);
    ASSERT_EQ(r[0].size(), 48u);
    EXPECT_EQ(r[0].payload(0), kFirstRef);
    EXPECT_EQ(r[0].payload(1), 1);
    r = handle(Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).word(kFirstRef).build());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload(1), 0);
    r = handle(Command(SCE_CLASS_EDIT, CMD_GET_SCENARIO).word(1).word(2).word(kFirstRef).build());
    ASSERT_EQ(r.size(), 1u);  // closed: answered as no scenario
    EXPECT_EQ(r[0].payload(3), SCE_NONE);
    EXPECT_EQ(closeScenario(engine.get(), -5, true), -1);

    // 20 scenarios fill the slots (the closed one is compacted away first); the 21st is refused.
    for (int i = 0; i < SCENARIO_ENGINE_MAX_SLOTS; ++i) EXPECT_EQ(load(i).payload(2), 1) << i;
    EXPECT_EQ(engine->slotCount, 20);
    const Reply refused = load(21);
    EXPECT_EQ(refused.payload(0), 21);
    EXPECT_EQ(refused.payload(2), 0);
    EXPECT_EQ(engine->slotCount, 20);
    // After one close the next load takes the compacted table's last slot.
    const int32_t third = engine->slots[2].scenario->reference;
    handle(Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).word(third).build());
    EXPECT_EQ(load(22).payload(2), 1);
    EXPECT_EQ(engine->slotCount, 20);
    EXPECT_EQ(engine->slots[19].scenario->requestTag, 22);
    EXPECT_EQ(engine->slots[19].scenario->reference, (22 << 8) | kCsid);
}

// A patient holds one of the engine's places while it has a scenario: the close of its last one
// frees the place and its data session (the close of one of two does not), so that with every
// place held a close lets the next patient in. A full table still refuses a new patient.
TEST_F(EngineTest, TheTwentyFirstPatientIsRefused) {
    const auto close = [&](int32_t reference) {
        const std::vector<Reply> r =
            handle(Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).from(0x000C0000, 0x00C10003, 0).word(reference).build());
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? 0 : r[0].payload(1);
    };
    std::vector<int32_t> refs;  // by patient, from patient 1
    for (int32_t p = 1; p <= SCENARIO_ENGINE_MAX_PATIENTS; ++p) {
        ASSERT_EQ(load(p, p).payload(2), 1);
        refs.push_back(engine->slots[engine->slotCount - 1].scenario->reference);
    }
    ASSERT_EQ(engine->registrationCount, SCENARIO_ENGINE_MAX_PATIENTS);
    const int32_t next = SCENARIO_ENGINE_MAX_PATIENTS + 1;
    const auto refusedLoad = [&](uint32_t agent, int32_t patient) {
        const std::vector<Reply> r = handle(loadCommandFrom(agent, 1, patient));
        return r.size() == 1 && r[0].code() == SCE_EVENT_LOAD && r[0].payload(2) == 0;
    };
    EXPECT_TRUE(refusedLoad(0x00C10001, next));
    EXPECT_EQ(findScenarioRegistration(engine.get(), next), nullptr);

    // Each patient's only scenario, closed in turn: its place and its session go with it, and
    // the next patient takes the place.
    for (int32_t p = 1; p <= SCENARIO_ENGINE_MAX_PATIENTS; ++p) {
        SCOPED_TRACE("patient " + std::to_string(p));
        const int sessionsClosed = gateway.closedSessions;
        EXPECT_EQ(close(refs[p - 1]), 1);
        EXPECT_EQ(findScenarioRegistration(engine.get(), p), nullptr);
        EXPECT_EQ(engine->registrationCount, SCENARIO_ENGINE_MAX_PATIENTS - 1);
        EXPECT_EQ(gateway.closedSessions, sessionsClosed + 1);
        ASSERT_EQ(load(2, next + p - 1).payload(2), 1);
        EXPECT_EQ(engine->registrationCount, SCENARIO_ENGINE_MAX_PATIENTS);
    }

    // A patient with two scenarios keeps its place and its session when one of them closes.
    const int32_t twice = next;
    const int32_t firstOfTwo = engine->slots[0].scenario->reference;
    ASSERT_EQ(engine->slots[0].scenario->patientRef, twice);
    ASSERT_EQ(close(engine->slots[1].scenario->reference), 1);  // a patient of one scenario
    ASSERT_EQ(load(3, twice).payload(2), 1);
    const int sessionsClosed = gateway.closedSessions;
    EXPECT_EQ(close(firstOfTwo), 1);
    EXPECT_NE(findScenarioRegistration(engine.get(), twice), nullptr);
    EXPECT_EQ(gateway.closedSessions, sessionsClosed);
    // A close that finds no scenario frees nothing.
    EXPECT_EQ(close(firstOfTwo), 0);
    EXPECT_NE(findScenarioRegistration(engine.get(), twice), nullptr);

    // Places held otherwise (registrations without a scenario) fill the table: a new patient is
    // refused with its WARNING, a registered one still loads.
    for (int32_t p = 100; engine->registrationCount < SCENARIO_ENGINE_MAX_PATIENTS; ++p) addScenarioPatient(engine.get(), p);
    LogCapture log;
    EXPECT_TRUE(refusedLoad(0x00C10002, 99));
    EXPECT_EQ(log.count("Reached max limit (20) of registered patients"), 1);
    EXPECT_EQ(load(5, twice).payload(2), 1);
}

// A load refused while the scenario's variables are bound is said once: one WARNING naming the
// patient as 0x%08X and the cause (the patient's stop that began meanwhile, or the variable the
// patient refused), and no other ERROR or WARNING line; no line names the patient in decimal,
// debug lines included. The patient's place is freed.
TEST_F(EngineTest, ALoadRefusedWhileItsVariablesAreBoundIsSaidOnce) {
    const struct {
        const char* what;
        std::string stopWhenRefused;
        std::string said, cause;
    } cases[] = {
        {"the patient stops meanwhile", "the patient is stopping", "Cannot load scenario: the patient is stopping or stopped.",
         ": the patient is stopping)"},
        {"the patient refuses a variable", "", "Error in creating a new scenario from data provided by database.",
         ": the scenario is whole, but its variable HR cannot be subscribed for the patient)"},
    };
    com_kelmo::setTraceFilter(static_cast<uint32_t>(com_kelmo::TRACE_SCENARIO | com_kelmo::TRACE_ARGCHECK), 0);
    int32_t patient = 0x0001000A;  // its decimal form, 65546, is what no line may carry
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++patient;
        const std::string hexPatient = com_kelmo::csHexId(patient);
        gateway.stopping.clear();
        gateway.stopWhenRefused = c.stopWhenRefused;
        gateway.refuse = {"HR"};
        LogCapture log;
        const std::vector<Reply> refused = handle(loadCommandFrom(0x00C20000 + static_cast<uint32_t>(patient), 90, patient));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].payload(2), 0);
        std::vector<std::string> said;
        for (const std::string& line : log.lines()) {
            if (line.find("|ERROR") != std::string::npos || line.find("WARNING|") != std::string::npos)
                said.push_back(line);
            EXPECT_EQ(line.find(std::to_string(patient)), std::string::npos) << line;
        }
        ASSERT_EQ(said.size(), 1u) << (said.empty() ? "" : said[1]);
        EXPECT_NE(said[0].find("WARNING|"), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("patient " + hexPatient), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.cause), std::string::npos) << said[0];
        EXPECT_EQ(findScenarioRegistration(engine.get(), patient), nullptr);
    }
    com_kelmo::setTraceFilter(0, 0);
}

// An added object whose variable the patient refuses: one ERROR, naming the variable; the parser's
// own line about it is a debug line.
TEST_F(EngineTest, AnAddedObjectWhoseVariableIsRefusedIsOneErrorNamingTheVariable) {
    ASSERT_EQ(load().payload(2), 1);
    FormBuilder event;
    event.tag(SCENARIO_KIND_STATEMENT).set("SAO2", 88.0f);
    gateway.refuse = {"SAO2"};
    LogCapture log;
    const std::vector<Reply> r = handle(Command(SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO)
                                            .word(kFirstRef)
                                            .word(9)
                                            .word(1)
                                            .byte(SCE_MODIFY_ADD)
                                            .word(0)
                                            .word(1)
                                            .word(0x06010100)
                                            .raw(event.bytes())
                                            .build());
    EXPECT_TRUE(r.empty());
    std::vector<std::string> said;
    for (const std::string& line : log.lines())
        if (line.find("|ERROR") != std::string::npos || line.find("|WARNING|") != std::string::npos) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find("Error in reading data for a new object. So not completing add new objects operation. "
                           "(its variable SAO2 cannot be subscribed for the patient)"),
              std::string::npos)
        << said[0];
}

TEST_F(EngineTest, TimeUpdateSkipsAnUnreadableRoundAndDropsAnEndedPatient) {
    load();
    load();
    // The load subscribed the patient's clock already.
    ASSERT_EQ(subscribeScenarioVariable(engine.get(), "PATIENT_TIME", kPatient), 0);
    Scenario* s = engine->slots[0].scenario;
    engine->slots[0].thread = new std::thread();  // counts as started for the time update
    s->started = 1;
    s->lastPatientTime = 1000.0f;  // as the start leaves it
    const float times[] = {1000.0f, 1500.0f, 2000.0f};
    gateway.setValue("PATIENT_TIME", times[0]);
    updateScenarioTimes(engine.get());
    gateway.setValue("PATIENT_TIME", times[1]);
    updateScenarioTimes(engine.get());
    EXPECT_EQ(s->scenarioTime, 500.0f);
    gateway.valueCount = 0;  // the patient's time cannot be read: the round is skipped
    updateScenarioTimes(engine.get());
    EXPECT_EQ(s->lastPatientTime, 1500.0f);
    gateway.valueCount = -2;
    gateway.setValue("PATIENT_TIME", times[2]);
    updateScenarioTimes(engine.get());
    EXPECT_EQ(s->scenarioTime, 1000.0f);
    EXPECT_EQ(s->stateTime, 1000.0f);
    EXPECT_EQ(engine->slots[1].scenario->scenarioTime, 0.0f);

    // The patient ends: its scenarios close, announced (the started one stopped with the cause 2,
    // then each closed, naming its own reference), its registration and its variable records go
    // in the same round.
    takeReplies(engine.get());
    // The close waits for the execution thread to complete; this one stands for a thread that
    // has already ended.
    s->completed = 1;
    scetest::FakeClock clock;
    engine->timing = clock.timing();
    gateway.ended = true;
    updateScenarioTimes(engine.get());
    const std::vector<Reply> ended = takeReplies(engine.get());
    ASSERT_EQ(ended.size(), 3u);
    const int32_t first = s->reference, second = engine->slots[1].scenario->reference;
    const struct {
        int32_t code, ref, value;
    } announced[] = {{SCE_EVENT_STOP, first, SCE_STOP_PATIENT_ENDED}, {SCE_EVENT_CLOSE, first, 1}, {SCE_EVENT_CLOSE, second, 1}};
    for (size_t i = 0; i < ended.size(); ++i) {
        EXPECT_EQ(ended[i].messageClass(), SCE_CLASS_EVENT) << i;
        EXPECT_EQ(ended[i].code(), announced[i].code) << i;
        EXPECT_EQ(ended[i].payload(0), announced[i].ref) << i;
        EXPECT_EQ(ended[i].payload(1), announced[i].value) << i;
    }
    EXPECT_EQ(engine->slots[0].closed, 1);
    EXPECT_EQ(engine->slots[1].closed, 1);
    EXPECT_EQ(engine->registrationCount, 0);
    EXPECT_EQ(gateway.closedSessions, 1);
    for (int32_t i = 0; i < engine->variableCount; ++i) EXPECT_EQ(engine->variables[i].patientRef, -1);
}

TEST_F(EngineTest, EventFraming) {
    load();
    Scenario* s = engine->slots[0].scenario;
    SceStateChangeRecord change{0x08010000, 0x08020000, 1500.0f, "Start", "Rec"};
    s->scenarioTime = 4000.0f;
    ASSERT_GT(sendSceReply(s, &change, engine.get(), SCE_CLASS_EVENT, SCE_EVENT_STATE_CHANGE, 0, 0), 0);
    std::vector<Reply> r = takeReplies(engine.get());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 20u + 4u + 5u + 4u + 3u);
    EXPECT_EQ(r[0].payload(5), 5);
    EXPECT_EQ(std::string(r[0].bytes.begin() + 64, r[0].bytes.begin() + 69), "Start");
    EXPECT_EQ(r[0].word(69), 3);
    EXPECT_EQ(std::string(r[0].bytes.begin() + 73, r[0].bytes.end()), "Rec");
    EXPECT_EQ(sendSceReply(s, nullptr, engine.get(), SCE_CLASS_EVENT, SCE_EVENT_STATE_CHANGE, 0, 0), -1);

    ASSERT_GT(sendSceReply(s, &s->states[2], engine.get(), SCE_CLASS_EVENT, SCE_EVENT_APPLY_MEDICALCOND, 0, 0), 0);
    r = takeReplies(engine.get());
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 40u + 12u + 8u);  // "Apnoea  " as loaded
    EXPECT_EQ(r[0].payload(1), 1);
    EXPECT_EQ(r[0].payload(2), 8);

    // A custom variable whose name fills the 32-byte field is not sent.
    ScenarioCustomVariable longName{};
    std::memset(longName.name, 'x', sizeof longName.name);
    EXPECT_EQ(sendSceReply(s, &longName, engine.get(), SCE_CLASS_EVENT, SCE_EVENT_CUSTOM_VARIABLE, 0, 0), -1);
    // A class and code the engine does not build: nothing sent.
    EXPECT_EQ(sendSceReply(s, nullptr, engine.get(), SCE_CLASS_EXECUTION, 1, 0, 0), 1);
    EXPECT_EQ(sendSceModifyReply(engine.get(), SCE_MODIFY_REPLY_ADD, s, nullptr, nullptr, 0), 1);
    EXPECT_TRUE(takeReplies(engine.get()).empty());
}

namespace {

// An edit holds the scenario while it changes it and then gives back what it found: a paused
// scenario stays paused, an opened one stays unstarted, only a running one runs on.
TEST_F(EngineTest, AnEditGivesBackTheHoldItFound) {
    load();
    Scenario* s = engine->slots[0].scenario;
    FormBuilder event;
    event.tag(SCENARIO_KIND_STATEMENT).set("SAO2", 88.0f);
    struct Case {
        const char* what;
        int32_t hold, paused, idle;
    };
    const Case cases[] = {
        {"running", 0, 0, 0},
        {"paused", 1, 1, 0},
        {"held, the thread not there yet", 1, 0, 0},
        {"paused while idle", 1, 1, 1},
    };
    for (const Case& c : cases) {
        s->hold = c.hold;
        s->ScenarioHasPaused = c.paused;
        s->idle = c.idle;
        const std::vector<Reply> r = handle(Command(SCE_CLASS_EDIT, CMD_MODIFY_SCENARIO)
                                                .word(kFirstRef).word(9).word(1).byte(SCE_MODIFY_ADD).word(0).word(1)
                                                .word(0x06010100).raw(event.bytes()).build());
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(s->hold, c.hold) << c.what;
        EXPECT_EQ(s->ScenarioHasPaused, c.paused) << c.what;
        EXPECT_EQ(s->idle, c.idle) << c.what;
    }
}

}  // namespace

namespace {

// A list reply has no parts: one that does not fit a message is not sent, and a WARNING names its
// size (never a silent drop). Asking for the condition object n times gives n copies of its
// 152-byte entry after the 4-byte count: 65 fit the 10004 bytes, 66 do not.
TEST_F(EngineTest, AReplyTooLongForOneMessageIsRefusedWithAWarningNamingItsSize) {
    load();
    struct Case {
        int32_t asked;
        size_t size;  // the whole message
        bool sent;
    };
    const Case cases[] = {{65, 40u + 4u + 65u * 152u, true}, {66, 40u + 4u + 66u * 152u, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        LogCapture log;
        Command command(SCE_CLASS_INFO, CMD_GET_CONDITION_OBJECT);
        command.word(uint32_t(c.asked));
        for (int32_t i = 0; i < c.asked; ++i) command.word(0x0A030000);
        const std::vector<Reply> r = handle(command.build());
        bool warned = false;
        for (const std::string& line : log.lines())
            warned = warned || (line.find("WARNING") != std::string::npos &&
                                line.find(std::to_string(c.size) + " bytes") != std::string::npos);
        if (c.sent) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].size(), c.size);
            EXPECT_FALSE(warned);
        } else {
            EXPECT_TRUE(r.empty());
            EXPECT_TRUE(warned) << "no WARNING naming " << c.size << " bytes";
        }
    }
}

// Every command of the engine's own list, naming a scenario the engine does not hold (a reference
// it never issued, a stored scenario it cannot read, a patient it has no scenario of), is refused
// with one WARNING naming who asked, what the command names and why, and answered with the
// refusal event where the command has one.
TEST_F(EngineTest, EveryRefusalNamesItsRequesterAndWhatWasAsked) {
    LogCapture log;
    constexpr int32_t kUnknownReference = 0x7F00FF00;
    constexpr int32_t kUnknownPatient = 0x7E000001;
    constexpr int32_t kStoredScenario = 9999;
    for (size_t i = 0; i < kScenarioCommandCount; ++i) {
        const ScenarioCommandEntry& c = kScenarioCommands[i];
        SCOPED_TRACE(c.name);
        // Each command from an application of its own (a requester gets a few lines per window).
        const uint32_t application = 0x03000A00u + static_cast<uint32_t>(i);
        char requester[64];
        std::snprintf(requester, sizeof requester, " (requested by application 0x%08X)", application);
        Command command(c.messageClass, c.code);
        command.from(application, 0xFFFFFFFFu, 0xFFFFFFFFu);
        int32_t words[3] = {0x55, 0x55, 0x55};
        if (c.referenceWord >= 0) words[c.referenceWord] = kUnknownReference;
        if (c.patientWord >= 0) words[c.patientWord] = kUnknownPatient;
        if (c.databaseIdWord >= 0) words[c.databaseIdWord] = kStoredScenario;
        // An edit of one object (its count word 1, an add): only the reference is wrong.
        const bool modify = c.messageClass == SCE_CLASS_EDIT && c.code == CMD_MODIFY_SCENARIO;
        if (modify) words[2] = 1;
        for (int32_t w : words) command.word(static_cast<uint32_t>(w));
        if (modify) command.byte(SCE_MODIFY_ADD);
        log.clear();
        const std::vector<Reply> replies = handle(command.build());
        std::vector<std::string> refusals;
        for (const std::string& line : log.lines()) {
            if (line.find("WARNING") != std::string::npos) refusals.push_back(line);
        }
        ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(log.lines());
        const std::string& line = refusals[0];
        EXPECT_NE(line.find(requester), std::string::npos) << line;
        char named[48];
        if (c.referenceWord >= 0) {
            std::snprintf(named, sizeof named, "scenario 0x%08X", static_cast<uint32_t>(kUnknownReference));
            EXPECT_NE(line.find(named), std::string::npos) << line;
        }
        if (c.patientWord >= 0) {
            std::snprintf(named, sizeof named, "patient 0x%08X", static_cast<uint32_t>(kUnknownPatient));
            EXPECT_NE(line.find(named), std::string::npos) << line;
        }
        if (c.databaseIdWord >= 0) {
            EXPECT_NE(line.find("stored scenario " + std::to_string(kStoredScenario)), std::string::npos) << line;
        }
        // Every refusal is answered: by its event, or by the command's own reply saying none.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].messageClass(), c.refusalClass);
        EXPECT_EQ(replies[0].code(), c.refusalEvent);
    }
    EXPECT_EQ(engine->slotCount, 0);
}

// A refusal names its requester as the tools write addresses: 0x%08X, upper-case digits
// (addresses with letters in them show a lower-case form); a requesting core service is named as
// the tools name it, by its core-service id in decimal and in four hex digits.
TEST_F(EngineTest, TheRequesterIsNamedWithEightUpperCaseHexDigits) {
    struct Case {
        int32_t words[3];
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, -1}, " (requested by the core service)"},
        // A training case's open: its reply comes back through reply slot 7 of the core service.
        {{0, -1, 7}, " (requested by the core service)"},
        {{0x03AB00CD, -1, -1}, " (requested by application 0x03AB00CD)"},
        {{0x000A0000, 0x00BE00EF, 0}, " (requested by core service 10 (0x000A), agent 0x00BE00EF)"},
        // A word 0 that is no node id (its lower half set) is named as the word it is.
        {{0x000A0001, 0x00BE00EF, 0}, " (requested by core service 0x000A0001, agent 0x00BE00EF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (int i = 0; i < 3; ++i) engine->message.address[i] = c.words[i];
        EXPECT_EQ(scenarioRequester(engine.get()), c.text);
    }
}

}  // namespace


// A load the engine refuses (a form it cannot read) for a patient it had not registered leaves
// no registration behind: more refused loads than the engine holds patients, each for another
// patient, and a good load of yet another patient is still taken. A patient that had scenarios
// keeps its registration through a refused load.
TEST_F(EngineTest, ARefusedLoadLeavesNoRegistrationOfItsPatient) {
    const std::vector<uint8_t> unreadable = {1, 2, 3, 4, 5, 6, 7};
    for (int32_t p = 100; p < 100 + 2 * SCENARIO_ENGINE_MAX_PATIENTS; ++p) {
        const std::vector<Reply> r =
            handle(Command(SCE_CLASS_EDIT, CMD_LOAD_SCENARIO).word(p).word(p).raw(unreadable).build());
        ASSERT_EQ(r.size(), 1u) << p;
        EXPECT_EQ(r[0].payload(2), 0) << "patient " << p << ": the unreadable form was taken";
        EXPECT_EQ(findScenarioRegistration(engine.get(), p), nullptr) << "patient " << p << " stayed registered";
    }
    EXPECT_EQ(engine->registrationCount, 0);
    EXPECT_EQ(load(1, 7).payload(2), 1) << "a good load was refused after the refused ones";
    EXPECT_EQ(handle(Command(SCE_CLASS_EDIT, CMD_LOAD_SCENARIO).word(2).word(7).raw(unreadable).build()).size(), 1u);
    EXPECT_NE(findScenarioRegistration(engine.get(), 7), nullptr) << "a patient with a scenario lost its registration";
}

// A command that registers a patient (from the engine's own list: each naming one) for a patient
// of whom no data session can be opened (the core service has not the patient, nor a mirror of
// it; or the gateway sees before asking that none can be had: a patient of a core service it
// cannot reach) is refused with that cause alone: one WARNING naming its requester, the patient
// and the cause, no ERROR, its refusal event, and no registration left. A session the gateway
// says cannot be had is never asked for (the core service would say its own WARNING).
TEST_F(EngineTest, ACommandForAPatientWithNoDataSessionIsOneRefusalWithThatCause) {
    const struct {
        const char* label;
        bool sessionFails;
        std::string unreachable;
        std::string cause;
    } cases[] = {
        {"the session fails", true, "", "the core service has no such patient, nor a mirror of it"},
        {"the gateway sees none can be had", false,
         "it is a patient of core service 2 (0x0002), which is not reachable: it cannot be mirrored",
         "it is a patient of core service 2 (0x0002), which is not reachable: it cannot be mirrored"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        LogCapture log;
        gateway.sessionFails = k.sessionFails;
        gateway.unreachable = k.unreachable;
        gateway.sessions = 0;
        constexpr int32_t kNoSuchPatient = 0x00020001;
        size_t rows = 0;
        for (size_t i = 0; i < kScenarioCommandCount; ++i) {
            const ScenarioCommandEntry& c = kScenarioCommands[i];
            if (c.patientWord < 0) continue;
            ++rows;
            SCOPED_TRACE(c.name);
            const uint32_t application = 0x03000B00u + static_cast<uint32_t>(i);
            Command command(c.messageClass, c.code);
            command.from(application, 0xFFFFFFFFu, 0xFFFFFFFFu);
            int32_t words[3] = {0x55, 0x55, 0x55};
            words[c.patientWord] = kNoSuchPatient;
            if (c.databaseIdWord >= 0) words[c.databaseIdWord] = 91;
            for (int32_t w : words) command.word(static_cast<uint32_t>(w));
            log.clear();
            const std::vector<Reply> replies = handle(command.build());
            std::vector<std::string> said;
            for (const std::string& line : log.lines())
                if (line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos)
                    said.push_back(line);
            ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.lines());
            char requester[64];
            std::snprintf(requester, sizeof requester, "(requested by application 0x%08X)", application);
            EXPECT_NE(said[0].find(requester), std::string::npos) << said[0];
            EXPECT_NE(said[0].find("patient 0x00020001"), std::string::npos) << said[0];
            EXPECT_NE(said[0].find("no data session of the patient could be opened"), std::string::npos) << said[0];
            EXPECT_NE(said[0].find(k.cause), std::string::npos) << said[0];
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].code(), c.refusalEvent);
            EXPECT_EQ(findScenarioRegistration(engine.get(), kNoSuchPatient), nullptr);
        }
        EXPECT_GE(rows, 2u) << "the load and the open name a patient";
        EXPECT_EQ(engine->registrationCount, 0);
        if (!k.unreachable.empty()) {
            EXPECT_EQ(gateway.sessions, 0) << "a session the gateway said cannot be had was asked for";
        }
    }
}

// Every command of the engine's list that names a scenario, for one that was closed: its one
// refusal names the patient the scenario was opened for.
TEST_F(EngineTest, ARefusalOfAClosedScenarioNamesItsPatient) {
    LogCapture log;
    load();
    ASSERT_EQ(handle(Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).word(kFirstRef).build()).size(), 1u);
    char patient[32];
    std::snprintf(patient, sizeof patient, "patient 0x%08X", static_cast<uint32_t>(kPatient));
    size_t rows = 0;
    for (size_t i = 0; i < kScenarioCommandCount; ++i) {
        const ScenarioCommandEntry& c = kScenarioCommands[i];
        if (c.referenceWord < 0) continue;
        ++rows;
        SCOPED_TRACE(c.name);
        Command command(c.messageClass, c.code);
        command.from(0x03000C00u + static_cast<uint32_t>(i), 0xFFFFFFFFu, 0xFFFFFFFFu);
        int32_t words[3] = {0, 0, 0};
        words[c.referenceWord] = kFirstRef;
        const bool modify = c.messageClass == SCE_CLASS_EDIT && c.code == CMD_MODIFY_SCENARIO;
        if (modify) words[2] = 1;
        for (int32_t w : words) command.word(static_cast<uint32_t>(w));
        if (modify) command.byte(SCE_MODIFY_ADD);
        log.clear();
        handle(command.build());
        std::vector<std::string> refusals;
        for (const std::string& line : log.lines())
            if (line.find("WARNING") != std::string::npos) refusals.push_back(line);
        ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_NE(refusals[0].find(patient), std::string::npos) << refusals[0];
    }
    EXPECT_GE(rows, 4u) << "start, stop, close and more name a scenario";
}


// Every request about one scenario (the engine's own command table: each entry that names a
// scenario reference) is answered at once when the scenario is gone, as its patient's stop
// leaves it: a read, a jump, an edit get their reply or event, never silence. The answer names
// the reference asked about and, where the message has a patient or a state, none.
TEST_F(EngineTest, EveryRequestAboutAScenarioThatIsGoneIsAnswered) {
    load();
    ASSERT_EQ(handle(Command(SCE_CLASS_EDIT, CMD_CLOSE_SCENARIO).word(kFirstRef).build()).size(), 1u);
    int asked = 0;
    for (size_t i = 0; i < kScenarioCommandCount; ++i) {
        const ScenarioCommandEntry& c = kScenarioCommands[i];
        if (c.referenceWord < 0) continue;
        ++asked;
        // Eight words of zero with the reference at its word; a modify is one delete of no object.
        std::vector<uint32_t> words(8, 0);
        words[static_cast<size_t>(c.referenceWord)] = static_cast<uint32_t>(kFirstRef);
        Command command(c.messageClass, c.code);
        if (c.code == CMD_MODIFY_SCENARIO && c.messageClass == SCE_CLASS_EDIT) {
            command.word(static_cast<uint32_t>(kFirstRef)).word(0).word(1);
            command.raw({SCE_MODIFY_DELETE, 0, 0, 0, 0, 0, 0, 0, 0});
        } else {
            for (uint32_t w : words) command.word(w);
        }
        const std::vector<Reply> r = handle(command.build());
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].messageClass(), c.refusalClass) << c.name;
        EXPECT_EQ(r[0].code(), c.refusalEvent) << c.name;
        EXPECT_EQ(r[0].payload(c.code == CMD_GET_SCENARIO_OBJECT && c.messageClass == SCE_CLASS_EDIT ? 1 : 0),
                  c.code == CMD_GET_SCENARIO && c.messageClass == SCE_CLASS_EDIT ? 0 : kFirstRef)
            << c.name;
        if (r[0].messageClass() == SCE_CLASS_EVENT && r[0].code() == SCE_EVENT_STATE) {
            EXPECT_EQ(r[0].payload(1), SCE_NONE) << c.name;
        } else if (r[0].messageClass() == SCE_CLASS_EDIT && r[0].code() == SCE_REPLY_SCENARIO) {
            EXPECT_EQ(r[0].payload(2), kFirstRef);
            EXPECT_EQ(r[0].payload(3), SCE_NONE);
        } else if (r[0].messageClass() == SCE_CLASS_EDIT && r[0].code() == SCE_REPLY_SCENARIO_OBJECTS) {
            EXPECT_EQ(r[0].payload(2), SCE_NONE);
        } else if (r[0].messageClass() == SCE_CLASS_EVENT && r[0].code() == SCE_EVENT_PAUSE) {
            EXPECT_EQ(r[0].payload(2), 0) << c.name;  // not done
        } else if (r[0].messageClass() == SCE_CLASS_EVENT) {
            EXPECT_EQ(r[0].payload(1), 0) << c.name;  // start, stop, close: not done
        } else {
            EXPECT_EQ(r[0].code(), SCE_REPLY_MODIFY) << c.name;
        }
    }
    EXPECT_GE(asked, 8);
}

}  // namespace scenario_engine_test
