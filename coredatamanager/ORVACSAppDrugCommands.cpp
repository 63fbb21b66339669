// The drug commands: body readers, handlers, loadSystemDrugSet and the handler registration.
#include "ORVACSAppDrugCommands.h"

#include "CSLog.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVATrainingCaseRunner.h"
#include "PatientDrugs.h"
#include "PatientPhysiology.h"
#include "ORVACoreManagerPatient.h"
#include "ORVARequestRefusals.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <vector>

namespace model = com_kelmo::model;

namespace {

const char* const kCSAppDrugCommandsSource = "ORVACSAppProtoAction";
constexpr int32_t kNoId = 0x7FFFFFFF;
constexpr int32_t kDrugNameRoom = 32;  // 31 characters and the terminator

std::atomic<CSDrugCommandResolver> g_resolver{nullptr};

int32_t wordAt(const uint8_t* body, int32_t offset) {
    int32_t w;
    std::memcpy(&w, body + offset, sizeof w);
    return w;
}

// The name that starts at `offset` must end with its terminator inside the body and be shorter
// than the name room: a cut name could select another drug. Its length, or -1.
int32_t readName(const uint8_t* body, int32_t length, int32_t offset, char (&name)[kDrugNameRoom]) {
    if (offset >= length) return -1;
    const auto* text = reinterpret_cast<const char*>(body + offset);
    const auto* end = static_cast<const char*>(std::memchr(text, 0, static_cast<size_t>(length - offset)));
    if (end == nullptr) return -1;
    const auto n = static_cast<int32_t>(end - text);
    if (n >= kDrugNameRoom) return -1;
    std::memcpy(name, text, static_cast<size_t>(n));
    name[n] = '\0';
    return n;
}

CSRequestHeader headerOf(const ORVADataXBarMessage* message) {
    const auto* x = reinterpret_cast<const XServiceMessage*>(message);
    CSRequestHeader header{};
    header.address = x->address;
    header.value = x->value;
    return header;
}

// Steps 1 to 3 of every handler: the log line, the argument check, the top agent. The services
// record or null (after the trace).
const CSDrugCommandServices* commonEntry(const char* command, MessageEntry* row, void* context,
                                         ORVADataXBarMessage* message, ProtocolAgentNode** root) {
    CSLOG(com_kelmo::CSLOG_INFO, kCSAppDrugCommandsSource) << "Core Service acts on " << command;
    const CSDrugCommandServices* services = resolveDrugCommandServices(context);
    if (row == nullptr || services == nullptr || services->actions == nullptr || message == nullptr ||
        message->data == nullptr || message->length < 0) {
        CS_ARGCHECK_TRACE(kCSAppDrugCommandsSource);
        return nullptr;
    }
    *root = getApplicationProtocolRoot(row);
    if (*root == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppDrugCommandsSource);
        return nullptr;
    }
    return services;
}

// Copies an encoded reply over the message's payload (a receive buffer of 10004 bytes).
void putReply(ORVADataXBarMessage* message, const uint8_t* buffer, int32_t length) {
    std::memcpy(message->data, buffer, static_cast<size_t>(length));
    message->length = length;
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

int registerDrugCommandHandlers(ApplicationProtocolHandlers* handlers, CSDrugCommandResolver resolve) {
    if (handlers == nullptr || resolve == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppDrugCommandsSource);
        return -1;
    }
    g_resolver.store(resolve, std::memory_order_release);
    handlers->drug_patient = appActionDrugPatient;
    handlers->resetdrug_patient = appActionResetDrugPatient;
    handlers->load_system_drug_patref = appActionLoadSystemDrug;
    handlers->run_training_case = appActionRunTrainingCase;
    return 0;
}

const CSDrugCommandServices* resolveDrugCommandServices(void* handlerContext) {
    CSDrugCommandResolver resolve = g_resolver.load(std::memory_order_acquire);
    return resolve == nullptr || handlerContext == nullptr ? nullptr : resolve(handlerContext);
}

CSScenarioGateway csScenarioGatewayOf(ORVACoreService* cs) {
    CSScenarioGateway gateway{};
    if (cs == nullptr) return gateway;
    gateway.context = cs;
    gateway.send = [](void* context, int32_t conversionType, XServiceMessage* message) {
        CoreServiceGateway* g = coreServiceGetScenarioGateway(static_cast<ORVACoreService*>(context));
        return g == nullptr ? -1 : csGatewaySend(g, 0, conversionType, message);
    };
    gateway.present = [](void* context) {
        return coreServiceGetScenarioGateway(static_cast<ORVACoreService*>(context)) != nullptr;
    };
    return gateway;
}

// ---- readers ------------------------------------------------------------------------------

