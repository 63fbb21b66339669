// Simulator events: the encoder family and its capacity edges, the decoders, the round trip of
// every event through a receiving tree and the copies, the nested form and the send sequence.
#include "ORVASESimProtoAction.h"
#include "ORVASimulationEvents.h"

#include "CSLog.h"
#include "LogCapture.h"
#include "SimProtoTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace simulation_events_test {

using namespace simtest;

namespace {

// The tests count this text in the captured log, so that a -1 from a refused argument can be told
// from a -1 with another cause.
constexpr const char* kArgTrace = "Invalid or null argument/variable";

// Switches the trace on for a scope. The destructor sets the filter to 0 and does not restore an
// earlier value, so an inner TraceOn would end the tracing of an outer one.
struct TraceOn {
    TraceOn() { com_kelmo::setTraceFilter(0x80, 0); }
    ~TraceOn() { com_kelmo::setTraceFilter(0, 0); }
};

// Filled by captureEvent and emptied by the round trip before each message. An element is one
// event: its code in the first byte, then the payload. One byte is enough because the event codes
// end at 30.
std::vector<Bytes> g_events;
// Serves as the action for the whole event class in the round trip. It copies the bytes because
// the message points into a buffer that lasts for one event only, and returns 0 so that the unwrap
// reports success.
int captureEvent(MessageEntry* row, void*, ORVADataXBarMessage* m) {
    g_events.push_back(Bytes{uint8_t(row->code)} + Bytes(m->data, m->data + m->length));
    return 0;
}

// The payload takes 16 bytes (two ids, two floats) and the header 12, so the loop crosses both
// edges: at 15 the payload does not fit, at 27 the header does not, and 28 is the first capacity
// that succeeds.
TEST(SimEventEncoders, PacingCapacityEdges) {
    const SimEventFloatPair pacing{0, 0, -1.0f, 30.0f};
    // The body pointer starts at first, behind the two ids of the struct. The ids 5 and 9 in the
    // payload come from the source record, not from the zeros in pacing.
    const SimEventSource source{5, 9, &pacing.first};
    for (int32_t cap = 14; cap <= 28; ++cap) {
        SCOPED_TRACE(cap);
        Bytes buffer(40, 0x5A);
        int32_t capacity = cap;
        int32_t ct = 0;
        const int32_t n = encodeSimEvent1(nullptr, &ct, &source, buffer.data(), &capacity);
        const Bytes payload = words({5, 9, bits(-1.0f), bits(30.0f)});
        if (cap < 16) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(buffer, Bytes(40, 0x5A));
        } else if (cap < 28) {
            EXPECT_EQ(n, -1);  // no room for the 12-byte header
            // The payload is written at the start of the buffer before header room is checked, so
            // a caller that gets -1 may find its buffer changed.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), payload);
        } else {
            ASSERT_EQ(n, 28);
            EXPECT_EQ(buffer[0], 4);
            EXPECT_EQ(buffer[1], 3);
            // Without an agent the header stays in host order, so length and code are read without
            // a swap, while the payload is already in wire order.
            EXPECT_EQ(hostWord(buffer.data() + 4), 28u);
            uint16_t code;
            std::memcpy(&code, buffer.data() + 10, 2);
            EXPECT_EQ(code, 1);
            EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + 28), payload);
            EXPECT_EQ(buffer[28], 0x5A);
        }
    }
}

