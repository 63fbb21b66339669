// The application command handlers driven through a real application protocol tree: every row
// of the four command tables, the patient life on a real physiology, compound and condition
// commands, the service commands and the body readers.
#include "AppCommandTestSupport.h"
#include "CSLog.h"
#include "LogCapture.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreManagerPatient.h"
#include "ORVADataXBar.h"
#include "ORVAInformationList.h"
#include "ORVAPeerInformation.h"
#include "ORVAPatientDataController.h"
#include "ORVARequestRefusals.h"
#include "DataIdentifier.h"
#include "ModelWiring.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using apptest::AppCore;
using apptest::Body;
using apptest::Result;

constexpr int32_t kNone = INT_MAX;
constexpr int32_t kKeepBody = -2;  // the row keeps the decoded body in the record
constexpr int32_t kRefusedBefore = -3;  // refused before any handler: nothing sent, the record as it was

struct RowCase {
    uint8_t category;
    uint16_t code;
    Body body;
    int expectedResult;
    uint16_t replyCode;        // 0: no reply
    int32_t expectedLength;    // without reply: 0, or kKeepBody
    const char* what;
};

Body words(std::initializer_list<int32_t> list) {
    Body b;
    for (int32_t v : list) b.w(v);
    return b;
}

int fakeDrugHandler(MessageEntry*, void*, ORVADataXBarMessage* message) {
    message->length = 0;
    return 7;
}

TEST(AppCommandRows, EveryRowGivesItsReplyCodeAndConversionType) {
    // The drug commands are another module's: they join through the extra set.
    ApplicationProtocolHandlers drugs{};
    drugs.load_system_drug_patref = fakeDrugHandler;
    AppCore app;
    ASSERT_TRUE(app.create(&drugs));

    Body attach = Body{}.w(1).w(kNone).w(1).text("Simulator", 128);
    Body attachBadFlag = Body{}.w(1).w(kNone).w(3).text("Simulator", 128);
    Body saveAs = Body{}.w(kNone).w(-1).w(4).text("Case");
    Body version = Body{}.text("4.1.63", 128).w(0).w(1);
    Body compound = Body{}.w(1).w(0).text("", 32).w(0).w(1).raw(apptest::wireMessage(1, 5, Body{}));
    Body applycond = Body{}.w(0).w(1).w(0).raw(apptest::wireMessage(2, 3, words({kNone})));

    const RowCase cases[] = {
        // category 1
        {1, 1, Body{}, 0, 2, 0, "GetPatientList"},
        {1, 2, words({0}), 0, 0, 0, "get_patient_list_reply"},
        {1, 3, Body{}, 0, 4, 0, "GetSimulatorList"},
        {1, 4, Body{}, 0, 0, 0, "get_simulator_list_reply"},
        {1, 5, Body{}, 0, 0, 0, "GetPatientProfileList"},
        {1, 6, Body{}, 0, 0, 0, "get_patient_profile_list_reply"},
        {1, 16, attach, 0, 0, 0, "attach_detach for no patient"},
        {1, 16, attachBadFlag, -1, 0, 0, "attach_detach with flag 3"},
        {1, 17, compound, 0, 0, 0, "compound_patient"},
        {1, 32, words({0, kNone, 0, 0}), 0, 0, 0, "subscribe events"},
        {1, 18, words({1}), 0, 19, 0, "set_zep_patient_type"},
        {1, 19, words({1}), 0, 0, kKeepBody, "reply of 18 (kept)"},
        // category 2
        {2, 2, words({5, kNone}), 2, 258, 0, "OpenPatient (default passive patient)"},
        {2, 3, words({kNone}), 2, 259, 0, "start_patient"},
        {2, 4, Body{}.w(kNone).f(2.0f), 0, 0, 0, "speed_patient"},
        {2, 5, words({kNone, 1}), 0, 0, 0, "pause_patient"},
        {2, 5, words({kNone, 2}), -1, 0, 0, "pause_patient state 2"},
        {2, 6, words({kNone, 0}), 0, 0, kKeepBody, "6 (kept)"},
        {2, 7, words({kNone, 0}), 0, 0, kKeepBody, "7 (kept)"},
        {2, 20, words({kNone, 0}), 0, 0, kKeepBody, "20 (kept)"},
        {2, 21, words({kNone, 0}), 0, 0, kKeepBody, "21 (kept)"},
        {2, 8, words({kNone, 0, 0}), 0, 0, 0, "8 (acknowledged)"},
        {2, 56, words({kNone, 0, 0}), 0, 0, 0, "56 (acknowledged)"},
        {2, 23, words({kNone, 0}), 0, 0, 0, "23 (acknowledged)"},
        {2, 18, words({kNone, 0, 0}), 0, 0, 0, "18 (acknowledged)"},
        {2, 10, words({kNone, -1}), 2, 266, 0, "save_patient"},
        {2, 11, saveAs, 0, 267, 0, "saveas_patient"},
        {2, 12, Body{}, 0, 0, 0, "export_patient"},
        {2, 13, Body{}, 0, 0, 0, "import_patient"},
        {2, 14, words({kNone}), 0, 0, 0, "stop_patient"},
        {2, 15, Body{}.w(kNone).w(2).text("bm"), -1, 0, 0, "bookmark_patient without patient"},
        {2, 16, words({kNone, 0}), 0, 0, 0, "rewind_patient"},
        {2, 19, Body{}.w(kNone).w(1).w(0).f(1.0f).w(3), -1, 0, kRefusedBefore, "drug_patient (not joined)"},
        {2, 24, words({kNone, 0}), 0, 0, 0, "reset_patient"},
        {2, 25, words({kNone, kNone}), -1, 0, kRefusedBefore, "resetdrug_patient (not joined)"},
        {2, 26, words({kNone}), 0, 282, 0, "bookmarklist_patient without patient (answered: count -1)"},
        {2, 27, applycond, 2, 259, 0, "applycond_patient"},
        {2, 48, words({kNone, 1, 0}), 0, 0, 0, "control_labor"},
        {2, 80, words({1, 2}), -1, 0, kRefusedBefore, "run training case (not joined)"},
        {2, 81, words({0}), 0, 337, 0, "simulator version"},
        {2, 257, words({1, 2}), 0, 0, 0, "257 (acknowledged)"},
        {2, 258, words({1, 2, 3}), 0, 0, 0, "258 (acknowledged)"},
        {2, 259, words({1, 1}), 0, 0, 0, "259 (acknowledged)"},
        {2, 262, words({1, 0}), 0, 0, 0, "262 (acknowledged)"},
        {2, 263, words({1, 0}), 0, 0, 0, "263 (acknowledged)"},
        {2, 269, words({1}), 0, 0, 0, "269 (acknowledged)"},
        {2, 271, words({1}), 0, 0, 0, "271 (acknowledged)"},
        {2, 282, words({1, 0}), -1, 0, kRefusedBefore, "282 (refused)"},
        {2, 284, words({1, 0}), -1, 0, kRefusedBefore, "284 (refused)"},
        {2, 267, words({1, 2, 0}), -1, 0, kRefusedBefore, "267 (refused)"},
        {2, 266, words({1, 1}), -1, 0, kRefusedBefore, "266 (refused)"},
        {2, 336, words({1, 2, 3, 4}), 0, 0, kKeepBody, "336 (kept)"},
        {2, 337, version, 0, 0, kKeepBody, "337 (kept)"},
        // category 3: decoders only, the decoded length is the result
        {3, 274, words({1, 1}), 8, 0, kKeepBody, "event 274"},
        {3, 276, words({1, 1}), 8, 0, kKeepBody, "event 276"},
        {3, 275, words({1, 1, 1}), 12, 0, kKeepBody, "event 275"},
        {3, 49, words({1}), 4, 0, kKeepBody, "event 49"},
        // category 4
        {4, 4, words({kNone, 0, 0, 1}), 7, 0, 0, "load system drug patref (joined)"},
        {4, 260, words({1, 2, 3}), 0, 0, 0, "260 (acknowledged)"},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = app.send(c.category, c.code, c.body);
        EXPECT_EQ(r.result, c.expectedResult);
        if (c.replyCode != 0) {
            ASSERT_GE(r.length, 12);
            EXPECT_EQ(r.replyCategory(), c.category);
            EXPECT_EQ(r.replyCode(), c.replyCode);
        } else if (c.expectedLength == kRefusedBefore) {
            // The record is left as the decoder had it: with -1 the agent sends nothing back.
        } else if (c.expectedLength == kKeepBody) {
            EXPECT_EQ(r.length, static_cast<int32_t>(c.body.bytes.size()));
        } else {
            EXPECT_EQ(r.length, 0);
        }
    }
}

