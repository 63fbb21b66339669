// What a simulator's control process sends, turned into subscriptions, patient-variable changes,
// drug administrations and log-engine records; and the pause, resume and speed commands.
#include "CSLog.h"
#include "DbDrug.h"
#include "Models.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceApplication.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVACoreServiceGateway.h"
#include "ORVALogProtocol.h"
#include "ORVALogProtocolMessages.h"
#include "ORVASimulationEvents.h"
#include "PatientRecords.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kDAVOZTranslatorFromSimulatorSource = "DAVOZAdaptor\\ORVADAVOZTranslatorFromSimulator";

constexpr int32_t kMaxVariableLength = 32;  // names of this length or longer lose their last characters
constexpr uint32_t kRequestValue = 5;       // the core data manager's request value for fluids and shocks

struct UnitFactor {
    const char* units;
    float factor;
};
// Factors that bring a dose to a common scale on which mg is 1: 500 mcg give 0.5, 2 g give 2000
// and 40 units give 1. translatorGiveDrug applies the drug's own scale after this one.
const UnitFactor kUnitFactors[] = {
    {"mg", 1.0f},    {"meq", 1.0f},      {"meg", 1.0f}, {"units", 0.025f},
    {"mcg", 0.001f}, {"ug", 0.001f},     {"g", 1000.0f}, {"ng", 0.000001f},
};

// What every patient call needs: the core service, the agent's address and its controller.
struct Caller {
    ORVACoreService* cs = nullptr;
    int32_t address = -1;
    int32_t patientId = INT_MAX;
    PatientDataController* pdc = nullptr;
};

// Gathers what the patient calls need and reports whether they can be made, which takes a core
// service and an address of 0 or more. The controller is not part of that test, so functions that
// look up variable ids check pdc themselves. On false the struct may be partly filled.
bool callerOf(CSHAPatientDataServiceAgent* agent, Caller* out) {
    if (agent == nullptr) return false;
    out->cs = cshaGetPatientDataAgentCoreService(agent);
    out->address = cshaGetPatientDataAgentAddress(agent);
    out->patientId = agent->patientId;
    out->pdc = cshaGetPatientDataAgentController(agent);
    return out->cs != nullptr && out->address >= 0;
}

// The connection of an agent whose client record exists, or null.
CSHASimulatorHostProcessConnection* liveConnection(CSHAPatientDataServiceAgent* agent) {
    if (agent == nullptr || agent->connection == nullptr || agent->connection->client == nullptr) return nullptr;
    return agent->connection;
}