TEST(SimEventEncoders, GenericCprAndArguments) {
    // The generic event: code 28 with {1, -1}.
    const int32_t session[2] = {1, -1};
    SimEventSource source{3, 4, session};
    uint8_t buffer[256];
    int32_t capacity = sizeof buffer;
    int32_t ct = SIM_CONVERSION_DEFAULT;
    // The two 28s are unrelated: the last argument is the event code, the result is the size, 12
    // header bytes plus 8 of ids plus 8 of body.
    ASSERT_EQ(encodeSimEvent(nullptr, &ct, &source, buffer, &capacity, 28), 28);
    EXPECT_EQ(ct, 0);  // -1 asked for the default and reads 0 afterwards
    EXPECT_EQ(Bytes(buffer + 12, buffer + 28), words({3, 4, 1, 0xFFFFFFFF}));

    // The CPR report copies exactly its 140 body bytes.
    uint8_t body[141];
    // One byte more than the body holds: body[140] is 0x8C, so copying too much would overwrite
    // the 0xEE checked at out[160].
    for (int i = 0; i < 141; ++i) body[i] = uint8_t(i);
    source.body = body;
    Bytes out(200, 0xEE);
    capacity = 200;
    ASSERT_EQ(encodeSimEvent29(nullptr, &ct, &source, out.data(), &capacity), 160);
    // The body is converted as 35 words, whatever its field types. For w = 1 the source bytes 4,
    // 5, 6, 7 must appear at offsets 24 to 27 as 7, 6, 5, 4, which presumes a little-endian host.
    for (int w = 0; w < 35; ++w)
        ASSERT_EQ(Bytes(out.begin() + 20 + 4 * w, out.begin() + 24 + 4 * w),
                  (Bytes{body[4 * w + 3], body[4 * w + 2], body[4 * w + 1], body[4 * w]}))
            << w;
    EXPECT_EQ(out[160], 0xEE);

    TraceOn trace;
    LogCapture log;
    // The generic encoder takes pair events only; missing records and bodies are traced.
    source.body = session;
    // Codes 0 and 31 lie outside the table of 1 to 30; 2 carries a single float and 29 the CPR
    // report, so neither body may be read as a pair.
    for (int32_t code : {0, 2, 29, 31}) {
        capacity = 256;
        EXPECT_EQ(encodeSimEvent(nullptr, &ct, &source, buffer, &capacity, code), -1) << code;
    }
    const SimEventSource noBody{3, 4, nullptr};
    capacity = 256;
    EXPECT_EQ(encodeSimEvent29(nullptr, &ct, &noBody, buffer, &capacity), -1);
    EXPECT_EQ(encodeSimEvent2(nullptr, &ct, nullptr, buffer, &capacity), -1);
    EXPECT_EQ(encodeSimEvent2(nullptr, &ct, &source, nullptr, &capacity), -1);
    EXPECT_EQ(encodeSimEvent2(nullptr, &ct, &source, buffer, nullptr), -1);
    // Four refused codes in the loop, then four calls lacking a body, source, buffer or capacity,
    // with one trace each.
    EXPECT_EQ(log.count(kArgTrace), 8);
}

TEST(SimEventDecoders, PayloadLengthByKind) {
    struct Case {
        int32_t code;
        size_t length;
        int expected;
    };
    // A length is 8 bytes of ids plus the body: 12 with one value, 16 with a pair, 148 with the
    // CPR report. It must match exactly, so code 29 fails with 147 as well as with 152.
    const Case cases[] = {
        {3, 12, 0}, {3, 16, -1}, {2, 12, 0},  {2, 8, -1},   {1, 16, 0},   {1, 12, -1}, {28, 16, 0},
        {30, 20, -1}, {29, 148, 0}, {29, 147, -1}, {29, 152, -1}, {27, 12, 0}, {11, 12, 0}, {12, 0, -1},
    };
    for (const Case& c : cases) {
        const MessageEntry* row = findRow(SIM_CLASS_EVENT, c.code);
        ASSERT_NE(row, nullptr) << c.code;
        LeafMessage m(3, uint16_t(c.code), zeros(c.length));
        EXPECT_EQ(row->decoder(const_cast<MessageEntry*>(row), &m.message, 0), c.expected)
            << c.code << " with " << c.length;
    }
    // The table: codes 1 to 30 in order, no action.
    int32_t n = 0;
    // The codes have no gaps, so row i holds code i + 1. No row has an action, which is why the
    // round trip must install one to see an event.
    const MessageEntry* table = simEventMessageTable(&n);
    ASSERT_EQ(n, 30);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(table[i].code, i + 1);
        EXPECT_EQ(table[i].action, nullptr);
    }
}