TEST(AppCommandRows, ReplyBodiesOfTheRowsWithoutPatient) {
    AppCore app;
    ASSERT_TRUE(app.create());
    // start_patient and save_patient for no patient: {INT_MAX, 0}, conversion type 2 (host words).
    for (uint16_t code : {uint16_t{3}, uint16_t{10}}) {
        const Result r = app.send(2, code, code == 3 ? words({kNone}) : words({kNone, -1}));
        ASSERT_EQ(r.result, 2);
        EXPECT_EQ(r.hostWord(0), kNone);
        EXPECT_EQ(r.hostWord(1), 0);
    }
    // saveas_patient of a 200-byte name: the reference INT_MAX and the name echoed cut to 127.
    const std::string longName(200, 'n');
    Result r = app.send(2, 11, Body{}.w(kNone).w(-1).w(200).text(longName));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.netWord(0), kNone);
    EXPECT_EQ(r.netWord(1), kNone);
    EXPECT_EQ(r.netWord(2), 127);
    EXPECT_EQ(r.length, 12 + 12 + 127);
    // An empty name: nothing answered.
    r = app.send(2, 11, Body{}.w(kNone).w(-1).w(0));
    EXPECT_EQ(r.result, -1);
    // The version: "4.1.63" padded with zero bytes, then 0 and 1 in network order.
    r = app.send(2, 81, words({12345}));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.length, 12 + 136);
    char version[128];
    std::memcpy(version, &r.data[12], 128);
    EXPECT_STREQ(version, "4.1.63");
    for (size_t i = std::strlen("4.1.63"); i < 128; ++i) EXPECT_EQ(version[i], 0) << i;
    EXPECT_EQ(r.netWord(32), 0);
    EXPECT_EQ(r.netWord(33), 1);
    // set_zep_patient_type: the setting refused the request, the type in force is answered.
    r = app.send(1, 18, words({16}));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(app.zepRequested, 16);
    EXPECT_EQ(r.netWord(0), getZEPPatientType());
    // subscribe events {0, ...}: every event of every protocol.
    app.subscriptions.clear();
    EXPECT_EQ(app.send(1, 32, words({0, kNone, 0, 0})).result, 0);
    ASSERT_EQ(app.subscriptions.size(), 1u);
    EXPECT_EQ(app.subscriptions[0], (std::vector<int32_t>{127, 127}));
}

