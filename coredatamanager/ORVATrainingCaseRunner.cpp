// The training-case runner, and the open of a stored profile it starts with.
#include "ORVATrainingCaseRunner.h"

#include "CSLog.h"
#include "DbDrug.h"
#include "DbPatient.h"
#include "DbScenario.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVAPatientVariables.h"
#include "ORVARequestRefusals.h"
#include "PatientDrugs.h"
#include "PatientPhysiology.h"
#include "ScenarioEventConversion.h"
#include "ScenarioProtocol.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace model = com_kelmo::model;

namespace {

const char* const kTrainingCaseRunnerSource = "ORVACSAppProtoAction";
constexpr int32_t kNoId = 0x7FFFFFFF;
constexpr int32_t kDefaultReplyTimeoutUs = 6000000;
constexpr int32_t kDefaultScenarioPauseUs = 1000000;
constexpr int32_t kRequester = 0;  // the runner's requests carry 0 in address words 0 and 3

// The run's progress lines go to the service's log (INFO), never to its standard output: a
// service has no console, and its log is where the run's refusals stand beside them.
std::string hexText(int32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(a));
    return text;
}

// Address of a request to the scenario engine: every word unset except words 0 and 3.
AddressBlock engineAddress() {
    AddressBlock a{};
    for (uint32_t& w : a.word) w = 0xFFFFFFFFu;
    a.word[0] = 0;
    a.word[3] = 0;
    return a;
}

bool gatewayPresent(const CSScenarioGateway& g) {
    if (g.send == nullptr) return false;
    return g.present == nullptr || g.present(g.context);
}

// One scenario opened in the engine: its reference, or kNoId.
int32_t openScenario(const CSDrugCommandServices* s, int32_t patientId, int32_t scenarioId) {
    ORVACoreDataGeneralService* gs = s->generalService;
    if (gs == nullptr) return kNoId;
    const int32_t timeout = s->replyTimeoutUs > 0 ? s->replyTimeoutUs : kDefaultReplyTimeoutUs;
    const int32_t slot = cdgsAllocReplySlot(gs, kRequester, timeout);
    if (slot < 0) return kNoId;
    int32_t reference = kNoId;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t length = PROTOCOL_MESSAGE_BUFFER_SIZE;
    // The scenario engine reads every payload word in network order (conversion type 0).
    int32_t conversion = 0;
    const SceOpenScenarioRecord scenario{scenarioId, 0, 0};
    const SceOpenScenarioSource source{patientId, 0, &scenario};
    if (encodeSceOpenScenario(nullptr, &conversion, &source, buffer.data(), &length) >= 0) {
        XServiceMessage request{};
        request.message = ORVADataXBarMessage{nullptr, buffer.data(), length};
        request.address = engineAddress();
        request.address.word[2] = static_cast<uint32_t>(slot);
        CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource) << "Opening scenario " << hexText(scenarioId);
        if (s->scenarioGateway.send(s->scenarioGateway.context, conversion, &request) != -1 &&
            cdgsWaitReplySlot(gs, kRequester, slot) == 0) {
            std::vector<uint8_t> room(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
            XServiceMessage reply{};
            reply.message = ORVADataXBarMessage{nullptr, room.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
            SceScenarioResultRecord answer{};
            if (cdgsReadReplySlot(gs, kRequester, slot, &reply) >= 0 && decodeSceEvent2(&reply.message, &answer) == 0)
                reference = answer.scenarioRef;
        }
    }
    cdgsReleaseReplySlot(gs, kRequester, slot);
    if (reference != kNoId)
        CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource)
            << "Scenario " << hexText(scenarioId) << " opened as ref " << hexText(reference);
    return reference;
}

int startScenario(const CSDrugCommandServices* s, int32_t patientId, int32_t reference) {
    CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource) << "Starting scenario " << hexText(reference);
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t length = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t conversion = 0;
    const SceStartScenarioSource source{patientId, reference};
    if (encodeSceStartScenario(nullptr, &conversion, &source, buffer.data(), &length) < 0) return -1;
    XServiceMessage request{};
    request.message = ORVADataXBarMessage{nullptr, buffer.data(), length};
    request.address = engineAddress();
    return s->scenarioGateway.send(s->scenarioGateway.context, conversion, &request) == -1 ? -1 : 0;
}

// The run's procedures: the services' where given, else the database layer's.
CSTrainingCaseDatabase databaseOf(const CSDrugCommandServices* s) {
    CSTrainingCaseDatabase d = s->database != nullptr ? *s->database : CSTrainingCaseDatabase{};
    if (d.getSceList == nullptr) d.getSceList = [](int32_t t) -> int32_t { return db_getSceList(t); };
    if (d.getTrainingCaseScenarios == nullptr) d.getTrainingCaseScenarios = db_getTrainingCaseScenarios;
    if (d.getCustomDrugKey == nullptr)
        d.getCustomDrugKey = [](int32_t type, int32_t user, int32_t* key) { return db_getCustomDrugKey(type, user, key); };
    if (d.getBaseline == nullptr) d.getBaseline = db_getBaseline;
    if (d.startTrainingCase == nullptr) d.startTrainingCase = db_startTrainingCase;
    return d;
}

