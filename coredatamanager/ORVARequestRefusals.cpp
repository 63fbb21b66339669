#include "ORVARequestRefusals.h"
#include "ORVAAgentProtocolActions.h"

#include "CSLog.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreService.h"
#include "ORVACorePatientDataService.h"
#include "ORVARateLimit.h"
#include "ORVAPatientBookmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kRequestRefusalsSource = "ORVACSAppServiceAppProtoAction";

// Per sender and command (refusalSenderOf): what a window held back is said with the sender's
// next line of that command, or by the crossbar's housekeeping flush within about a second of the
// window's end. Room for many commands of many senders; past it they share one entry, still counted.
ORVASenderRateLimit& refusalLimit() {
    static ORVASenderRateLimit limit(kRequestRefusalsSource, REFUSAL_LINES_PER_WINDOW,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(REFUSAL_WINDOW), 1024,
                                     "more refusals from this sender were not logged");
    return limit;
}

int32_t loadWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Patient ids and session addresses as the tools and the rest of the log write them: 0x%08X.
std::string hex(int32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(v));
    return text;
}

// Commands of category 2 whose first body word is a patient id.
bool namesPatient(int32_t code) {
    switch (code) {
    case 3: case 4: case 5: case 6: case 7: case 8: case 10: case 11: case 14: case 15: case 16: case 18:
    case 19: case 20: case 21: case 24: case 25: case 26: case 27: case 48: case 56:
        return true;
    default: return false;
    }
}

// What a request is called in its refusal line: the protocol's command name, or for the
// patient-data messages, which the protocol names by what they carry, that description.
const char* commandNameOf(int32_t category, int32_t code) {
    if (const char* name = appProtoCommandName(category, code)) return name;
    if (category == APP_CATEGORY_PATIENT) {
        switch (code) {
        case 6: case 7: return "patient data request";
        case 8: case 56: return "patient data values";
        case 18: return "patient data triples";
        case 23: return "patient data records";
        default: break;
        }
    }
    return "command";
}

// What a patient command's body names (cdmDescribeRequest), read from a copy before its decoder
// runs: the words it shows (patient, count, mode, the first handles) in host order as the decoder
// would give them; names are bytes.
std::string describeUndecoded(int32_t code, const ORVADataXBarMessage* message, int elementCode) {
    if (message == nullptr || message->data == nullptr || message->length <= PROTOCOL_HEADER_SIZE) return {};
    const auto* data = reinterpret_cast<const uint8_t*>(message->data);
    std::vector<uint8_t> body(data + PROTOCOL_HEADER_SIZE, data + message->length);
    const auto size = static_cast<int64_t>(body.size());
    const auto toHost = [&](int64_t at) {
        if (at + 4 <= size) protocolWordToHost(body.data() + at, elementCode);
    };
    const bool handles = code == 8 || code == 56 || code == 18;
    const int64_t headWords = code == 6 || code == 7 ? 2 : handles ? 3 : 1;
    for (int64_t w = 0; w < headWords; ++w) toHost(4 * w);
    if (handles && size >= 12) {
        const int64_t item = code == 18 ? 12 : 8;
        int32_t count = 0;
        std::memcpy(&count, body.data() + 8, sizeof count);
        for (int64_t i = 0; i < std::min<int64_t>(count, 4); ++i) toHost(12 + i * item);
    }
    return cdmDescribeRequest(code, body.data(), static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
}

ORVACoreDataManager* managerOfAgent(CSServiceAgent* agent) {
    ORVACoreService* cs = agent != nullptr ? (agent->coreService != nullptr ? agent->coreService
                                                                           : getServiceAgentCoreService(agent))
                                           : nullptr;
    return static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
}

int refusingDecoder(MessageEntry* row, ORVADataXBarMessage* message, int elementCode) {
    if (row == nullptr || row->owner == nullptr) return -1;
    const int32_t category = row->owner->id;
    int32_t count = 0;
    const MessageEntry* table = appProtoCommandTable(category, &count);
    ProtocolDecoder original = nullptr;
    for (int32_t i = 0; table != nullptr && i < count; ++i) {
        if (table[i].code == row->code) original = table[i].decoder;
    }
    if (original == nullptr) return -1;
    const int32_t length = message != nullptr ? message->length : 0;
    const std::string what = category == APP_CATEGORY_PATIENT ? describeUndecoded(row->code, message, elementCode) : "";
    // A subscription's reference (its first body word, in host order), read before the decoder
    // converts the body in place; a body too short to carry one has nothing to answer to.
    const bool subscription = category == APP_CATEGORY_PATIENT && (row->code == 6 || row->code == 7);
    int32_t reference = 0;
    const bool referenced = subscription && message != nullptr && message->data != nullptr &&
                            message->length >= PROTOCOL_HEADER_SIZE + 4;
    if (referenced) {
        std::memcpy(&reference, message->data + PROTOCOL_HEADER_SIZE, sizeof reference);
        protocolWordToHost(&reference, elementCode);
    }
    const int decoded = original(row, message, elementCode);
    // Every refused body is said, the commands the protocol leaves unnamed (the patient-data
    // messages) by their description and code, with what the body names.
    if (decoded == -1) {
        auto* agent = static_cast<CSServiceAgent*>(row->owner->context);
        cdmLogRefusal(agent, category, row->code, "malformed body (" + std::to_string(length) + " bytes with its header)",
                      what);
        // The request is dropped, but its requester hears that nothing was granted: count 0 (for
        // a patient this service has; another reference is said only, as its request would be).
        if (referenced && cdmFindPatient(managerOfAgent(agent), reference) != nullptr)
            cdmSendNothingGrantedReply(agent, getApplicationProtocolRoot(row), row->code == 7, reference);
    }
    return decoded;
}

}  // namespace

