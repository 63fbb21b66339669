// The translator between the host stand-in's control process and a real patient: requests become
// subscriptions and answers, measured values patient changes, events onsets, drugs and log
// records; changed patient variables go back as hardware values, blink modes and drug records.
#include "TranslatorTestSupport.h"

#include <gtest/gtest.h>

namespace translator_session_test {

using namespace translatortest;
using davozhost::EventArgument;

namespace {

// Builds the value of a "^VAR" packet: the rate as four raw bytes of a float, then the name. The
// vector is zero-filled and one byte longer than the two together, so the name's terminator comes
// from the fill. "BP_CV" gives 4 + 5 + 1 = 10 bytes.
std::vector<uint8_t> autoUpdateRequest(float rate, const std::string& name) {
    std::vector<uint8_t> b(4 + name.size() + 1, 0);
    std::memcpy(b.data(), &rate, 4);
    std::memcpy(b.data() + 4, name.data(), name.size());
    return b;
}

float numberOf(const davozhost::ReceivedPacket& p) { return p.packet.number(); }

// The log-protocol record of a message the log gateway passed on: class byte and the key's words
// (big-endian), from the inter-service form {32-byte header, {0, class, 0x7FFF}, {0, 127, code},
// stamp of 8 + 16 bytes, key, payload}.
struct LogView {
    uint8_t carried;
    uint8_t logClass;
    // In the key code the top byte is the class and the low part the code: 0x70000002 is class 112
    // (0x70), code 2, and 0x03000001 is class 3, code 1.
    uint32_t keyCode, patientRef, logRef;
    size_t payload;  // offset of the payload
};
// Reads fixed offsets and does not check the length, so the message must hold at least the 76
// bytes up to its payload. It fits log records only: a simulation event has no stamp or key, and
// its words begin at byte 40.
LogView viewOf(const std::vector<uint8_t>& m) {
    LogView v{};
    v.carried = m[1];
    // The class is the second byte of the first word after the 32-byte header, hence 32 + 1.
    v.logClass = m[33];
    // The header's 32 bytes and two 4-byte words end at 40; the stamp's 8 + 16 bytes put the key
    // at 64. Its three words then put the payload at 76.
    const size_t key = 40 + 24;
    v.keyCode = bigWord(m, key);
    v.patientRef = bigWord(m, key + 4);
    v.logRef = bigWord(m, key + 8);
    v.payload = key + 12;
    return v;
}

}  // namespace

// One requested hardware name becomes two patient variables, and both take the request's rate. Ten
// updates a second are recorded as the period -100000, that is 1000000 / 10 with a negative sign.
// The recorder shows what the translator asked for; the look-ups at the end show that the
// controller really took it.
TEST(TranslatorSession, AnAutoUpdateRequestForBP_CVSubscribesBothVariablesAtItsRate) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(10.0f, "BP_CV"));
    EXPECT_EQ(s.deliverNext(), 0);
    const auto subscribed = recorder.named("subscribe");
    ASSERT_EQ(subscribed.size(), 2u);
    EXPECT_EQ(subscribed[0].name, "BP_CV");
    EXPECT_EQ(subscribed[1].name, "CVPLINE");
    for (const auto& c : subscribed) {
        EXPECT_EQ(c.period, -100000);
        // The handle is the agent's address: 0x14 is service type 20, the next byte the patient
        // data agent's slot and the low 16 bits the simulator agent's index. Slot 1 of the same
        // simulator agent is therefore 0x14010000, as later tests expect.
        EXPECT_EQ(c.handle, 0x14000000);  // patient data agent 0 of simulator agent 0
    }
    // The real controller publishes both now.
    float value = 0.0f;
    EXPECT_EQ(pdcGetVariableValue(s.pdc(), "CVPLINE", &value), 0);
    EXPECT_EQ(pdcGetVariableValue(s.pdc(), "BP_CV", &value), 0);
}

// Three outcomes of asking for a variable: a fixed default sent back without touching the patient,
// a subscription on change with the present value as first answer, and a subscription that keeps
// the value without a period of its own.
TEST(TranslatorSession, RequestsAnsweredFromDefaultsAndAtOtherRates) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    // A default is answered at once and subscribes nothing.
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(10.0f, "LEFT_EYE_HOME"));
    EXPECT_EQ(s.deliverNext(), 0);
    auto answers = s.receivedAtProcess("LEFT_EYE_HOME");
    ASSERT_EQ(answers.size(), 1u);
    // Type 2 packets carry a number and type 3 packets a text; the same two types are used when
    // the process sends values.
    EXPECT_EQ(answers[0].packet.type, 2);
    EXPECT_EQ(numberOf(answers[0]), 2.0f);
    EXPECT_TRUE(recorder.named("subscribe").empty());
    // A general request at rate -1 subscribes on change (period 0) and answers with the patient
    // variable's value under the hardware name (no rule converts the cuff pressure).
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(-1.0f, "CUFF_PRESSURE"));
    EXPECT_EQ(s.deliverNext(), 0);
    auto subscribed = recorder.named("subscribe");
    ASSERT_EQ(subscribed.size(), 1u);
    EXPECT_EQ(subscribed[0].name, "CUFFL");
    EXPECT_EQ(subscribed[0].period, 0);
    answers = s.receivedAtProcess("CUFF_PRESSURE");
    ASSERT_EQ(answers.size(), 1u);
    float stored = 0.0f;
    // The expected answer is read from the controller and not written as a number, because the
    // cuff pressure is whatever the patient holds at this moment.
    ASSERT_EQ(pdcGetVariableValue(s.pdc(), "CUFFL", &stored), 0);
    EXPECT_EQ(numberOf(answers[0]), stored);
    // Called directly, -1 keeps the value only.
    recorder.clear();
    // The same -1 ends as period 0 when it comes in a "^VAR" request and as INT_MAX when passed
    // here. The request path therefore has its own handling of -1, and the two must be kept apart
    // when either is changed.
    EXPECT_EQ(translatorSubscribe(s.translator, s.agent.get(), "HR", -1.0f), 0);
    ASSERT_EQ(recorder.named("subscribe").size(), 1u);
    EXPECT_EQ(recorder.named("subscribe")[0].period, INT_MAX);
}