// The baseline record's variable name, terminated.
std::string refnameOf(const BaselineEntry& b) {
    char refname[sizeof b.refname + 1] = {};
    std::memcpy(refname, b.refname, sizeof b.refname);
    return refname;
}

// A patient id as the tools and the other refusal lines write it: 0x%08X.
std::string hexPatientId(int32_t patientId) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(patientId));
    return id;
}

// A stored value's text as a refusal names it: quoted, cut to what a line can carry.
std::string storedText(const std::string& text) {
    constexpr size_t kLongest = 40;
    if (text == "NULL") return text;
    std::string shown;
    for (char c : text.substr(0, kLongest)) shown += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return "'" + shown + (text.size() > kLongest ? "...'" : "'");
}

// The check every baseline record passes before any of them is written, the check a value set
// by an instructor passes: the stored value is a float (`texts`, when the database gave them,
// holds each record's stored text), finite, within the range of the variable it names and, for a
// flag or an enumeration, a whole number. The first record refused is said in the patient's
// WARNING "Refused value of <name> (baseline): <value> <why>; patient 0x...; asked for by
// training case N" and in the runner's line naming the same cause; false: the case is then
// refused whole. A name no range and no drug of the patient knows passes here (applyBaseline
// skips it).
bool baselineAcceptable(ORVACoreDataManager* cdm, int32_t patientId, const std::vector<BaselineEntry>& baseline,
                        const std::vector<std::string>& texts) {
    for (size_t i = 0; i < baseline.size(); ++i) {
        const BaselineEntry& b = baseline[i];
        const std::string refname = refnameOf(b);
        if (cdmReadLockPatient(cdm, patientId) == -1) return false;
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, patientId);
        std::string cause;
        if (patient == nullptr) {
            cause = "the patient is gone";
        } else if (!std::isfinite(b.value)) {
            // The database reads a value that is no float as NaN: say what was stored.
            cause = i < texts.size() && std::isnan(b.value)
                        ? "the stored value " + storedText(texts[i]) + " is no float (no number, or beyond float range)"
                        : model::exactNumberText(b.value) + " is not a finite number";
            model::logPatientRefusal(patient->physiology, kTrainingCaseRunnerSource,
                                     refname + "/baseline/nofloat", "Refused value of " + refname + " (baseline)",
                                     cause);
        } else {
            // The patient's own check says its WARNING and notes the cause for this line.
            CdmRefusalScope refusal;
            // A value the models compute every tick is held only as an override: a plain baseline
            // of it would seed the model once and be recomputed at its first run.
            const bool lost = b.override == 0 && cmpSetIsComputed(patient, refname.c_str());
            // Overridden, a state its model writes over at every run whether forced or not (an
            // override does not hold it) would show as held while the model moved on.
            const bool unheld = b.override != 0 && !cmpOverrideHolds(patient, refname.c_str());
            if (!cmpPlausibleValue(patient, refname.c_str(), b.value, "baseline") ||
                (lost && !cmpRefuseComputedSet(patient, refname.c_str(), b.value, "baseline")) ||
                (unheld && !cmpRefuseComputedSet(patient, refname.c_str(), b.value, "baseline", true))) {
                // The noted cause reads "value of <name> refused: <why>; patient 0x...": this line
                // names the variable and the patient itself.
                cause = refusal.reason();
                const std::string head = "value of " + refname + " refused: ";
                if (cause.rfind(head, 0) == 0) cause.erase(0, head.size());
                const std::string patientTail = "; patient " + hexPatientId(patientId);
                if (cause.size() >= patientTail.size() &&
                    cause.compare(cause.size() - patientTail.size(), patientTail.size(), patientTail) == 0)
                    cause.erase(cause.size() - patientTail.size());
                if (cause.empty()) cause = "value " + model::exactNumberText(b.value) + " refused";
            }
        }
        cdmReadUnlockPatient(cdm, patientId);
        if (!cause.empty()) {
            CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource)
                << "Baseline for refname " << refname << " of patient " << hexPatientId(patientId)
                << " refused: " << cause << "; the training case is not started";
            return false;
        }
    }
    return true;
}