namespace {
thread_local CdmRefusalScope* t_refusalScope = nullptr;
thread_local std::string t_refusalReason;
}  // namespace

CdmRefusalScope::CdmRefusalScope() : outer_(t_refusalScope) {
    t_refusalScope = this;
    t_refusalReason.clear();
}

CdmRefusalScope::~CdmRefusalScope() {
    t_refusalScope = outer_;
    t_refusalReason.clear();
}

std::string CdmRefusalScope::reason() const { return t_refusalReason; }

bool cdmNoteRefusalReason(const std::string& reason) {
    if (t_refusalScope == nullptr) return false;
    t_refusalReason = reason;
    return true;
}

bool cdmRefusalReasonNoted() { return t_refusalScope != nullptr && !t_refusalReason.empty(); }


std::string cdmDescribeRequest(int32_t code, const uint8_t* body, int32_t length) {
    if (body == nullptr || length < 4 || !namesPatient(code)) return {};
    std::string what = "patient " + hex(loadWord(body));
    constexpr int32_t kShown = 4;  // items named; the rest counted
    auto listed = [&](const char* kind, int32_t first, int32_t item, auto&& itemText) {
        if (length < first) return;
        const int32_t count = loadWord(body + first - 4);
        if (count <= 0) return;
        const int64_t present = std::min<int64_t>(count, (length - first) / item);
        what += std::string(", ") + kind + " ";
        const int64_t shown = std::min<int64_t>(present, kShown);
        for (int64_t i = 0; i < shown; ++i) what += (i > 0 ? ", " : "") + itemText(body + first + i * item);
        if (count > shown) what += " and " + std::to_string(count - shown) + " more";
        if (present < count) what += " (" + std::to_string(present) + " of " + std::to_string(count) + " in the body)";
    };
    switch (code) {
    case 6:
    case 7: {
        // {patient, n, n x {period, word, name[32]}}; control subscriptions (7) have no word.
        const int32_t at = code == 6 ? 8 : 4;
        listed("names", 8, at + 32, [at](const uint8_t* p) {
            const auto* name = reinterpret_cast<const char*>(p + at);
            return "\"" + std::string(name, strnlen(name, 32)) + "\"";
        });
        break;
    }
    case 8:
    case 56:
    case 18:
        // {patient, mode, count, count x {handle, value[, duration]}}
        listed("handles", 12, code == 18 ? 12 : 8, [](const uint8_t* p) { return std::to_string(loadWord(p)); });
        break;
    default: break;
    }
    return what;
}