// The limit has two sides: a name of 40 characters is refused with a logged error and no
// subscription, while one of exactly 32 passes the check but is subscribed with its first 31
// characters.
TEST(TranslatorSession, VariableNamesLongerThanThirtyTwoAreRefused) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    LogCapture log;
    const std::string forty(40, 'A');
    EXPECT_EQ(translatorSubscribe(s.translator, s.agent.get(), forty.c_str(), 0.0f), -1);
    EXPECT_TRUE(log.contains("Variable '" + forty + "' exceeds the maximum length 32"));
    EXPECT_TRUE(recorder.named("subscribe").empty());
    // The last letter differs from the rest so that its loss can be seen: 31 times 'B' and a 'C'
    // are 32 characters, not over the limit, and the name arrives as the 31 'B' alone.
    const std::string thirtyTwo = std::string(31, 'B') + "C";
    translatorSubscribe(s.translator, s.agent.get(), thirtyTwo.c_str(), 0.0f);
    ASSERT_EQ(recorder.named("subscribe").size(), 1u);
    EXPECT_EQ(recorder.named("subscribe")[0].name, std::string(31, 'B'));
}

// The simulator's kind selects the factor between the hardware's compression value and PCC. The
// value 2 becomes 2 x 45 = 90 for CSHA_KIND_VOV and 2 x 12 = 24 for CSHA_KIND_VALDO. A measured
// value is recorded as a plain change, not as an onset with a duration.
TEST(TranslatorSession, ChestCompressionsBecomeThePatientsPCCByKind) {
    struct Case {
        int32_t kind;
        float expected;
    };
    for (const Case& c : {Case{CSHA_KIND_VOV, 90.0f}, Case{CSHA_KIND_VALDO, 24.0f}}) {
        SCOPED_TRACE(c.kind);
        // Each kind gets its own recorder and session, so the counts of one write and one change
        // hold for every round of the loop.
        Recorder recorder;
        Session s;
        ASSERT_TRUE(s.create(c.kind));
        s.process->sendPacket("CHEST_COMP", 2, floatBytes(2.0f));
        EXPECT_EQ(s.deliverNext(), 0);
        const auto written = recorder.named("written");
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].name, "PCC");
        EXPECT_EQ(written[0].period, 120000);
        const auto changes = recorder.named("change");
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].amount, c.expected);
        EXPECT_EQ(changes[0].value, 0u);
        // The controller applies it to the patient on its next pass.
        for (int32_t tick = 1; tick <= 10; ++tick) ASSERT_EQ(pdcApplyPass(s.pdc(), tick), 0);
        // Reads the patient's own store and not the recorder, which shows that the change went the
        // whole way. It depends on the passes just before it: the translator's call alone leaves
        // the change waiting in the controller.
        EXPECT_EQ(cdmtest::storeValue(s.patient, "PCC"), c.expected);
    }
}