// Needs a non-null source and a size of at least 1, since size - 1 would wrap otherwise. A longer
// text is cut and still ended.
void copyName(char* out, size_t size, const char* in) {
    const size_t n = strnlen(in, size - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// Microseconds of one request at `rate` per second, as a whole number that fits a period.
int32_t microsPerRequest(float rate) {
    // The rate must be above 0, which the callers test first. 4 requests per second give 250000.
    const double us = 1000000.0 / static_cast<double>(rate);
    // Guards the cast below, which is undefined for values outside the integer range. 0.0001
    // requests per second would be 10,000,000,000 and becomes INT_MAX. The test is written in the
    // negative so that a NaN is caught as well.
    if (!(us < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int32_t>(us);
}

// Stops counting after 33 characters, so the length of a hostile or damaged text does not matter.
// A name of exactly 32 characters passes and one of 33 does not.
bool tooLong(const char* name) { return strnlen(name, kMaxVariableLength + 1) > kMaxVariableLength; }

void logTooLong(const char* name) {
    // The name came from the hardware: show a bounded part of it.
    CSLOG(com_kelmo::CSLOG_ERROR, kDAVOZTranslatorFromSimulatorSource) << "Variable '" << std::string(name, strnlen(name, 64))
                                           << "' exceeds the maximum length " << kMaxVariableLength;
}

template <typename T>
bool makeArray(ORVAArray* array, int32_t capacity) {
    // The array holds untyped data, so the element type named by the caller must be the type of
    // the items it inserts later.
    return initORVAArrayOf<T>(array, capacity, capacity) == 0;
}

// ---- item values ---------------------------------------------------------------------------------

// An event argument or an item value as a float; texts are read as numbers.
float numberOf(int32_t type, const DAVOZValueWord& word, int32_t size) {
    switch (type) {
    case DAVOZ_VALUE_TYPE_INT: return static_cast<float>(word.integer);
    case DAVOZ_VALUE_TYPE_FLOAT: return word.number;
    case DAVOZ_VALUE_TYPE_TEXT:
        if (word.bytes == nullptr || size <= 0) return 0.0f;
        // The text may lack a terminator, so it is measured within its size and copied into a
        // string that strtof can read. 12.5 followed by letters gives 12.5, and a text that does
        // not start with a number gives 0.
        return std::strtof(std::string(word.bytes, strnlen(word.bytes, static_cast<size_t>(size))).c_str(), nullptr);
    default: return 0.0f;
    }
}

int32_t intOf(int32_t type, const DAVOZValueWord& word, int32_t size) {
    if (type == DAVOZ_VALUE_TYPE_INT) return word.integer;
    const float f = numberOf(type, word, size);
    // Converting a float outside the integer range is undefined, so such values, infinities and
    // NaN become 0. The upper limit is 2 to the power 31, which a float holds exactly, while
    // INT_MAX itself would be rounded. Other fractions are cut: 2.9 gives 2.
    if (!std::isfinite(f) || f >= 2147483648.0f || f < -2147483648.0f) return 0;
    return static_cast<int32_t>(f);
}

std::string textOf(int32_t type, const DAVOZValueWord& word, int32_t size) {
    switch (type) {
    case DAVOZ_VALUE_TYPE_TEXT:
        if (word.bytes == nullptr || size <= 0) return std::string();
        return std::string(word.bytes, strnlen(word.bytes, static_cast<size_t>(size)));
    case DAVOZ_VALUE_TYPE_INT: return std::to_string(word.integer);
    case DAVOZ_VALUE_TYPE_FLOAT: {
        char text[64];
        // The format keeps six significant digits, so 0.5 stays 0.5 but 1234567 becomes
        // 1.23457e+06.
        std::snprintf(text, sizeof text, "%g", static_cast<double>(word.number));
        return text;
    }
    default: return std::string();
    }
}

const DAVOZValueArgument* argumentAt(const DAVOZValueRecord* item, int32_t i) {
    const ORVAArray& a = item->arguments;
    // A missing argument is reported as null here, and the three wrappers below turn it into an
    // empty text, 0.0 or 0. Events with too few arguments therefore reach their handlers with
    // those values and not with an error.
    if (i < 0 || i >= a.count || a.data == nullptr) return nullptr;
    return static_cast<const DAVOZValueArgument*>(a.data) + i;
}
std::string argumentText(const DAVOZValueRecord* item, int32_t i) {
    const DAVOZValueArgument* a = argumentAt(item, i);
    return a != nullptr ? textOf(a->valueType, a->value, a->valueSize) : std::string();
}
float argumentNumber(const DAVOZValueRecord* item, int32_t i) {
    const DAVOZValueArgument* a = argumentAt(item, i);
    return a != nullptr ? numberOf(a->valueType, a->value, a->valueSize) : 0.0f;
}
int32_t argumentInt(const DAVOZValueRecord* item, int32_t i) {
    const DAVOZValueArgument* a = argumentAt(item, i);
    return a != nullptr ? intOf(a->valueType, a->value, a->valueSize) : 0;
}

// ---- log engine ----------------------------------------------------------------------------------

// The translator's record for its log messages: data block {8, 4}, no date, no times, the
// patient as patientRef and patient id + 7 as logRef (what the log consumers expect).
struct TranslatorLogRecord {
    int32_t block[2] = {8, 4};
    LogRecord record{};
    explicit TranslatorLogRecord(int32_t patientId, int32_t code) {
        // The record points at the block inside the same object. A copy of this struct would still
        // point into the original, so it is built in place and must live until the message is
        // encoded.
        record.source = block;
        record.time = LogTime{0, -1, -1, -1, -1, -1};
        record.valueA = -1.0f;
        record.valueB = -1.0f;
        record.refA = patientId;
        // Added as unsigned so that it wraps without undefined behaviour when the patient id is
        // INT_MAX, the default in Caller. Patient 100 gives 107.
        record.refB = static_cast<int32_t>(static_cast<uint32_t>(patientId) + 7u);
        record.code = code;
    }
};

// Hands a top-level log or simulation message to the log engine's gateway, addressed with the
// agent's address; 0 or -1 (also without a log engine).
int sendToLogEngine(const Caller& caller, std::vector<uint8_t>& buffer, int32_t length) {
    CoreServiceGateway* log = coreServiceGetLogGateway(caller.cs);
    if (log == nullptr || length <= 0) return -1;
    // The message borrows the bytes of the buffer, so the buffer must stay alive and unchanged
    // until the send returns.
    XServiceMessage x{};
    x.message.data = buffer.data();
    x.message.length = length;
    for (auto& word : x.address.word) word = 0xFFFFFFFFu;
    // The loop above sets each address word to all ones, and then words 0 and 3 receive the
    // agent's address. The order matters, as the loop would wipe them out.
    x.address.word[0] = x.address.word[3] = static_cast<uint32_t>(caller.address);
    return csGatewaySend(log, 0, 0, &x) >= 0 ? 0 : -1;
}

int logText(const Caller& caller, const std::string& text) {
    TranslatorLogRecord r(caller.patientId, logCode(LOG_CLASS_EXTERNAL, 1));
    LogRecordDescriptor d{};
    d.record = &r.record;
    // The length counts the terminating zero, so a text of three characters is announced as 4.
    // relayDrugRecord counts its two texts in the same way.
    d.w(1) = LogWord::ofInt(static_cast<int32_t>(text.size() + 1));
    d.w(2) = LogWord::ofText(text.c_str());
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    int32_t conversion = LOG_CONVERSION_NETWORK;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t length = encodeLogClass112Msg1(nullptr, &conversion, &d, buffer.data(), &capacity);
    return length < 0 ? -1 : sendToLogEngine(caller, buffer, length);
}

// Class 3 code 1 {dose, route, drug name}, sent on its own.
int logDrugGiven(const Caller& caller, float dose, int32_t route, const std::string& drug) {
    TranslatorLogRecord r(caller.patientId, logCode(LOG_CLASS_TEXT, 1));
    LogRecordDescriptor d{};
    d.record = &r.record;
    d.w(1) = LogWord::ofFloat(dose);
    d.w(2) = LogWord::ofInt(route);
    d.w(3) = LogWord::ofText(drug.c_str());
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    int32_t conversion = LOG_CONVERSION_NETWORK;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t length = encodeLogClass3Msg1(nullptr, &conversion, &d, buffer.data(), &capacity);
    return length < 0 ? -1 : sendToLogEngine(caller, buffer, length);
}

// A class-3 code-2 record {dose, 0, drug, route, first text, second text}, relayed inside class 112
// code 2: the relay carries the record's key and payload as they were encoded.
int relayDrugRecord(const Caller& caller, float dose, const std::string& drug, int32_t route, const std::string& first,
                    const std::string& second) {
    TranslatorLogRecord r(caller.patientId, logCode(LOG_CLASS_TEXT, 2));
    LogRecordDescriptor d{};
    d.record = &r.record;
    d.w(1) = LogWord::ofFloat(dose);
    d.w(2) = LogWord::ofInt(0);
    d.w(3) = LogWord::ofText(drug.c_str());
    d.w(4) = LogWord::ofInt(route);
    d.w(5) = LogWord::ofInt(static_cast<int32_t>(first.size() + 1));
    d.w(6) = LogWord::ofText(first.c_str());
    d.w(7) = LogWord::ofInt(static_cast<int32_t>(second.size() + 1));
    d.w(8) = LogWord::ofText(second.c_str());
    std::vector<uint8_t> inner(LOG_MESSAGE_BUFFER_SIZE);
    int32_t conversion = LOG_CONVERSION_NETWORK;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t length = encodeLogClass3Msg2(nullptr, &conversion, &d, inner.data(), &capacity);
    // Header and stamp come off; the key and payload remain.
    const int32_t skip = LOG_HEADER_SIZE + r.block[0] + LOG_RECORD_STAMP_SIZE;
    // Covers a failed encode, whose length is negative, as well as a message with nothing behind
    // the header, the data block and the stamp. The skipped part includes r.block[0], which is 8,
    // the first number of the data block.
    if (length <= skip) return -1;
    TranslatorLogRecord outer(caller.patientId, logCode(LOG_CLASS_EXTERNAL, 2));
    LogRecordDescriptor relay{};
    relay.record = &outer.record;
    // The payload is binary and is described by this length, not by a terminator. The next word
    // points into inner, which therefore has to outlive the second encode.
    relay.w(1) = LogWord::ofInt(length - skip);
    relay.w(2) = LogWord::ofText(reinterpret_cast<const char*>(inner.data() + skip));
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    // Both variables went to the first encoder by pointer, so they are set again before the second
    // one uses them.
    conversion = LOG_CONVERSION_NETWORK;
    capacity = LOG_MESSAGE_BUFFER_SIZE;
    const int32_t total = encodeLogClass112Msg2(nullptr, &conversion, &relay, buffer.data(), &capacity);
    return total < 0 ? -1 : sendToLogEngine(caller, buffer, total);
}

int reportSimEvent(const Caller& caller, int32_t reference, int event, const void* body) {
    SimEventSource source{static_cast<uint32_t>(reference), static_cast<uint32_t>(caller.patientId), body};
    std::vector<uint8_t> buffer(LOG_MESSAGE_BUFFER_SIZE);
    int32_t conversion = 0;
    int32_t capacity = LOG_MESSAGE_BUFFER_SIZE;
    // The body is untyped and must fit the event: 1 takes the two floats of a pacing report and 2
    // the single float of a shock, as event 6301 passes them. Any number other than 1 goes to the
    // second encoder.
    const int32_t length = event == 1 ? encodeSimEvent1(nullptr, &conversion, &source, buffer.data(), &capacity)
                                      : encodeSimEvent2(nullptr, &conversion, &source, buffer.data(), &capacity);
    return length < 0 ? -1 : sendToLogEngine(caller, buffer, length);
}

// The drug-list entry named `drug`: its second text, empty when there is none. -1 when the
// patient has no recognised drug at all.
int recognisedDrugText(const Caller& caller, const char* drug, std::string* text) {
    ORVAArray list{};
    if (!makeArray<DrugRecognitionEntry>(&list, 8)) return -1;
    const int listed = translatorPatientCalls()->listDrugs(caller.cs, caller.address, nullptr, caller.patientId, &list);
    // Stays -1 if the list cannot be read or is empty. If the patient has recognised drugs but not
    // this one, the result is 0 with an empty text, so callers can tell the two cases apart.
    int result = -1;
    if (listed >= 0 && list.count > 0) {
        result = 0;
        text->clear();
        const auto* entries = static_cast<const DrugRecognitionEntry*>(list.data);
        for (int32_t i = 0; i < list.count; ++i) {
            // The comparison is limited to the field size, so a name that fills its field without
            // a terminator is not read past its end. The code below is measured in the same way.
            if (strncmp(entries[i].name, drug, sizeof entries[i].name) == 0) {
                text->assign(entries[i].code, strnlen(entries[i].code, sizeof entries[i].code));
                break;
            }
        }
    }
    // Reached on success and failure alike, so the list is released on both paths.
    freeORVAArray(&list);
    return result;
}

int sendNumber(CSHATranslator* translator, CSHASimulatorHostProcessConnection* connection, const char* name,
               float value) {
    // The null text marks the value as a number; configuration entries sent as text pass 0 and
    // their text instead.
    return translatorSendValue(translator, name, connection, value, nullptr);
}

// Read, convert and send one patient variable under `hardwareName`.
int answerWith(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* patientName,
               const char* hardwareName) {
    float value = 0.0f;
    if (translatorReadVariable(agent, patientName, &value) != 0) return -1;
    // Starts as the raw value because translatorToHardwareValue leaves out unchanged when no rule
    // applies. Its result can then be ignored.
    float out = value;
    translatorToHardwareValue(translator, agent, patientName, value, &out);
    return sendNumber(translator, agent->connection, hardwareName, out);
}

// The hardware name of a request or packet (at most 49 characters); false when it has none or a
// longer one (no table holds such a name).
bool requestName(const char* bytes, int64_t size, char (&out)[CSHA_TRANSLATOR_NAME_BYTES]) {
    if (bytes == nullptr || size <= 0) return false;
    const size_t n = strnlen(bytes, static_cast<size_t>(size));
    // One place is kept for the terminator: 49 characters fit and 50 are refused, not cut. A cut
    // name could match a different table row.
    if (n == 0 || n >= sizeof out) return false;
    std::memcpy(out, bytes, n);
    out[n] = '\0';
    return true;
}

// Handles a request for repeated updates. The order of the steps is part of the behaviour: stored
// configuration first, then fixed defaults, then the wound and BP_CV groups, and last the general
// path through the name map. An early answer means that no patient variable is subscribed.
int handleAutoUpdate(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const DAVOZValueRecord* item) {
    CSHASimulatorHostProcessConnection* connection = agent->connection;
    // The bytes hold a 4-byte float rate followed by the name, so a size of 4 or less leaves no
    // name.
    if (item->valueType != DAVOZ_VALUE_TYPE_TEXT || item->value.bytes == nullptr || item->valueSize <= 4) return -1;
    float rate = 0.0f;
    std::memcpy(&rate, item->value.bytes, sizeof rate);  // little-endian on the wire and here
    char name[CSHA_TRANSLATOR_NAME_BYTES];
    if (!requestName(item->value.bytes + 4, static_cast<int64_t>(item->valueSize) - 4, name)) return -1;

    // The result is 0 only when the value was sent from the stored configuration. A first request
    // for an entry just records the connection and returns -1, so the steps below still run.
    if (translatorConfigVariable(name, item, translator, connection, 1) == 0) return 0;
    float preset = 0.0f;
    // Values such as EYE_STEPS_PER_MM are constants for the kind and need no patient variable, so
    // they are answered at once.
    if (translatorDefaultValue(name, &preset, translator->simulatorKind) == 0)
        return sendNumber(translator, connection, name, preset);
    // The three variables that describe one wound, subscribed together when the simulator asks for
    // its type.
    struct Wound {
        const char* type;
        const char* enable;
        const char* size;
    };
    const Wound wounds[] = {{"HEMORRHAGE_CH_1_WOUND", "BLCN1", "HEMSIZE_CH1"},
                            {"HEMORRHAGE_CH_2_WOUND", "BLCN2", "HEMSIZE_CH2"}};
    for (const Wound& w : wounds) {
        if (std::strcmp(name, w.type) != 0) continue;
        for (const char* variable : {w.type, w.enable, w.size})
            if (translatorSubscribe(translator, agent, variable, rate) != 0) return -1;
        // Only the type is sent back at once. The size and the bleeding variable have been
        // subscribed by the loop above, which gives up at the first failure.
        return answerWith(translator, agent, w.type, w.type);
    }
    // The maps lead BP_CV to CVPLINE alone, so the general path would miss the variable BP_CV
    // itself. Both subscriptions are tried before either result is judged, and no value is sent at
    // this point.
    if (std::strcmp(name, "BP_CV") == 0) {
        const int first = translatorSubscribe(translator, agent, "BP_CV", rate);
        const int second = translatorSubscribe(translator, agent, "CVPLINE", rate);
        return first != 0 || second != 0 ? -1 : 0;
    }
    // Takes the further map rows of the name, while the first row is handled below: for BLINK_MODE
    // this subscribes EYESBMR and the code below EYESBML. The result is ignored, so a failure here
    // does not block the main variable.
    translatorSubscribeAlso(translator, agent, name, rate);
    char patientName[CSHA_TRANSLATOR_NAME_BYTES];
    // translatorToPatientName changes its argument in place, so it works on a copy and name keeps
    // what the simulator asked for.
    copyName(patientName, sizeof patientName, name);
    translatorToPatientName(translator, patientName);
    if (patientName[0] == '\0') return -1;
    // For the main variable a rate of -1 is treated as 0, giving updates on change. Left alone,
    // translatorSubscribe would turn it into a period of INT_MAX. The further rows above have
    // already been given the original rate.
    if (rate == -1.0f) rate = 0.0f;
    if (translatorSubscribe(translator, agent, patientName, rate) != 0) return -1;
    float value = 0.0f;
    if (translatorReadVariable(agent, patientName, &value) != 0) return -1;
    // translatorToPatientName leaves this name unmapped, so the speech volume has to be subscribed
    // beside it by hand.
    if (std::strcmp(patientName, "MICROPHONE_VOLUME") == 0) translatorSubscribe(translator, agent, "SPEECHVOICE_VOL", rate);
    float out = value;
    translatorToHardwareValue(translator, agent, patientName, value, &out);
    char hardwareName[CSHA_TRANSLATOR_NAME_BYTES];
    // Used for a kind without a name map, where the patient name also serves as the hardware name.
    if (translatorHardwareName(patientName, hardwareName, translator->simulatorKind) != 0)
        copyName(hardwareName, sizeof hardwareName, patientName);
    return sendNumber(translator, connection, hardwareName, out);
}

// Handles a single request for a value. It follows the same order as handleAutoUpdate but carries
// no rate, so subscriptions use 0, and the answer goes out under the very name the simulator used,
// not under one mapped back.
int handlePacket(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const DAVOZValueRecord* item) {
    CSHASimulatorHostProcessConnection* connection = agent->connection;
    char name[CSHA_TRANSLATOR_NAME_BYTES];
    if (!requestName(item->name, item->nameLength + 1, name)) return -1;
    if (translatorConfigVariable(name, item, translator, connection, 1) == 0) return 0;
    float preset = 0.0f;
    if (translatorDefaultValue(name, &preset, translator->simulatorKind) == 0)
        return sendNumber(translator, connection, name, preset);
    translatorSubscribeAlso(translator, agent, name, 0.0f);
    char patientName[CSHA_TRANSLATOR_NAME_BYTES];
    copyName(patientName, sizeof patientName, name);
    translatorToPatientName(translator, patientName);
    // Not a variable but a request for the drug-recognition records. It has to be caught before
    // the subscription below, which would take it for a name.
    if (std::strcmp(patientName, "WCFG") == 0) {
        {
            // Taken once, whichever thread asks first.
            std::lock_guard<std::recursive_mutex> hold(translator->lock);
            if (translator->drugRecordsSent != 0) return 0;
            // Set before the sending starts, so a second request arriving meanwhile returns 0 and
            // does not send the records again. The inner block releases the lock first, so the
            // flag is guarded but this function does not hold the lock across the sending.
            translator->drugRecordsSent = 1;
        }
        return translatorSendDrugRecords(translator, connection, agent);
    }
    if (patientName[0] == '\0') return -1;
    if (translatorSubscribe(translator, agent, patientName, 0.0f) != 0) return -1;
    return answerWith(translator, agent, patientName, name);
}

// The scale that turns a received compression value into the patient variable PCC. The result 0
// marks a kind without one, and handleValue then ignores the value and still reports success.
float chestCompressionFactor(int32_t kind) {
    switch (kind) {
    case CSHA_KIND_UBREX:
    case CSHA_KIND_ZEP: return 14.0f;
    case CSHA_KIND_VALDO: return 12.0f;
    case CSHA_KIND_VOV: return 45.0f;
    case CSHA_KIND_BABY: return 20.0f;
    default: return 0.0f;
    }
}

// Takes a named value measured by the simulator and writes it to the patient. The name goes
// through the configuration, the map and the volume filter before anything is subscribed, so
// values stopped there leave no trace in the patient's subscriptions.
int handleValue(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, DAVOZValueRecord* item,
                CSHATranslatorCall* call) {
    char name[CSHA_TRANSLATOR_NAME_BYTES];
    if (!requestName(item->name, item->nameLength + 1, name)) return -1;
    // Mode 0 stores the value in a matching entry and passes it to the process that asked for it.
    // Such a value has no patient variable, so the work ends here.
    if (translatorConfigVariable(name, item, translator, nullptr, 0) == 0) return 0;
    translatorToPatientName(translator, name);
    if (name[0] == '\0') return -1;
    const int32_t kind = translator->simulatorKind;
    // Returning 0 drops the value without an error: levels of this sort travel from the patient to
    // the simulator.
    if (translatorIsVolumeVariable(name, kind) == 0) return 0;
    if (kind == CSHA_KIND_ZEP) {
        if (std::strcmp(name, "L_LUNG_VOL") == 0) copyName(name, sizeof name, "L_LUNG_VOL_H");
        if (std::strcmp(name, "R_LUNG_VOL") == 0) copyName(name, sizeof name, "R_LUNG_VOL_H");
    }
    // Must come before the update, because translatorUpdateVariable finds the variable's id
    // through the subscription and fails without it. The result is ignored, since a missing
    // subscription shows up there as -1.
    translatorSubscribeHardwareVariable(translator, agent, name, 0.0f);
    switch (item->valueType) {
    case DAVOZ_VALUE_TYPE_INT:
        return translatorUpdateVariable(translator, agent, name, static_cast<float>(item->value.integer));
    case DAVOZ_VALUE_TYPE_FLOAT: {
        const float value = item->value.number;
        if (std::strcmp(name, "PCC") == 0) {
            // A value of 0.5 from a VALDO simulator is written as 6, and the same value from a VOV
            // simulator as 22.5.
            const float factor = chestCompressionFactor(kind);
            return factor == 0.0f ? 0 : translatorUpdateVariable(translator, agent, name, value * factor);
        }
        // A trigger and not a measurement: a value above 0 gives the drug, 0 or less does nothing,
        // and no variable is written in either case.
        if (std::strcmp(name, "AUTOINJECTION_THIGH_LEFTRIGHT") == 0)
            return value > 0.0f ? translatorAutoInjection(translator, call) : 0;
        return translatorUpdateVariable(translator, agent, name, value);
    }
    case DAVOZ_VALUE_TYPE_TEXT: {
        const std::string text = textOf(item->valueType, item->value, item->valueSize);
        // A serial number is text with no numeric meaning, so it is printed and goes no further.
        // The first three letters choose the second message, and other prefixes print just the
        // number.
        if (kind == CSHA_KIND_ZEP && std::strcmp(name, "MANNEQUIN_SER_NUM") == 0) {
            std::printf("Received a Mannequin serial number: %s\n\n", text.c_str());
            if (text.rfind("VOV", 0) == 0) std::printf("This is a PEDIATRIC Simulator unit\n\n");
            else if (text.rfind("ZEP", 0) == 0) std::printf("This is an ADULT Simulator unit\n\n");
            else if (text.rfind("ENG", 0) == 0) std::printf("This is an ENG Simulator unit\n\n");
            std::fflush(stdout);
            return 0;
        }
        // Other texts are read as numbers, so a text that starts with none writes 0 to the
        // variable.
        return translatorUpdateVariable(translator, agent, name, std::strtof(text.c_str(), nullptr));
    }
    default:
        return -1;
    }
}

bool tooManyArguments(int32_t count, int32_t most, const char* text) {
    // Tests the upper limit alone. Missing arguments are not refused here and read as empty or 0
    // later.
    if (count <= most) return false;
    CSLOG(com_kelmo::CSLOG_ERROR, kDAVOZTranslatorFromSimulatorSource) << text;
    return true;
}

// After a drug the hardware gave: the class-3 code-2 record relayed, with the drug list's text.
int relayGivenDrug(const Caller& caller, float dose, const std::string& drug, int32_t route, const std::string& units) {
    std::string text;
    // Runs after the drug was given, so -1 here means that the record could not be made, not that
    // the drug was refused. A patient without recognised drugs ends this way.
    if (recognisedDrugText(caller, drug.c_str(), &text) != 0) return -1;
    return relayDrugRecord(caller, dose, drug, route, units, text);
}

}  // namespace

// ---- subscriptions -------------------------------------------------------------------------------

int translatorSubscribe(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name, float rate) {
    Caller caller;
    if (translator == nullptr || name == nullptr || !callerOf(agent, &caller)) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    // The first rule that fits sets the period: the model's own for ZEP, the fixed one for
    // bloodTemp, then the requested rate. A rate of 2 gives -500000, a rate of -1 gives INT_MAX,
    // and 0 or another negative rate leaves 0. Periods from the model or the rate are negated,
    // which translatorSubscribeHardwareVariable does not do.
    int32_t period = 0;
    int32_t modelPeriod = 0;
    if (translator->simulatorKind == CSHA_KIND_ZEP && com_kelmo::model::getIdentifierUpdatePeriod(name, 0, &modelPeriod) == 0) {
        period = -modelPeriod;
    } else if (std::strcmp(name, "bloodTemp") == 0) {
        period = 120000;
    } else if (rate > 0.0f) {
        period = -microsPerRequest(rate);
    } else if (rate == -1.0f) {
        period = INT_MAX;
    }
    // Refusing an overlong name matters because copyName below would cut it without notice, and
    // the shortened name could stand for another variable.
    if (tooLong(name)) {
        logTooLong(name);
        return -1;
    }
    ORVAArray items{}, results{};
    if (!makeArray<PublishedSubscribeItem>(&items, 1) || !makeArray<PublishedSubscribeResult>(&results, 1)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDAVOZTranslatorFromSimulatorSource) << "Error in Initializing subscription variables";
        freeORVAArray(&items);
        return -1;
    }
    PublishedSubscribeItem request{};
    request.period = period;
    copyName(request.name, sizeof request.name, name);
    items.insert(&items, -1, &request);
    const int result =
        translatorPatientCalls()->subscribe(caller.cs, caller.address, nullptr, caller.patientId, &items, &results);
    freeORVAArray(&items);
    freeORVAArray(&results);
    // Passes on whatever the patient call returned; callers in this code compare it with 0.
    return result;
}

int translatorSubscribeHardwareVariable(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent,
                                        const char* name, float rate) {
    Caller caller;
    if (translator == nullptr || name == nullptr || !callerOf(agent, &caller) || caller.pdc == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    int32_t id = 0;
    // A variable that is already subscribed needs nothing more. This lets handleValue call the
    // function for each received value without piling up subscriptions.
    if (pdcFindSubscribedVariable(caller.pdc, name, &id) == 0) return 0;
    if (tooLong(name)) {
        logTooLong(name);
        return -1;
    }
    // The fallback period, which also applies when handleValue and event 6301 pass a rate of 0.
    // PACING has a shorter fixed period that is tested before the model's, so it holds for ZEP as
    // well.
    int32_t period = 120000;
    int32_t modelPeriod = 0;
    if (std::strcmp(name, "PACING") == 0) {
        period = 12000;
    } else if (translator->simulatorKind == CSHA_KIND_ZEP && com_kelmo::model::getIdentifierUpdatePeriod(name, 1, &modelPeriod) == 0) {
        period = modelPeriod;
    } else if (rate > 0.0f) {
        period = microsPerRequest(rate);
    } else if (rate == -1.0f) {
        period = INT_MAX;
    }
    ORVAArray items{}, results{};
    if (!makeArray<ControlSubscribeItem>(&items, 1) || !makeArray<ControlSubscribeResult>(&results, 1)) {
        freeORVAArray(&items);
        return -1;
    }
    ControlSubscribeItem request{};
    request.period = period;
    copyName(request.name, sizeof request.name, name);
    items.insert(&items, -1, &request);
    const int result = translatorPatientCalls()->subscribeWritten(caller.cs, caller.address, nullptr, caller.patientId,
                                                                  &items, &results);
    freeORVAArray(&items);
    freeORVAArray(&results);
    return result;
}

int translatorSubscribeAlso(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* hardwareName,
                            float rate) {
    if (translator == nullptr || agent == nullptr || hardwareName == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    // The same names that translatorToPatientName refuses, tested again because callers run this
    // function before the mapping.
    if (std::strchr(hardwareName, ':') != nullptr || std::strcmp(hardwareName, "PING") == 0 ||
        std::strcmp(hardwareName, "RESET") == 0 || std::strcmp(hardwareName, "INIT") == 0) {
        return -1;
    }
    int32_t count = 0;
    const CSHANameMapRow* map = translatorNameMap(translator->simulatorKind, &count);
    // The first row is skipped because the caller subscribes that variable itself after mapping
    // the name. For CH1_HEMORRHAGE the caller takes CH1_HEMORRHAGE_ENABLE, and this loop takes
    // CH1_HEMORRHAGE_SIZE and CH1_HEMORRHAGE_TYPE. A name with one row or none subscribes nothing
    // and gives 0.
    bool first = true;
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(map[i].hardware, hardwareName) != 0) continue;
        if (first) {
            first = false;
            continue;
        }
        if (translatorSubscribe(translator, agent, map[i].patient, rate) != 0) return -1;
    }
    return 0;
}

int translatorReadVariable(CSHAPatientDataServiceAgent* agent, const char* name, float* out) {
    PatientDataController* pdc = cshaGetPatientDataAgentController(agent);
    if (pdc == nullptr || name == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    return pdcGetVariableValue(pdc, name, out);
}

// ---- changes and drugs -------------------------------------------------------------------------

int translatorUpdateVariable(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name,
                             float value) {
    // Writes one value at once. The variable must already be subscribed through
    // translatorSubscribeHardwareVariable, since the change carries the id found there and not the
    // name.
    Caller caller;
    if (translator == nullptr || name == nullptr || !callerOf(agent, &caller) || caller.pdc == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    // Stops NaN and infinity before they reach the patient's variables. Texts can produce them,
    // since strtof accepts the words nan and inf.
    if (!std::isfinite(value)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kDAVOZTranslatorFromSimulatorSource) << "DAVOZTranslator--> value of " << name << " is not a number; ignored";
        return -1;
    }
    const char* pulse = std::strstr(name, "PULSE_SENSED_");
    // Counts a sensed pulse for values from 1 up to but not including 2, as the fraction is cut
    // first. The item logged is the part of the name behind the prefix. This happens before the id
    // is looked up, so it does not depend on the change succeeding.
    if (pulse != nullptr && std::trunc(value) == 1.0f)
        translatorPatientCalls()->usage("PULSE", pulse + std::strlen("PULSE_SENSED_"), 1.0f, 0);
    int32_t id = 0;
    if (pdcFindSubscribedVariable(caller.pdc, name, &id) != 0) return -1;
    ORVAArray changes{};
    if (!makeArray<VariableChange>(&changes, 1)) return -1;
    const VariableChange change{id, value};
    changes.insert(&changes, -1, &change);
    const CSHATranslatorPatientCalls* calls = translatorPatientCalls();
    int result;
    // Blood loss, the patient name kMapValdo gives to BLOOD_LOSS, is a fluid. It needs the fluid
    // call with a request value, while other variables use the plain change with a null one.
    if (std::strcmp(name, "user_vethv") == 0) {
        const uint32_t request = kRequestValue;
        result = calls->read(caller.cs, caller.address, &request, caller.patientId, &changes);
    } else {
        result = calls->change(caller.cs, caller.address, nullptr, caller.patientId, &changes);
    }
    freeORVAArray(&changes);
    if (result == -1)
        CSLOG(com_kelmo::CSLOG_ERROR, kDAVOZTranslatorFromSimulatorSource) << "DAVOZTranslator--> Error in updating variable " << name;
    // Any result other than -1 counts as success and is returned as 0, so callers do not see
    // further codes.
    return result == -1 ? -1 : 0;
}

int translatorOnsetVariable(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name,
                            float value, float onsetSeconds) {
    // Works like translatorUpdateVariable, but the change also carries a duration in whole
    // milliseconds. Here too the variable has to be subscribed beforehand.
    Caller caller;
    if (translator == nullptr || name == nullptr || !callerOf(agent, &caller) || caller.pdc == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    int32_t id = 0;
    if (pdcFindSubscribedVariable(caller.pdc, name, &id) != 0) return -1;
    // In single precision, as the onset is given: 0.06 s is 60 ms.
    const float ms = onsetSeconds * 1000.0f;
    // Protects the cast to an integer below. The limit is the largest float under 2 to the power
    // 31, and it is itself refused. An onset of 2.4 s passes as 2400 ms, a negative one is ignored
    // with a warning.
    if (!std::isfinite(value) || !std::isfinite(ms) || ms < 0.0f || ms >= 2147483520.0f) {
        CSLOG(com_kelmo::CSLOG_WARNING, kDAVOZTranslatorFromSimulatorSource)
            << "DAVOZTranslator--> value or onset of " << name << " out of range; ignored";
        return -1;
    }
    ORVAArray changes{};
    if (!makeArray<VariableChangeWithDuration>(&changes, 1)) return -1;
    const VariableChangeWithDuration change{id, value, static_cast<int32_t>(ms)};
    changes.insert(&changes, -1, &change);
    const uint32_t request = kRequestValue;
    // Defibrillation and pacing carry the request value, other variables pass null. The names are
    // patient names, so HW_PACING_CURRENT has to be mapped before the call.
    const bool shock = std::strcmp(name, "DEFIB") == 0 || std::strcmp(name, "PACING") == 0;
    const int result = translatorPatientCalls()->changeWithDuration(caller.cs, caller.address, shock ? &request : nullptr,
                                                                   caller.patientId, &changes);
    freeORVAArray(&changes);
    if (result == -1)
        CSLOG(com_kelmo::CSLOG_ERROR, kDAVOZTranslatorFromSimulatorSource) << "DAVOZTranslator--> Error in onset updating variable " << name;
    return result == -1 ? -1 : 0;
}

int translatorUnitFactor(const char* units, float* factor) {
    if (units == nullptr || factor == nullptr) return -1;
    for (const UnitFactor& u : kUnitFactors) {
        // Case is ignored, so MG and mg find the same row. For an unknown unit *factor keeps its
        // old value, and the caller must look at the result.
        if (strcasecmp(u.units, units) == 0) {
            *factor = u.factor;
            return 0;
        }
    }
    return -1;
}

int translatorGiveDrug(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* drugName,
                       int32_t route, float dose, const char* units) {
    // Looks the drug up with the patient first, then converts the dose to the scale of that record
    // and gives it. An unknown drug, unit or scale ends with -1 before anything is given.
    Caller caller;
    if (translator == nullptr || drugName == nullptr || units == nullptr || !callerOf(agent, &caller)) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    char name[32];
    // Names are cut to 31 characters, and the cut form is used for the look-up, the request and
    // the error message alike.
    copyName(name, sizeof name, drugName);
    const CSHATranslatorPatientCalls* calls = translatorPatientCalls();
    com_kelmo::model::DrugRecord record{};
    if (calls->drugRecord(caller.cs, caller.address, nullptr, caller.patientId, name, &record) != 0) return -1;
    float factor = 0.0f;
    if (translatorUnitFactor(units, &factor) != 0) return -1;
    // The unit table yields mg, and a drug with scale 1 takes a number 1000 times larger. 500 mcg
    // become 0.5 for a drug of scale 1000 and 500 for one of scale 1. Another scale is refused
    // rather than guessed, because a wrong factor would change the dose.
    if (record.unitScale == 1) factor *= 1000.0f;
    else if (record.unitScale != 1000) return -1;
    const float amount = factor * dose;
    // An overflowing product or a dose that was not a number must not reach the patient.
    if (!std::isfinite(amount)) return -1;
    const CdmDrugRequest request{0, route, amount, name};
    const int result = calls->drug(caller.cs, caller.address, nullptr, caller.patientId, &request);
    if (result == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kDAVOZTranslatorFromSimulatorSource) << "DAVOZTranslator--> Error in drugging with drug: " << name;
        return -1;
    }
    return 0;
}

// ---- configuration (kind 2) ----------------------------------------------------------------------

int translatorConfigVariable(const char* name, const DAVOZValueRecord* item, CSHATranslator* translator,
                             CSHASimulatorHostProcessConnection* connection, int32_t mode) {
    if (name == nullptr || translator == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    // Just the ZEP kind has a stored configuration. For other kinds -1 sends the caller on to the
    // defaults and the patient variables.
    if (translator->simulatorKind != CSHA_KIND_ZEP) return -1;
    // Held for the search, the change and the sending, so the connection in an entry cannot be
    // cleared between the test and its use. The lock is recursive, so the same thread may enter it
    // again.
    std::lock_guard<std::recursive_mutex> hold(translator->lock);
    CSHATranslatorConfigEntry* entry = nullptr;
    // Keeps the search inside the array even if the count were larger. The name comparison is
    // limited to the 32 bytes of the field.
    const int32_t count = std::min(translator->configCount, CSHA_TRANSLATOR_CONFIG_ENTRIES);
    for (int32_t i = 0; i < count && entry == nullptr; ++i)
        if (std::strncmp(translator->config[i].name, name, sizeof translator->config[i].name) == 0)
            entry = &translator->config[i];
    if (entry == nullptr) return -1;
    if (mode == 0) {
        if (item == nullptr) return -1;
        bool asText = false;
        switch (item->valueType) {
        case DAVOZ_VALUE_TYPE_INT:
            std::snprintf(entry->value, sizeof entry->value, "%d", item->value.integer);
            break;
        case DAVOZ_VALUE_TYPE_FLOAT: {
            // Numbers are stored with two decimals, so 3.14159 is kept as 3.14 and answered that
            // way later. The forwarding below still sends the full number, because it takes the
            // value from the item.
            char text[20];
            std::snprintf(text, sizeof text, "%.2f", static_cast<double>(item->value.number));
            copyName(entry->value, sizeof entry->value, text);
            break;
        }
        case DAVOZ_VALUE_TYPE_TEXT: {
            const std::string text = textOf(item->valueType, item->value, item->valueSize);
            copyName(entry->value, sizeof entry->value, text.c_str());
            asText = true;
            break;
        }
        default:
            return -1;
        }
        // Passes a new value straight to the process that last asked for this entry. If none has
        // asked yet, the value is stored for a later request.
        if (entry->connection != nullptr) {
            if (asText) translatorSendValue(translator, entry->name, entry->connection, 0.0f, entry->value);
            else translatorSendValue(translator, entry->name, entry->connection,
                                     item->valueType == DAVOZ_VALUE_TYPE_INT ? static_cast<float>(item->value.integer)
                                                                             : item->value.number,
                                     nullptr);
        }
        return 0;
    }
    if (mode != 1 || connection == nullptr) return -1;
    // Has to be read before the next line overwrites the connection. The first request registers
    // the process and returns -1; later ones are answered from the stored value. A request from
    // another process takes the entry over, so updates then go to that one.
    const bool answered = entry->connection != nullptr;
    entry->connection = connection;
    if (!answered) return -1;
    // These two entries are sent as their stored text; the others are read as a number first.
    if (std::strcmp(entry->name, "THORAX_CURVE") == 0 || std::strcmp(entry->name, "BASELINE_VOL") == 0)
        return translatorSendValue(translator, entry->name, connection, 0.0f, entry->value);
    return translatorSendValue(translator, entry->name, connection, std::strtof(entry->value, nullptr), nullptr);
}

// ---- received items ------------------------------------------------------------------------------

int translatorHandleItem(CSHATranslator* translator, CSHATranslatorCall* call) {
    // Entry point for items from the control process, chosen by kind. The call must carry the
    // patient data agent and the received record.
    if (translator == nullptr || call == nullptr || call->data == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    auto* agent = static_cast<CSHAPatientDataServiceAgent*>(call->agent);
    auto* item = static_cast<DAVOZValueRecord*>(call->data);
    // The handlers use agent->connection without testing it again, so an agent without a
    // connection and client record is turned away here.
    if (liveConnection(agent) == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    switch (item->kind) {
    case DAVOZ_VALUE_AUTOUPDATE: return handleAutoUpdate(translator, agent, item);
    case DAVOZ_VALUE_PACKET: return handlePacket(translator, agent, item);
    case DAVOZ_VALUE_NAMED: return handleValue(translator, agent, item, call);
    case DAVOZ_VALUE_EVENT: return translatorHandleEvent(translator, call);
    default: return -1;
    }
}

int translatorSetPatientState(CSHATranslator* translator, CSHATranslatorCall* call, int32_t type) {
    // Tells the simulator about a pause, a resume or a speed change as one PATIENT_STATE number: 1
    // paused, 0 normal, 2 fast. Pause and resume follow from the type alone, so call->data may be
    // null for them.
    if (translator == nullptr || call == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    auto* agent = static_cast<CSHAPatientDataServiceAgent*>(call->agent);
    CSHASimulatorHostProcessConnection* connection = liveConnection(agent);
    if (connection == nullptr) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    float state = 0.0f;
    switch (type) {
    case CSHA_CALL_PAUSE: state = 1.0f; break;
    case CSHA_CALL_RESUME: state = 0.0f; break;
    case CSHA_CALL_SPEED: {
        if (call->data == nullptr) {
            CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
            return -1;
        }
        float speed = 0.0f;
        // The data is an untyped pointer to a float, copied out bytewise. Speed 1 sends the same
        // state as a resume and speed 4 sends 2; other speeds have no state and are refused.
        std::memcpy(&speed, call->data, sizeof speed);
        if (speed == 1.0f) state = 0.0f;
        else if (speed == 4.0f) state = 2.0f;
        else return -1;
        break;
    }
    default: return -1;
    }
    return sendNumber(translator, connection, "PATIENT_STATE", state);
}

int translatorAutoInjection(CSHATranslator* translator, CSHATranslatorCall* call) {
    Caller caller;
    auto* agent = call != nullptr ? static_cast<CSHAPatientDataServiceAgent*>(call->agent) : nullptr;
    if (translator == nullptr || !callerOf(agent, &caller)) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    // The dose is fixed. The record is relayed only after the drug was accepted, so the log does
    // not show an injection that failed. Its second text is given directly, so unlike
    // relayGivenDrug this needs no entry in the patient's drug list.
    if (translatorGiveDrug(translator, agent, "atropine", 0, 2.0f, "mg") != 0) return -1;
    return relayDrugRecord(caller, 2.0f, "atropine", 0, "mg", "autoinject administered");
}

// Carries out the numbered events of the simulator. The number sits in the item's integer value
// and its parameters in the argument list. Each case checks the argument count first, except 6850,
// which takes none, and unknown numbers give -1.
int translatorHandleEvent(CSHATranslator* translator, CSHATranslatorCall* call) {
    Caller caller;
    auto* agent = call != nullptr ? static_cast<CSHAPatientDataServiceAgent*>(call->agent) : nullptr;
    auto* item = call != nullptr ? static_cast<DAVOZValueRecord*>(call->data) : nullptr;
    if (translator == nullptr || item == nullptr || !callerOf(agent, &caller)) {
        CS_ARGCHECK_TRACE(kDAVOZTranslatorFromSimulatorSource);
        return -1;
    }
    const int32_t count = item->arguments.count;
    switch (item->value.integer) {
    case 1026:
    case 10017: {
        if (tooManyArguments(count, 1,
                             "DAVOZ Translator-> LOG TEXT/DRUG_REC_ERROR event contains more than one argument. ERROR."))
            return -1;
        int result = 0;
        for (int32_t i = 0; i < count; ++i) {
            const std::string text = argumentText(item, i);
            // Combining with |= keeps a failure once it has occurred, since -1 has all bits set.
            // Without an argument the loop does not run and the event succeeds.
            result |= logText(caller, text);
            CSLOG(com_kelmo::CSLOG_INFO, kDAVOZTranslatorFromSimulatorSource) << "DAVOZ Translator-> LOG TEXT/DRUG_REC_ERROR event for " << text;
        }
        return result == 0 ? 0 : -1;
    }
    // For this event, and for 1500 to 1503, the result tells just whether the argument count was
    // within its limit.
    case 1036:
        return tooManyArguments(count, 7, "DAVOZ Translator-> RS232 event contains more than SEVEN arguments. ERROR") ? -1
                                                                                                                   : 0;
    case 1500:
        return tooManyArguments(count, 1, "DAVOZ Translator-> SAVE FILE event contains more than one argument. ERROR")
                   ? -1
                   : 0;
    case 1501:
        return tooManyArguments(count, 3,
                                "DAVOZ Translator-> SET CONFIG PARAM event contains more than THREE arguments. ERROR")
                   ? -1
                   : 0;
    case 1502:
        return tooManyArguments(count, 3,
                                "DAVOZ Translator-> ADD CONFIG PARAM event contains more than THREE arguments. ERROR")
                   ? -1
                   : 0;
    case 1503:
        return tooManyArguments(count, 2,
                                "DAVOZ Translator-> REMOVE CONFIG PARAM event contains more than TWO arguments. ERROR")
                   ? -1
                   : 0;
    // Sets a variable with an onset. The arguments are the name, the value and the onset in
    // seconds; a missing onset reads as 0 and the change then has a duration of 0 ms.
    case 6301: {
        if (tooManyArguments(count, 3,
                             "DAVOZ Translator-> USER SET VARIABLE event contains more than THREE arguments. ERROR"))
            return -1;
        char name[CSHA_TRANSLATOR_NAME_BYTES];
        const std::string given = argumentText(item, 0);
        // A name that does not fit the buffer with its terminator is refused, because copyName
        // would cut it and the rest could name another variable.
        if (given.empty() || given.size() >= sizeof name) return -1;
        copyName(name, sizeof name, given.c_str());
        const float value = argumentNumber(item, 1);
        float onset = argumentNumber(item, 2);
        CSTRACE(com_kelmo::TRACE_DAVOZ_RAW, kDAVOZTranslatorFromSimulatorSource)
            << "DAVOZ receiving USER SET VARIABLE  " << name << "=" << value << "(onset = " << onset << ")";
        // These two have fixed onsets, 2400 ms and 60 ms, whatever the simulator sent. The test
        // uses the hardware name and so must come before the mapping, which turns
        // HW_PACING_CURRENT into PACING.
        if (std::strcmp(name, "DEFIB") == 0) onset = 2.4f;
        else if (std::strcmp(name, "HW_PACING_CURRENT") == 0) onset = 0.06f;
        translatorToPatientName(translator, name);
        if (name[0] == '\0') return -1;
        // Subscribed first so that translatorOnsetVariable can find the id. An existing
        // subscription is kept.
        translatorSubscribeHardwareVariable(translator, agent, name, 0.0f);
        const int result = translatorOnsetVariable(translator, agent, name, value, onset);
        const int32_t reference = agent->connection != nullptr ? agent->connection->entry.simulatorReference
                                                                : CSHA_NO_REFERENCE;
        // Shocks and pacing are reported to the log engine once the change succeeded, now under
        // their mapped names. The results of the reports are ignored, so the event's answer
        // reflects the change to the patient alone.
        if (result == 0 && std::strcmp(name, "DEFIB") == 0) {
            reportSimEvent(caller, reference, 2, &value);
        } else if (result == 0 && std::strcmp(name, "PACING") == 0) {
            const float pair[2] = {-1.0f, value};  // as the simulation engine reports pacing
            reportSimEvent(caller, reference, 1, pair);
        }
        return result;
    }
    case 6302: {
        // A refused event does not return here but goes on with empty texts. An empty unit matches
        // no row of the unit table, so translatorGiveDrug ends with -1 and nothing is logged.
        const bool refused = tooManyArguments(
            count, 4, "DAVOZ Translator-> SYSTEM ADMINISTER event contains more than FOUR arguments. ERROR");
        const std::string drug = refused ? std::string() : argumentText(item, 0);
        const int32_t route = refused ? 0 : argumentInt(item, 1);
        const float dose = refused ? 0.0f : argumentNumber(item, 2);
        const std::string units = refused ? std::string() : argumentText(item, 3);
        if (translatorGiveDrug(translator, agent, drug.c_str(), route, dose, units.c_str()) != 0) return -1;
        // The log result is ignored: once the drug is given the event succeeds. Events 6303 and
        // 6304 differ, as they return the result of the relay.
        logDrugGiven(caller, dose, route, drug);
        return 0;
    }
    case 6303:
    case 6304: {
        if (tooManyArguments(count, 4,
                             "DAVOZ Translator-> USER/SILENT ADMINISTER event contains more than FOUR arguments. ERROR."))
            return -1;
        // The arguments are drug, route, dose and unit, as for 6302. With fewer than four the unit
        // is empty and translatorGiveDrug refuses the event.
        const std::string drug = argumentText(item, 0);
        const int32_t route = argumentInt(item, 1);
        const float dose = argumentNumber(item, 2);
        const std::string units = argumentText(item, 3);
        if (translatorGiveDrug(translator, agent, drug.c_str(), route, dose, units.c_str()) != 0) return -1;
        // The event gives 0 when the drug was given and its record relayed. A -1 from here can
        // therefore follow a drug that did reach the patient, so it is no reason to give it again.
        return relayGivenDrug(caller, dose, drug, route, units);
    }
    case 6850:
        // The same fixed dose as translatorAutoInjection, but the second text of its record comes
        // from the patient's drug list.
        if (translatorGiveDrug(translator, agent, "atropine", 0, 2.0f, "mg") != 0) return -1;
        return relayGivenDrug(caller, 2.0f, "atropine", 0, "mg");
    default:
        return -1;
    }
}
