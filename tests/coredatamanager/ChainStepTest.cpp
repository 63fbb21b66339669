// Chain steps: which receivers get each step's event under the caller's flag word, the list
// updates of the steps, and the events' bodies as the receivers read them.
#include "GeneralServiceFake.h"
#include "ORVACoreServiceChainActions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace gsfake;

namespace {

// In decimal this is 131073, the form in which the fake core's call log shows it. The upper half,
// 0x20000, marks the patient as this core service's own; 0x30001 further down belongs to another
// one.
constexpr int32_t kPatient = 0x20001;

// The event code sits at bytes 10 and 11, the end of a 12-byte header, so the delivery must hold
// at least 12 bytes. memcpy avoids an unaligned read.
int32_t code(const Delivery& d) {
    uint16_t c;
    std::memcpy(&c, d.data.data() + 10, 2);  // host-order header of an event built without an agent
    return c;
}
// Unlike the header's code, body words are big-endian. Word `index` starts at byte 12 + 4 * index,
// so index 1 reads bytes 16 to 19; bytes 00 02 00 01 give 0x20001. The caller must know that the
// body is long enough.
int32_t bodyWord(const Delivery& d, int index) {
    const uint8_t* p = d.data.data() + 12 + 4 * index;
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
}

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(core.create(2, false));
        // The gateways listed here are the ones an event can reach; a test reassigns the list to
        // take a receiver away.
        core.gateways = {CDGS_GATEWAY_SCENARIO, CDGS_GATEWAY_SIMULATION, CDGS_GATEWAY_LOG};
    }
    // Fields not set here stay zero or null, so a test must add the name, bookmark, drug request
    // or change list its step needs.
    ChainStepRecord record(uint32_t flags = 0, int32_t success = 1) {
        ChainStepRecord r{};
        resetXServiceAddress(&r.header.address);
        r.header.value = flags;
        r.success = success;
        return r;
    }
    // {published, log, scenario, simulation} deliveries of `eventCode` since the last clear.
    std::vector<int> receivers(int32_t eventCode) {
        auto count = [&](const std::vector<Delivery>& v) {
            int n = 0;
            // Other codes are skipped, so a command sent to the scenario engine ahead of an event
            // does not raise that event's count.
            for (const Delivery& d : v) n += code(d) == eventCode ? 1 : 0;
            return n;
        };
        return {count(core.published), count(core.sent[CDGS_GATEWAY_LOG]), count(core.sent[CDGS_GATEWAY_SCENARIO]),
                count(core.sent[CDGS_GATEWAY_SIMULATION])};
    }
    // Forgets only what was sent and called. The gateways and the patient and simulator lists
    // stay, so later steps of a test build on the entries of earlier ones.
    void clear() {
        core.published.clear();
        core.sent.clear();
        core.calls.clear();
    }
    // Looked up afresh at each use because steps add and remove the entry; null once the patient
    // is stopped.
    PatientInfoEntry* entry() { return findObjectRecordById(&core.gs, kPatient); }
    FakeCore core;
};