// Neither item changes the patient, but the results differ: a volume is accepted and ignored with
// 0, while a value that is not a number is refused with -1. The change list is checked once, after
// both.
TEST(TranslatorSession, VolumesThePatientDoesNotOwnAndNonNumbersChangeNothing) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_UBREX));
    s.process->sendPacket("HR_SOUND_VOLUME", 2, floatBytes(40.0f));  // HEART_SOUND_VOL, a volume
    EXPECT_EQ(s.deliverNext(), 0);
    s.process->sendPacket("CHEST_COMP", 2, floatBytes(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(s.deliverNext(), -1);
    EXPECT_TRUE(recorder.named("change").empty());
}

// Event 6301 names a patient variable and an amount. For DEFIB the translator does not set the
// amount directly but starts an onset, and it also reports the shock to the log engine. The two
// seconds of the test's name are 2400 ms in the recorded onset.
TEST(TranslatorSession, UserSetDefibrillationIsAnOnsetOverTwoSecondsAndASimulationEvent) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.process->sendEvent(6301, {EventArgument::text("DEFIB"), EventArgument::number(200.0f), EventArgument::number(0.0f)},
                         true);
    EXPECT_EQ(s.deliverNext(), 0);
    const auto written = recorder.named("written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].name, "DEFIB");
    const auto onsets = recorder.named("onset");
    ASSERT_EQ(onsets.size(), 1u);
    EXPECT_EQ(onsets[0].amount, 200.0f);
    EXPECT_EQ(onsets[0].durationMs, 2400);
    EXPECT_EQ(onsets[0].value, 5u);
    // The ramp is in the patient's controller.
    int32_t id = -1;
    // The controller's own id for DEFIB must equal the id in the recorded onset; otherwise the
    // ramp would run on another variable than the one written.
    ASSERT_EQ(pdcFindSubscribedVariable(s.pdc(), "DEFIB", &id), 0);
    EXPECT_EQ(onsets[0].id, id);
    // Simulation event 2 {reference, patient, 200} went to the log engine.
    const auto messages = s.logMessages();
    ASSERT_EQ(messages.size(), 1u);
    // A simulation event has the 32-byte header and two words like a log record, but its own three
    // words follow directly at 40, 44 and 48. The size 52 = 40 + 3 x 4 shows that nothing comes
    // after the amount.
    const auto& m = messages[0];
    EXPECT_EQ(m[1], 4);   // the simulation protocol
    EXPECT_EQ(m[33], 3);  // its event class
    EXPECT_EQ(bigWord(m, 40), static_cast<uint32_t>(kReference));
    EXPECT_EQ(bigWord(m, 44), static_cast<uint32_t>(s.patientId));
    EXPECT_EQ(bigFloat(m, 48), 200.0f);
    EXPECT_EQ(m.size(), 52u);
}

// The first half follows a pacing current through the same event 6301, with a much shorter onset
// of 60 ms. The second half runs a table of events that are accepted or refused by their number of
// arguments, and then checks that none of them reached the patient or the log engine.
TEST(TranslatorSession, PacingCurrentIsAFastOnsetAndEventOneAndOtherEventsAreChecked) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.process->sendEvent(6301, {EventArgument::text("HW_PACING_CURRENT"), EventArgument::number(60.0f)}, true);
    EXPECT_EQ(s.deliverNext(), 0);
    const auto written = recorder.named("written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].name, "PACING");
    EXPECT_EQ(written[0].period, 12000);
    const auto onsets = recorder.named("onset");
    ASSERT_EQ(onsets.size(), 1u);
    EXPECT_EQ(onsets[0].durationMs, 60);
    EXPECT_EQ(onsets[0].value, 5u);
    const auto messages = s.logMessages();
    ASSERT_EQ(messages.size(), 1u);
    // In this event the word at 48 is -1 and the current follows at 52, whereas the defibrillation
    // event carries its amount at 48.
    EXPECT_EQ(bigFloat(messages[0], 48), -1.0f);
    EXPECT_EQ(bigFloat(messages[0], 52), 60.0f);

    LogCapture log;
    // One event sent with the given number of arguments, the result expected from the translator,
    // and the logged error, or null where no text is checked.
    struct Case {
        uint16_t id;
        int arguments;
        int result;
        const char* error;
    };
    // The refused rows with a text each hold one argument more than the limit their error names.
    // Event 1036 is tried on both sides of its limit: seven arguments give 0 and eight give -1. An
    // id the translator does not know, 4242, is refused even without arguments.
    const Case cases[] = {
        {6301, 4, -1, "USER SET VARIABLE event contains more than THREE arguments. ERROR"},
        {1036, 8, -1, "RS232 event contains more than SEVEN arguments. ERROR"},
        {1036, 7, 0, nullptr},
        {1500, 2, -1, "SAVE FILE event contains more than one argument. ERROR"},
        {1503, 3, -1, "REMOVE CONFIG PARAM event contains more than TWO arguments. ERROR"},
        {1502, 3, 0, nullptr},
        {6303, 5, -1, "USER/SILENT ADMINISTER event contains more than FOUR arguments. ERROR."},
        {1026, 2, -1, "LOG TEXT/DRUG_REC_ERROR event contains more than one argument. ERROR."},
        {4242, 0, -1, nullptr},
    };
    // The pacing onset recorded above has to go, or the check for no onsets after the loop would
    // find it.
    recorder.clear();
    for (const Case& c : cases) {
        // Every argument is the same short text, so an accepted row says something about the count
        // of arguments and nothing about their meaning.
        std::vector<EventArgument> arguments(static_cast<size_t>(c.arguments), EventArgument::text("x"));
        s.process->sendEvent(c.id, arguments, true);
        EXPECT_EQ(s.deliverNext(), c.result) << c.id;
        if (c.error != nullptr) {
            // The captured log is kept from row to row, so each row needs an error text of its
            // own; a repeated one would already be found from the earlier row.
            EXPECT_TRUE(log.contains(std::string("DAVOZ Translator-> ") + c.error)) << c.id;
        }
    }
    EXPECT_TRUE(recorder.named("onset").empty());
    EXPECT_TRUE(recorder.named("drug").empty());
    // The session hands out log messages once: the pacing event was taken by the earlier call, so
    // an empty result here speaks for the table's events alone.
    EXPECT_TRUE(s.logMessages().empty());
}

// The dose takes two forms. The patient gets it converted by the event's unit and the drug's unit
// word, 500 mcg with unit word 1000 giving 0.5, while the log record keeps the 500 and the "mcg"
// the hardware sent. The record is wrapped as bytes inside a second record of class 112.
TEST(TranslatorSession, ADrugTheHardwareGaveIsDosedByItsUnitAndRelayedToTheLogEngine) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.addDrug("Adrenaline", 1000);
    DrugRecognitionEntry listed{};
    listed.key = 3;
    std::strcpy(listed.name, "Adrenaline");
    listed.value = 1.0f;
    std::strcpy(listed.code, "EPI_AB/1mg");
    // The recognised drugs must be listed before the event is delivered, because the code text of
    // this entry is what the log record has to end with.
    s.recognised.push_back(listed);
    LogCapture log;
    s.process->sendEvent(6303,
                         {EventArgument::text("Adrenaline"), EventArgument::integer(3), EventArgument::number(500.0f),
                          EventArgument::text("mcg")},
                         true);
    EXPECT_EQ(s.deliverNext(), 0);
    const auto drugs = recorder.named("drug");
    ASSERT_EQ(drugs.size(), 1u);
    EXPECT_EQ(drugs[0].name, "Adrenaline");
    EXPECT_FLOAT_EQ(drugs[0].amount, 0.5f);
    EXPECT_EQ(drugs[0].route, 3);
    EXPECT_TRUE(log.contains("of Adrenaline dose 0.5"));

    // 112/2 carrying the class-3 code-2 record's key and payload as encoded.
    const auto messages = s.logMessages();
    ASSERT_EQ(messages.size(), 1u);
    const std::vector<uint8_t>& m = messages[0];
    const LogView outer = viewOf(m);
    EXPECT_EQ(outer.carried, 9);
    EXPECT_EQ(outer.logClass, 112);
    EXPECT_EQ(outer.keyCode, 0x70000002u);
    EXPECT_EQ(outer.patientRef, static_cast<uint32_t>(s.patientId));
    EXPECT_EQ(outer.logRef, static_cast<uint32_t>(s.patientId + 7));
    EXPECT_EQ(bigWord(m, outer.payload), 1u);  // one item
    const uint32_t n = bigWord(m, outer.payload + 4);
    // The relay's payload is {item count, byte length, bytes}, and the bytes must reach exactly to
    // the end of the message. The assertion also guards the copy below it.
    ASSERT_EQ(outer.payload + 8 + n, m.size());
    // The inner record is carried without its header and stamp, so its offsets start at 0: the
    // key's three words, the item count at 12, the dose at 16, and texts somewhere after 24.
    const std::vector<uint8_t> inner(m.begin() + static_cast<long>(outer.payload + 8), m.end());
    EXPECT_EQ(bigWord(inner, 0), 0x03000002u);
    EXPECT_EQ(bigWord(inner, 4), static_cast<uint32_t>(s.patientId));
    EXPECT_EQ(bigWord(inner, 8), static_cast<uint32_t>(s.patientId + 7));
    EXPECT_EQ(bigWord(inner, 12), 6u);            // six items
    EXPECT_EQ(bigFloat(inner, 16), 500.0f);       // the dose as the hardware gave it
    EXPECT_EQ(bigWord(inner, 20), 0u);
    // The route follows the units block; the drug list's text {length 11, "EPI_AB/1mg"} ends it.
    EXPECT_EQ(bigWord(inner, inner.size() - 11 - 4 - 4), 3u);
    // Length and route are located from the end, so the units block in between may have any size.
    // The text "EPI_AB/1mg" is 10 characters and a terminator, 11 bytes; its length word lies 15
    // bytes before the end and the route 19.
    EXPECT_EQ(bigWord(inner, inner.size() - 11 - 4), 11u);
    // Each text is searched together with its terminator, so that a name that merely begins the
    // same way, or lacks its zero byte, does not pass.
    const std::string rest(inner.begin() + 24, inner.end());
    EXPECT_NE(rest.find(std::string("Adrenaline") + '\0'), std::string::npos);
    EXPECT_NE(rest.find(std::string("mcg") + '\0'), std::string::npos);
    EXPECT_NE(rest.find(std::string("EPI_AB/1mg") + '\0'), std::string::npos);

    // A unit the table does not know gives no drug and no record.
    recorder.clear();
    // Event 6304 has the same four arguments as 6303, but "ml" cannot be converted. The refusal
    // comes before anything is given or logged, so patient and log engine stay in step.
    s.process->sendEvent(6304,
                         {EventArgument::text("Adrenaline"), EventArgument::integer(0), EventArgument::number(1.0f),
                          EventArgument::text("ml")},
                         true);
    EXPECT_EQ(s.deliverNext(), -1);
    EXPECT_TRUE(recorder.named("drug").empty());
    EXPECT_TRUE(s.logMessages().empty());
}

