// Patient life commands of the application protocol (category 2): load, open, start, speed,
// pause, reset, stop, bookmark, rewind, bookmark list, save and save as; and opening a patient
// from a stored profile.
#include "ORVACSAppProtoActionInternal.h"

#include "DataIdentifier.h"
#include "DbPatient.h"
#include "ORVAAppEventCopies.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServiceDataIdentifier.h"
#include "ORVADrugManager.h"
#include "ORVAPatientBookmarks.h"
#include "ORVAPatientVariables.h"
#include "ORVARequestRefusals.h"
#include "PatientDrugs.h"
#include "PatientPhysiology.h"
#include "PhysiologyRanges.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace csapp;
namespace model = com_kelmo::model;

// ---- opening from a stored profile ----------------------------------------------------------

int registerPatientDrugIdentifiers(PatientPhysiologyRecord* physiology, ORVACoreDataManager* cdm) {
    if (physiology == nullptr || cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return -1;
    }
    ORVAArray drugs{};
    if (initORVAArray(&drugs, 128, 64, static_cast<int32_t>(sizeof(model::DrugIndexEntry))) != 0) return -1;
    int result = model::listPatientDrugs(physiology, &drugs) == 0 ? 0 : -1;
    std::vector<std::array<char, DATA_IDENTIFIER_NAME_LENGTH>> names(static_cast<size_t>(std::max(drugs.count, 0)));
    for (int32_t i = 0; result == 0 && i < drugs.count; ++i) {
        const auto* entry = static_cast<const model::DrugIndexEntry*>(drugs.get(&drugs, i));
        auto& name = names[static_cast<size_t>(i)];
        name.fill('\0');
        if (entry != nullptr) {
            std::memcpy(name.data(), entry->name, std::min(sizeof entry->name, name.size()));
            name.back() = '\0';
        }
    }
    freeORVAArray(&drugs);
    if (result != 0 || names.empty()) return result;
    static_assert(sizeof(std::array<char, DATA_IDENTIFIER_NAME_LENGTH>) == DATA_IDENTIFIER_NAME_LENGTH);
    if (addCoreServiceIdentifiers(reinterpret_cast<const char(*)[DATA_IDENTIFIER_NAME_LENGTH]>(names.data()),
                                  static_cast<int32_t>(names.size())) != 0)
        return -1;
    std::vector<int32_t> ids;
    for (const auto& name : names) {
        const CoreServiceIdentifierRecord* record = findCoreServiceIdentifier(name.data());
        if (record != nullptr && record->row != nullptr) ids.push_back(record->row->id);
    }
    return cdmAddVariables(cdm, ids.data(), static_cast<int32_t>(ids.size())) == -1 ? -1 : 0;
}