TEST_F(ChainTest, FlagMatrixDeliversToTheRightReceivers) {
    // The second field is the name's length: "Intubated" has 9 characters.
    ChainBookmarkName bookmark{"Intubated", 9};
    struct Case {
        const char* step;
        int32_t eventCode;
        uint32_t flags;
        std::vector<int> expected;  // published, log, scenario, simulation
    };
    // Flag 0x1 leaves out the log, 0x4 the published event, 0x8 the scenario and simulation
    // engines, and 0x2 silences everything. Flags combine: 0x5 is 0x1 with 0x4, so a start reaches
    // only the two engines. Saved, postpartum, labor and baby events go to subscribers and log
    // alone, so 0x8 changes nothing for "baby".
    const Case cases[] = {
        {"saved", 26, 0, {1, 1, 0, 0}},        {"saved", 26, 0x1, {1, 0, 0, 0}},
        {"saved", 26, 0x4, {0, 1, 0, 0}},      {"saved", 26, 0x2, {0, 0, 0, 0}},
        {"started", 274, 0, {1, 1, 1, 1}},     {"started", 274, 0x1, {1, 0, 1, 1}},
        {"started", 274, 0x4, {0, 1, 1, 1}},   {"started", 274, 0x8, {1, 1, 0, 0}},
        {"started", 274, 0x2, {0, 0, 0, 0}},   {"started", 274, 0x5, {0, 0, 1, 1}},
        {"bookmarked", 280, 0, {1, 1, 1, 1}},  {"postpartum", 49, 0, {1, 1, 0, 0}},
        {"labor", 50, 0, {1, 1, 0, 0}},        {"baby", 48, 0x8, {1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.step << " flags " << c.flags);
        clear();
        ChainStepRecord r = record(c.flags);
        // Set for every case so that one record serves the whole table; the bookmarked step
        // returns -1 without it.
        r.bookmark = &bookmark;
        const std::string step = c.step;
        int result;
        if (step == "saved") result = chainPatientSaved(&core.gs, kPatient, &r);
        else if (step == "started") result = chainPatientStarted(&core.gs, kPatient, &r);
        else if (step == "bookmarked") result = chainPatientBookmarked(&core.gs, kPatient, &r);
        else if (step == "postpartum") result = chainPatientPostpartum(&core.gs, kPatient, &r);
        else if (step == "labor") result = chainLaborPaused(&core.gs, kPatient, &r);
        else result = chainBabyDelivered(&core.gs, kPatient, &r);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(receivers(c.eventCode), c.expected);
        // The runner's 0x8 lives on its own copy of the header.
        EXPECT_EQ(r.header.value, c.flags);
    }
}

TEST_F(ChainTest, WithoutALogEngineTheOtherReceiversStillGetTheEvent) {
    core.gateways = {CDGS_GATEWAY_SCENARIO, CDGS_GATEWAY_SIMULATION};
    ChainStepRecord r = record();
    EXPECT_EQ(chainPatientStarted(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(receivers(274), (std::vector<int>{1, 0, 1, 1}));
    // The event went out with the request's address words.
    r.header.address.word[0] = 77;
    // Without this, published[0] would still be the start event, sent before the address word
    // became 77.
    clear();
    EXPECT_EQ(chainPatientSaved(&core.gs, kPatient, &r), 0);
    ASSERT_EQ(core.published.size(), 1u);
    EXPECT_EQ(core.published[0].address.word[0], 77u);
}

TEST_F(ChainTest, OpenStartPauseSpeedStopFollowTheListEntry) {
    // Flag 0x2: open still adds the entry but sends nothing.
    CSPatientNameRecord name{0x2000A, "Mr Smith", {}};
    ChainStepRecord r = record(0x2);
    r.nameRecord = &name;
    EXPECT_EQ(chainPatientOpened(&core.gs, kPatient, &r), 0);
    ASSERT_NE(entry(), nullptr);
    EXPECT_STREQ(entry()->name, "Mr Smith");
    EXPECT_EQ(entry()->profileRef, 0x2000A);
    EXPECT_EQ(receivers(272), (std::vector<int>{0, 0, 0, 0}));

    // Event 272 carries {patient id, success}.
    clear();
    // The fresh record drops both flag 0x2 and the name record, so this open sends its event and
    // the entry gets the default name checked below.
    r = record();
    EXPECT_EQ(chainPatientOpened(&core.gs, 0x20002, &r), 0);
    ASSERT_EQ(core.published.size(), 1u);
    // A 12-byte header and two 4-byte words.
    EXPECT_EQ(core.published[0].data.size(), 12u + 8u);
    EXPECT_EQ(bodyWord(core.published[0], 0), 0x20002);
    EXPECT_EQ(bodyWord(core.published[0], 1), 1);
    PatientInfoEntry* second = findObjectRecordById(&core.gs, 0x20002);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "OrvaMan");

    // The core service's own simulator follows start and stop.
    ChainGatewayRecord gateway{CDGS_GATEWAY_SIMULATION, 4, 3, 0, ""};
    ASSERT_EQ(chainAddComponentSimulator(&core.gs, &gateway), 0);
    SimulatorInfoEntry* own = findObjectRecordById2(&core.gs, 0x20000);
    ASSERT_NE(own, nullptr);
    // The generated name ends in the simulator's id in hexadecimal.
    EXPECT_STREQ(own->name, "New ORVA Simulator 20000");
    EXPECT_TRUE(core.called("addEventResource 4 3"));

    clear();
    r = record();
    EXPECT_EQ(chainPatientStarted(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(entry()->state, 5);
    // `own` was fetched before the start, so this also requires the step to update the simulator's
    // entry in place.
    EXPECT_EQ(own->status, 17);
    EXPECT_EQ(own->patientId, kPatient);
    ASSERT_EQ(core.sent[CDGS_GATEWAY_SCENARIO].size(), 2u);  // CMD_SCE_START_PATIENT, then the event
    // The scenario engine reads its commands' words in network order.
    EXPECT_EQ(bodyWord(core.sent[CDGS_GATEWAY_SCENARIO][0], 0), kPatient);

    // For a pause step, value1 is the state asked for: 1 pauses, 0 resumes. State 7 is the paused
    // entry.
    r.value1 = 1;
    EXPECT_EQ(chainPatientPaused(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(entry()->state, 7);
    EXPECT_TRUE(core.called("pauseResume 131073 1"));
    // value1 2 with an entry: -1 and no event.
    clear();
    r.value1 = 2;
    EXPECT_EQ(chainPatientPaused(&core.gs, kPatient, &r), -1);
    EXPECT_EQ(receivers(275), (std::vector<int>{0, 0, 0, 0}));
    // Without an entry: event 275 with value 0.
    EXPECT_EQ(chainPatientPaused(&core.gs, 0x20009, &r), 0);
    // The refused call just above published nothing, so this is the only event since the clear.
    ASSERT_EQ(core.published.size(), 1u);
    EXPECT_EQ(bodyWord(core.published[0], 1), 0);
    // A refused pause or resume (success 0) names the state it asked for, whatever the entry: its
    // log row is the pause's or the resume's by that word.
    for (const int32_t asked : {1, 0}) {
        clear();
        r.value1 = asked;
        r.success = 0;
        EXPECT_EQ(chainPatientPaused(&core.gs, kPatient, &r), 0);
        ASSERT_EQ(core.published.size(), 1u);
        // The body is {patient id, state asked for, success}.
        EXPECT_EQ(bodyWord(core.published[0], 1), asked);
        EXPECT_EQ(bodyWord(core.published[0], 2), 0);
        // The entry keeps the 7 of the earlier pause, even when the refused request was a resume
        // (asked 0).
        EXPECT_EQ(entry()->state, 7) << "a refused step changes no state";
    }
    // The record is reused for the speed step, which must not run as a refused one.
    r.success = 1;

    r.value1f = 2.0f;
    EXPECT_EQ(chainPatientSpeed(&core.gs, kPatient, &r), 0);
    EXPECT_FLOAT_EQ(entry()->speed, 2.0f);

    clear();
    r = record();
    EXPECT_EQ(chainPatientStopped(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(entry(), nullptr);
    EXPECT_EQ(own->status, 25);
    // 0x7FFFFFFF stands for no patient. The simulator's entry outlives the stop, while the
    // patient's own entry is removed.
    EXPECT_EQ(own->patientId, 0x7FFFFFFF);
    EXPECT_TRUE(core.called("dropService 3 131073"));
    EXPECT_TRUE(core.called("dropService 2 131073"));
    EXPECT_TRUE(core.called("dropGateways 131073"));
    EXPECT_TRUE(core.called("detach 131073"));
    EXPECT_TRUE(core.called("removeSubscriber 131073"));

    // No patient id: refused before anything.
    EXPECT_EQ(chainPatientStopped(&core.gs, 0x7FFFFFFF, &r), -1);
}

TEST_F(ChainTest, VariableEventsCarryTheModeWord) {
    ORVAArray list{};
    ASSERT_EQ(initORVAArray(&list, 4, 4, sizeof(AppProtoNamedId)), 0);
    AppProtoNamedId v{7, "HR"};
    list.insert(&list, -1, &v);
    struct Case {
        int32_t value1;
        int32_t mode;
    };
    // Modes 2 and 3 go out as they are, but value1 1 becomes 0 and 4 becomes 0x10000.
    for (const Case& c : {Case{1, 0}, Case{4, 0x10000}, Case{2, 2}, Case{3, 3}}) {
        clear();
        ChainStepRecord r = record();
        // The record only points to the list, which stays the test's to free and is reused for
        // each case.
        r.changeList = &list;
        r.value1 = c.value1;
        EXPECT_EQ(chainVariablesChanged(&core.gs, kPatient, &r), 0);
        ASSERT_EQ(core.published.size(), 1u);
        EXPECT_EQ(bodyWord(core.published[0], 1), c.mode) << c.value1;
        EXPECT_EQ(receivers(30), (std::vector<int>{1, 1, 0, 0}));
    }
    ChainStepRecord r = record();
    EXPECT_EQ(chainVariablesChanged(&core.gs, kPatient, &r), -1);  // no change list
    freeORVAArray(&list);
}

TEST_F(ChainTest, SaveAsRenamesAndRefusesBadLengths) {
    CSPatientNameRecord name{0x2000A, "Original", {}};
    ChainStepRecord r = record();
    r.nameRecord = &name;
    ASSERT_EQ(chainPublishPatientAdded(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(entry()->state, 1);
    // With the record's extra words all zero, the profile id is the same as the reference,
    // 0x2000A.
    EXPECT_EQ(entry()->profileId, 0x2000A);  // the profile's id whole, never its low 16 bits
    EXPECT_TRUE(core.called("subscribeAll 131073"));

    // The reference as the reply carries it, and the new profile's whole id in word 0.
    CSPatientNameRecord renamed{0x2000B, "Renamed patient", {0x1000B, 0, 0}};
    r.nameRecord = &renamed;
    // Here value1 is the length of the new name. 128 is one more than the longest accepted, and
    // the refusal must leave the entry untouched and send nothing.
    r.value1 = 128;
    clear();
    EXPECT_EQ(chainPatientSavedAs(&core.gs, kPatient, &r), -1);
    EXPECT_STREQ(entry()->name, "Original");
    EXPECT_TRUE(core.published.empty());
    r.value1 = 7;  // the first 7 characters
    EXPECT_EQ(chainPatientSavedAs(&core.gs, kPatient, &r), 0);
    EXPECT_STREQ(entry()->name, "Renamed");
    EXPECT_EQ(entry()->profileRef, 0x2000B);
    // This time word 0 is set, so the profile id (0x1000B) differs from the reference (0x2000B).
    EXPECT_EQ(entry()->profileId, 0x1000B);
    EXPECT_EQ(entry()->state, 1);  // the rest of the entry survives
}

TEST_F(ChainTest, SimulatorAttachmentSendsEventOnlyForHardwareReferences) {
    SimulatorInfoEntry sim{};
    sim.head = InfoEntryHead{8, 0x20000, 0x20000, 0x20005};  // bit 7 clear
    std::snprintf(sim.name, sizeof sim.name, "Soft");
    ASSERT_EQ(cdgsAddSimulator(&core.gs, &sim), 0);
    // A copy keeps the other head fields; only the id and name differ. Bit 7 decides the event:
    // 0x20005 & 0x80 is 0, while 0x23081 & 0x80 is 0x80.
    SimulatorInfoEntry hard = sim;
    hard.head.id = 0x23081;  // kind 3, bit 7 set, slot 1
    std::snprintf(hard.name, sizeof hard.name, "Hard");
    ASSERT_EQ(cdgsAddSimulator(&core.gs, &hard), 0);

    ChainStepRecord r = record();
    // value1 1 asks for an attachment and value2 names the simulator.
    r.value1 = 1;
    r.value2 = 0x20005;
    EXPECT_EQ(chainSimulatorAttachment(&core.gs, kPatient, &r), 0);
    // The list entry is updated for both kinds of simulator; only the event depends on bit 7.
    EXPECT_EQ(findObjectRecordById2(&core.gs, 0x20005)->status, 17);
    EXPECT_EQ(receivers(282), (std::vector<int>{0, 0, 0, 0}));

    r.value2 = 0x23081;
    EXPECT_EQ(chainSimulatorAttachment(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(receivers(282), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(core.called("attach 131073 1 3"));
    // Nothing was cleared between the two attachments, so a count of 1 also shows that the first
    // published nothing.
    ASSERT_EQ(core.published.size(), 1u);
    EXPECT_EQ(bodyWord(core.published[0], 0), 0x23081);
}

TEST_F(ChainTest, DrugAndBookmarkStepsNeedTheirRecords) {
    ChainStepRecord r = record();
    EXPECT_EQ(chainDrugGiven(&core.gs, kPatient, &r), -1);
    EXPECT_EQ(chainPatientBookmarked(&core.gs, kPatient, &r), -1);
    EXPECT_TRUE(core.published.empty());
    ChainDrugRequest drug{1, 2, 5.0f, "Adrenaline"};
    r.request = &drug;
    EXPECT_EQ(chainDrugGiven(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(chainDrugReset(&core.gs, kPatient, &r), 0);
    EXPECT_EQ(receivers(32), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(receivers(35), (std::vector<int>{1, 1, 0, 0}));
    ChainBookmarkName tooLong{"x", 128};
    r.bookmark = &tooLong;
    std::string name(128, 'b');
    // The record holds a pointer, so the step sees this change although r.bookmark was set
    // earlier. The text really is 128 characters long, matching the stated length, and `name` must
    // outlive the call.
    tooLong.name = name.c_str();
    EXPECT_EQ(chainPatientRewound(&core.gs, kPatient, &r), -1);  // event 281 takes names below 128
    ChainBookmarkName good{"Intubated", 9};
    r.bookmark = &good;
    EXPECT_EQ(chainPatientRewound(&core.gs, kPatient, &r), 0);
    // The count of one also covers the refused rewind above, which must have sent nothing.
    EXPECT_EQ(receivers(281), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(core.called("detachIfZEP 131073"));
    // Reset: the scenario engine hears CMD_SCE_RESET_PATIENT before the event, the hardware link
    // detaches a ZEP twin after it.
    clear();
    r.value1 = 0;
    EXPECT_EQ(chainPatientReset(&core.gs, kPatient, &r), 0);
    ASSERT_EQ(core.sent[CDGS_GATEWAY_SCENARIO].size(), 2u);
    EXPECT_EQ(code(core.sent[CDGS_GATEWAY_SCENARIO][1]), 277);
    // The command's own code is not pinned down, only that the event does not come first.
    EXPECT_NE(code(core.sent[CDGS_GATEWAY_SCENARIO][0]), 277);
    EXPECT_EQ(bodyWord(core.sent[CDGS_GATEWAY_SCENARIO][0], 0), kPatient);
    EXPECT_TRUE(core.called("detachIfZEPTwin 131073"));
}

TEST_F(ChainTest, ReleasingARemotePatientAndAnAgentsEnd) {
    CSRequestHeader h{};
    EXPECT_EQ(chainReleaseRemotePatient(&core.gs, kPatient, &h), -1);  // our own patient
    // 0x30001 is 196609 in decimal, as the call log shows it.
    EXPECT_EQ(chainReleaseRemotePatient(&core.gs, 0x30001, &h), 0);
    EXPECT_TRUE(core.called("detach 196609"));
    EXPECT_TRUE(core.called("removeSubscriber 196609"));
    EXPECT_EQ(chainPublishAgentGone(&core.gs, 3, 2), 0);
    // The broadcast word packs the first argument into the top byte and the second below it: 3 and
    // 2 give 0x03000002, logged as 50331650.
    EXPECT_TRUE(core.called("broadcast " + std::to_string((3u << 24) | 2u)));
}

}  // namespace