// Event 6302 gives the drug as 6303 does, but its log record is sent directly as class 3, code 1,
// and is not wrapped in a record of class 112. Event 1026 gives no drug: its text goes to the
// local log and to the log engine.
TEST(TranslatorSession, SystemAdministerAndLogTextsGoToTheLogEngine) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.addDrug("Atropine", 1);
    s.process->sendEvent(6302,
                         {EventArgument::text("Atropine"), EventArgument::integer(2), EventArgument::number(3.0f),
                          EventArgument::text("mg")},
                         true);
    EXPECT_EQ(s.deliverNext(), 0);
    const auto drugs = recorder.named("drug");
    ASSERT_EQ(drugs.size(), 1u);
    EXPECT_FLOAT_EQ(drugs[0].amount, 3000.0f);  // unit word 1: the factor times 1000
    EXPECT_EQ(drugs[0].route, 2);
    auto messages = s.logMessages();
    ASSERT_EQ(messages.size(), 1u);
    LogView v = viewOf(messages[0]);
    EXPECT_EQ(v.logClass, 3);
    EXPECT_EQ(v.keyCode, 0x03000001u);
    EXPECT_EQ(bigWord(messages[0], v.payload), 3u);
    EXPECT_EQ(bigFloat(messages[0], v.payload + 4), 3.0f);
    EXPECT_EQ(bigWord(messages[0], v.payload + 8), 2u);

    LogCapture log;
    s.process->sendEvent(1026, {EventArgument::text("cartridge jammed")}, true);
    EXPECT_EQ(s.deliverNext(), 0);
    EXPECT_TRUE(log.contains("DAVOZ Translator-> LOG TEXT/DRUG_REC_ERROR event for cartridge jammed"));
    messages = s.logMessages();
    ASSERT_EQ(messages.size(), 1u);
    v = viewOf(messages[0]);
    EXPECT_EQ(v.keyCode, 0x70000001u);
    // Two words stand before the text, as in the relayed drug record, and the text then runs to
    // the end of the message with its terminator included.
    const std::string text(messages[0].begin() + static_cast<long>(v.payload + 8), messages[0].end());
    EXPECT_EQ(text, std::string("cartridge jammed") + '\0');
}

// A "WCFG" request is answered with the recognised drugs as an opening packet, one "CFG" packet
// for each drug and a closing packet. A record is a 16-bit key, a float, three 16-bit offsets from
// the record's start, and the three texts they point to, all numbers low byte first.
TEST(TranslatorSession, DrugRecordsGoOutOnceAsACFGStream) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    DrugRecognitionEntry coded{};
    // The key is wider than the 16 bits the record has for it, so 0x10002 goes out as 2.
    coded.key = 0x10002;
    std::strcpy(coded.name, "Epi");
    coded.value = 1.5f;
    std::strcpy(coded.code, "x_AB/y");
    DrugRecognitionEntry plain{};
    plain.key = 7;
    std::strcpy(plain.name, "Atropine");
    std::strcpy(plain.code, "plain");
    s.recognised = {coded, plain};
    s.process->sendPacket("WCFG", 0, {});
    EXPECT_EQ(s.deliverNext(), 0);
    // The mark is held by the translator, so "once" is meant for the life of a translator and not
    // for a request.
    EXPECT_EQ(s.translator->drugRecordsSent, 1);
    const auto open = s.receivedAtProcess("CFG{");
    const auto records = s.receivedAtProcess("CFG", 2);
    const auto close = s.receivedAtProcess("}CFG");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].packet.type, 3);
    EXPECT_EQ(open[0].packet.value, std::vector<uint8_t>({'.', 'D', 'R', 'U', 'G', 'R', 'E', 'C', ':', 0}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].packet.type, 0);
    // The head is 2 + 4 + 3 x 2 = 12 bytes, so the name starts at 12. "Epi" takes 4 bytes and puts
    // the second text at 16; "AB" takes 3 and puts the code at 19. The second text is the part of
    // the code "x_AB/y" between '_' and '/'. The bytes 0, 0, 0xC0, 0x3F are the float 1.5.
    EXPECT_EQ(records[0].packet.value,
              std::vector<uint8_t>({0x02, 0x00, 0x00, 0x00, 0xC0, 0x3F, 12, 0, 16, 0, 19, 0, 'E', 'p', 'i', 0, 'A', 'B',
                                    0, 'x', '_', 'A', 'B', '/', 'y', 0}));
    // The code "plain" has neither '_' nor '/', so the second text is empty but still has its
    // terminator: "Atropine" ends at 12 + 9 = 21, the empty text takes one byte, and the code
    // starts at 22.
    EXPECT_EQ(records[1].packet.value,
              std::vector<uint8_t>({7, 0, 0, 0, 0, 0, 12, 0, 21, 0, 22, 0, 'A', 't', 'r', 'o', 'p', 'i', 'n', 'e', 0, 0,
                                    'p', 'l', 'a', 'i', 'n', 0}));
    ASSERT_EQ(close.size(), 1u);
    EXPECT_TRUE(close[0].packet.value.empty());
    // The order on the wire: open, the records, close.
    std::vector<std::string> order;
    for (const auto& p : s.process->received())
        if (p.packet.name.find("CFG") != std::string::npos) order.push_back(p.packet.name);
    EXPECT_EQ(order, (std::vector<std::string>{"CFG{", "CFG", "CFG", "}CFG"}));
    // A second request sends nothing.
    s.process->clearReceived();
    s.process->sendPacket("WCFG", 0, {});
    EXPECT_EQ(s.deliverNext(), 0);
    s.pump();
    // Checked after the pump, because finding nothing before the traffic has moved would prove
    // nothing.
    EXPECT_TRUE(s.process->receivedNamed("CFG{").empty());
}