namespace {

// Whether the calling thread's last open from a profile was refused for the profile's values.
thread_local bool t_profileValuesRefused = false;

// The refusal's words for a row: its name and value, and whether it is held as an override.
std::string refusedRowText(const ProfileVariable& row) {
    return std::string(row.name) + " " + model::exactNumberText(row.value) +
           (row.changeFlag == model::CHANGE_FORCED ? " (marked changed)" : "");
}

// At most this many refused rows are named in the profile's refusal (each has its own WARNING).
constexpr int32_t kRefusedRowsNamed = 8;

// Builds the physiology of a loaded profile: values, models, reflex parameters, drug list and
// drug states. Null when the values or the models cannot be made (nothing is left behind), or
// when a value or reflex parameter of the profile is refused (*refused tells how many): such a
// profile is refused whole, never opened as a patient that differs from it unseen. A null
// physiology with no refused value leaves its cause in *cause.
PatientPhysiologyRecord* buildPhysiology(PatientProfileRecord* profile, const ReflexParameters* reflex,
                                         ORVAArray* drugStates, int32_t* refused, std::string* cause) {
    *refused = 0;
    cause->clear();
    if (profile->patientType < 0 || profile->patientType >= model::PATIENT_TYPE_COUNT) {
        // The stored types 0 to 4 are the patient's types; any other is stored as it is read.
        *cause = "its patient type " + std::to_string(profile->patientType) +
                 " is not a patient type (the stored types are 0 to 4)";
        return nullptr;
    }
    PatientPhysiologyRecord* physiology = model::createPatientFromValues(profile->patientType, &profile->variables);
    if (physiology == nullptr) {
        *cause = "its patient could not be made (out of memory)";
        return nullptr;
    }
    if (model::createModelEngine(physiology, nullptr) != 0) {
        model::destroyPatient(physiology);
        *cause = "the models of its patient could not be made (see the line before)";
        return nullptr;
    }
    const bool reflexRefused = model::setPatientReflexParameters(physiology, &reflex->kind3[0]) != 0;
    if (profile->drugListId != -1) {
        const model::DrugListRequest request{profile->patientType, profile->drugListId};
        model::loadPatientDrugSet(physiology, &request);
    }
    for (int32_t i = 0; drugStates->elementSize == static_cast<int32_t>(sizeof(PKDrugState)) && i < drugStates->count;
         ++i) {
        PKDrugState state;
        std::memcpy(&state, drugStates->get(drugStates, i), sizeof state);
        state.name[sizeof state.name - 1] = '\0';
        // A stored state is database data: one that is not a plausible amount never enters the
        // patient (restoreDrugState refuses it, and the profile is refused below).
        model::DrugRecord record = state.drug;
        if (model::addPatientDrugs(physiology, &record, 1) == 0) model::restoreDrugState(physiology, state.name, &state);
    }
    // Every row passes the one check every value asked of a patient passes (cmpPlausibleProfileRow):
    // a physiology identifier's range (the physiology refused and said those outside it as it took
    // the rows; one stored where profiles could hold it before opens brought into it), a variable
    // of the range table that no identifier binds (a flag, an enumeration, a volume...), a drug's
    // level (a dose's bounds), a clock or counter the patient advances itself (no value), a fluid's
    // own variable (no rate but 0), and a row held as an override of a value no override holds.
    // Every refused row is said, and the first ones named in *cause; any of them, a refused drug
    // state or refused reflex parameters refuse the profile whole.
    const int32_t refusedStates = physiology->refusedDrugValues.load();
    int32_t refusedRows = 0;
    std::string named;
    for (int32_t i = 0; profile->variables.elementSize == static_cast<int32_t>(sizeof(ProfileVariable)) &&
                        i < profile->variables.count;
         ++i) {
        ProfileVariable row;
        std::memcpy(&row, profile->variables.get(&profile->variables, i), sizeof row);
        row.name[sizeof row.name - 1] = '\0';
        const int32_t identifier = model::findIdentifierIndex(row.name);
        const bool refusedOnItsWay =
            identifier >= 0 && identifier < model::PATIENT_VALUE_COUNT &&
            physiology->refusedLogged[static_cast<size_t>(identifier)].load(std::memory_order_relaxed) != 0;
        if (!refusedOnItsWay &&
            cmpPlausibleProfileRow(physiology, row.name, row.value, row.changeFlag == model::CHANGE_FORCED))
            continue;
        if (refusedRows++ < kRefusedRowsNamed) named += (named.empty() ? "" : ", ") + refusedRowText(row);
    }
    if (refusedRows > kRefusedRowsNamed) named += " and " + std::to_string(refusedRows - kRefusedRowsNamed) + " more";
    if (refusedStates > 0) named += std::string(named.empty() ? "" : "; ") + std::to_string(refusedStates) + " drug states";
    if (reflexRefused) named += std::string(named.empty() ? "" : "; ") + "its reflex parameters";
    if (const int32_t rows = refusedStates + refusedRows + (reflexRefused ? 1 : 0); rows > 0) {
        *refused = rows;
        *cause = named;
        model::destroyPatient(physiology);
        return nullptr;
    }
    return physiology;
}

// A stored row may name a physiology identifier by the models' name for it (FRBL) rather than the
// name every service uses (LEFT_BR_RES_FACTOR): it is that identifier's row, renamed here so it
// passes the range check and the refusal rules of every other row, and a save stores it under the
// services' name, which is the one every reader of a profile takes. A row under a name of the
// services, or of the core data manager's variables, is left as it is (that name wins where a
// model's name happens to be the same).
//
// Two rows that then name the same variable (FRBL and LEFT_BR_RES_FACTOR) are read as one row of
// one name given twice is: each row is checked as any row (a value its range refuses refuses the
// profile whole) and applied in the stored order, so the later row's value is the one the patient
// holds, as a second save of a name replaces its first value; a save writes that one value back
// under the services' name. That two rows meant one variable is said, once: a WARNING naming the
// profile, both rows with their values and the value kept.
void resolveModelNamedRows(ORVACoreDataManager* cdm, PatientProfileRecord* profile, int32_t stored) {
    ORVAArray* rows = &profile->variables;
    if (rows->elementSize != static_cast<int32_t>(sizeof(ProfileVariable))) return;
    std::vector<std::string> storedNames(static_cast<size_t>(std::max(rows->count, 0)));
    for (int32_t i = 0; i < rows->count; ++i) {
        auto* row = static_cast<ProfileVariable*>(rows->get(rows, i));
        if (row == nullptr) continue;
        row->name[sizeof row->name - 1] = '\0';
        storedNames[static_cast<size_t>(i)] = row->name;
        if (model::findIdentifierIndex(row->name) >= 0 || cdmFindVariableByIdentifier(cdm, row->name) != nullptr) continue;
        const model::DataIdentifier* identifier = model::findPatientIdentifierByName(profile->patientType, row->name);
        if (identifier == nullptr || identifier->binding == nullptr || identifier->binding->name[0] == '\0') continue;
        char external[sizeof row->name] = {};
        std::snprintf(external, sizeof external, "%s", identifier->binding->name);
        CSLOG(com_kelmo::CSLOG_INFO, kCSAppProtoActionInternalSource)
            << "Profile " << stored << ": row " << row->name << " is read as " << external
            << " (the models' name of it)";
        std::memcpy(row->name, external, sizeof row->name);
    }
    // From the last row back: a row whose name a later row holds too is the earlier of the two.
    std::vector<std::pair<std::string, int32_t>> kept;  // name, index of the later row that keeps it
    for (int32_t i = rows->count - 1; i >= 0; --i) {
        const auto* row = static_cast<const ProfileVariable*>(rows->get(rows, i));
        if (row == nullptr) continue;
        const std::string name = row->name;
        auto later = std::find_if(kept.begin(), kept.end(), [&name](const auto& k) { return k.first == name; });
        if (later == kept.end()) {
            kept.emplace_back(name, i);
            continue;
        }
        const auto* keeper = static_cast<const ProfileVariable*>(rows->get(rows, later->second));
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "Profile " << stored << " (\"" << profile->name << "\"): rows " << storedNames[static_cast<size_t>(i)]
            << " (" << model::exactNumberText(row->value) << ") and " << storedNames[static_cast<size_t>(later->second)]
            << " (" << model::exactNumberText(keeper->value) << ") are both " << name << "; the later row's "
            << model::exactNumberText(keeper->value) << " is kept, as for a row given twice";
    }
}

// The rows of the profile just made into `physiology` that name nothing the patient has (no
// identifier, variable or drug of it), each said: they are left out of the patient, and kept for
// its saves to write back as stored.
std::vector<ProfileVariable> unknownProfileRows(ORVACoreDataManager* cdm, PatientPhysiologyRecord* physiology,
                                                const PatientProfileRecord& profile, int32_t stored) {
    std::vector<ProfileVariable> unknown;
    const ORVAArray* rows = &profile.variables;
    for (int32_t i = 0; rows->elementSize == static_cast<int32_t>(sizeof(ProfileVariable)) && i < rows->count; ++i) {
        ProfileVariable row;
        std::memcpy(&row, rows->get(const_cast<ORVAArray*>(rows), i), sizeof row);
        row.name[sizeof row.name - 1] = '\0';
        model::DrugRecord drug{};
        if (model::findIdentifierIndex(row.name) >= 0 || cdmFindVariableByIdentifier(cdm, row.name) != nullptr ||
            model::getDrugRecordByName(physiology, row.name, &drug) == 0)
            continue;
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "Profile " << stored << " (\"" << profile.name << "\"): row " << row.name << " ("
            << model::exactNumberText(row.value)
            << ") names no variable or drug the patient has; left out of the patient, kept in the profile by its "
               "saves";
        unknown.push_back(row);
    }
    return unknown;
}

// Why a profile the open asked for was not loaded, in the words of its refusal. `profile` is what
// the load left: its name is set once the database gave the profile's own row, so a profile that
// is there but whose other rows are refused is never said to be missing.
std::string profileLoadRefusalCause(int32_t stored, const PatientProfileRecord& profile, bool loaded) {
    // The load's own cause, before the reads below can replace it.
    const std::string readFailure = db_lastLoadFailure();
    if (loaded) return "the profile holds no values";
    if (profile.name[0] == '\0')
        return "the database holds no profile of that id (or could not be read: see the line before)";
    const std::string named = std::string("profile \"") + profile.name + "\" is in the database, but ";
    ReflexParameters reflex{};
    if (db_loadPatientReflexParameters(stored, &reflex) != 0)
        return named + "its reflex parameters are refused: it must hold exactly one row of each kind 2 to 7";
    ORVAArray states{};
    if (db_initPatientDrugStateList(&states) == 0) {
        const int read = db_loadPatientDrugStates(stored, &states);
        db_freePatientDrugStateList(&states);
        if (read != 0) return named + "its stored drug states could not be read";
    }
    // A row that names its variable says which and what it stores (a value that is no float).
    if (readFailure.find(" is no float ") != std::string::npos) return named + "its values could not be read: " + readFailure;
    return named + "its values could not be read (see the line before)";
}

// Why a patient could not be created for an open: which of the core service's limits held it, read
// from its tables as they stand. The patient table holds the service's own patients and the mirrors
// of other core services' patients (each until it is stopped, or until the mirror's last
// watcher left); the physiology table, the own patients alone.
std::string patientTableRefusalCause(ORVACoreDataManager* cdm) {
    int32_t own = 0, mirrors = 0;
    std::lock_guard guard(cdm->mutex);
    for (const CdmPatientKey& key : cdm->patientKeys) {
        if (!key.used) continue;
        if (key.kind == PATIENT_KIND_REMOTE) {
            ++mirrors;
        } else {
            ++own;
        }
    }
    const std::string held = std::to_string(own) + " patients of its own and " + std::to_string(mirrors) +
                             " mirrors of other core services' patients";
    if (own >= cdm->physiologyCapacity)
        return "the patient table is full: the core service holds " + std::to_string(own) +
               " patients of its own, its most (" + std::to_string(cdm->physiologyCapacity) +
               "); each holds its id until it is stopped (stop one first)";
    if (own + mirrors >= cdm->patientCapacity)
        return "the patient table is full: its " + std::to_string(cdm->patientCapacity) + " places hold " + held +
               " (stop one of its patients, or end the last watch of a mirrored one, first)";
    return "the patient could not be created, though the patient table has room (it holds " + held + " of its " +
           std::to_string(cdm->patientCapacity) + " places; a stopped patient's place is free once its last caller left)";
}

}  // namespace