int csReadDrugPatientBody(const uint8_t* body, int32_t length, int32_t* patientId, CdmDrugRequest* request,
                          char (&name)[32]) {
    if (body == nullptr || patientId == nullptr || request == nullptr || length < 16) return -1;
    *patientId = wordAt(body, 0);
    request->kind = wordAt(body, 4);
    request->route = wordAt(body, 8);
    const int32_t doseBits = wordAt(body, 12);
    std::memcpy(&request->dose, &doseBits, sizeof doseBits);
    request->name = nullptr;
    switch (request->kind) {
        case 0: {
            const int32_t n = readName(body, length, 16, name);
            if (n < 0 || 17 + static_cast<int64_t>(n) != length) return -1;
            request->name = name;
            return 0;
        }
        case 1:
            // A drug given by value: the core data manager refuses it; the value is not a name.
            return length == 20 ? 0 : -1;
        default:
            return -1;
    }
}

int csReadResetDrugBody(const uint8_t* body, int32_t length, int32_t* patientId, CdmDrugRequest* request,
                        char (&name)[32]) {
    if (body == nullptr || patientId == nullptr || request == nullptr || length < 8) return -1;
    *patientId = wordAt(body, 0);
    request->kind = wordAt(body, 4);
    request->route = 0;
    request->dose = 0.0f;
    request->name = nullptr;
    if (request->kind == kNoId) {
        // No drug is named; the drug-reset event still carries a text, an empty one.
        name[0] = '\0';
        request->name = name;
        return 0;
    }
    if (request->kind != 0 || readName(body, length, 8, name) < 0) return -1;
    request->name = name;
    return 0;
}

// ---- handlers -----------------------------------------------------------------------------

namespace {

// Why a dose was not given, for the requester's refusal line: the first of the patient, its state,
// the route, the dose and the drug that does not do.
std::string drugRefusalCause(const CSActionCoreService* cs, int32_t id, const CdmDrugRequest& request) {
    char patient[16];
    std::snprintf(patient, sizeof patient, "0x%08X", static_cast<unsigned>(id));
    const std::string who = std::string("patient ") + patient;
    const std::string drug = request.name != nullptr ? request.name : "";
    ORVACoreDataManager* cdm = cs != nullptr ? cs->cdm : nullptr;
    ORVACoreManagerPatient* p = cdm != nullptr ? cdmFindPatient(cdm, id) : nullptr;
    PatientPhysiologyRecord* physiology = cdm != nullptr ? cdmGetPatientPhysiology(cdm, id) : nullptr;
    if (p == nullptr || physiology == nullptr) return who + " is not a patient of this core service";
    if (request.kind == 1) return "a drug given by value is not given; " + who;
    if (request.route < 0 || request.route > 3) {
        return "route " + std::to_string(request.route) + " of " + drug + " is not one of 0..3; " + who;
    }
    const std::string dose = model::exactNumberText(request.dose);
    if (!std::isfinite(request.dose) || request.dose < 0.0f || request.dose > model::MAX_DRUG_DOSE) {
        return "dose " + dose + " of " + drug + " is not a finite number from 0 to " +
               model::exactNumberText(model::MAX_DRUG_DOSE) + "; " + who;
    }
    model::DrugId known = 0;
    if (model::findPatientDrugId(physiology, drug.c_str(), &known) != 0) {
        return who + " knows no drug named " + drug;
    }
    // A patient is given drugs once started, running or paused; the state that refused it is named.
    switch (cmpGetState(p)) {
    case PATIENT_STATE_CREATED:
        return who + " is not started (created, not yet opened): it takes drugs once started";
    case PATIENT_STATE_OPENED:
        return who + " is not started (opened, not running): start it before giving " + drug;
    case PATIENT_STATE_STOPPED:
        return who + " is stopped: a stopped patient takes no drug";
    default: break;
    }
    return std::string("dose ") + dose + " of " + drug + " was not given (the physiology did not take it); " + who;
}

}  // namespace

int appActionDrugPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ProtocolAgentNode* root = nullptr;
    const CSDrugCommandServices* services = commonEntry("drug_patient", row, context, message, &root);
    if (services == nullptr) return -1;
    int32_t id = kNoId;
    CdmDrugRequest request{};
    char name[kDrugNameRoom] = {};
    if (csReadDrugPatientBody(message->data, message->length, &id, &request, name) != 0) {
        message->length = 0;
        return -1;
    }
    const CSRequestHeader header = headerOf(message);
    const int result = id == kNoId ? 0 : csaGivePatientDrug(services->actions, &header, id, &request);
    if (result == -1 && id != kNoId) {
        // A patient whose stop has begun (or ended it) is refused for that, whatever its state.
        const std::string ended = services->actions != nullptr && services->actions->cdm != nullptr
                                      ? cdmPatientEndCause(services->actions->cdm, id)
                                      : std::string();
        cdmNoteRefusalReason(!ended.empty() ? "Refused drug: " + ended : drugRefusalCause(services->actions, id, request));
    }
    message->length = 0;
    return result;
}

int appActionResetDrugPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ProtocolAgentNode* root = nullptr;
    const CSDrugCommandServices* services = commonEntry("resetdrug_patient", row, context, message, &root);
    if (services == nullptr) return -1;
    int32_t id = kNoId;
    CdmDrugRequest request{};
    char name[kDrugNameRoom] = {};
    if (csReadResetDrugBody(message->data, message->length, &id, &request, name) != 0) {
        message->length = 0;
        return -1;
    }
    const CSRequestHeader header = headerOf(message);
    const int result = id == kNoId ? 0 : csaResetPatientDrugs(services->actions, &header, id, &request);
    message->length = 0;
    return result;
}