// PATIENT_STATE tells the process 1 for paused, 0 for running and 2 for running at speed 4. Five
// calls are made but four packets expected: speed 2 has no state of its own, so it is refused with
// -1 and sends nothing.
TEST(TranslatorSession, PatientStateFollowsPauseResumeAndTheTwoKnownSpeeds) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    int32_t pause = 1, resume = 0;
    // The call's second member points to what the call code expects: an int32_t for pause and
    // resume, a float for a speed, an array for changes, a received record for an item. Code and
    // pointed-to type must agree.
    CSHATranslatorCall paused{s.agent.get(), &pause};
    EXPECT_EQ(s.translator->handle(s.translator, CSHA_TO_SIMULATOR, CSHA_CALL_PAUSE, &paused), 0);
    CSHATranslatorCall resumed{s.agent.get(), &resume};
    EXPECT_EQ(s.translator->handle(s.translator, CSHA_TO_SIMULATOR, CSHA_CALL_RESUME, &resumed), 0);
    for (float speed : {2.0f, 4.0f, 1.0f}) {
        CSHATranslatorCall call{s.agent.get(), &speed};
        EXPECT_EQ(s.translator->handle(s.translator, CSHA_TO_SIMULATOR, CSHA_CALL_SPEED, &call), speed == 2.0f ? -1 : 0)
            << speed;
    }
    const auto states = s.receivedAtProcess("PATIENT_STATE", 4);
    ASSERT_EQ(states.size(), 4u);
    std::vector<float> values;
    for (const auto& p : states) values.push_back(numberOf(p));
    EXPECT_EQ(values, (std::vector<float>{1.0f, 0.0f, 2.0f, 0.0f}));
}

// Changed patient variables go to the hardware as a batch. The two eye variables lead to a single
// BLINK_MODE, held back while it stays the same, whereas PCC is sent as CHEST_COMP each time the
// batch is handled.
TEST(TranslatorSession, BlinkModeIsSentOncePerChangeAndPerSimulator) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_UBREX));
    ORVAArray batch{};
    ASSERT_EQ(initORVAArrayOf<CSHAChangeEntry>(&batch, 4, 4), 0);
    CSHAChangeEntry left{1.0f, "EYESBML"};
    CSHAChangeEntry right{0.0f, "EYESBMR"};
    CSHAChangeEntry pcc{40.0f, "PCC"};
    batch.insert(&batch, -1, &left);
    batch.insert(&batch, -1, &right);
    batch.insert(&batch, -1, &pcc);
    CSHATranslatorCall call{s.agent.get(), &batch};
    EXPECT_EQ(s.translator->handle(s.translator, CSHA_TO_SIMULATOR, CSHA_CALL_CHANGES, &call), 0);
    // The identical batch again: it must produce a second CHEST_COMP and no second BLINK_MODE.
    EXPECT_EQ(s.translator->handle(s.translator, CSHA_TO_SIMULATOR, CSHA_CALL_CHANGES, &call), 0);
    const auto chest = s.receivedAtProcess("CHEST_COMP", 2);
    ASSERT_EQ(chest.size(), 2u);
    // Towards the hardware the kind's factor divides: 40 / 14 is about 2.86. This is the reverse
    // of the conversion of a measured compression.
    EXPECT_FLOAT_EQ(numberOf(chest[0]), 40.0f / 14.0f);
    s.pump();
    auto blink = s.process->receivedNamed("BLINK_MODE");
    ASSERT_EQ(blink.size(), 1u);
    EXPECT_EQ(numberOf(blink[0]), 1.0f);
    // A second simulator gets its own first blink mode.
    CSHATranslator* second = createCSHATranslator();
    ASSERT_EQ(initCSHATranslator(second, CSHA_KIND_UBREX, s.adaptor), 0);
    // The same batch through a new translator still goes to the same agent and process. The blink
    // mode sent last is therefore remembered per translator, and the process, whose received
    // packets were not cleared, now has two.
    EXPECT_EQ(second->handle(second, CSHA_TO_SIMULATOR, CSHA_CALL_CHANGES, &call), 0);
    blink = s.receivedAtProcess("BLINK_MODE", 2);
    EXPECT_EQ(blink.size(), 2u);
    releaseCSHATranslator(second);
    freeORVAArray(&batch);
}

// For this kind certain names are configuration held by the translator as text, not patient
// variables. They are answered from that table, overwritten when the simulator sends a value, and
// do not become patient changes.
TEST(TranslatorSession, ConfigurationValuesOfZEPSimulatorsAreKeptAndAnswered) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_ZEP));
    // The first request takes the general path; the second is answered with the stored text.
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(1.0f, "BASELINE_VOL"));
    s.deliverNext();
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(1.0f, "BASELINE_VOL"));
    EXPECT_EQ(s.deliverNext(), 0);
    auto answers = s.receivedAtProcess("BASELINE_VOL");
    ASSERT_FALSE(answers.empty());
    // The last answer is taken, since the first request may have been answered as well. It is a
    // text packet, because the table holds texts even for numbers.
    EXPECT_EQ(answers.back().packet.type, 3);
    EXPECT_EQ(answers.back().packet.text(), "800");
    // A value the simulator stores goes at once to the process that asked for it.
    s.process->clearReceived();
    s.process->sendPacket("BASELINE_VOL", 2, floatBytes(812.5f));
    EXPECT_EQ(s.deliverNext(), 0);
    // A number is stored as text with two decimals, 812.5 as "812.50", while the packet sent back
    // still carries the number. The index is the entry's place in the table, so reordering the
    // table breaks this test and the THORAX_CURVE check below.
    EXPECT_STREQ(s.translator->config[11].value, "812.50");
    answers = s.receivedAtProcess("BASELINE_VOL");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(numberOf(answers[0]), 812.5f);
    // A text value is kept as it came.
    const std::string huge(400, '7');
    s.process->sendPacket("THORAX_CURVE", 3, davozhost::textValue(huge));
    EXPECT_EQ(s.deliverNext(), 0);
    EXPECT_EQ(std::string(s.translator->config[21].value), huge);
    EXPECT_TRUE(recorder.named("change").empty());
}