bool lastProfileOpenRefusedValues() { return t_profileValuesRefused; }
void forgetProfileOpenRefusal() { t_profileValuesRefused = false; }

int32_t openPatientFromProfile(CSActionCoreService* cs, const CSRequestHeader* header, int32_t profileId) {
    if (cs == nullptr) return PATIENT_NO_ID;
    return openPatientFromProfileWith(cs, generalServiceOf(cs), getDrugManager(csAppProtoActionOwner(cs)), header,
                                      profileId);
}

int32_t openPatientFromProfileWith(CSActionCoreService* cs, ORVACoreDataGeneralService* gs, ORVADrugManager* manager,
                                   const CSRequestHeader* header, int32_t profileId) {
    t_profileValuesRefused = false;
    if (cs == nullptr) return PATIENT_NO_ID;
    char asker[16];
    std::snprintf(asker, sizeof asker, "0x%08X", header != nullptr ? header->address.word[0] : 0u);
    // 0x7FFFFFFF is the id of no profile: an open that names it is refused like any other id the
    // database does not hold (it never opens a default passive patient in its place).
    if (profileId == PATIENT_NO_ID || profileId <= 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "Refused profile " << static_cast<uint32_t>(profileId) << ", asked for by " << asker
            << ": the database holds no profile of that id (profile ids are from 1 to 2147483646); no patient opened";
        if (gs != nullptr) {
            const CSPatientNameRecord none{profileId, "", {0, 0, 0}};
            ChainStepRecord record{};
            if (header != nullptr) record.header = *header;
            record.nameRecord = &none;
            record.success = 0;
            chainPublishPatientAdded(gs, PATIENT_NO_ID, &record);
        }
        return PATIENT_NO_ID;
    }
    if (cs->cdm == nullptr || gs == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "Refused profile " << profileId << ", asked for by " << asker
            << ": the core service holds no patient table; no patient opened";
        return PATIENT_NO_ID;
    }
    PatientProfileRecord profile{};
    ORVAArray drugStates{};
    const bool made = db_initPatientProfile(&profile) == 0;
    if (!made || db_initPatientDrugStateList(&drugStates) != 0) {
        if (made) db_freePatientProfile(&profile);
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "Refused profile " << profileId << ", asked for by " << asker
            << ": its rows could not be held (out of memory); no patient opened";
        return PATIENT_NO_ID;
    }
    // The id as given, whole: a profile the database does not hold opens nothing (65542 is not
    // profile 6).
    const int32_t stored = profileId;
    ReflexParameters reflex{};
    int32_t id = PATIENT_NO_ID;
    profile.name[0] = '\0';
    const bool loaded = db_loadPatient(stored, &profile, &reflex, &drugStates) == 0;
    profile.name[sizeof profile.name - 1] = '\0';
    if (!loaded || profile.variables.count <= 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
            << "Refused profile " << profileId << ", asked for by " << asker << ": "
            << profileLoadRefusalCause(stored, profile, loaded) << "; no patient opened";
    }
    if (loaded && profile.variables.count > 0) {
        // Its rows' refusals name the profile that holds them.
        const model::RefusalAskerScope rows("profile " + std::to_string(stored));
        resolveModelNamedRows(cs->cdm, &profile, stored);
        int32_t refused = 0;
        std::string cause;
        PatientPhysiologyRecord* physiology = buildPhysiology(&profile, &reflex, &drugStates, &refused, &cause);
        std::vector<ProfileVariable> unknownRows;
        if (physiology != nullptr) unknownRows = unknownProfileRows(cs->cdm, physiology, profile, stored);
        if (refused > 0) {
            t_profileValuesRefused = true;
            CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
                << "Refused profile " << stored << ", asked for by " << asker << ": " << refused
                << " of the values of \"" << profile.name << "\" are outside what a patient accepts (refused: " << cause
                << "; each said above); no patient opened";
        } else if (physiology == nullptr) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
                << "Refused profile " << stored << ", asked for by " << asker << ": \"" << profile.name << "\": "
                << cause << "; no patient opened";
        }
        if (physiology != nullptr) {
            id = cdmCreatePatient(cs->cdm, physiology);
            if (id == PATIENT_NO_ID) {
                model::destroyPatient(physiology);
                // Which limit held it: each open patient holds an id until it is stopped.
                CSLOG(com_kelmo::CSLOG_WARNING, kCSAppProtoActionInternalSource)
                    << "Refused profile " << profileId << ", asked for by " << asker
                    << ": no patient id is free: " << patientTableRefusalCause(cs->cdm) << "; no patient opened";
            } else {
                model::setPatientId(physiology, id & 0xFF);
                model::setPatientOwnerId(physiology, id);
                ORVACoreManagerPatient* opened = cdmFindPatient(cs->cdm, id);
                cmpApplyProfileValues(opened, &profile.variables);
                if (opened != nullptr) opened->keptProfileRows = std::move(unknownRows);
                cdmSetPatientState(cs->cdm, id, PATIENT_STATE_OPENED);
                registerPatientDrugIdentifiers(physiology, cs->cdm);
                // The drug manager (none: nothing to tell) keeps the patient's barcode banks; the
                // stop's forget step undoes this.
                if (manager != nullptr) {
                    const DrugManagerListRequest list{profile.patientType, profile.drugListId};
                    dmOpenPatient(manager, id, &list);
                }
            }
        }
    }
    const CSPatientNameRecord name{profileId, profile.name, {0, 0, 0}};
    ChainStepRecord record{};
    if (header != nullptr) record.header = *header;
    record.nameRecord = &name;
    record.success = id != PATIENT_NO_ID ? 1 : 0;
    chainPublishPatientAdded(gs, id, &record);
    db_freePatientProfile(&profile);
    db_freePatientDrugStateList(&drugStates);
    if (id != PATIENT_NO_ID) db_setLogActivityRecording(id, stored, true);
    return id;
}