// However many simulators are listed, GetSimulatorList answers with what fits one message: the
// attached ones first. Leaving some out is said once, not on every request.
TEST(AppCommandRows, TheSimulatorListAlwaysAnswersWithTheAttachedSimulatorsFirst) {
    AppCore app;
    ASSERT_TRUE(app.create());
    // A list that fits: answered whole (and any earlier shortfall forgotten).
    ASSERT_EQ(app.send(1, 3, Body{}).netWord(0), 0);
    LogCapture log;
    const int32_t idBase = cdmtest::kIdBase & static_cast<int32_t>(0xFFFF0000u);
    constexpr int kListed = 100;
    for (int i = 0; i < kListed; ++i) {
        SimulatorInfoEntry e{};
        e.head = InfoEntryHead{0, idBase, cdmtest::kIdBase, idBase | 0x3000 | 0x80 | i};
        std::snprintf(e.name, sizeof e.name, "VALDO-%d", i);
        // The last three are attached: they would be cut off in list order.
        e.status = i >= kListed - 3 ? 17 : 0;
        e.patientId = i >= kListed - 3 ? cdmtest::kIdBase + i : kNone;
        e.value = -1.0f;
        ASSERT_EQ(cdgsAddSimulator(&app.core.gs, &e), 0) << i;
    }
    for (int request = 0; request < 2; ++request) {
        const Result r = app.send(1, 3, Body{});
        ASSERT_EQ(r.result, 0) << request;
        ASSERT_EQ(r.replyCode(), 4);
        const int32_t count = r.netWord(0);
        // As many as fit one message buffer behind the 12-byte headers and the count word.
        EXPECT_EQ(count, (PROTOCOL_MESSAGE_BUFFER_SIZE - 12 - 4) / APP_LIST_ENTRY_SIZE);
        ASSERT_EQ(r.length, 12 + 4 + APP_LIST_ENTRY_SIZE * count);
        EXPECT_LE(r.length, PROTOCOL_MESSAGE_BUFFER_SIZE);
        int attached = 0;
        for (int32_t i = 0; i < count; ++i) attached += r.netWord(1 + static_cast<size_t>(i) * 36 + 2) == 17;
        EXPECT_EQ(attached, 3);
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(r.netWord(1 + static_cast<size_t>(i) * 36 + 2), 17) << i;
    }
    EXPECT_EQ(log.count("GetSimulatorList: 100 simulators listed"), 1);
}

TEST(AppCommandRows, UnboundContextAndMissingHandlersAreRefused) {
    AppCore app;
    ASSERT_TRUE(app.create());
    // A tree whose context is not a bound core service reaches no action.
    int stranger = 0;
    ProtocolAgentNode other{};
    ASSERT_EQ(initApplicationProtocolAgent(&other, &stranger), 0);
    const Result r = apptest::dispatch(&other, apptest::message(2, 81, words({0})));
    EXPECT_EQ(r.result, -1);
    protocolAgentRelease(&other);
    // After unregistering, the rows fail with the argument trace and answer nothing.
    unregisterCSAppProtoActions();
    EXPECT_EQ(app.send(2, 81, words({0})).result, -1);
    EXPECT_EQ(app.send(1, 1, Body{}).result, -1);
}

TEST(AppCommandRows, PatientListHoldsOtherCoreServicesPatientsOnlyOnANodeOfTypeOne) {
    AppCore app;
    ASSERT_TRUE(app.create());
    PatientInfoEntry remote{};
    remote.head = InfoEntryHead{8, 0x0A000006, 0x00060000, 0x00060001};
    remote.profileRef = 0x00060002;
    remote.profileId = 2;
    std::strcpy(remote.name, "Remote patient");
    remote.state = 5;
    remote.speed = 1.0f;
    ORVAInformationList* remoteList = cdgsRemoteList(&app.core.gs, 0);
    ASSERT_NE(remoteList, nullptr);
    infoListLock(remoteList);
    ASSERT_EQ(infoListAdd(remoteList, &remote), 0);
    infoListUnlock(remoteList);
    ASSERT_EQ(app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32)).result, 2);

    struct Case {
        const char* what;
        bool crossbar;
        int32_t nodeType;
        int32_t listed;
    };
    auto crossbar = std::make_unique<ORVADataXBarContext>();
    const Case cases[] = {
        {"no crossbar", false, 0, 1},
        {"node type 0", true, 0, 1},
        {"node type 2", true, 2, 1},
        {"node type 1: the remote list too", true, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crossbar->nodeType = c.nodeType;
        app.core.crossbar = c.crossbar ? crossbar.get() : nullptr;
        const Result r = app.send(1, 1, Body{});
        ASSERT_EQ(r.result, 0);
        ASSERT_EQ(r.netWord(0), c.listed);
        EXPECT_EQ(r.netWord(1), cdmtest::kIdBase);
        if (c.listed == 2) {
            EXPECT_EQ(r.netWord(1 + 36), 0x00060001);
            EXPECT_EQ(r.netWord(2 + 36), 0x00060002);
            EXPECT_STREQ(reinterpret_cast<const char*>(&r.data[12 + 4 + 144 + 16]), "Remote patient");
        }
    }
    app.core.crossbar = nullptr;
}

// ---- patient life through the handlers --------------------------------------------------------