// One baseline record written into the opened (not yet running) patient: the value goes into
// the physiology at once; with its override flag set, or when a model's output also writes it, it
// is also pinned (change flag 2) until a later change rewrites it. Onset and operation are not
// interpreted. A record whose name no variable of the patient carries is skipped with a WARNING.
// Its value passed baselineAcceptable.
void applyBaseline(ORVACoreDataManager* cdm, int32_t patientId, const BaselineEntry& b) {
    const std::string name = refnameOf(b);
    const char* refname = name.c_str();
    char line[200];
    std::snprintf(line, sizeof line, "Applying baseline for refname %s, value %.9g, onset %d, override %d, operation %d",
                  refname, static_cast<double>(b.value), b.onset, b.override, b.operation);
    CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource) << line;
    if (cdmWriteLockPatient(cdm, patientId) == -1) return;
    ORVACoreManagerPatient* patient = cdmFindPatient(cdm, patientId);
    PatientVariableRecord variable{};
    bool found = false;
    bool applied = false;
    bool held = false;
    if (patient != nullptr) {
        if (cmpFindVariable(patient, refname, &variable) != 0) cmpAddVariable(patient, refname);
        found = cmpFindVariable(patient, refname, &variable) == 0;
        if (found) {
            // A model input that a model's output also writes reaches its model only forced: as an
            // instructor's set of it, its baseline is held whatever the row's override flag says,
            // else the first run of its model would write over it.
            held = b.override == 0 && cmpSetIsHeld(patient, refname);
            applied = cmpWriteValuesNow(patient, 1, &variable.index, &b.value, 0) == 0;
            if (applied && (b.override != 0 || held)) {
                applied = cmpOverrideValues(patient, 1, &variable.index, &b.value, 0) == 0;
            }
        }
    }
    cdmWriteUnlockPatient(cdm, patientId);
    if (!found) {
        CSLOG(com_kelmo::CSLOG_WARNING, kTrainingCaseRunnerSource)
            << "Baseline for refname " << refname << " skipped: the patient has no such variable";
    } else if (!applied) {
        CSLOG(com_kelmo::CSLOG_WARNING, kTrainingCaseRunnerSource)
            << "Baseline for refname " << refname << " of patient " << hexPatientId(patientId) << " not written";
    } else {
        CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource)
            << "Baseline for refname " << refname << " of patient " << hexPatientId(patientId) << " written: "
            << b.value
            << (b.override != 0 ? " (overridden)" : held ? " (held: a model's output also writes it)" : "");
    }
}

struct Run {
    const CSDrugCommandServices* services;
    ProtocolAgentNode* root;
    ORVADataXBarMessage* message;
    CSRequestHeader header;
    AppProtoWordQuad reply;

    int answer(int32_t status) {
        reply.word[3] = status;
        return appProtoEncodeToRecord(root, &reply, message) < 0 ? -1 : 0;
    }
    // The patient goes: the stop action takes its lock (exclusive) and destroys it.
    int stopAndAnswer(int32_t patientId, int32_t status) {
        csaStopPatient(services->actions, &header, patientId);
        return answer(status);
    }
};

}  // namespace