namespace {

// Whom a refusal line counts against: the client's network address, whatever session or
// connection it came by (a client that reconnects for each refused request gets no new
// allowance), and what it asked (`kind`: a flood of one refused command holds back no line of
// another). An agent whose connection the crossbar does not know is its connection alone.
std::string refusalSenderOf(const CSServiceAgent* agent, const std::string& kind) {
    const std::string peer = agent != nullptr ? describeORVADataXBarConnectionPeer(agent->crossbar, agent->connection)
                                              : std::string("(no agent)");
    return orvaSenderOf(peer) + " " + kind;
}

bool sayLimitedRefusal(const CSServiceAgent* agent, const std::string& kind, std::string line) {
    int64_t heldBefore = 0;
    if (!refusalLimit().due(refusalSenderOf(agent, kind), line, &heldBefore)) return false;
    if (heldBefore > 0) line += " [" + std::to_string(heldBefore) + " more refusals from this sender were not logged]";
    CSLOG(com_kelmo::CSLOG_WARNING, kRequestRefusalsSource) << line;
    return true;
}

}  // namespace

bool cdmLogRefusalLine(const CSServiceAgent* agent, const std::string& kind, const std::string& line) {
    return sayLimitedRefusal(agent, kind, line);
}

std::string cdmRequestVariant(int32_t category, int32_t code, const uint8_t* body, int32_t length) {
    // pause_patient {patient, flag}: 1 pauses, 0 resumes (another flag is refused as malformed).
    constexpr int32_t kPatientCategory = 2, kPauseCode = 5;
    if (category != kPatientCategory || code != kPauseCode || body == nullptr || length < 8) return {};
    return loadWord(body + 4) == 0 ? "resume" : std::string();
}

bool cdmLogRefusal(const CSServiceAgent* agent, int32_t category, int32_t code, const std::string& reason,
                   const std::string& what, const std::string& variant) {
    const int32_t address = agent != nullptr ? csServiceAgentGetAddress(agent) : -1;
    const int32_t connection = agent != nullptr ? agent->connection : -1;
    std::ostringstream text;
    text << "Refused request from application " << hex(address) << " (connection " << connection << "): "
         << commandNameOf(category, code) << " (" << category << "/" << code
         << (variant.empty() ? "" : ", " + variant) << "): " << reason;
    if (!what.empty()) text << "; the request was for " << what;
    // Commands the protocol does not have share one kind: their codes are the sender's to choose.
    const std::string name = commandNameOf(category, code);
    return sayLimitedRefusal(agent, name == "command" ? name : std::to_string(category) + "/" + name, text.str());
}