int32_t csaOpenPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t profileId) {
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return PATIENT_NO_ID;
    }
    return openPatientFromProfile(cs, header, profileId);
}

// ---- handlers -----------------------------------------------------------------------------

namespace {

// A command answered by its event (pause 275, reset 277, speed 279, rewind 281) whose request was
// refused before its event was announced (no such patient, one stopping, one not started, no such
// bookmark): its requester alone gets the event with success 0 at once, rather than waiting for
// one that never comes (a bookmark of a patient not started: its reply 271 naming no bookmark). The refusal line says why: the cause the action noted, or this one.
template <class Encode>
int answerRefusalByEvent(ORVADataXBarMessage* message, Encode&& encode) {
    if (!cdmRefusalReasonNoted()) cdmNoteRefusalReason("the request was not carried out");
    const int written = csAppWriteReply(message, std::forward<Encode>(encode));
    return written == -1 ? refuse(message) : written;
}

// True when the action just run on this thread refused its request without announcing `event`.
bool refusedUnannounced(int result, int32_t event) { return result == -1 && cdmAnnouncedEvent() != event; }

// The patient's id as the refusal lines write it.
std::string patientHex(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

}  // namespace

int appActionLoadPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("load_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    csAppLogActs("load_patient", false);
    // {word0, count, count x {float value, char name[32]}}: exactly 8 + 36 x count bytes.
    if (!bodyAtLeast(message, 8)) return refuse(message);
    const int32_t request[2] = {word(message, 0), word(message, 1)};
    const int32_t count = request[1];
    constexpr int32_t kCapacity = 2048;
    if (count < 0 || count > kCapacity || 8 + 36 * static_cast<int64_t>(count) != message->length)
        return refuse(message);
    ORVAArray values{};
    if (initORVAArray(&values, kCapacity, 0, static_cast<int32_t>(sizeof(ProfileVariable))) != 0) return refuse(message);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = message->data + 8 + 36 * static_cast<int64_t>(i);
        ProfileVariable v{};
        std::memcpy(&v.value, p, sizeof v.value);
        std::memcpy(v.name, p + 4, sizeof v.name);
        v.name[sizeof v.name - 1] = '\0';
        v.changeFlag = 0;
        values.insert(&values, values.count, &v);
    }
    const int32_t id = csaOpenPatient(frame.cs, &frame.header, &values);
    freeORVAArray(&values);
    // A refused open (values the physiology does not take) is answered with no patient
    // (0x7FFFFFFF), as the open from a profile is, and said as a refusal.
    if (id == PATIENT_NO_ID && !cdmRefusalReasonNoted())
        cdmNoteRefusalReason("no patient was opened from the values given (see the lines before)");
    const AppProtoLoadPatientReplySource source{id, request};
    return csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeLoadPatientReply(frame.root, ec, &source, buffer, capacity);
    });
}

int appActionOpenPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("OpenPatient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 8)) return refuse(message);
    const int32_t request[2] = {word(message, 0), word(message, 1)};
    const int32_t id = csaOpenPatient(frame.cs, &frame.header, request[1]);
    // A refused open (a profile the database does not hold, one refused whole for its rows, or
    // 0x7FFFFFFF) is answered at once with no patient, so the opener need not wait for a reply
    // that never comes; the WARNING before it names the cause.
    const AppProtoOpenPatientReplySource source{id, request};
    const int result = csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeOpenPatientReply(frame.root, ec, &source, buffer, capacity);
    });
    if (id != PATIENT_NO_ID) CSLOG(com_kelmo::CSLOG_INFO, kCSAppProtoActionInternalSource) << "Patient loaded";
    return result;
}

int appActionStartPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("start_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 4)) return refuse(message);
    const int32_t id = word(message, 0);
    int32_t started = 0;
    if (id != PATIENT_NO_ID) csaStartPatient(frame.cs, &frame.header, id, &started);
    const AppProtoWordPair reply{{id, started}};
    return csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeStartPatientReply(frame.root, ec, &reply, buffer, capacity);
    });
}

int appActionSpeedPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("speed_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 8)) return refuse(message);
    const int32_t id = word(message, 0);
    // A refused speed is announced by its event 279 (success 0) and said by the caller's WARNING.
    cdmForgetAnnouncedEvent();
    const float speed = floatWord(message, 1);
    const int result = id == PATIENT_NO_ID ? 0 : csaSetPatientSpeed(frame.cs, &frame.header, id, speed);
    if (refusedUnannounced(result, CHAIN_EVENT_SPEED)) {
        const AppEventSpeed refused{id, speed, 0};
        return answerRefusalByEvent(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
            return appProtoEncodeEvent279(frame.root, ec, &refused, buffer, capacity);
        });
    }
    return noReply(message, result == -1 ? -1 : 0);
}

int appActionPausePatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("pause_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 8)) return refuse(message);
    const int32_t id = word(message, 0);
    const int32_t state = word(message, 1);
    if (state != 0 && state != 1) return refuse(message);
    cdmForgetAnnouncedEvent();
    int result = 0;
    if (id != PATIENT_NO_ID) {
        if (state == 1) {
            result = csaPausePatient(frame.cs, &frame.header, id);
        } else {
            result = csaResumePatient(frame.cs, &frame.header, id);
        }
    }
    if (refusedUnannounced(result, CHAIN_EVENT_PAUSE)) {
        // The state asked for, success 0: as the chain's event of a refused pause or resume.
        const AppEventWords refused{{id, state, 0}};
        return answerRefusalByEvent(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
            return appProtoEncodeEvent275(frame.root, ec, &refused, buffer, capacity);
        });
    }
    return noReply(message, 0);
}

int appActionResetPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("reset_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 8)) return refuse(message);
    const int32_t id = word(message, 0);
    cdmForgetAnnouncedEvent();
    const int result = id == PATIENT_NO_ID ? 0 : csaResetPatient(frame.cs, &frame.header, id, word(message, 1));
    if (refusedUnannounced(result, CHAIN_EVENT_RESET)) {
        const AppEventWords refused{{id, 0, 0}};
        return answerRefusalByEvent(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
            return appProtoEncodeEvent277(frame.root, ec, &refused, buffer, capacity);
        });
    }
    return noReply(message, result);
}

int appActionStopPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("stop_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 4)) return refuse(message);
    const int32_t id = word(message, 0);
    const int result = id == PATIENT_NO_ID ? 0 : csaStopPatient(frame.cs, &frame.header, id);
    if (result != -1) return noReply(message, result);
    // A stop that stopped nothing (the patient was already stopped, by another instructor's stop
    // that came first, or there is no such patient) is answered to its sender alone by the stop
    // event with success 0: the patient's watchers got the one stop event of the stop that did it,
    // and the log its one row. The caller's WARNING says the refusal ("unknown patient").
    const AppEventWords refused{{id, 0, 0}};
    const int written = csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeEvent276(frame.root, ec, &refused, buffer, capacity);
    });
    return written == -1 ? -1 : written;
}

int appActionBookmarkPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("bookmark_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (frame.cs->cdm == nullptr) {
        CS_ARGCHECK_TRACE(kCSAppProtoActionInternalSource);
        return refuse(message);
    }
    // {id, n, n bytes}: a name that does not fit the 128-byte field with its terminator is refused.
    if (!bodyAtLeast(message, 8)) return refuse(message);
    const int32_t id = word(message, 0);
    const int32_t n = word(message, 1);
    if (n < 0 || n >= CS_APP_NAME_LIMIT || 8 + static_cast<int64_t>(n) != message->length) return refuse(message);
    char name[CS_APP_NAME_LIMIT] = {};
    std::memcpy(name, message->data + 8, static_cast<size_t>(n));
    // A bookmark is found again by its name: an empty one is refused before anything is taken.
    if (id == PATIENT_NO_ID || name[0] == '\0') return refuse(message);
    // What the reply says is read under the same hold of the patient's lock as the bookmark was
    // made under: a stop that comes right after cannot turn a bookmark made into a refusal.
    BookmarkOutcome outcome{};
    const int32_t bookmarkId = csaBookmarkPatient(frame.cs, &frame.header, id, name, &outcome);
    AppProtoBookmark bookmark{};
    bookmark.text = name;
    const AppProtoBookmarkReplySource source{id, &bookmark};
    auto encode = [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeBookmarkPatientReply(frame.root, ec, &source, buffer, capacity);
    };
    if (bookmarkId != PATIENT_NO_ID && outcome.made) {
        std::memcpy(&bookmark.value[0], &bookmarkId, sizeof(float));
        bookmark.value[1] = outcome.snapshotTimeMs;
        bookmark.value[2] = outcome.capturedAtMs;
        bookmark.id = bookmarkId;
        return csAppWriteReply(message, encode);
    }
    // One not started, and one stopping or stopped (its stop came first, or ended it while this
    // request waited for its lock): refused with its cause noted (the requester's refusal line
    // says it), and answered at once by the reply naming no bookmark: {id, 0x7FFFFFFF, -1, -1,
    // the name asked for}.
    const bool ended = outcome.ended || cdmPatientEndState(frame.cs->cdm, id) != CDM_PATIENT_LIVE;
    if (outcome.notStarted || ended) {
        if (ended && !outcome.ended && !cdmRefusalReasonNoted())
            cdmNoteRefusalReason(cdmPatientEndCause(frame.cs->cdm, id));
        const int32_t none = PATIENT_NO_ID;
        std::memcpy(&bookmark.value[0], &none, sizeof(float));
        bookmark.value[1] = -1.0f;
        bookmark.value[2] = -1.0f;
        bookmark.id = PATIENT_NO_ID;
        return answerRefusalByEvent(message, encode);
    }
    return refuse(message);
}

int appActionRewindPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("rewind_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 8)) return refuse(message);
    const int32_t id = word(message, 0);
    const int32_t bookmarkId = word(message, 1);
    cdmForgetAnnouncedEvent();
    const int result = id == PATIENT_NO_ID ? 0 : csaRewindPatient(frame.cs, &frame.header, id, bookmarkId);
    if (refusedUnannounced(result, CHAIN_EVENT_REWIND)) {
        // The event names the bookmark; one the patient has not is named by the id asked for.
        const std::string name = patientHex(bookmarkId);
        const AppEventBlock refused{id, 0, static_cast<int32_t>(name.size()),
                                    reinterpret_cast<const uint8_t*>(name.data())};
        return answerRefusalByEvent(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
            return appProtoEncodeEvent281(frame.root, ec, &refused, buffer, capacity);
        });
    }
    return noReply(message, result);
}

int appActionBookmarkListPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("bookmarklist_patient", true);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 4)) return refuse(message);
    const int32_t id = word(message, 0);
    // A refused list is answered at once by a list of count -1 (no bookmark follows), so that its
    // requester never waits for an answer that does not come; the refusal line says why.
    const auto refusedList = [&]() {
        if (!cdmRefusalReasonNoted()) cdmNoteRefusalReason("the bookmark list could not be read");
        std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
        const int32_t words[2] = {id, -1};
        std::memcpy(buffer.data(), words, sizeof words);
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        if (protocolArrayToNetwork32(buffer.data(), static_cast<int32_t>(sizeof words), 0) != 0) return refuse(message);
        const int32_t total = appProtoWrapPatientMessage(static_cast<int32_t>(sizeof words), &capacity, buffer.data(),
                                                         frame.root, 282, 0);
        const int written = csAppCopyReply(message, buffer.data(), total, 0);
        return written == -1 ? refuse(message) : written;
    };
    if (id == PATIENT_NO_ID) {
        cdmNoteRefusalReason("0x7FFFFFFF names no patient");
        return refusedList();
    }
    ORVAArray records{};
    if (initORVAArray(&records, BOOKMARK_CAPACITY, 0, static_cast<int32_t>(sizeof(BookmarkListRecord))) != 0)
        return refusedList();
    int listed = csaListBookmarks(frame.cs, &frame.header, id, &records);
    // Another core service's patient, not mirrored here: its bookmarks are its owner's.
    if (listed == -1 && !cdmRefusalReasonNoted() && !cdmIsLocalPatientId(frame.cs->cdm, id) &&
        cdmFindPatient(frame.cs->cdm, id) == nullptr)
        cdmNoteRefusalReason(cdmNotOwnPatientCause(id, "lists its bookmarks"));
    // A patient that was never started has no bookmark yet: its PatientZero holds no snapshot.
    if (ORVACoreManagerPatient* patient = cdmFindPatient(frame.cs->cdm, id);
        patient != nullptr && cmpGetState(patient) == PATIENT_STATE_OPENED) {
        listed = -1;
        cdmNoteRefusalReason("Refused bookmark list: it is not started (opened, not running): start it first; patient " +
                             patientHex(id));
    }
    std::vector<BookmarkListRecord> copies(static_cast<size_t>(std::max(records.count, 0)));
    ORVAArray bookmarks{};
    int result = -1;
    message->length = 0;
    if (listed != -1 && !copies.empty() &&
        initORVAArray(&bookmarks, records.count, 0, static_cast<int32_t>(sizeof(AppProtoBookmark))) == 0) {
        for (int32_t i = 0; i < records.count; ++i) {
            BookmarkListRecord& r = copies[static_cast<size_t>(i)];
            std::memcpy(&r, records.get(&records, i), sizeof r);
            r.name[sizeof r.name - 1] = '\0';
            AppProtoBookmark b{r.bookmarkId, {r.snapshotTimeMs, r.capturedAtMs, r.restoredAtMs}, r.name};
            bookmarks.insert(&bookmarks, bookmarks.count, &b);
        }
        const AppProtoBookmarkListSource source{id, &bookmarks};
        result = csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
            return appProtoEncodeBookmarkListReply(frame.root, ec, &source, buffer, capacity);
        });
        freeORVAArray(&bookmarks);
        // The reply is one message: its 12 bytes of headers, {patient, count}, and per bookmark
        // 20 bytes and its name. A list longer than a message holds is refused with its size.
        int64_t bytes = 12 + 8;
        for (const BookmarkListRecord& r : copies) bytes += 20 + static_cast<int64_t>(std::strlen(r.name));
        if (result == -1 && bytes > PROTOCOL_MESSAGE_BUFFER_SIZE)
            cdmNoteRefusalReason("the bookmark list of " + std::to_string(copies.size()) + " bookmarks takes " +
                                 std::to_string(bytes) + " bytes, more than one message holds (" +
                                 std::to_string(PROTOCOL_MESSAGE_BUFFER_SIZE) + " bytes); patient " + patientHex(id));
    }
    freeORVAArray(&records);
    return result == -1 ? refusedList() : result;
}

int appActionSavePatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("save_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    if (!bodyExactly(message, 8)) return refuse(message);
    const int32_t id = word(message, 0);
    int32_t saved = 0;
    if (id != PATIENT_NO_ID) csaSavePatient(frame.cs, &frame.header, id, word(message, 1), &saved);
    const AppProtoWordPair reply{{id, saved}};
    return csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeSavePatientReply(frame.root, ec, &reply, buffer, capacity);
    });
}

int appActionSaveAsPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message) {
    csAppLogActs("saveas_patient", false);
    HandlerFrame frame;
    if (!begin(row, context, message, &frame)) return -1;
    // {id, CTG argument, n, n bytes of name}: exactly 12 + n bytes.
    if (!bodyAtLeast(message, 12)) return refuse(message);
    const int32_t id = word(message, 0);
    const int32_t n = word(message, 2);
    if (n <= 0 || 12 + static_cast<int64_t>(n) != message->length) return refuse(message);
    // The name as received; the save refuses 128 bytes or more, the reply echoes at most 127.
    std::vector<char> name(message->data + 12, message->data + 12 + n);
    const int32_t reference = id == PATIENT_NO_ID
                                  ? PATIENT_NO_ID
                                  : csaSaveAsPatient(frame.cs, &frame.header, id, word(message, 1), n, name.data());
    const AppProtoSaveAsReplySource source{id, reference, name.data(), std::min(n, CS_APP_NAME_LIMIT - 1)};
    return csAppWriteReply(message, [&](int32_t* ec, uint8_t* buffer, int32_t* capacity) {
        return appProtoEncodeSaveAsPatientReply(frame.root, ec, &source, buffer, capacity);
    });
}