TEST(AppCommandPatientLife, LoadStartBookmarkListSpeedPauseRewindResetStop) {
    AppCore app;
    ASSERT_TRUE(app.create());
    // load_patient {reference 9, one value}: reply 257 {9, new id} in host words (type 2).
    Result r = app.send(2, 1, Body{}.w(9).w(1).f(72.0f).text("HR_BASE", 32));
    ASSERT_EQ(r.result, 2);
    ASSERT_EQ(r.replyCode(), 257);
    EXPECT_EQ(r.hostWord(0), 9);
    const int32_t id = r.hostWord(1);
    ASSERT_NE(id, kNone);
    EXPECT_EQ(id & 0xFFFF0000, cdmtest::kIdBase);

    r = app.send(2, 3, words({id}));
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.hostWord(0), id);
    EXPECT_EQ(r.hostWord(1), 1);
    EXPECT_EQ(cmpGetState(cdmFindPatient(app.cdm, id)), PATIENT_STATE_RUNNING);

    // GetPatientList: 1/2 {count, {id, profile reference, state, speed, name}} in network order.
    r = app.send(1, 1, Body{});
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.replyCode(), 2);
    ASSERT_EQ(r.netWord(0), 1);
    EXPECT_EQ(r.netWord(1), id);
    EXPECT_EQ(r.netWord(2), kNone);  // opened from values: no stored profile
    EXPECT_EQ(r.netWord(3), PATIENT_STATE_RUNNING);
    EXPECT_EQ(r.length, 12 + 4 + 144);

    // bookmark "Before induction": 271 {id, bookmark id, two times, 16, name}, type 0.
    const std::string name = "Before induction";
    r = app.send(2, 15, Body{}.w(id).w(static_cast<int32_t>(name.size())).text(name));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.replyCode(), 271);
    EXPECT_EQ(r.netWord(0), id);
    const int32_t bookmarkId = r.netWord(1);
    EXPECT_EQ(bookmarkId, ((id & 0xFF) << 16) | 1);
    EXPECT_EQ(r.netWord(4), 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[12 + 20]), 16), name);
    // A name of 128 bytes does not fit the field: refused, no bookmark.
    r = app.send(2, 15, Body{}.w(id).w(128).text(std::string(128, 'x')));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.length, 0);

    // bookmarklist: PatientZero and ours, each {id, three words, length, name}.
    r = app.send(2, 26, words({id}));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.replyCode(), 282);
    EXPECT_EQ(r.netWord(0), id);
    ASSERT_EQ(r.netWord(1), 2);
    const int32_t firstNameLength = r.netWord(6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[12 + 28]), static_cast<size_t>(firstNameLength)),
              "PatientZero");
    // The second entry follows the first name directly (names are not padded).
    const size_t second = 12 + 28 + static_cast<size_t>(firstNameLength);
    auto netAt = [&](size_t offset) {
        const uint8_t* p = &r.data[offset];
        return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
    };
    EXPECT_EQ(netAt(second), bookmarkId);
    EXPECT_EQ(netAt(second + 16), 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[second + 20]), 16), name);
    EXPECT_EQ(static_cast<size_t>(r.length), second + 20 + 16);

    EXPECT_EQ(app.send(2, 4, Body{}.w(id).f(2.0f)).result, 0);
    EXPECT_FLOAT_EQ(com_kelmo::model::getPatientSpeedFactor(cdmGetPatientPhysiology(app.cdm, id)), 2.0f);
    r = app.send(1, 1, Body{});  // the list's speed word follows
    ASSERT_EQ(r.replyCode(), 2);
    const int32_t speedBits = r.netWord(4);
    float listedSpeed;
    std::memcpy(&listedSpeed, &speedBits, 4);
    EXPECT_FLOAT_EQ(listedSpeed, 2.0f);
    // Refused by the action (its event 279 says success 0): -1, so that the agent says it.
    EXPECT_EQ(app.send(2, 4, Body{}.w(id).f(NAN)).result, -1);
    EXPECT_EQ(app.send(2, 5, words({id, 1})).result, 0);
    EXPECT_EQ(cmpGetState(cdmFindPatient(app.cdm, id)), PATIENT_STATE_PAUSED);
    EXPECT_EQ(app.send(2, 16, words({id, bookmarkId})).result, 0);
    // A rewind to a bookmark the patient has not is answered at once, to its requester alone, by
    // the rewind's event with success 0 (nothing is published).
    r = app.send(2, 16, words({id, bookmarkId + 77}));
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.replyCode(), 281);
    EXPECT_EQ(r.replyCategory(), 3);
    EXPECT_EQ(r.netWord(0), id);
    EXPECT_EQ(r.netWord(1), 0);
    EXPECT_EQ(app.send(2, 24, words({id, 0})).result, 0);
    EXPECT_EQ(app.send(2, 14, words({id})).result, 0);
    EXPECT_EQ(cdmFindPatient(app.cdm, id), nullptr);

    // The speed refused (NaN) is published with success 0; the rewind to a bookmark that does not
    // exist fails in the action, and the chain publishes no rewind without a bookmark name.
    const std::vector<int32_t> expected{272, 274, 280, 279, 279, 275, 281, 277, 276};
    EXPECT_EQ(app.published(), expected);
    // Every event carries the requesting agent's address.
    for (const auto& d : app.core.published) EXPECT_EQ(d.address.word[0], 0x03000004u);
}

TEST(AppCommandPatientLife, BookmarkListOfAPatientNeverStartedIsAnsweredAsRefused) {
    AppCore app;
    ASSERT_TRUE(app.create());
    Result r = app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32));
    ASSERT_EQ(r.result, 2);
    const int32_t id = r.hostWord(1);
    // Refused (no bookmark before the start), and answered: {patient, count -1}, no entry.
    r = app.send(2, 26, words({id}));
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.replyCode(), 282);
    EXPECT_EQ(r.length, 12 + 8);
    EXPECT_EQ(r.netWord(0), id);
    EXPECT_EQ(r.netWord(1), -1);
    // load_patient whose length does not match its count: refused by the decoder, no patient.
    r = app.send(2, 1, Body{}.w(0).w(2).f(72.0f).text("HR_BASE", 32));
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.replyCode(), 257);
    EXPECT_EQ(app.published(), std::vector<int32_t>{272});
}

// A bookmark list longer than one reply message holds is refused, answered at once as refused
// ({patient, count -1}), and its cause says the list's size and the message's limit.
TEST(AppCommandPatientLife, ABookmarkListTooLongForOneMessageIsAnsweredAsRefusedWithItsSize) {
    AppCore app;
    ASSERT_TRUE(app.create());
    Result r = app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32));
    ASSERT_EQ(r.result, 2);
    const int32_t id = r.hostWord(1);
    ASSERT_EQ(app.send(2, 3, words({id})).hostWord(1), 1);
    // Each entry: 20 bytes and its name; 90 names of 103 bytes pass the 10004-byte message.
    for (int i = 0; i < 90; ++i) {
        char head[8];
        std::snprintf(head, sizeof head, "%03d", i);
        const std::string name = head + std::string(100, 'b');
        ASSERT_EQ(app.send(2, 15, Body{}.w(id).w(static_cast<int32_t>(name.size())).text(name)).replyCode(), 271) << i;
    }
    CdmRefusalScope said;
    r = app.send(2, 26, words({id}));
    EXPECT_NE(r.result, -1);
    ASSERT_EQ(r.replyCode(), 282);
    EXPECT_EQ(r.length, 12 + 8);
    EXPECT_EQ(r.netWord(0), id);
    EXPECT_EQ(r.netWord(1), -1);
    EXPECT_NE(said.reason().find("10004"), std::string::npos) << said.reason();
    // PatientZero (11 bytes of name) and the 90: 20 + 91 x 20 + 11 + 90 x 103 bytes.
    EXPECT_NE(said.reason().find("91 bookmarks takes 11121 bytes"), std::string::npos) << said.reason();
}