int appActionRunTrainingCase(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource) << "Core Service acts on run training case";
    const CSDrugCommandServices* s = resolveDrugCommandServices(context);
    if (row == nullptr || s == nullptr || s->actions == nullptr || s->actions->cdm == nullptr || message == nullptr ||
        message->data == nullptr) {
        CS_ARGCHECK_TRACE(kTrainingCaseRunnerSource);
        return -1;
    }
    ProtocolAgentNode* root = getApplicationProtocolRoot(row);
    if (root == nullptr || !gatewayPresent(s->scenarioGateway)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Running training case error";
        return -1;
    }
    if (message->length != 8) {
        message->length = 0;
        return -1;
    }
    int32_t trainingCase, user;
    std::memcpy(&trainingCase, message->data, 4);
    std::memcpy(&user, message->data + 4, 4);
    // The refusals of its baseline (and of its profile's rows, under the profile's own name) name
    // the case.
    const com_kelmo::model::RefusalAskerScope asker("training case " + std::to_string(trainingCase));
    const auto* x = reinterpret_cast<const XServiceMessage*>(message);
    Run run{s, root, message, CSRequestHeader{x->address, x->value}, AppProtoWordQuad{{trainingCase, user, 0, 0}}};
    message->length = 0;
    const CSTrainingCaseDatabase db = databaseOf(s);

    const int32_t profile = db.getSceList(trainingCase);
    if (profile == -1) {
        // No profile (an unknown case, or one without a patient) is a failure: nothing was
        // opened, and success would tell the instructor a patient runs.
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to find patient Id for training case id " << trainingCase;
        return run.answer(TRAINING_CASE_OPEN_FAILED);
    }
    std::vector<TrainingCaseScenario> scenarios;
    if (!db.getTrainingCaseScenarios(trainingCase, &scenarios)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource)
            << "Failed to load list of scenarios for training case id " << trainingCase;
        return run.answer(TRAINING_CASE_NO_SCENARIO_LIST);
    }
    forgetProfileOpenRefusal();
    const int32_t patient = s->openPatientFromProfile != nullptr
                                ? s->openPatientFromProfile(s, &run.header, profile)
                                : csDrugOpenPatientFromProfile(s, &run.header, profile);
    if (patient == kNoId) {
        // The open (on this thread) says whether the profile was there but refused for its values.
        if (lastProfileOpenRefusedValues()) {
            CSLOG(com_kelmo::CSLOG_WARNING, kTrainingCaseRunnerSource)
                << "Training case id " << trainingCase << " refused: its profile " << profile
                << " holds values a patient does not accept";
            return run.answer(TRAINING_CASE_PROFILE_REFUSED);
        }
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource)
            << "Failed to load patient " << profile << " for training case id " << trainingCase;
        return run.answer(TRAINING_CASE_OPEN_FAILED);
    }
    PatientPhysiologyRecord* physiology = cdmGetPatientPhysiology(s->actions->cdm, patient);
    if (physiology == nullptr) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource)
            << "Failed to create patient " << profile << " for training case id " << trainingCase;
        return run.stopAndAnswer(patient, TRAINING_CASE_NO_PHYSIOLOGY);
    }
    const int32_t patientType = model::getPatientType(physiology);
    int32_t key = -1;
    // Why the list was refused, when the load says it: the case's reply carries only a status.
    std::string why;
    if (db.getCustomDrugKey(patientType, user, &key) != 0 ||
        (key != -1 && [&] {
            const CSDrugSetKey drugs{patientType, key};
            CdmRefusalScope refusal;
            const bool failed = loadSystemDrugSet(s, nullptr, patient, &drugs) == kNoId;
            why = refusal.reason();
            return failed;
        }())) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource)
            << "Failed to load user custom drug file " << key << " for training case id " << trainingCase
            << (why.empty() ? "" : ": " + why);
        return run.stopAndAnswer(patient, TRAINING_CASE_CUSTOM_DRUGS_FAILED);
    }
    std::vector<BaselineEntry> baseline;
    std::vector<std::string> valueTexts;
    if (db.getBaseline(trainingCase, &baseline, &valueTexts) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to load baseline for training case id " << trainingCase;
        return run.stopAndAnswer(patient, TRAINING_CASE_NO_BASELINE);
    }
    // All of the baseline or none of it: a refused value stops the case before anything acts.
    if (!baselineAcceptable(s->actions->cdm, patient, baseline, valueTexts)) {
        return run.stopAndAnswer(patient, TRAINING_CASE_BASELINE_REFUSED);
    }
    for (const BaselineEntry& b : baseline) applyBaseline(s->actions->cdm, patient, b);

    std::vector<int32_t> references;
    if (!scenarios.empty()) {
        const int32_t pause = s->scenarioPauseUs > 0 ? s->scenarioPauseUs : kDefaultScenarioPauseUs;
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
        for (const TrainingCaseScenario& scenario : scenarios) {
            const int32_t reference = openScenario(s, patient, scenario.scenarioId);
            if (reference == kNoId) {
                CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to open scenarios";
                return run.stopAndAnswer(patient, TRAINING_CASE_SCENARIO_OPEN_FAILED);
            }
            references.push_back(reference);
        }
    }
    if (csaStartPatient(s->actions, &run.header, patient) == -1) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to start patient " << hexPatientId(patient);
        return run.stopAndAnswer(patient, TRAINING_CASE_START_FAILED);
    }
    for (int32_t reference : references) {
        if (startScenario(s, patient, reference) != 0) {
            CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to start scenario";
            return run.stopAndAnswer(patient, TRAINING_CASE_SCENARIO_START_FAILED);
        }
    }
    if (!db.startTrainingCase(patient, trainingCase, user)) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to start training case " << trainingCase;
        return run.stopAndAnswer(patient, TRAINING_CASE_NOT_REGISTERED);
    }
    run.reply.word[2] = patient;
    CSLOG(com_kelmo::CSLOG_INFO, kTrainingCaseRunnerSource) << "Sending training case Reply";
    if (run.answer(TRAINING_CASE_STARTED) != 0) {
        CSLOG(com_kelmo::CSLOG_ERROR, kTrainingCaseRunnerSource) << "Failed to send training case start was a success";
        return -1;
    }
    return 0;
}

// ---- open from a stored profile -------------------------------------------------------------

int32_t csDrugOpenPatientFromProfile(const CSDrugCommandServices* s, const CSRequestHeader* header,
                                     int32_t profileId) {
    if (s == nullptr || s->actions == nullptr) return kNoId;
    return openPatientFromProfileWith(s->actions, s->generalService, getDrugManager(s->coreService), header, profileId);
}