// Every event the engine sends, through a receiving tree, decoded and copied as the log engine
// copies it.
TEST(SimEventRoundTrip, EveryEncodedEventReachesItsCopy) {
    using Encoder = std::function<int32_t(ProtocolAgentNode*, int32_t*, const SimEventSource*, uint8_t*, int32_t*)>;
    // Binds the code so that the six-argument generic encoder fits the five-argument Encoder type.
    // The capture is by value because the parameter is gone when the returned lambda runs.
    auto generic = [](int32_t code) -> Encoder {
        return [code](ProtocolAgentNode* a, int32_t* ct, const SimEventSource* s, uint8_t* b, int32_t* c) {
            return encodeSimEvent(a, ct, s, b, c, code);
        };
    };
    // The floats in these bodies, such as 40.5, 61.5 and 10.25, have exact binary forms, so the
    // copies can be compared with EXPECT_EQ.
    const SimEventFloatPair pacing{0, 0, -1.0f, 40.5f};
    const SimEventFloatValue shock{0, 0, 200.0f};
    const SimEventValuePair pair{0, 0, 512, 1};
    const SimEventValue value{0, 0, -2};
    SimCPRReport report{};
    report.body.sessionNumber = 3;
    report.body.sessionSeconds = 61.5f;
    report.body.reportNumber = 1;
    report.body.compressions = 110;
    report.body.ventilationRate = 10.25f;

    struct Case {
        int32_t code;
        Encoder encode;
        const void* body;
        size_t bodyBytes;
    };
    // The body pointers start behind the ids, and bodyBytes counts the body alone. Codes 3, 11 and
    // 12 are not in the list; 14 to 26, 28 and 30 are added below through the generic encoder.
    std::vector<Case> cases = {
        {1, encodeSimEvent1, &pacing.first, 8},   {2, encodeSimEvent2, &shock.value, 4},
        {4, encodeSimEvent4, &value.value, 4},    {5, encodeSimEvent5, &value.value, 4},
        {6, encodeSimEvent6, &pair.first, 8},     {7, encodeSimEvent7, &pair.first, 8},
        {8, encodeSimEvent8, &pair.first, 8},     {9, encodeSimEvent9, &pair.first, 8},
        {10, encodeSimEvent10, &value.value, 4},  {13, encodeSimEvent13, &value.value, 4},
        {27, encodeSimEvent27, &value.value, 4},  {29, encodeSimEvent29, &report.body, 140},
    };
    for (int32_t code = 14; code <= 26; ++code) cases.push_back({code, generic(code), &pair.first, 8});
    cases.push_back({28, generic(28), &pair.first, 8});
    cases.push_back({30, generic(30), &pair.first, 8});

    StandAloneTree sender;
    StandAloneTree receiver;
    ProtocolAgentNode* events = protocolAgentFindChild(&receiver.agent, SIM_CLASS_EVENT);
    // Must come before the first unwrap, since nothing else fills g_events.
    ASSERT_EQ(protocolAgentOverrideAllActions(events, captureEvent), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const SimEventSource source{0x11, 0x7FFFFFFF, c.body};
        uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE] = {};
        int32_t capacity = sizeof buffer;
        int32_t ct = 0;
        const int32_t n = c.encode(&sender.agent, &ct, &source, buffer, &capacity);
        ASSERT_EQ(n, int32_t(12 + 8 + c.bodyBytes));
        EXPECT_EQ(Bytes(buffer, buffer + 12), wireHeader(3, uint16_t(c.code), uint32_t(n)));

        g_events.clear();
        ORVADataXBarMessage m{nullptr, buffer, n};
        ASSERT_EQ(protocolAgentUnwrap(&receiver.agent, &m, 0), 0);
        ASSERT_EQ(g_events.size(), 1u);
        ASSERT_EQ(g_events[0][0], c.code);
        const Bytes payload(g_events[0].begin() + 1, g_events[0].end());
        const int32_t length = int32_t(payload.size());

        // Each kind's copy gives back what was sent.
        if (c.code == 1) {
            SimEventFloatPair out{};
            ASSERT_EQ(copySimEvent1(payload.data(), length, &out), 0);
            EXPECT_EQ(out.sourceId, 0x11u);
            EXPECT_EQ(out.patientId, 0x7FFFFFFFu);
            EXPECT_EQ(out.first, -1.0f);
            EXPECT_EQ(out.second, 40.5f);
        } else if (c.code == 2) {
            SimEventFloatValue out{};
            ASSERT_EQ(copySimEvent2(payload.data(), length, &out), 0);
            EXPECT_EQ(out.value, 200.0f);
        } else if (c.code == 29) {
            SimCPRReport out{};
            ASSERT_EQ(copySimCPRReport(payload.data(), length, &out), 0);
            EXPECT_EQ(out.sourceId, 0x11u);
            EXPECT_EQ(out.body.sessionNumber, 3);
            EXPECT_EQ(out.body.sessionSeconds, 61.5f);
            EXPECT_EQ(out.body.compressions, 110);
            EXPECT_EQ(out.body.ventilationRate, 10.25f);
        } else if (simEventKind(c.code) == SIM_EVENT_KIND_VALUE) {
            SimEventValue out{};
            // Code 5 has a copy function of its own; the other value events in the list (4, 10, 13
            // and 27) share one.
            ASSERT_EQ(c.code == 5 ? copySimEvent5(payload.data(), length, &out)
                                  : copySimValueEvent(payload.data(), length, &out),
                      0);
            EXPECT_EQ(out.value, -2);
            EXPECT_EQ(out.patientId, 0x7FFFFFFFu);
        } else {
            SimEventValuePair out{};
            // Codes 1, 2, 4 and 5 were handled by the branches above, so a code up to 9 here means
            // 6 to 9.
            ASSERT_EQ(c.code <= 9 ? copySimPairEvent(payload.data(), length, &out)
                                  : copySimGenericEvent(payload.data(), length, &out),
                      0);
            EXPECT_EQ(out.first, 512);
            EXPECT_EQ(out.second, 1);
        }
    }
}