int appActionLoadSystemDrug(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    ProtocolAgentNode* root = nullptr;
    const CSDrugCommandServices* services = commonEntry("load system drug patref", row, context, message, &root);
    if (services == nullptr) return -1;
    if (message->length != 16 || wordAt(message->data, 4) != 0) {
        message->length = 0;
        return -1;
    }
    const int32_t reference = wordAt(message->data, 0);
    const CSDrugSetKey key{wordAt(message->data, 8), wordAt(message->data, 12)};
    const CSRequestHeader header = headerOf(message);
    const int32_t drugSet = csaLoadSystemDrug(services->actions, &header, reference, &key);
    // A failed lock gives -1: no reference either.
    if (drugSet == kNoId || drugSet < 0) {
        message->length = 0;
        return -1;
    }
    const AppProtoWordTriple reply{{reference, key.patientType, drugSet}};
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t conversion = APP_ELEMENT_CODE_DEFAULT;
    const int32_t length = appProtoEncodeLoadSystemDrugReply(root, &conversion, &reply, buffer.data(), &capacity);
    if (length < 0) {
        message->length = 0;
        return -1;
    }
    putReply(message, buffer.data(), length);
    return conversion;
}

int appActionLoadSystemDrugReply(MessageEntry*, void*, ORVADataXBarMessage*) { return 0; }

// ---- drug sets ----------------------------------------------------------------------------

namespace {

// Drug lists are numbered 0 to 65535. An id is read whole: one outside is no list of the
// database, and is refused rather than read as the list its low 16 bits name (65541 is not 5).
// The database keeps no table of lists, only their drugs and barcodes: an id within the range
// whose list holds no drug loads as a list of no drug, as a training case's list may be.
constexpr int32_t kLastDrugListId = 0xFFFF;

// Says the refusal of a list id outside the range: in the refusal line of the application that
// asked, or in a WARNING of its own for the training-case runner's load.
void refuseDrugList(int32_t patientId, const CSDrugSetKey* key) {
    char text[200];
    char whose[48];
    if (patientId == kNoId) {
        std::snprintf(whose, sizeof whose, "the whole core service");
    } else {
        std::snprintf(whose, sizeof whose, "patient 0x%08X", static_cast<uint32_t>(patientId));
    }
    std::snprintf(text, sizeof text,
                  "Refused drug list %u of patient type %d for %s: a drug list id is a whole number from 0 to %d",
                  static_cast<uint32_t>(key->listId), key->patientType, whose, kLastDrugListId);
    if (!cdmNoteRefusalReason(text)) CSLOG(com_kelmo::CSLOG_WARNING, kCSAppDrugCommandsSource) << text;
}

}  // namespace

int32_t loadSystemDrugSet(const CSDrugCommandServices* services, const CSRequestHeader*, int32_t patientId,
                          const CSDrugSetKey* key) {
    if (services == nullptr || patientId < 0 || key == nullptr) return kNoId;
    const CSActionCoreService* cs = services->actions;
    if (cs == nullptr || cs->cdm == nullptr) return kNoId;
    ORVADrugManager* manager = getDrugManager(services->coreService);
    const int32_t listId = key->listId;
    if (listId < 0 || listId > kLastDrugListId) {
        refuseDrugList(patientId, key);
        return kNoId;
    }
    int32_t slot = -1;
    if (patientId == kNoId) {
        const model::CustomDrugListRequest request{key->patientType, listId, 0, 0};
        slot = model::cacheCustomDrugList(&request);
        if (slot != -1 && manager != nullptr) {
            const DrugBarcodeLoadKey bank{key->patientType, listId, 0, 0};
            dmLoadDrugListBank(manager, &bank);
        }
    } else {
        if ((patientId & static_cast<int32_t>(0xFFFF0000)) != cs->coreServiceId) return kNoId;
        PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(cs->cdm, patientId);
        if (physiology == nullptr) return kNoId;
        const model::DrugListRequest request{key->patientType, listId};
        slot = model::loadCustomDrugSet(physiology, &request);
        // The variables and the barcode mirror follow only a list the physiology took.
        if (slot != -1) {
            csDrugRegisterPatientDrugIdentifiers(physiology, cs->cdm);
            if (manager != nullptr) {
                const DrugManagerListRequest list{key->patientType, listId};
                dmSetDrugList(manager, patientId, &list);
            }
        }
    }
    if (slot == -1) return kNoId;
    return cs->coreServiceId | (slot & 0xFF);
}

int csDrugRegisterPatientDrugIdentifiers(PatientPhysiologyRecord* physiology, ORVACoreDataManager* cdm) {
    // The lifecycle commands' routine: one place enters a patient's drug names.
    return registerPatientDrugIdentifiers(physiology, cdm);
}