// Use is counted in two ways: a "_COUNT" item when a value goes from zero to active, and minutes
// for whatever is active when time is accounted. The clock is the recorder's nowMs, so the test
// sets the gaps itself without waiting.
TEST(TranslatorSession, UsageCountsOnRisingEdgesAndMinutesForWhatIsActive) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    auto send = [&](const char* name, float value) {
        return translatorSendValue(s.translator, name, &s.connection, value, nullptr);
    };
    recorder.nowMs = 1000000;
    EXPECT_EQ(send("PNEUMO_ENABLE", 1.0f), 0);  // first accounting: a long gap, 5000 ms counted
    // The value is already 1 and the clock has not moved, so this second call adds neither a count
    // nor minutes; the two records below both come from the first call.
    EXPECT_EQ(send("PNEUMO_ENABLE", 1.0f), 0);
    auto usage = recorder.usageCalls();
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].category, "INTERVENTION");
    EXPECT_EQ(usage[0].item, "NEEDLESTATEL_COUNT");
    EXPECT_EQ(usage[0].value, 1.0f);
    EXPECT_EQ(usage[1].item, "NEEDLESTATEL");
    // The minutes are counted time divided by 60000: 5000 ms give about 0.083.
    EXPECT_FLOAT_EQ(usage[1].value, 5000.0f / 60000.0f);
    recorder.clear();
    recorder.nowMs = 1001000;  // 1 s later: no minutes
    send("PNEUMO_ENABLE", 0.0f);
    // The 0 sent just before makes this a new rising edge. Without it the value would go from 1 to
    // 1 and nothing would be counted.
    send("PNEUMO_ENABLE", 1.0f);
    usage = recorder.usageCalls();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].item, "NEEDLESTATEL_COUNT");
    recorder.clear();
    recorder.nowMs = 1011000;  // 10 s after the last accounting: 5000 ms for every active one
    send("CHEST_TUBE_ENABLE", 2.0f);
    usage = recorder.usageCalls();
    // One count for the newly active chest tube, then minutes for both active items, the needle
    // being still at 1. The 10 s gap is counted as 5000 ms, as the first long gap was.
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_EQ(usage[0].item, "CHESTTUBEL_COUNT");
    EXPECT_EQ(usage[1].item, "NEEDLESTATEL");
    EXPECT_EQ(usage[2].item, "CHESTTUBEL");
    EXPECT_FLOAT_EQ(usage[2].value, 5000.0f / 60000.0f);
    // A simulator of kind 5 counts under its own names.
    recorder.clear();
    Session baby;
    ASSERT_TRUE(baby.create(CSHA_KIND_BABY));
    // The accounting takes no translator and is shared by them, so what the first session left
    // active must be dropped before the second session is measured.
    translatorResetUsageAccounting();
    recorder.nowMs = 1011500;
    translatorSendValue(baby.translator, "PNEUMO_ENABLE", &baby.connection, 1.0f, nullptr);
    usage = recorder.usageCalls();
    // At least one record, because minutes may follow the count; the name of the count is what
    // differs for this kind.
    ASSERT_GE(usage.size(), 1u);
    EXPECT_EQ(usage[0].item, "NEEDLESTATE_COUNT");
    // A sensed pulse counts as PULSE with the rest of its name.
    recorder.clear();
    baby.process->sendPacket("PULSE_SENSED_CAROTID", 2, floatBytes(1.0f));
    baby.deliverNext();
    usage = recorder.usageCalls();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].category, "PULSE");
    EXPECT_EQ(usage[0].item, "CAROTID");
}