// Every refusal of a command that is answered (by its reply, or by its event for the commands
// answered by one) is answered at once, with the refusal's cause noted for the requester's
// refusal line: a patient opened and not started, one paused, one the core service does not have,
// a bookmark the patient has not. A refusal the operation announces (its event, success 0, to the
// patient's watchers) is answered so; one refused before anything was announced is answered to
// its requester alone, and nothing is published for it.
TEST(AppCommandPatientLife, EveryRefusalOfAnAnsweredCommandIsAnsweredAtOnceWithItsCause) {
    AppCore app;
    ASSERT_TRUE(app.create());
    auto open = [&] {
        const Result r = app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32));
        return r.result == 2 ? r.hostWord(1) : kNone;
    };
    const int32_t opened = open();
    const int32_t paused = open();
    ASSERT_NE(opened, kNone);
    ASSERT_NE(paused, kNone);
    ASSERT_EQ(app.send(2, 3, words({paused})).hostWord(1), 1);
    ASSERT_EQ(app.send(2, 5, words({paused, 1})).result, 0);
    ASSERT_EQ(cmpGetState(cdmFindPatient(app.cdm, paused)), PATIENT_STATE_PAUSED);
    const int32_t unknown = cdmtest::kIdBase | 0x77;  // a patient id of this core service, no patient
    ASSERT_EQ(cdmFindPatient(app.cdm, unknown), nullptr);
    const std::string notStarted = "it is not started (opened, not running)";
    const auto negative = static_cast<int32_t>(0xFFFF0001u);
    const std::string noPatient = "the core service has no patient 0xFFFF0001";
    struct Case {
        const char* what;
        uint8_t category;  // of the answer: 2 a reply, 3 an event
        uint16_t code;
        Body body;
        uint16_t answer;
        int32_t patient;
        int32_t secondWord;  // the answer's word `at`: success 0, or the list's count -1
        std::string cause;   // a part of the cause noted for the refusal line
        bool published = false;  // answered by the operation's published event
        size_t at = 1;
    };
    const float two = 2.0f;
    int32_t twoBits;
    std::memcpy(&twoBits, &two, sizeof twoBits);
    const std::vector<Case> cases = {
        {"reset of a patient opened, not started", 3, 24, words({opened, 0}), 277, opened, 0, notStarted, true},
        {"rewind of a patient opened, not started", 3, 16, words({opened, ((opened & 0xFF) << 16) | 1}), 281, opened, 0,
         notStarted},
        {"bookmark list of a patient opened, not started", 2, 26, words({opened}), 282, opened, -1, notStarted},
        {"bookmark of a patient opened, not started", 2, 15, Body{}.w(opened).w(5).text("early"), 271, opened, kNone,
         notStarted},
        {"speed of a paused patient", 3, 4, words({paused, twoBits}), 279, paused, 0,
         "the patient is paused (its clock is held)", true, 2},
        {"rewind to a bookmark the patient has not", 3, 16, words({paused, ((paused & 0xFF) << 16) | 40}), 281, paused,
         0, "the patient has no bookmark 0x"},
        {"reset of no patient", 3, 24, words({unknown, 1}), 277, unknown, 0, ""},
        {"speed of no patient", 3, 4, words({unknown, twoBits}), 279, unknown, 0, "", false, 2},
        // Event 275 is {patient, state asked, success}: its success word is the third.
        {"pause of no patient", 3, 5, words({unknown, 1}), 275, unknown, 0, "", false, 2},
        {"rewind of no patient", 3, 16, words({unknown, 1}), 281, unknown, 0, ""},
        {"bookmark list of no patient", 2, 26, words({unknown}), 282, unknown, -1, ""},
        // A negative id is no core service's patient: said so, as an unknown one is.
        {"pause of a negative id", 3, 5, words({negative, 1}), 275, negative, 0, noPatient, false, 2},
        {"resume of a negative id", 3, 5, words({negative, 0}), 275, negative, 0, noPatient, false, 2},
        {"speed of a negative id", 3, 4, words({negative, twoBits}), 279, negative, 0, noPatient, false, 2},
        {"reset of a negative id", 3, 24, words({negative, 1}), 277, negative, 0, noPatient},
        {"rewind of a negative id", 3, 16, words({negative, 1}), 281, negative, 0, noPatient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t publishedBefore = app.published().size();
        CdmRefusalScope said;
        const Result r = app.send(2, c.code, c.body);
        if (c.published) {
            // No reply of its own (-1: the agent says the refusal): the published event answers.
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.length, 0);
            if (app.published().size() != publishedBefore + 1) {
                ADD_FAILURE() << "no answer";  // every row is tried: no ASSERT in the loop
                continue;
            }
            const gsfake::Delivery& d = app.core.published.back();
            EXPECT_EQ(apptest::eventCode(d), c.answer);
            EXPECT_EQ(apptest::eventWord(d, 0), c.patient);
            EXPECT_EQ(apptest::eventWord(d, static_cast<int>(c.at)), c.secondWord);
        } else {
            EXPECT_NE(r.result, -1);
            if (r.length < 20) {
                ADD_FAILURE() << "no answer";
                continue;
            }
            EXPECT_EQ(r.replyCategory(), c.category);
            EXPECT_EQ(r.replyCode(), c.answer);
            EXPECT_EQ(r.netWord(0), c.patient);
            EXPECT_EQ(r.netWord(c.at), c.secondWord);
            EXPECT_EQ(app.published().size(), publishedBefore) << "a refusal answered to its requester was published";
        }
        EXPECT_FALSE(said.reason().empty()) << "the refusal line would have no cause";
        EXPECT_NE(said.reason().find(c.cause), std::string::npos) << said.reason();
        if (!c.cause.empty()) {
            char patient[16];
            std::snprintf(patient, sizeof patient, "0x%08X", static_cast<uint32_t>(c.patient));
            EXPECT_NE(said.reason().find(patient), std::string::npos) << said.reason();
        }
    }
}

// ---- compound and condition ---------------------------------------------------------------------