// The same event in the two forms: 8 bytes of sub-headers behind the 32-byte inter-service header,
// or the 12-byte stand-alone header.
TEST(SimEventForms, NestedAndStandAlone) {
    NestedTree nested;
    ASSERT_NE(nested.sim, nullptr);
    const int32_t attached = 1;
    const SimEventSource source{0x21, 6, &attached};
    uint8_t buffer[128] = {};
    int32_t capacity = sizeof buffer;
    int32_t ct = 0;
    ASSERT_EQ(encodeSimEvent10(nested.sim, &ct, &source, buffer, &capacity), 52);
    // The length word counts the whole message: 32 + 8 + 12 = 52. Class 3 is the second byte of
    // the first sub-header, code 10 the last two bytes of the second.
    const Bytes golden = Bytes{8, 4, 0x7F, 0xFF} + word(52) + Bytes(24, 0xFF) + Bytes{0, 3, 0x7F, 0xFF} +
                         Bytes{0, 127, 0, 10} + words({0x21, 6, 1});
    EXPECT_EQ(Bytes(buffer, buffer + 52), golden);

    StandAloneTree alone;
    capacity = sizeof buffer;
    ASSERT_EQ(encodeSimEvent10(&alone.agent, &ct, &source, buffer, &capacity), 24);
    EXPECT_EQ(Bytes(buffer, buffer + 24), wireHeader(3, 10, 24) + words({0x21, 6, 1}));

    // Too little room for the envelope: the wrap fails.
    capacity = 51;
    EXPECT_EQ(encodeSimEvent10(nested.sim, &ct, &source, buffer, &capacity), -1);
}