std::string cdmDiagnoseRequest(CSServiceAgent* agent, int32_t code, const uint8_t* body, int32_t length) {
    if (body == nullptr || length < 4 || !namesPatient(code)) return {};
    const int32_t patientId = loadWord(body);
    ORVACoreService* cs = agent != nullptr ? (agent->coreService != nullptr ? agent->coreService
                                                                           : getServiceAgentCoreService(agent))
                                           : nullptr;
    auto* cdm = static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
    if (cdm != nullptr && cdmIsLocalPatientId(cdm, patientId) && cdmFindPatient(cdm, patientId) == nullptr) {
        // One a stop has ended is said to be so (a request sent with another's stop finds it gone).
        const std::string ended = cdmPatientEndCause(cdm, patientId);
        return "unknown patient " + hex(patientId) + (ended.empty() ? "" : " (" + ended + ")");
    }
    switch (code) {
    case 6:
    case 7: {
        // The items one reply cannot hold are not subscribed (ORVAAgentProtocolActions.h).
        if (length < 8) return {};
        const int32_t count = loadWord(body + 4);
        const int32_t room = code == 6 ? PDC_PUBLISHED_REPLY_ROOM : PDC_CONTROL_REPLY_ROOM;
        if (count > room) {
            return "a reply holds at most " + std::to_string(room) + " entries: the " + std::to_string(count - room) +
                   " names past them were not subscribed";
        }
        return {};
    }
    case 8:
    case 56:
    case 18: {
        if (length < 8) return {};
        const int32_t mode = loadWord(body + 4);
        if (code == 18 && mode == 3) return "RESET takes no duration";
        if (mode != 0 && mode != 2 && mode != 3 && mode != 0x10000) return "mode word " + std::to_string(mode) + " not accepted";
        if (length < 12 || mode == 3) return {};  // a RESET's value word is not read
        // Items {handle, value} (with a duration word for code 18) behind {patient, mode, count}.
        const int32_t item = code == 18 ? 12 : 8;
        const int32_t count = loadWord(body + 8);
        for (int32_t i = 0; i >= 0 && i < count && 12 + static_cast<int64_t>(i + 1) * item <= length; ++i) {
            float value;
            std::memcpy(&value, body + 12 + i * item + 4, sizeof value);
            if (!std::isfinite(value)) return "value of item " + std::to_string(i) + " not finite";
        }
        return {};
    }
    case 15: {
        if (length < 8) return {};
        const int32_t n = std::min(loadWord(body + 4), length - 8);
        const size_t name = n > 0 ? strnlen(reinterpret_cast<const char*>(body + 8), static_cast<size_t>(n)) : 0;
        if (name == 0) return "empty bookmark name";
        if (name >= static_cast<size_t>(BOOKMARK_NAME_LENGTH)) {
            return "bookmark name of " + std::to_string(name) + " bytes (at most " +
                   std::to_string(BOOKMARK_NAME_LENGTH - 1) + ")";
        }
        return {};
    }
    // A speed (2/4) is judged by its action, which says the speed as given and the accepted range
    // (a speed of 0 is not "0.000000"), every time.
    default: return {};
    }
}

int cdmWrapRefusingDecoders(ProtocolAgentNode* application) {
    if (application == nullptr) return -1;
    int result = 0;
    for (uint8_t category : {APP_CATEGORY_LIST, APP_CATEGORY_PATIENT, APP_CATEGORY_DRUG}) {
        ProtocolAgentNode* agent = protocolAgentFindChild(application, category);
        int32_t count = 0;
        const MessageEntry* table = appProtoCommandTable(category, &count);
        if (agent == nullptr || table == nullptr) {
            result = -1;
            continue;
        }
        for (int32_t i = 0; i < count; ++i) {
            MessageEntry* row = protocolAgentFindMessage(agent, static_cast<uint16_t>(table[i].code));
            if (row != nullptr && row->decoder == table[i].decoder) row->decoder = refusingDecoder;
        }
    }
    return result;
}

std::string cdmNotOwnPatientCause(int32_t patientId, const std::string& doneBy) {
    // The core-service ids a service takes: a patient id's upper half names its owner.
    constexpr uint32_t kLowestCoreServiceId = 1;
    constexpr uint32_t kHighestCoreServiceId = 32767;
    const uint32_t owner = static_cast<uint32_t>(patientId) >> 16;
    char text[200];
    if (owner < kLowestCoreServiceId || owner > kHighestCoreServiceId) {
        std::snprintf(text, sizeof text,
                      "the core service has no patient 0x%08X, and no core service has: the id's upper half %u "
                      "(0x%04X) is no core-service id (%u to %u)",
                      static_cast<uint32_t>(patientId), owner, owner, kLowestCoreServiceId, kHighestCoreServiceId);
        return text;
    }
    return "the patient belongs to core service " + com_kelmo::csCoreServiceName(owner << 16) +
           ": only its own core service " + doneBy;
}