Body compoundOf(int32_t count, uint32_t flags, const std::vector<std::vector<uint8_t>>& inner, int32_t kind = 1) {
    Body b = Body{}.w(kind).w(0).text("", 32).w(static_cast<int32_t>(flags)).w(count);
    for (const auto& m : inner) b.raw(m);
    return b;
}

TEST(AppCommandCompound, InnerCommandsRunInOrderAndAShortBodyEndsWithMinusOne) {
    AppCore app;
    ASSERT_TRUE(app.create());
    Result r = app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32));
    const int32_t id = r.hostWord(1);
    ASSERT_EQ(app.send(2, 3, words({id})).result, 2);
    auto speedOf = [&] { return com_kelmo::model::getPatientSpeedFactor(cdmGetPatientPhysiology(app.cdm, id)); };
    auto speed = [&](float s) { return apptest::wireMessage(2, 4, Body{}.w(id).f(s)); };

    struct Case {
        const char* what;
        int32_t count;
        std::vector<std::vector<uint8_t>> inner;
        int result;
        float speedAfter;
    };
    std::vector<uint8_t> shortHeader = speed(9.0f);
    shortHeader.resize(4);
    std::vector<uint8_t> lengthTooLarge = speed(9.0f);
    lengthTooLarge[7] = static_cast<uint8_t>(lengthTooLarge[7] + 4);  // claims 4 bytes more than there are
    std::vector<uint8_t> lengthBelowHeader = speed(9.0f);
    lengthBelowHeader[7] = 4;
    const Case cases[] = {
        {"count 3, two present: the two run", 3, {speed(2.0f), speed(3.0f)}, -1, 3.0f},
        {"count 2, the first fails: the second is not dispatched", 2,
         {apptest::wireMessage(2, 5, words({id, 2})), speed(4.0f)}, -1, 3.0f},
        {"count 2, both run", 2, {speed(5.0f), speed(6.0f)}, 0, 6.0f},
        {"count 1 of two: the second is ignored", 1, {speed(1.5f), speed(8.0f)}, 0, 1.5f},
        {"a header cut short", 2, {speed(2.5f), shortHeader}, -1, 2.5f},
        {"a length beyond the body", 1, {lengthTooLarge}, -1, 2.5f},
        {"a length below the header", 1, {lengthBelowHeader}, -1, 2.5f},
        {"count 0", 0, {speed(9.0f)}, -1, 2.5f},
        {"count -1", -1, {speed(9.0f)}, -1, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = app.send(1, 17, compoundOf(c.count, 0, c.inner));
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.length, 0);
        EXPECT_FLOAT_EQ(speedOf(), c.speedAfter);
    }
    // A head of another kind: nothing runs.
    EXPECT_EQ(app.send(1, 17, compoundOf(1, 0, {speed(7.0f)}, 2)).result, -1);
    EXPECT_FLOAT_EQ(speedOf(), 2.5f);
    // The head's flags reach the inner commands: 0x2, no application event.
    app.core.published.clear();
    EXPECT_EQ(app.send(1, 17, compoundOf(1, 0x2, {speed(1.0f)})).result, 0);
    EXPECT_FLOAT_EQ(speedOf(), 1.0f);
    EXPECT_TRUE(app.published().empty());
    EXPECT_EQ(app.send(1, 17, compoundOf(1, 0, {speed(1.25f)})).result, 0);
    EXPECT_EQ(app.published(), std::vector<int32_t>{279});
}

TEST(AppCommandCondition, StartAsConditionRepliesAndSendsNoEvent) {
    AppCore app;
    ASSERT_TRUE(app.create());
    Result r = app.send(2, 1, Body{}.w(0).w(1).f(72.0f).text("HR_BASE", 32));
    const int32_t id = r.hostWord(1);
    app.core.published.clear();
    r = app.send(2, 27, Body{}.w(0).w(1).w(0).raw(apptest::wireMessage(2, 3, words({id}))));
    ASSERT_EQ(r.result, 2);
    ASSERT_EQ(r.replyCode(), 259);
    EXPECT_EQ(r.hostWord(0), id);
    EXPECT_EQ(r.hostWord(1), 1);
    EXPECT_EQ(cmpGetState(cdmFindPatient(app.cdm, id)), PATIENT_STATE_RUNNING);
    EXPECT_TRUE(app.published().empty());
    // A kind other than 1: nothing dispatched.
    r = app.send(2, 27, Body{}.w(0).w(2).w(0).raw(apptest::wireMessage(2, 14, words({id}))));
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(cdmFindPatient(app.cdm, id), nullptr);
    // An inner message whose length does not match what is left: refused by the dispatch.
    std::vector<uint8_t> inner = apptest::wireMessage(2, 14, words({id}));
    inner[7] = static_cast<uint8_t>(inner[7] + 4);
    r = app.send(2, 27, Body{}.w(0).w(1).w(0).raw(inner));
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(cdmFindPatient(app.cdm, id), nullptr);
}

// ---- body readers -------------------------------------------------------------------------------

// A decoded body: host-order words and raw bytes.
struct HostBody {
    std::vector<uint8_t> bytes;
    HostBody& w(int32_t v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
        return *this;
    }
    HostBody& f(float v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
        return *this;
    }
    HostBody& name(const std::string& s) {
        std::vector<uint8_t> field(32, 0);
        std::memcpy(field.data(), s.data(), std::min<size_t>(s.size(), 32));
        bytes.insert(bytes.end(), field.begin(), field.end());
        return *this;
    }
    ORVADataXBarMessage record() { return ORVADataXBarMessage{nullptr, bytes.data(), static_cast<int32_t>(bytes.size())}; }
};