TEST(SimEventSend, SequenceAddressesAndErrors) {
    EngineServicesScope scope;
    FakeEngine engine;
    NestedTree tree(&engine);
    // The send finds its agent from engine.top, so this must be set before the first send. The end
    // of the test changes it to make that lookup fail.
    engine.top = &tree.top;
    LogCapture log;

    const int32_t session[2] = {1, -1};
    const SimEventSource source{0x30, 0x7FFFFFFF, session};
    ASSERT_EQ(sendSESimulatorEvent(&engine, 28, &source), 56);
    ASSERT_EQ(engine.sent.size(), 1u);
    const Bytes golden = Bytes{8, 4, 0x7F, 0xFF} + word(56) + Bytes(24, 0xFF) + Bytes{0, 3, 0x7F, 0xFF} +
                         Bytes{0, 127, 0, 28} + words({0x30, 0x7FFFFFFF, 1, 0xFFFFFFFF});
    EXPECT_EQ(engine.sent[0], golden);
    const AddressBlock& a = engine.sentAddresses[0];
    // Two equal groups of three words; neither the source id nor the patient id of the event
    // appears in them.
    const uint32_t expected[6] = {0x11000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x11000000u, 0xFFFFFFFFu, 0xFFFFFFFFu};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.word[i], expected[i]) << i;
    EXPECT_TRUE(log.lines().empty());

    // A failed send: the generic and CPR senders log it, the others only return -1.
    engine.sendResult = -1;
    EXPECT_EQ(sendSESimulatorEvent(&engine, 28, &source), -1);
    EXPECT_EQ(log.count("Error sendSimulationEngineCoreServiceData: -1"), 1);
    const int32_t side = 1;
    const SimEventSource needle{0x30, 2, &side};
    EXPECT_EQ(sendSESimulatorEvent(&engine, 5, &needle), -1);
    // The count is still 1 from the generic event, so the failed needle event added no line.
    EXPECT_EQ(log.count("Error sendSimulationEngineCoreServiceData"), 1);

    // A failed encoding names the event family.
    engine.sendResult = 0;
    const SimEventSource noBody{0x30, 2, nullptr};
    EXPECT_EQ(sendSESimulatorEvent(&engine, 29, &noBody), -1);
    EXPECT_EQ(log.count("Error m_g_evt_cprreport: -1"), 1);
    EXPECT_EQ(sendSESimulatorEvent(&engine, 22, &noBody), -1);
    EXPECT_EQ(log.count("Error m_g_evt_genericsimulatorevent: -1"), 1);
    EXPECT_EQ(engine.sent.size(), 3u);  // the two failed sends were attempted, nothing after

    // No simulation-protocol agent below the general service, or no engine services: traced.
    TraceOn trace;
    // Drops the earlier lines, so that the count of 3 below covers just the three calls that
    // follow.
    log.clear();
    ProtocolAgentNode lonely{};
    initInterServiceProtocolAgent(&lonely, &engine);
    engine.top = &lonely;
    EXPECT_EQ(sendSESimulatorEvent(&engine, 28, &source), -1);
    // With the good tree back, the refusal of 31 is due to the code itself, and the last refusal
    // to the null registration.
    engine.top = &tree.top;
    EXPECT_EQ(sendSESimulatorEvent(&engine, 31, &source), -1);
    registerSEEngineServices(nullptr);
    EXPECT_EQ(sendSESimulatorEvent(&engine, 28, &source), -1);
    EXPECT_EQ(log.count(kArgTrace), 3);
    EXPECT_EQ(engine.sent.size(), 3u);
    // The checks since the init of lonely are EXPECT, which do not leave the test, so this release
    // is reached even when one fails.
    protocolAgentRelease(&lonely);
}

}  // namespace

}  // namespace simulation_events_test
