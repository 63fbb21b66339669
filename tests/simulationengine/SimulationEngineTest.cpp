// The engine on a core service with a stand-in patient: attach and detach through the gateway's
// engine sessions, subscriptions and the update callback, the patient event actions, the flush
// command, the general service's sends and its RHM connection requests.
#include "EngineTestSupport.h"
#include "CSLog.h"
#include "LogCapture.h"
#include "ORVASESimProtoAction.h"

#include <gtest/gtest.h>

#include <cstring>

namespace simulation_engine_test {

using namespace setest;

namespace {

// Switches the trace filter on for the life of the object. The destructor also runs when an ASSERT
// leaves the test early, so the filter does not leak into the next test. It sets 0 and not the
// earlier value, so these objects do not nest.
struct TraceOn {
    TraceOn() { com_kelmo::setTraceFilter(0x80, 0); }
    ~TraceOn() { com_kelmo::setTraceFilter(0, 0); }
};
constexpr const char* kArgTrace = "Invalid or null argument/variable";

}  // namespace

TEST(SimulationEngine, AttachSubscribeUpdateAndDetach) {
    EngineFixture f;
    ASSERT_EQ(f.attach(), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    EXPECT_EQ(f.item("HW_RESET"), 0.0f);
    EXPECT_EQ(f.sep->patientId.load(), kPatient);
    EXPECT_EQ(getORVASessionServiceType(f.sep->agentAddress.load()), SE_GATEWAY_KIND);
    EXPECT_EQ(f.patient.agentsStarted, 1);

    // A second attach while attached and running changes nothing.
    EXPECT_EQ(f.attach(), -1);
    // The open count stays at 1, so the second attach is turned down before it opens another
    // session.
    EXPECT_EQ(f.patient.opens, 1);

    // Subscription: the current value arrives with origin "core", the index is mapped.
    int32_t period = 0;
    // The return value is the patient's variable index, not the engine's SEPID. The map entry
    // checked below links the two: index 7 leads to the SEPID of HR, which is how a later update
    // finds its item.
    EXPECT_EQ(subscribeSEPatientItem(f.sep, "HR", &period), 7);
    int32_t flag = -1, origin = 0;
    EXPECT_EQ(f.item("HR", &flag, &origin), 72.0f);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(origin, SEP_ORIGIN_CORE);
    EXPECT_EQ(getSEVariableMapEntry(f.engine, 7), f.sepIdOf("HR"));
    EXPECT_EQ(subscribeSEPatientItem(f.sep, "MAP", &period), 9);

    // Updates from the patient agent: a change writes with flag 1, a forced value with flag 2
    // even when equal; an equal change leaves the item as it was; unmapped indexes are dropped.
    setSEPatientItemValue(f.sep, f.sepIdOf("HR"), 72.0f, 0, 0);
    EXPECT_EQ(f.deliver(7, 80.0f), 0);
    EXPECT_EQ(f.item("HR", &flag, &origin), 80.0f);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(origin, SEP_ORIGIN_CORE);
    setSEPatientItemValue(f.sep, f.sepIdOf("HR"), 80.0f, 0, 0);
    EXPECT_EQ(f.deliver(7, 80.0f, true), 0);
    EXPECT_EQ(f.item("HR", &flag, &origin), 80.0f);
    EXPECT_EQ(flag, 2);
    setSEPatientItemValue(f.sep, f.sepIdOf("MAP"), 65.0f, 0, 0);
    EXPECT_EQ(f.deliver(9, 65.5f), 0);
    EXPECT_EQ(f.deliver(9, 65.0f), 0);  // back to the stored value: equal, nothing changes
    // Value, flag and origin are put back to known settings, so an equal update that wrote
    // anything would show up as a flag or origin other than 0.
    setSEPatientItemValue(f.sep, f.sepIdOf("MAP"), 65.0f, 0, 0);
    EXPECT_EQ(f.deliver(9, 65.0f), 0);
    EXPECT_EQ(f.item("MAP", &flag, &origin), 65.0f);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(origin, 0);
    // An index without a map entry is no error for the sender: the update returns 0 and no entry
    // is made for it.
    EXPECT_EQ(f.deliver(100, 1.0f), 0);
    EXPECT_EQ(getSEVariableMapEntry(f.engine, 100), -1);
    // Both ends of the range are tried. The first index refused at the top is SE_PATIENT_VARIABLES
    // itself, so the last usable one is one less.
    EXPECT_EQ(setSEVariableMapEntry(f.engine, SE_PATIENT_VARIABLES, 3), -1);
    EXPECT_EQ(setSEVariableMapEntry(f.engine, -1, 3), -1);

    // Values the core service wrote are not published back.
    EXPECT_EQ(publishSEPatientItem(f.sep, "HR", &period), 7);
    sePatientPublicationTick(f.sep);
    EXPECT_EQ(f.patient.changeCount(), 0u);

    // Detaching undoes more than the session: publications and map entries go as well. Indexes
    // belong to one attachment, so after a new attach the items must be subscribed and published
    // again.
    ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_DETACHED);
    EXPECT_EQ(f.item("HW_RESET"), 1.0f);
    EXPECT_EQ(f.item("HW_PATSPEED"), -1.0f);
    EXPECT_EQ(f.sep->patientId.load(), SEP_NO_PATIENT);
    EXPECT_EQ(f.sep->agentAddress.load(), -1);
    EXPECT_EQ(f.patient.closes, 1);
    EXPECT_EQ(f.patient.agentsReleased, 1);
    EXPECT_EQ(countSEPatientPublications(f.sep), 0);
    EXPECT_EQ(getSEVariableMapEntry(f.engine, 7), -1);

    // The same engine can attach again after a detach, and this time a second session is really
    // opened.
    ASSERT_EQ(f.attach(), 0);
    EXPECT_EQ(f.patient.opens, 2);
}

TEST(SimulationEngine, SubscriptionsWithoutPatientOrVariableFail) {
    EngineFixture f;
    LogCapture log;
    int32_t period = 0;
    // The SEPID is known without a patient, as items are created with the engine. It is fetched
    // here because the log line names it.
    const int32_t hr = f.sepIdOf("HR");
    EXPECT_EQ(subscribeSEPatientItem(f.sep, "HR", &period), -1);
    EXPECT_EQ(log.count("Subscription Failed - no patient running: HR: SEPatient SEPID = " + std::to_string(hr)), 1);
    ASSERT_EQ(f.attach(), 0);
    // An item the patient has no variable for.
    const std::string other = g_seDataTable[2].binding->name;
    const int32_t id = f.sepIdOf(other.c_str());
    ASSERT_GE(id, 0);
    EXPECT_EQ(subscribeSEPatientItem(f.sep, other.c_str(), &period), -1);
    EXPECT_EQ(log.count("Subscription Failed: " + other + ": SEPatient SEPID = " + std::to_string(id)), 1);
    EXPECT_EQ(publishSEPatientItem(f.sep, other.c_str(), &period), -1);
    EXPECT_EQ(log.count("Publication Failed: " + other + ": SEPatient value SEPID = " + std::to_string(id) + " Failed"),
              1);
    // An unknown name fails earlier, at the argument check, which reports through the trace and
    // not through a subscription message. The filter must therefore be on before the call.
    TraceOn trace;
    EXPECT_EQ(subscribeSEPatientItem(f.sep, "NO_SUCH_ITEM", &period), -1);
    EXPECT_TRUE(log.contains(kArgTrace));
}

TEST(SimulationEngine, PatientEventsDriveTheEngineAndAnswerWithEvent10) {
    EngineFixture f;
    // 274: attach, speed 1, event 10 with 1 back to the sender (triples swapped).
    EXPECT_GE(dispatchEvent(f, 274, {uint32_t(kPatient), 1}), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    EXPECT_EQ(getSEPatientSpeed(f.sep), 1.0f);
    EXPECT_EQ(f.item("HW_PATSPEED"), 1.0f);
    ASSERT_TRUE(f.patient.waitSent(1));
    SentMessage m = f.patient.sentAt(0);
    EXPECT_EQ(m.code, SIM_EVENT_ATTACHMENT);
    EXPECT_EQ(m.word[0], uint32_t(kCoreServiceId));
    EXPECT_EQ(m.word[1], uint32_t(kPatient));
    EXPECT_EQ(m.word[2], 1u);

    // The rows run in order on one attached engine, so each starts from the state and speed the
    // row before left. A row that expects no change repeats the values of its predecessor. Speed
    // 1.0 gives the attached state, while 2.0 counts as paused although the speed is not 0.
    struct Case {
        int32_t code;
        std::vector<uint32_t> body;
        int result;
        int32_t state;
        float speed, patSpeed;
        // This matters to event 277, which looks up the state the reset left behind: 7 acts as a
        // pause, 5 as a resume and 9 as neither. In the second 277 row the list says 5, which
        // would resume, but outcome 0 keeps the engine paused at speed 0.
        int32_t listed = 5;  // the patient list's state of kPatient when the event comes
    } cases[] = {
        {279, {uint32_t(kPatient), floatBits(2.0f), 1}, 0, SEP_STATE_PAUSED, 2.0f, 2.0f},
        {279, {uint32_t(kPatient), floatBits(1.0f), 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
        {279, {uint32_t(kPatient), floatBits(3.0f), 0}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},  // validity 0
        {279, {uint32_t(kPatient), 0x7FC00000u, 1}, -1, SEP_STATE_ATTACHED, 1.0f, 1.0f},      // NaN refused
        {275, {uint32_t(kPatient), 1, 1}, 0, SEP_STATE_PAUSED, 0.0f, 0.0f},
        {275, {uint32_t(kPatient), 0, 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
        {275, {uint32_t(kPatient), 1, 0}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},  // validity 0
        {275, {uint32_t(kPatient), 2, 1}, -1, SEP_STATE_ATTACHED, 1.0f, 1.0f},  // state 2 refused
        // A reset acts as the state it left: paused is a pause, running a resume; a failed
        // reset (outcome 0) changes nothing.
        {277, {uint32_t(kPatient), 1}, 0, SEP_STATE_PAUSED, 0.0f, 0.0f, 7},
        {277, {uint32_t(kPatient), 0}, 0, SEP_STATE_PAUSED, 0.0f, 0.0f, 5},
        {277, {uint32_t(kPatient), 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
        {277, {uint32_t(kPatient), 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f, 9},  // stopped meanwhile: kept
        // Another patient's pause, reset, speed and stop leave the attached one alone.
        {275, {uint32_t(kPatient + 1), 1, 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
        {277, {uint32_t(kPatient + 1), 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
        {279, {uint32_t(kPatient + 1), floatBits(4.0f), 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
        {276, {uint32_t(kPatient + 1), 1}, 0, SEP_STATE_ATTACHED, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        {
            // The inner block gives the lock back before the event is dispatched, whose handling
            // of 277 depends on the entry set here.
            std::lock_guard<std::mutex> g(f.patient.lock);
            f.patient.listed[kPatient] = c.listed;
        }
        EXPECT_EQ(dispatchEvent(f, c.code, c.body), c.result) << c.code;
        EXPECT_EQ(getSEPatientResetState(f.sep), c.state) << c.code;
        EXPECT_EQ(getSEPatientSpeed(f.sep), c.speed) << c.code;
        EXPECT_EQ(f.item("HW_PATSPEED"), c.patSpeed) << c.code;
    }
    // Still the one message from the attach: none of the events in the table is answered.
    EXPECT_EQ(f.patient.sentCount(), 1);

    // 274 again while attached: the attach fails and event 10 carries 0.
    EXPECT_GE(dispatchEvent(f, 274, {uint32_t(kPatient), 1}), 0);
    ASSERT_TRUE(f.patient.waitSent(2));
    EXPECT_EQ(f.patient.sentAt(1).word[2], 0u);
    EXPECT_EQ(f.patient.opens, 1);

    // 276: detach, speed 0 then -1 on HW_PATSPEED, event 10 with 0.
    EXPECT_GE(dispatchEvent(f, 276, {uint32_t(kPatient), 1}), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_DETACHED);
    EXPECT_EQ(getSEPatientSpeed(f.sep), 0.0f);
    EXPECT_EQ(f.item("HW_PATSPEED"), -1.0f);
    ASSERT_TRUE(f.patient.waitSent(3));
    m = f.patient.sentAt(2);
    EXPECT_EQ(m.code, SIM_EVENT_ATTACHMENT);
    EXPECT_EQ(m.word[2], 0u);

    // 282 and 273 have no action in mode 0: dropped after the argument trace.
    TraceOn trace;
    LogCapture log;
    // Both codes return -1 and leave one trace line each, which makes the count of 2 below. The
    // engine state is checked again to show that neither had an effect.
    EXPECT_EQ(dispatchEvent(f, 282, std::vector<uint32_t>(36, 1)), -1);
    EXPECT_EQ(dispatchEvent(f, 273, {1, 2, 3}), -1);
    EXPECT_EQ(log.count(kArgTrace), 2);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_DETACHED);
}

TEST(SimulationEngine, AReplyAddressesTheSenderOfTheEvent) {
    EngineFixture f;
    EXPECT_GE(dispatchEvent(f, 274, {uint32_t(kPatient), 1}), 0);
    ASSERT_TRUE(f.patient.waitSent(1));
    const AddressBlock a = f.patient.sentAt(0).address;
    // The gateway hands on the block as written by the engine: the event's triples swapped.
    for (int i = 0; i < 3; ++i) {
        // The block holds two triples of three words. Word 0 of the answer is word 3 of the event
        // and word 3 is word 0, so the former sender becomes the receiver.
        EXPECT_EQ(a.word[i], kSender.word[i + 3]) << i;
        EXPECT_EQ(a.word[i + 3], kSender.word[i]) << i;
    }
}

TEST(SimulationEngine, ModeOneActsOnTheAttachRecordOnly) {
    EngineFixture f(1);
    EXPECT_EQ(dispatchEvent(f, 274, {uint32_t(kPatient), 1}), -1);  // default handling
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_STARTED);
    // The record is 36 words long, and this test varies three of them: word 1 is the patient, word
    // 2 the direction (1 attaches, 0 detaches) and word 3 the validity.
    std::vector<uint32_t> body(36, 0);
    body[1] = uint32_t(kPatient);
    body[2] = 1;  // attach
    body[3] = 1;  // valid
    EXPECT_GE(dispatchEvent(f, 282, body), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    // The record now asks for a detach but is marked invalid. Had it been acted on, the state
    // below would be detached.
    body[3] = 0;
    body[2] = 0;
    EXPECT_EQ(dispatchEvent(f, 282, body), 0);  // not valid: ignored
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    body[3] = 1;
    // A direction outside 0 and 1 is an error and returns -1, unlike the invalid record above,
    // which is passed over with 0.
    body[2] = 3;
    EXPECT_EQ(dispatchEvent(f, 282, body), -1);  // flag 3 refused by the copy
    body[2] = 0;
    body[1] = uint32_t(kPatient + 1);
    EXPECT_EQ(dispatchEvent(f, 282, body), 0);  // another patient's detach record
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    body[1] = uint32_t(kPatient);
    EXPECT_GE(dispatchEvent(f, 282, body), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_DETACHED);
    // Mode 1 answers as mode 0 does. The first message belongs to the valid attach and carries 1,
    // the second to the valid detach and carries 0.
    ASSERT_TRUE(f.patient.waitSent(2));
    EXPECT_EQ(f.patient.sentAt(0).word[2], 1u);
    EXPECT_EQ(f.patient.sentAt(1).word[2], 0u);
}

TEST(SimulationEngine, AFailedDetachReportsTheEngineStillAttached) {
    EngineFixture f;
    ASSERT_EQ(f.attach(), 0);
    // With the close failing, the detach cannot finish and the engine keeps its attached state.
    // The answer reports that state, 1, and not the 0 a completed detach would send.
    f.patient.failClose = true;
    EXPECT_GE(dispatchEvent(f, 276, {uint32_t(kPatient), 1}), 0);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    ASSERT_TRUE(f.patient.waitSent(1));
    EXPECT_EQ(f.patient.sentAt(0).code, SIM_EVENT_ATTACHMENT);
    EXPECT_EQ(f.patient.sentAt(0).word[2], 1u);
    // Reset before the fixture goes out of scope, so that a later close is no longer made to fail.
    f.patient.failClose = false;
}

TEST(SimulationEngine, FlushCommandThroughTheTree) {
    EngineFixture f;
    LogCapture log;
    // Builds a 48-byte flush command by hand and passes it straight to the dispatcher: an 8-byte
    // header, 24 address bytes from 8 to 31, the inner header from 32 to 39, then the body. No
    // gateway or receive thread is involved, so the result is known on return.
    auto flush = [&](uint32_t flag) {
        std::vector<uint8_t> m(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        // The words are written most significant byte first, so the length 48 ends up as 0x30 in
        // byte 7. It must match the length given to the dispatcher below.
        const uint32_t words[] = {0x08047FFFu, 48u};
        for (int w = 0; w < 2; ++w)
            for (int b = 0; b < 4; ++b) m[4 * w + b] = uint8_t(words[w] >> (24 - 8 * b));
        for (int i = 0; i < 6; ++i) std::memset(&m[8 + 4 * i], 0xFF, 4);
        const uint8_t sub[8] = {0, SIM_CLASS_SETUP, 0x7F, 0xFF, 0, 127, 0, CMD_FLUSH};
        std::memcpy(&m[32], sub, 8);
        // Byte 47 is the lowest byte of the big-endian word at 44. The rest of that word stays 0
        // from the buffer's initial fill, so the word equals the flag.
        m[47] = uint8_t(flag);
        return segsDispatchMessage(&f.engine->generalService, m.data(), 48);
    };
    EXPECT_EQ(flush(1), 0);
    int32_t flag = -1, origin = 0;
    EXPECT_EQ(f.item("HW_FLUSH", &flag, &origin), 1.0f);
    EXPECT_EQ(origin, SEP_ORIGIN_SETUP);
    EXPECT_EQ(flag, 0);  // the flush keeps the change flag
    // Repeating the same flush is accepted and leaves the item at 1.0.
    EXPECT_EQ(flush(1), 0);
    EXPECT_EQ(f.item("HW_FLUSH"), 1.0f);
    // A flag of 2 is refused and the item keeps its value. The command is logged all the same: the
    // count of 3 below is made up of two accepted calls and this one.
    EXPECT_EQ(flush(2), -1);
    EXPECT_EQ(f.item("HW_FLUSH"), 1.0f);
    EXPECT_EQ(log.count("Simulation Engine Service Acts on Setup command CMD_FLUSH"), 3);
    EXPECT_EQ(flush(0), 0);
    EXPECT_EQ(f.item("HW_FLUSH"), 0.0f);
    EXPECT_EQ(f.patient.sentCount(), 0);  // nothing is answered
}

TEST(SimulationEngine, SendsNeedAHandleAndAWholeHeader) {
    EngineFixture f;
    ORVASimulationEngineGeneralService* gs = getEngineGeneralService(f.engine);
    LogCapture log;
    std::vector<uint8_t> shortMessage(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    XServiceMessage x{};
    // The buffer has its full size and only the stated length is short. At 20 bytes the message
    // ends inside the address block, which takes bytes 8 to 31, so the address cannot be put in
    // and the send fails before anything leaves.
    x.message = {nullptr, shortMessage.data(), 20};
    resetXServiceAddress(&x.address);
    EXPECT_EQ(sendSEGSMessage(gs, &x), -1);
    EXPECT_EQ(log.count("Error doing the insertXServiceMessageAddress!"), 1);
    EXPECT_TRUE(log.contains("insertXServiceMessageAddress failed"));

    // The handle is kept aside because the same service has to send again further down. With -1 in
    // its place the send fails quietly: -1 and not one log line.
    const int32_t handle = gs->gatewayHandle.load();
    setSEGSGatewayHandle(gs, -1);
    log.clear();
    const int32_t value = 1;
    const SimEventSource source{1, 2, &value};
    EXPECT_EQ(sendSESimulatorEvent(gs, SIM_EVENT_STOP_SCENARIO, &source), -1);
    EXPECT_TRUE(log.lines().empty());
    setSEGSGatewayHandle(gs, handle);
    // The same event goes out once the handle is back, so the failure above was due to the handle
    // alone and not to the event or its source.
    EXPECT_GT(sendSESimulatorEvent(gs, SIM_EVENT_STOP_SCENARIO, &source), 0);
    ASSERT_TRUE(f.patient.waitSent(1));
    EXPECT_EQ(f.patient.sentAt(0).code, SIM_EVENT_STOP_SCENARIO);
    EXPECT_EQ(f.patient.sentAt(0).address.word[0], SIM_ENGINE_GATEWAY_ADDRESS);
}

namespace {
int32_t g_rhmIndex = 3;
// Stands in for accepting a session and hands back a fixed index, which the test later looks for
// in the result and in the log.
int rhmOpen(ORVAService*, const ORVASessionContext*, const ORVASessionRequest*) { return g_rhmIndex; }
// Installs the open hook when the module is set up; the release below takes it out again, so the
// service is not left with a pointer to this function.
int rhmInit(ORVASimulationEngineGeneralService* gs) {
    gs->rhmService.openSession = rhmOpen;
    return 0;
}
int rhmRelease(ORVASimulationEngineGeneralService* gs) {
    gs->rhmService.openSession = nullptr;
    return 0;
}
// Holds the port of the last server that was opened. A refused start is recognised by the port not
// changing.
int g_opened = 0;
int rhmOpenServer(ORVASimulationEngineGeneralService*, const uint32_t*, int32_t port) {
    g_opened = port;
    return 0;
}
}  // namespace

TEST(SimulationEngine, RHMConnectionRequests) {
    const ORVASessionContext context{0, nullptr};
    const ORVASessionRequest request{64, -1, 9, 0};
    {
        // The engine's own RHM module: a request that names no accepted connection is refused.
        EngineFixture f;
        LogCapture log;
        EXPECT_EQ(requireSEGSService(&f.engine->generalService, 64, &context, &request), -1);
        EXPECT_TRUE(log.contains("requireSEGSService serid = 64"));
        EXPECT_TRUE(log.contains("agtid = -1"));
        const uint32_t any = 0;
        EXPECT_EQ(startORVASimulationEngineRHMService(f.engine, &any, 55580), -1);
    }
    // Registered before the second fixture is built, so that its engine is created with these
    // operations. The last two entries are null on purpose: the advertise call below has to cope
    // with a missing operation.
    const SERHMOperations ops{rhmInit, rhmRelease, rhmOpenServer, nullptr, nullptr};
    registerSERHMOperations(&ops);
    {
        EngineFixture f;
        LogCapture log;
        const uint32_t any = 0;
        EXPECT_EQ(startORVASimulationEngineRHMService(f.engine, &any, 55580), 0);
        EXPECT_EQ(g_opened, 55580);
        EXPECT_STREQ(f.engine->generalService.rhmDaemon.name, "SEngine RHM Service Daemon");
        EXPECT_EQ(f.engine->generalService.rhmDaemon.type, 3);
        // A second start is refused even with another port. The recorded port stays 55580, so the
        // request was stopped before it reached the open operation.
        EXPECT_EQ(startORVASimulationEngineRHMService(f.engine, &any, 55581), -1);  // the first daemon stays
        EXPECT_EQ(g_opened, 55580);
        EXPECT_EQ(advertiseORVASimulationEngineRHMService(f.engine, &any, 55580), -1);  // no advertise operation

        // The index 3 from the open hook comes back with bit 30 set: 0x40000000 + 3 = 0x40000003.
        // The log shows the plain index.
        EXPECT_EQ(requireSEGSService(&f.engine->generalService, 64, &context, &request), int32_t(0x40000003));
        EXPECT_TRUE(log.contains("agtid = 3"));
        log.clear();
        // A service number other than 64 is refused before the trace line is written. The log is
        // cleared first, so an empty one proves it.
        EXPECT_EQ(requireSEGSService(&f.engine->generalService, 63, &context, &request), -1);
        EXPECT_TRUE(log.lines().empty());
    }
    // Withdrawn once the second fixture is gone. Left registered, these operations would carry
    // over into tests that run later in the same process.
    registerSERHMOperations(nullptr);
}

TEST(SimulationEngine, SimulationProtocolMessageCheck) {
    EngineFixture f;
    ProtocolAgentNode* sim = getSEGSSimulationAgent(&f.engine->generalService);
    ASSERT_NE(sim, nullptr);
    ProtocolAgentNode* data = protocolAgentFindChild(sim, SIM_CLASS_DATA);
    ProtocolAgentNode* setup = protocolAgentFindChild(sim, SIM_CLASS_SETUP);
    ProtocolAgentNode* app = protocolAgentFindChild(&f.engine->generalService.topAgent, APP_PROTOCOL_ID);
    ProtocolAgentNode* events = protocolAgentFindChild(app, APP_CATEGORY_EVENT);
    // The check passes if the code belongs to the agent it came through and that agent hangs below
    // the simulation agent, and it then returns the simulation agent, not the class agent. Codes
    // unknown to their class, an agent from the application branch, a null agent and the
    // simulation agent itself all give null.
    const struct {
        int32_t code;
        ProtocolAgentNode* agent;
        ProtocolAgentNode* expected;
    } cases[] = {{SIM_VALUES, data, sim},    {SIM_SUBSCRIBE, data, sim}, {99, data, nullptr},
                 {CMD_FLUSH, setup, sim},    {8, setup, nullptr}, {274, events, nullptr},
                 {SIM_VALUES, nullptr, nullptr}, {SIM_VALUES, sim, nullptr}};
    for (const auto& c : cases) {
        const SEMessageActionContext context{c.code, c.agent};
        EXPECT_EQ(checkSimulationProtocolMessage(&context), c.expected) << c.code;
    }
}

// The core service's side of the road: an event written by the gateway into the engine's
// channel reaches the receive thread, and the engine's answer comes back through the gateway.
TEST(SimulationEngine, EventsThroughTheGatewayReachTheReceiveThread) {
    EngineFixture f;
    CoreServiceGateway* g = coreServiceGetSimulationGateway(f.cs);
    ASSERT_NE(g, nullptr);
    // Gateway and engine must hold the same number, as it ties the gateway used here to the engine
    // of this fixture.
    EXPECT_EQ(csGatewayGetRegistrationId(g), f.engine->gatewayHandle.load());
    // Builds an application event as the gateway expects it: 12 header bytes followed by the body.
    // Length and code are copied in the machine's own byte order, while the body words are written
    // most significant byte first. Event 274 with two words is thus 12 + 8 = 20 bytes long.
    auto send = [&](uint16_t code, std::vector<uint32_t> body) {
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        const int32_t length = 12 + 4 * int32_t(body.size());
        buffer[0] = APP_PROTOCOL_ID;
        buffer[1] = APP_CATEGORY_EVENT;
        const uint16_t none = 0x7FFF;
        std::memcpy(&buffer[2], &none, 2);
        std::memcpy(&buffer[4], &length, 4);
        buffer[9] = 127;
        std::memcpy(&buffer[10], &code, 2);
        for (size_t i = 0; i < body.size(); ++i)
            for (int b = 0; b < 4; ++b) buffer[12 + 4 * i + size_t(b)] = uint8_t(body[i] >> (24 - 8 * b));
        XServiceMessage x{};
        x.message = {nullptr, buffer.data(), length};
        x.address = kSender;
        return csGatewaySend(g, 0, 0, &x);
    };
    ASSERT_GT(send(274, {uint32_t(kPatient), 1}), 0);
    // The receive thread handles the event on its own time, so the answer is the signal to go on.
    // The state is read right after it without another wait, which holds because the engine
    // changes its state before it answers.
    ASSERT_TRUE(f.patient.waitSent(1));
    EXPECT_EQ(f.patient.sentAt(0).code, SIM_EVENT_ATTACHMENT);
    EXPECT_EQ(f.patient.sentAt(0).word[2], 1u);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_ATTACHED);
    ASSERT_GT(send(279, {uint32_t(kPatient), floatBits(2.0f), 1}), 0);
    // A speed event has no answer to wait for, so the item itself is polled, for about five
    // seconds at most.
    for (int i = 0; i < 1000 && f.item("HW_PATSPEED") != 2.0f; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f.item("HW_PATSPEED"), 2.0f);
    // Speed 2.0 puts the engine in its paused state, and HW_RESET goes back to 1.0, whereas a
    // plain attach sets it to 0.0.
    EXPECT_EQ(f.item("HW_RESET"), 1.0f);
    ASSERT_GT(send(276, {uint32_t(kPatient), 1}), 0);
    // The detach answer is the second message and not the third, since the speed event in between
    // sent none.
    ASSERT_TRUE(f.patient.waitSent(2));
    EXPECT_EQ(f.patient.sentAt(1).word[2], 0u);
    EXPECT_EQ(getSEPatientResetState(f.sep), SEP_STATE_DETACHED);
}

}  // namespace simulation_engine_test