// A real item is received first, so that the missing connection is the one reason left for the
// refusal. Nothing may be recorded, neither a change nor a subscription.
TEST(TranslatorSession, ItemsWithoutAConnectionAreRefused) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    s.process->sendPacket("CHEST_COMP", 2, floatBytes(2.0f));
    auto value = std::make_unique<DAVOZValueRecord>();
    haiInitValueRecord(value.get());
    int got = 0;
    // Receiving does not wait for the packet, so it is polled, up to 2500 times with 2 ms between,
    // about five seconds, until the result is 1.
    for (int i = 0; i < 2500 && got != 1; ++i) {
        got = haiReceiveValue(s.connection.client, value.get());
        if (got != 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(got, 1);
    CSHASimulatorHostProcessConnection* kept = s.agent->connection;
    s.agent->connection = nullptr;
    CSHATranslatorCall call{s.agent.get(), value.get()};
    EXPECT_EQ(s.translator->handle(s.translator, CSHA_FROM_SIMULATOR, CSHA_CALL_ITEM, &call), -1);
    // Put back before the session ends, since the agent's connection belongs to the fixture and
    // was removed for this one call.
    s.agent->connection = kept;
    EXPECT_TRUE(recorder.calls.empty());
    haiFreeValueRecord(value.get());
}

// Each control process has a patient data agent in a slot of the simulator agent. The test takes
// one agent through its life: added once, passing on changed variables, forwarding commands,
// pushing the patient's state, and removed.
TEST(TranslatorSession, PatientDataAgentsCarryChangesAndCommandsToTheirProcess) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_UBREX));
    // A second control process of the simulator, on the same client.
    CSHASimulatorHostProcessConnection second{};
    second.entry.role = 1;
    second.entry.port = 1;
    // Both connections share one client, so what is sent to each of the two agents arrives at the
    // same process, and a command for the simulator shows up there twice.
    second.client = s.connection.client;
    EXPECT_EQ(cshaAddPatientDataAgent(&s.simulator, &second), 1);  // slot 0 is the fixture's
    EXPECT_EQ(cshaAddPatientDataAgent(&s.simulator, &second), 0);  // already there
    CSHAPatientDataServiceAgent* added = s.simulator.patientAgents[1];
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->patientDataAgent.kind, PDSA_KIND_SIMULATOR_LINK);
    EXPECT_EQ(added->patientDataAgent.userData, added);
    EXPECT_EQ(added->patientDataAgent.running.load(), 1);
    EXPECT_EQ(cshaGetPatientDataAgentAddress(added), 0x14010000);

    // The update callback: changed variables by name to the translator (worker stopped, so the
    // controller's lists are this thread's).
    ASSERT_EQ(stopPatientDataServiceAgent(&added->patientDataAgent), 0);
    PatientDataController* pdc = cshaGetPatientDataAgentController(added);
    // PCC has to be subscribed first: the controller gives it its id then, and the update callback
    // turns ids from the changed list back into names.
    ASSERT_EQ(translatorSubscribe(s.translator, added, "PCC", 0.0f), 0);
    int32_t handle = -1;
    ASSERT_EQ(pdcFindVariableId(pdc, "PCC", &handle), 0);
    // A change of 28 comes out as 28 / 14 = 2 at the hardware for this kind.
    pdc->changed = {PublishedValue{handle, 28.0f}};
    EXPECT_EQ(cshaPatientDataUpdate(&added->patientDataAgent, pdc), 0);
    const auto chest = s.receivedAtProcess("CHEST_COMP");
    ASSERT_EQ(chest.size(), 1u);
    EXPECT_EQ(numberOf(chest[0]), 2.0f);
    // No name found: the translator is not called.
    s.process->clearReceived();
    pdc->changed = {PublishedValue{9999, 1.0f}};
    EXPECT_EQ(cshaPatientDataUpdate(&added->patientDataAgent, pdc), 0);
    EXPECT_EQ(added->changes.count, 0);
    pdc->changed.clear();

    // Commands reach every patient data agent only while the simulator agent runs.
    const int32_t pause = 1;
    // With the simulator agent not running the command still returns 0 and is simply not
    // forwarded, so the result alone does not tell whether anything was sent.
    s.simulator.running = 0;
    EXPECT_EQ(cshaSendSimulatorAgentCommand(&s.simulator, CSHA_CALL_PAUSE, &pause), 0);
    s.pump();
    EXPECT_TRUE(s.process->receivedNamed("PATIENT_STATE").empty());
    s.simulator.running = 1;
    EXPECT_EQ(cshaSendSimulatorAgentCommand(&s.simulator, CSHA_CALL_PAUSE, &pause), 0);
    EXPECT_EQ(s.receivedAtProcess("PATIENT_STATE", 2).size(), 2u);

    // The patient's state from the core data manager's list: paused, then at speed 4.
    s.process->clearReceived();
    EXPECT_EQ(cshaPushPatientState(added), -1);  // not listed
    PatientInfoEntry entry{};
    entry.head.timeToLive = INFOLIST_PERMANENT;
    entry.head.ownerAddress = s.core.gs.nodeAddress;
    entry.head.ownerId = s.core.gs.nodeId;
    entry.head.id = s.patientId;
    // State 7 is a paused patient and gives 1 whatever the speed; state 5 is a running one, where
    // speed 4 gives 2. Until the patient is listed there is no state to push, and the call fails.
    entry.state = 7;
    entry.speed = 1.0f;
    ASSERT_EQ(cdgsAddPatient(&s.core.gs, &entry), 0);
    EXPECT_EQ(cshaPushPatientState(added), 0);
    entry.state = 5;
    entry.speed = 4.0f;
    ASSERT_EQ(cdgsUpdateInfo(&s.core.gs, CDGS_INFO_PATIENTS, &entry), 0);
    EXPECT_EQ(cshaPushPatientState(added), 0);
    const auto states = s.receivedAtProcess("PATIENT_STATE", 2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(numberOf(states[0]), 1.0f);
    EXPECT_EQ(numberOf(states[1]), 2.0f);

    EXPECT_EQ(cshaRemovePatientDataAgent(&s.simulator, &second), 0);
    EXPECT_EQ(s.simulator.patientAgents[1], nullptr);
    EXPECT_EQ(cshaRemovePatientDataAgent(&s.simulator, &second), -1);
}