TEST(AppBodyReaders, ReadWhatFitsAndRefuseTheRest) {
    ORVAArray changes{};
    ASSERT_EQ(initORVAArrayOf<VariableChange>(&changes, 4, 4), 0);
    ORVAArray durations{};
    ASSERT_EQ(initORVAArrayOf<VariableChangeWithDuration>(&durations, 4, 4), 0);
    ORVAArray published{};
    ASSERT_EQ(initORVAArrayOf<PublishedSubscribeItem>(&published, 4, 4), 0);
    ORVAArray controlled{};
    ASSERT_EQ(initORVAArrayOf<ControlSubscribeItem>(&controlled, 4, 4), 0);
    ORVAArray handles{};
    ASSERT_EQ(initORVAArrayOf<int32_t>(&handles, 4, 4), 0);

    struct Case {
        const char* what;
        HostBody body;
        int kind;  // 0 change, 1 duration, 2 published, 3 control, 4 handles
        int result;
        int32_t items;
        int32_t mode;
    };
    const Case cases[] = {
        {"change, mode 0 -> CHANGE", HostBody{}.w(7).w(0).w(2).w(1).f(1.5f).w(2).f(2.5f), 0, 0, 2, 1},
        {"change, mode 2 -> OVERRIDE", HostBody{}.w(7).w(2).w(1).w(1).f(1.5f), 0, 0, 1, 2},
        {"change, mode 3 -> RESET", HostBody{}.w(7).w(3).w(0), 0, 0, 0, 3},
        {"change, mode 0x10000 -> fluids", HostBody{}.w(7).w(0x10000).w(1).w(1).f(250.0f), 0, 0, 1, 4},
        {"change, mode 1", HostBody{}.w(7).w(1).w(0), 0, -1, 0, -1},
        {"change, mode 4", HostBody{}.w(7).w(4).w(0), 0, -1, 0, -1},
        {"change, mode -1", HostBody{}.w(7).w(-1).w(0), 0, -1, 0, -1},
        {"change, one pair short", HostBody{}.w(7).w(0).w(2).w(1).f(1.5f), 0, -1, 0, 1},
        {"change, one byte more", HostBody{}.w(7).w(0).w(1).w(1).f(1.5f).w(0), 0, -1, 0, 1},
        {"change, negative count", HostBody{}.w(7).w(0).w(-1), 0, -1, 0, 1},
        {"change, count wrapping 32 bits", HostBody{}.w(7).w(0).w(0x20000000).w(1).f(1.5f), 0, -1, 0, 1},
        {"change, count INT_MAX", HostBody{}.w(7).w(0).w(INT_MAX), 0, -1, 0, 1},
        {"change, head cut", HostBody{}.w(7).w(0), 0, -1, 0, 0},
        {"duration, mode 0", HostBody{}.w(7).w(0).w(1).w(1).f(5.0f).w(1000), 1, 0, 1, 1},
        {"duration, mode 0x10000", HostBody{}.w(7).w(0x10000).w(0), 1, 0, 0, 4},
        {"duration, mode 3 refused", HostBody{}.w(7).w(3).w(0), 1, -1, 0, -1},
        {"duration, count wrapping", HostBody{}.w(7).w(0).w(0x15555556), 1, -1, 0, 1},
        {"published, two items", HostBody{}.w(7).w(2).w(0).w(0).name("HR").w(-1).w(1200000).name("PLETH"), 2, 0, 2, 0},
        {"published, length mismatch", HostBody{}.w(7).w(1).w(0).w(0).name("HR").w(0), 2, -1, 0, 0},
        {"published, count wrapping", HostBody{}.w(7).w(0x6666667).w(0), 2, -1, 0, 0},
        {"control, one item", HostBody{}.w(7).w(1).w(12000).name("CO"), 3, 0, 1, 0},
        {"control, count too large", HostBody{}.w(7).w(2).w(12000).name("CO"), 3, -1, 0, 0},
        {"handles, three", HostBody{}.w(7).w(3).w(1).w(2).w(3), 4, 0, 3, 0},
        {"handles, count 0x40000001 wraps to 4 bytes", HostBody{}.w(7).w(0x40000001).w(1), 4, -1, 0, 0},
        {"handles, negative", HostBody{}.w(7).w(-2), 4, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostBody body = c.body;
        ORVADataXBarMessage m = body.record();
        int result = 0;
        int32_t items = 0;
        if (c.kind <= 1) {
            ORVAArray* list = c.kind == 0 ? &changes : &durations;
            list->clear(list);
            AppReadChangeListResult out{0, 0, list};
            result = c.kind == 0 ? appReadVariableChangeList(&m, &out) : appReadVariableChangeDurationList(&m, &out);
            items = list->count;
            if (c.mode != 0) {
                EXPECT_EQ(out.mode, c.mode);
            }
            if (c.result == 0) {
                EXPECT_EQ(out.patientId, 7);
            }
        } else {
            ORVAArray* list = c.kind == 2 ? &published : c.kind == 3 ? &controlled : &handles;
            list->clear(list);
            AppReadListResult out{0, list};
            result = c.kind == 2   ? appReadPublishedSubscribeList(&m, &out)
                     : c.kind == 3 ? appReadControlSubscribeList(&m, &out)
                                   : appReadHandleList(&m, &out);
            items = list->count;
            EXPECT_EQ(out.patientId, 7);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(items, c.items);
    }
    // The items read are those of the body.
    HostBody body = HostBody{}.w(7).w(0).w(1).w(1).f(5.0f).w(1000);
    ORVADataXBarMessage m = body.record();
    durations.clear(&durations);
    AppReadChangeListResult out{0, 0, &durations};
    ASSERT_EQ(appReadVariableChangeDurationList(&m, &out), 0);
    const auto* item = orvaArrayAt<VariableChangeWithDuration>(&durations, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->handle, 1);
    EXPECT_FLOAT_EQ(item->value, 5.0f);
    EXPECT_EQ(item->durationMs, 1000);
    // A list of another element size, or without insert: the argument trace and -1.
    body = HostBody{}.w(7).w(1).w(5);
    m = body.record();
    AppReadListResult wrong{0, &changes};
    EXPECT_EQ(appReadHandleList(&m, &wrong), -1);
    ORVAArray bare{};
    bare.elementSize = 4;
    AppReadListResult noInsert{0, &bare};
    EXPECT_EQ(appReadHandleList(&m, &noInsert), -1);
    // Without a list: the patient id only.
    AppReadListResult idOnly{0, nullptr};
    EXPECT_EQ(appReadHandleList(&m, &idOnly), 0);
    EXPECT_EQ(idOnly.patientId, 7);

    for (ORVAArray* a : {&changes, &durations, &published, &controlled, &handles}) freeORVAArray(a);
}

TEST(AppBodyReaders, BlockListChecksEveryRecordAgainstTheBody) {
    ORVARecordBuffer records{};
    ASSERT_EQ(initORVARecordBuffer(&records, 256, 256, 8, 8, 8), 0);
    struct Case {
        const char* what;
        HostBody body;
        int result;
        int32_t appended;
    };
    const Case cases[] = {
        {"two records, n = 0 and n = 2", HostBody{}.w(7).w(2).w(1).w(2).w(3).w(4).w(0).w(1).w(2).w(3).w(4).w(2).w(9).w(9), 0, 2},
        {"no records", HostBody{}.w(7).w(0), 0, 0},
        {"n beyond the body", HostBody{}.w(7).w(1).w(1).w(2).w(3).w(4).w(100), -1, 0},
        {"n negative", HostBody{}.w(7).w(1).w(1).w(2).w(3).w(4).w(-1), -1, 0},
        {"n wrapping 32 bits", HostBody{}.w(7).w(1).w(1).w(2).w(3).w(4).w(0x40000000), -1, 0},
        {"a record head cut", HostBody{}.w(7).w(1).w(1).w(2), -1, 0},
        {"bytes left over", HostBody{}.w(7).w(1).w(1).w(2).w(3).w(4).w(0).w(5), -1, 0},
        {"count larger than the records", HostBody{}.w(7).w(3).w(1).w(2).w(3).w(4).w(0), -1, 0},
        {"count INT_MAX", HostBody{}.w(7).w(INT_MAX), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        records.clear(&records);
        HostBody body = c.body;
        ORVADataXBarMessage m = body.record();
        AppReadBlockListResult out{0, &records};
        EXPECT_EQ(appReadVariableBlockList(&m, &out), c.result);
        EXPECT_EQ(records.getCount(&records), c.appended);
    }
    freeORVARecordBuffer(&records);
}


// Values given with load_patient are a profile given whole: each passes the check a stored
// profile's row passes. One value of each class the check refuses (the first of its class in the
// program's own tables: a clock or counter, a fluid's own variable at a rate, an identifier past
// its range, a variable of the range table past its range) opens no patient: the reply names no
// patient (257 {reference, 0x7FFFFFFF}), no patient is made, and the refusal names the value; the
// same values within what each class takes open one.
TEST(AppCommandPatientLife, ALoadedValueTheCheckRefusesOpensNoPatientAndIsNamed) {
    namespace model = com_kelmo::model;
    AppCore tables;  // the identifiers' tables are made with the first core
    ASSERT_TRUE(tables.create());
    struct Row {
        std::string what, name;
        float refused, taken;
    };
    std::vector<Row> rows;
    bool clock = false, fluid = false, identifier = false;
    for (int32_t i = 0; i < model::PATIENT_VALUE_COUNT; ++i) {
        const model::DataIdentifier* d = model::getPatientIdentifier(0, i);
        const char* name = d == nullptr ? nullptr : d->binding != nullptr ? d->binding->name : d->name;
        model::VariableRange range{};
        if (name == nullptr || strnlen(name, DATA_IDENTIFIER_NAME_LENGTH) >= 32 || model::findIdentifierIndex(name) != i ||
            !model::findVariableRange(name, &range) || range.whole)
            continue;
        const float inside = std::clamp(1.0f, range.min, range.max);
        if (!clock && range.clock) {
            clock = true;
            rows.push_back({"clock", name, inside, 0.0f});  // taken: left out of the patient given
        } else if (!fluid && model::isFluid(i) && range.max > 0.0f) {
            fluid = true;
            rows.push_back({"fluid at a rate", name, range.max, 0.0f});
        } else if (!identifier && !range.clock && !model::isFluid(i) &&
                   model::computedEveryTickKind(0, i) == model::ComputedKind::NONE &&
                   !model::findInstructorInputOfOutput(0, i, nullptr) && range.max < 1e6f) {
            identifier = true;
            const float past = range.max + std::max(1.0f, range.max - range.min);
            rows.push_back({"identifier past its range", name, model::isStoredValueBroughtIntoRange(i, past) ? 1e30f : past,
                            inside});
        }
    }
    for (const model::VariableRangeRow& r : model::variableRangeRows()) {
        model::VariableRange range{};
        if (!model::findVariableRange(r.name, &range) || range.what == model::VariableClass::IDENTIFIER ||
            range.clock || range.whole || std::strlen(r.name) >= 32)
            continue;
        rows.push_back({"variable of the range table past its range", r.name, range.max + std::max(1.0f, range.max - range.min),
                        std::clamp(1.0f, range.min, range.max)});
        break;
    }
    ASSERT_EQ(rows.size(), 4u) << "a class of value was not found in the tables";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + " " + row.name);
        AppCore app;
        ASSERT_TRUE(app.create());
        LogCapture log;
        Result r = app.send(2, 1, Body{}.w(9).w(2).f(72.0f).text("HR_BASE", 32).f(row.refused).text(row.name, 32));
        ASSERT_EQ(r.result, 2);
        EXPECT_EQ(r.hostWord(0), 9);
        EXPECT_EQ(r.hostWord(1), kNone) << "a patient was opened from a value the check refuses";
        for (int32_t slot = 0; slot < 4; ++slot) EXPECT_EQ(cdmFindPatient(app.cdm, cdmtest::kIdBase | slot), nullptr);
        EXPECT_EQ(log.count("Refused value of " + row.name + " (profile): "), 1);
        EXPECT_GE(log.count("(refused: " + row.name + " " + model::exactNumberText(row.refused)), 1);
        if (row.what == "clock") continue;  // a clock takes no value at all
        r = app.send(2, 1, Body{}.w(10).w(2).f(72.0f).text("HR_BASE", 32).f(row.taken).text(row.name, 32));
        ASSERT_EQ(r.result, 2);
        EXPECT_NE(r.hostWord(1), kNone) << "values each class takes opened no patient";
    }
}

}  // namespace