// Establishing a connection adds the patient data agent and starts a thread that polls the
// process, so nothing is delivered by hand here. Discarding undoes all of it, after which the same
// process can be established again.
TEST(TranslatorSession, AControlProcessConnectionPollsItsProcessForTheTranslator) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    CSHASimulatorConnectionInfoEntry registrar = s.host.registrar.entry;
    registrar.simulatorReference = kReference;
    ASSERT_EQ(cshaInitSimulatorHost(&s.host, s.adaptor, &registrar), 0);
    // The host must know its agent, and the agent must run, before a connection is established,
    // because establishing fills a slot of this agent.
    s.host.agent = &s.simulator;
    s.simulator.running = 1;
    // The patient is paused: the first time the process is ready it hears so.
    PatientInfoEntry patient{};
    patient.head = InfoEntryHead{INFOLIST_PERMANENT, s.core.gs.nodeAddress, s.core.gs.nodeId, s.patientId};
    patient.state = 7;
    patient.speed = 1.0f;
    ASSERT_EQ(cdgsAddPatient(&s.core.gs, &patient), 0);

    CSHASimulatorConnectionInfoEntry process{};
    std::snprintf(process.name, sizeof process.name, "SIM_CONTROL");
    process.address = kLoopback;
    process.port = s.process->port();
    // The result is 1 for a new connection and 0 for one that exists already, in which case
    // nothing is added.
    EXPECT_EQ(cshaEstablishSimulatorProcConnection(&s.host, &process), 1);
    EXPECT_EQ(cshaEstablishSimulatorProcConnection(&s.host, &process), 0);
    CSHASimulatorHostProcessConnection* connection = getCSHASimulatorHostProcessConnection(&s.host, &process);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->entry.role, 1);
    EXPECT_EQ(connection->entry.simulatorReference, kReference);
    ASSERT_NE(s.simulator.patientAgents[1], nullptr);
    EXPECT_EQ(s.simulator.patientAgents[1]->connection, connection);

    ASSERT_TRUE(s.process->waitFor([&] { return !s.process->receivedNamed("PATIENT_STATE").empty(); }, 10000));
    EXPECT_EQ(numberOf(s.process->receivedNamed("PATIENT_STATE")[0]), 1.0f);
    // A request from the process reaches the translator through the thread (the patient data
    // agent of slot 1 asks).
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(10.0f, "BP_CV"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The subscriptions are made on the connection's thread, so the test waits for both, at most
    // ten seconds, before it reads them.
    while (recorder.named("subscribe").size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto subscribed = recorder.named("subscribe");
    ASSERT_EQ(subscribed.size(), 2u);
    EXPECT_EQ(subscribed[0].handle, 0x14010000);
    EXPECT_EQ(subscribed[1].name, "CVPLINE");

    // Discarded: the thread ends, the agent and the connection go (and no configuration entry
    // keeps it); then it can come again.
    s.translator->config[3].connection = connection;
    EXPECT_EQ(cshaDiscardSimulatorProcConnection(&process, &s.host), 0);
    EXPECT_EQ(s.translator->config[3].connection, nullptr);
    EXPECT_EQ(getCSHASimulatorHostProcessConnection(&s.host, &process), nullptr);
    EXPECT_EQ(s.simulator.patientAgents[1], nullptr);
    EXPECT_EQ(cshaDiscardSimulatorProcConnection(&process, &s.host), -1);
    EXPECT_EQ(cshaEstablishSimulatorProcConnection(&s.host, &process), 1);
    // Releasing the host takes the connection that was just re-established with it, including its
    // agent in slot 1, without a discard before.
    EXPECT_EQ(cshaReleaseSimulatorHost(&s.host), 0);
    EXPECT_EQ(s.simulator.patientAgents[1], nullptr);
    s.host.adaptor = s.adaptor;
}

// Here the connections are not made by the test: the host listens to the registrar's process list,
// connects a process when it is published and discards it when it is unpublished. The steps run on
// other threads, hence the waits with a time limit.
TEST(TranslatorSession, TheRegistrarsProcessListConnectsAndDiscardsControlProcesses) {
    Recorder recorder;
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    davozhost::Registrar registrar;
    registrar.addProcess(*s.process);
    ASSERT_TRUE(registrar.start());
    CSHASimulatorConnectionInfoEntry host{};
    std::snprintf(host.name, sizeof host.name, "VALDO trainer");
    host.address = kLoopback;
    host.port = registrar.port();
    host.simulatorReference = kReference;
    ASSERT_EQ(cshaInitSimulatorHost(&s.host, s.adaptor, &host), 0);
    s.host.agent = &s.simulator;
    s.simulator.running = 1;
    // The registrar's items go to the adaptor's own translator, as an initialised adaptor has.
    std::unique_ptr<CSHATranslator, int (*)(CSHATranslator*)> own(createCSHATranslator(), releaseCSHATranslator);
    ASSERT_EQ(initCSHATranslator(own.get(), CSHA_KIND_OTHER, s.adaptor), 0);
    // The adaptor only borrows this translator. It has to stay alive until the host is released,
    // since the registrar's items go through it.
    s.adaptor->translator = own.get();
    ASSERT_EQ(cshaStartSimulatorHostRegistrar(&s.host), 0);
    EXPECT_EQ(cshaStartSimulatorHostRegistrar(&s.host), 0);  // running already

    CSHASimulatorConnectionInfoEntry process{};
    // Address and port are enough to find the connection; the name is left empty here and is then
    // checked in the entry the host made from the list.
    process.address = kLoopback;
    process.port = s.process->port();
    auto waitFor = [](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asked once more after the time limit, so that a condition met during the last sleep
        // still counts.
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return getCSHASimulatorHostProcessConnection(&s.host, &process) != nullptr; }));
    CSHASimulatorHostProcessConnection* connection = getCSHASimulatorHostProcessConnection(&s.host, &process);
    EXPECT_STREQ(connection->entry.name, "SIM_CONTROL");
    EXPECT_EQ(connection->entry.simulatorKind, CSHA_KIND_OTHER);
    // The published process's thread serves the translator (once its client is ready there too:
    // the process sends to the clients it has).
    ASSERT_TRUE(waitFor([&] { return s.process->readyCount() >= 2; }));
    s.process->sendPacket("^VAR", 0, autoUpdateRequest(10.0f, "BP_CV"));
    ASSERT_TRUE(waitFor([&] { return recorder.named("subscribe").size() >= 2; }));
    EXPECT_EQ(recorder.named("subscribe")[0].handle, 0x14010000);
    // Unpublished: discarded, alone.
    registrar.unpublish("HOST_REGISTRAR", s.process->address());
    ASSERT_TRUE(waitFor([&] { return getCSHASimulatorHostProcessConnection(&s.host, &process) == nullptr; }));
    EXPECT_EQ(cshaReleaseSimulatorHost(&s.host), 0);
    EXPECT_EQ(s.simulator.patientAgents[1], nullptr);
    EXPECT_NE(s.simulator.patientAgents[0], nullptr);  // the fixture's own process is not the host's
    s.host.adaptor = s.adaptor;
    // Cleared after the host's release and before the local translator is destroyed, so that the
    // adaptor does not keep a pointer to it during the session's teardown.
    s.adaptor->translator = nullptr;
    registrar.stop();
}

// Setting a simulator's state rewrites the status, patient and name of its listed entry and leaves
// other fields, such as the value of -1, as they were. A reference that is not in the list gives
// -1; no entry is made for it.
TEST(TranslatorSession, TheSimulatorsEntryTakesItsNewStateAndPatient) {
    Session s;
    ASSERT_TRUE(s.create(CSHA_KIND_VALDO));
    SimulatorInfoEntry simulator{};
    simulator.head = InfoEntryHead{INFOLIST_PERMANENT, s.core.gs.nodeAddress, s.core.gs.nodeId, kReference};
    std::snprintf(simulator.name, sizeof simulator.name, "old name");
    simulator.patientId = CSHA_NO_PATIENT;
    simulator.value = -1.0f;
    ASSERT_EQ(cdgsAddSimulator(&s.core.gs, &simulator), 0);
    CSHASimulatorConnectionInfoEntry entry{};
    std::snprintf(entry.name, sizeof entry.name, "VALDO trainer");
    entry.simulatorReference = kReference;
    EXPECT_EQ(cshaSetSimulatorState(s.adaptor, &entry, CSHA_SIMULATOR_ATTACHED, s.patientId), 0);
    const SimulatorInfoEntry* found = findObjectRecordById2(&s.core.gs, kReference);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->status, CSHA_SIMULATOR_ATTACHED);
    EXPECT_EQ(found->patientId, s.patientId);
    EXPECT_STREQ(found->name, "VALDO trainer");
    EXPECT_EQ(found->value, -1.0f);
    entry.simulatorReference = kReference + 1;
    EXPECT_EQ(cshaSetSimulatorState(s.adaptor, &entry, CSHA_SIMULATOR_REGISTRAR_LOST, s.patientId), -1);
}

}  // namespace translator_session_test
