/*
 * Finishes an action on a patient or a simulator by updating the general service's lists and
 * telling the rest of the system. A typical step checks its record, changes the patient or
 * simulator entry when success is 1, fills a payload for its event code and calls chainRunStep.
 * That finds the encoder, builds the message and passes it to chainDistributeEvent, which offers
 * it to the event centre, the log gateway and, for some codes, the engines. Failed actions are
 * announced too, with their success word. The hooks in the general service are the way out, and
 * simulator hooks that need the patient's lock may be queued until the action releases it.
 */
#include "ORVACoreServiceChainActions.h"

#include "CSLog.h"
#include "ORVACoreServicePlugins.h"
#include "ORVADataXBar.h"
#include "ScenarioProtocol.h"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

constexpr const char* kCoreServiceChainActionsSource = "ORVACoreServiceChainActions";
// Stands for "no id" in patient, profile and key fields. It is positive, so a test for negative
// ids does not catch it.
constexpr int32_t kNoId = 0x7FFFFFFF;

// Keeps the upper 16 bits, the core service's part of an id: 0x00050002 gives 0x00050000. The mask
// works on the unsigned value so that a set top bit causes no sign trouble.
int32_t ownerOf(int32_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u); }

// Event 272: {patient id, success} as two words in the caller's byte order.
int32_t encodeEvent272(ProtocolAgentNode* agent, int32_t* elementCode, const void* source, uint8_t* buffer,
                       int32_t* capacity) {
    const auto* s = static_cast<const AppEventWords*>(source);
    if (s == nullptr || elementCode == nullptr || buffer == nullptr || capacity == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    // The default code becomes 0 in the caller's variable as well, so caller and message agree on
    // the conversion used.
    if (*elementCode == APP_ELEMENT_CODE_DEFAULT) *elementCode = 0;
    // On entry capacity is the room in the buffer, and it must hold the 8 payload bytes plus the
    // header before anything is written. After a successful encode chainRunStep uses the same
    // variable as the message length.
    if (*capacity < 8 + APP_HEADER_SIZE) return -1;
    // Word 1 of the source is skipped: {patient, 0, 1} goes out as {patient, 1}.
    const int32_t words[2] = {s->word[0], s->word[2]};
    std::memcpy(buffer, words, sizeof words);
    if (protocolArrayToNetwork32(buffer, 8, *elementCode) != 0) return -1;
    return appProtoWrapEventMessage(8, capacity, buffer, agent, 272, *elementCode);
}

// Returns true when the step must stop, with the trace already written. Opening and adding a
// patient pass idRequired as false, so they can still send their event when the patient id is
// kNoId.
bool badArgs(ORVACoreDataGeneralService* gs, const void* record, int32_t patientId, bool idRequired) {
    if (gs == nullptr || record == nullptr || (idRequired && patientId == kNoId)) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return true;
    }
    return false;
}

// Copies up to the first zero byte, at most length bytes and at most room - 1, then clears the
// rest. The result is therefore terminated even if the source is not, and no tail of an older name
// survives. With room 128 and length 5, "Anna" copies 4 bytes and clears 124. The room must be at
// least 1, because room - 1 is unsigned.
void copyName(char* to, size_t room, const char* from, size_t length) {
    const size_t n = from == nullptr ? 0 : strnlen(from, std::min(room - 1, length));
    if (n > 0) std::memcpy(to, from, n);
    std::memset(to + n, 0, room - n);
}

// Builds an entry that carries just its head: patient 0x00050002 gets 0x00050000 in both owner
// fields and its full id last. It serves as the key for a removal and as the starting point of a
// new entry.
PatientInfoEntry patientKey(int32_t patientId) {
    PatientInfoEntry e{};
    e.head = InfoEntryHead{CDGS_INFO_TIME_TO_LIVE, ownerOf(patientId), ownerOf(patientId), patientId};
    return e;
}

// Changes the patient's local entry in place under the list's lock: 0, or -1 without an entry.
template <typename F>
int withPatientEntry(ORVACoreDataGeneralService* gs, int32_t patientId, F change) {
    // The lock covers both the search and the change, because the entry is edited where it lies in
    // the list. The value returned by the change is passed on, so a caller can use codes of its
    // own besides -1.
    cdgsLockPatientList(gs, patientId);
    PatientInfoEntry* e = findObjectRecordById(gs, patientId);
    const int r = e != nullptr ? change(e) : -1;
    cdgsUnlockPatientList(gs, patientId);
    return r;
}

// This core service's own simulator (id = the patient id's core-service part), in place.
template <typename F>
void withOwnSimulator(ORVACoreDataGeneralService* gs, int32_t patientId, F change) {
    // Patient 0x00050002 leads to simulator 0x00050000. A missing simulator entry is skipped
    // silently, as the caller gets no result.
    const int32_t id = ownerOf(patientId);
    cdgsLockSimulatorList(gs, id);
    SimulatorInfoEntry* s = findObjectRecordById2(gs, id);
    if (s != nullptr) change(s);
    cdgsUnlockSimulatorList(gs, id);
}

// Adds the patient's list entry, named "OrvaMan" when the record brings no name. An entry that is
// not published keeps the profile id, state and speed from patientKey; publishing sets them to the
// stored profile, 1 and normal speed.
int addPatientEntry(ORVACoreDataGeneralService* gs, int32_t patientId, const CSPatientNameRecord* name,
                    bool published) {
    PatientInfoEntry e = patientKey(patientId);
    e.profileRef = name != nullptr ? name->id : kNoId;
    copyName(e.name, sizeof e.name, name != nullptr && name->name != nullptr ? name->name : "OrvaMan",
             sizeof e.name);
    if (published) {
        // The stored profile's id whole (a save writes into it): 70000 is not profile 4464.
        e.profileId = e.profileRef;
        e.state = 1;
        e.speed = 1.0f;
    }
    return cdgsAddPatient(gs, &e);
}

// Sends the scenario engine a start or reset command. Having no such gateway counts as success,
// since there is nobody to tell. The callers ignore the result, so a command that cannot be
// encoded does not hold back the patient's event.
int sendScenarioCommand(ORVACoreDataGeneralService* gs, const ChainStepRecord* record, bool reset, int32_t patientId) {
    if (gs->hooks.hasGateway == nullptr || gs->hooks.sendToGateway == nullptr ||
        gs->hooks.hasGateway(gs->coreService, CDGS_GATEWAY_SCENARIO) == 0)
        return 0;
    uint8_t buffer[PROTOCOL_MESSAGE_BUFFER_SIZE];
    // Holds the buffer's room when the encoder is called and the length of the message afterwards.
    int32_t length = sizeof buffer;
    // The engine reads the words of its commands in network order (conversion 0); the encoders'
    // default keeps host order.
    int32_t mode = 0;
    int32_t r;
    if (reset) {
        const SceResetPatientSource s{patientId, record->value1};
        r = encodeSceResetPatient(nullptr, &mode, &s, buffer, &length);
    } else {
        const SceStartPatientSource s{patientId};
        r = encodeSceStartPatient(nullptr, &mode, &s, buffer, &length);
    }
    if (r < 0) return -1;
    XServiceMessage m{};
    m.message = ORVADataXBarMessage{nullptr, buffer, length};
    m.address = record->header.address;
    gs->hooks.sendToGateway(gs->coreService, CDGS_GATEWAY_SCENARIO, mode, &m);
    return 0;
}

// Steps whose event is {patient, -, success} with two words on the wire.
// A hook of the hardware simulators' adaptor for the patient: a detach it makes asks for the
// patient's lock, so while this thread's action holds that lock exclusively (a stop, a reset, a
// rewind) the hook is queued and runs once the action let the lock go (before a stopped patient
// is destroyed); otherwise (no deferral open: a shared holder or no lock) it runs at once.
template <class Hook>
void simulatorHook(ORVACoreDataGeneralService* gs, int32_t patientId, Hook hook) {
    if (gs == nullptr) return;
    // A plain function pointer from the hook table may be null and is tested. A lambda cannot be
    // compared with null, so the test is compiled for pointers alone, and callers that wrap a hook
    // in a lambda must check it first.
    if constexpr (std::is_pointer_v<Hook>) {
        if (hook == nullptr) return;
    }
    void* core = gs->coreService;
    // The closure holds copies of the hook, the core pointer and the id, because it may run after
    // this function has returned. A true result means it was queued, and returning here keeps it
    // from running twice.
    if (csPluginDeferPatientHook(patientId, [hook, core, patientId] { hook(core, patientId); })) return;
    hook(core, patientId);
}

// The success word is sent as it stands, so one code reports both outcomes: a refused stop is
// event 276 with 0, a completed one event 276 with 1.
int pairStep(ORVACoreDataGeneralService* gs, const ChainStepRecord* record, int32_t patientId, int32_t code) {
    const AppEventWords words{{patientId, 0, record->success}};
    return chainRunStep(gs, record, patientId, code, &words);
}

}  // namespace

// ---- the runner ---------------------------------------------------------------------------

AppProtoEventEncoder chainFindEventEncoder(int32_t code) {
    // Event 272 is answered before the shared table is searched, so an entry for it there would
    // not be used.
    if (code == 272) return encodeEvent272;
    int32_t count = 0;
    const AppEventEncoderEntry* table = appProtoEventEncoderTable(&count);
    for (int32_t i = 0; table != nullptr && i < count; ++i)
        if (table[i].code == code) return table[i].encoder;
    return nullptr;
}

// The payload arrives as a plain pointer and the encoder casts it to the type it expects. The
// compiler cannot check this, so each step must pair its code with the right structure, such as
// AppEventSpeed for 279 and AppEventWords for 275.
int chainRunStep(ORVACoreDataGeneralService* gs, const ChainStepRecord* record, int32_t patientId, int32_t code,
                 const void* payload) {
    if (gs == nullptr || gs->coreService == nullptr || record == nullptr || payload == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    AppProtoEventEncoder encoder = chainFindEventEncoder(code);
    if (encoder == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE, 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t mode = 0;
    // Encoding comes before the test for CHAIN_FLAG_NO_EVENT, so a payload that cannot be encoded
    // gives -1 even when no event was wanted.
    if (encoder(nullptr, &mode, payload, buffer.data(), &capacity) < 0) return -1;
    if ((record->header.value & CHAIN_FLAG_NO_EVENT) != 0) return 0;
    // The flags that apply to this event, on a copy: the caller's record stays as it was.
    CSRequestHeader header = record->header;
    // Codes 256 to 511 may reach the engines. Event 274 is 0x112 and passes, while event 26 is
    // 0x1A and gets the flag that keeps it from them.
    if ((code & 0xFF00) != 0x100) header.value |= CHAIN_FLAG_NO_ENGINES;
    // The event is keyed by the patient alone; the other two parts are left as kNoId.
    const int32_t key[3] = {patientId, kNoId, kNoId};
    const ORVADataXBarMessage message{nullptr, buffer.data(), capacity};
    return chainDistributeEvent(gs, &header, key, &message);
}

// Offers the message to each receiver in turn. One that is absent, has no hook or is switched off
// by a flag is passed over, and what the hooks return is not looked at, so 0 means the message was
// offered, not that it arrived.
int chainDistributeEvent(ORVACoreDataGeneralService* gs, const CSRequestHeader* header, const int32_t key[3],
                         const ORVADataXBarMessage* message) {
    // The upper limit also protects the copy made below, whose buffer has exactly
    // PROTOCOL_MESSAGE_BUFFER_SIZE bytes.
    if (gs == nullptr || header == nullptr || key == nullptr || message == nullptr || message->data == nullptr ||
        message->length <= 0 || message->length > PROTOCOL_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    const ORVACoreDataGeneralServiceHooks& h = gs->hooks;
    void* core = gs->coreService;
    // Each receiver gets a message of its own: it may change it in place.
    std::vector<uint8_t> copy(PROTOCOL_MESSAGE_BUFFER_SIZE);
    // Refills one shared buffer from the untouched original. The bytes of a message are valid
    // until the next call of fresh or the end of this function, so a receiver that needs them
    // longer must copy them.
    auto fresh = [&]() {
        std::memcpy(copy.data(), message->data, static_cast<size_t>(message->length));
        XServiceMessage m{};
        m.message = ORVADataXBarMessage{nullptr, copy.data(), message->length};
        m.address = header->address;
        return m;
    };
    const uint32_t flags = header->value;
    if ((flags & CHAIN_FLAG_NO_PUBLISH) == 0 && h.hasEventCentre != nullptr && h.publishEvent != nullptr &&
        h.hasEventCentre(core) != 0) {
        XServiceMessage m = fresh();
        h.publishEvent(core, key, &m);
    }
    // Without a log engine only the log's copy is left out.
    if ((flags & CHAIN_FLAG_NO_LOG) == 0 && h.hasGateway != nullptr && h.sendToGateway != nullptr &&
        h.hasGateway(core, CDGS_GATEWAY_LOG) != 0) {
        XServiceMessage m = fresh();
        h.sendToGateway(core, CDGS_GATEWAY_LOG, 0, &m);
    }
    if ((flags & CHAIN_FLAG_NO_ENGINES) != 0) return 0;
    for (int32_t kind : {CDGS_GATEWAY_SCENARIO, CDGS_GATEWAY_SIMULATION}) {
        if (h.hasGateway == nullptr || h.sendToGateway == nullptr || h.hasGateway(core, kind) == 0) continue;
        XServiceMessage m = fresh();
        h.sendToGateway(core, kind, 0, &m);
    }
    return 0;
}

// ---- patient steps ------------------------------------------------------------------------

int chainPatientOpened(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, false)) return -1;
    int result = 0;
    // Results are 0 or -1, and -1 has all bits set, so OR-ing them keeps any failure. A failed
    // list entry therefore turns the result to -1 without stopping the event.
    if (record->success == 1) result |= addPatientEntry(gs, patientId, record->nameRecord, false) < 0 ? -1 : 0;
    const AppEventWords words{{patientId, 0, record->success}};
    return result | chainRunStep(gs, record, patientId, 272, &words);
}

int chainPublishPatientAdded(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, false)) return -1;
    int result = 0;
    if (record->success == 1) {
        // The entry is in the list and the subscription is made before event 273 goes out, so a
        // receiver that looks the patient up on that event finds it.
        result |= addPatientEntry(gs, patientId, record->nameRecord, true) < 0 ? -1 : 0;
        if (gs->hooks.hasEventCentre != nullptr && gs->hooks.subscribeAll != nullptr &&
            gs->hooks.hasEventCentre(gs->coreService) != 0)
            gs->hooks.subscribeAll(gs->coreService, patientId);
    }
    // The payload stores the address of the profile id, not its value, so this local stands in
    // when there is no name record and must live until chainRunStep returns.
    const int32_t noProfile = kNoId;
    const AppEventTriple triple{patientId, record->nameRecord != nullptr ? &record->nameRecord->id : &noProfile,
                                record->success};
    return result | chainRunStep(gs, record, patientId, 273, &triple);
}

int chainPublishPatientAddedFrom(ORVACoreDataGeneralService* gs, int32_t patientId, CSPatientPublication* publication) {
    if (publication == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    // Fields that the publication does not supply stay zero. The created value becomes the success
    // word, so the list is changed when it is exactly 1.
    ChainStepRecord record{};
    record.header = publication->header;
    record.nameRecord = publication->name;
    record.success = publication->created;
    return chainPublishPatientAdded(gs, patientId, &record);
}

int chainPatientStarted(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    sendScenarioCommand(gs, record, false, patientId);
    if (record->success == 1) {
        withPatientEntry(gs, patientId, [](PatientInfoEntry* e) {
            e->state = 5;
            return 0;
        });
        // The start pairs status 17 with the patient's id, and chainPatientStopped pairs 25 with
        // kNoId. The two fields change together under the simulator list's lock.
        withOwnSimulator(gs, patientId, [patientId](SimulatorInfoEntry* s) {
            s->patientId = patientId;
            s->status = 17;
        });
    }
    return pairStep(gs, record, patientId, 274);
}

int chainPatientPaused(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    // Stays 0 when the patient has no entry in the list. In that case the simulator hook is left
    // out, but event 275 is still sent.
    int32_t applied = 0;
    if (record->success == 1) {
        const int32_t value = record->value1;
        const int r = withPatientEntry(gs, patientId, [value](PatientInfoEntry* e) {
            // The code -2 separates a bad value from the -1 that withPatientEntry gives for a
            // missing entry. A bad value ends the step without an event; a missing entry does not.
            if (value != 0 && value != 1) return -2;
            e->state = value == 1 ? 7 : 5;
            return 0;
        });
        if (r == -2) return -1;  // an entry was found and the value is neither pause nor resume
        if (r == 0) {
            applied = value;
            if (const auto hook = gs->hooks.pauseResumeSimulator; hook != nullptr)
                simulatorHook(gs, patientId, [hook, value](void* core, int32_t id) { return hook(core, id, value); });
        }
    }
    // A refused pause or resume (success 0) names the state it asked for, so that its log row and
    // its watchers tell a refused pause from a refused resume; a carried-out one the state applied.
    const int32_t state = record->success == 1 ? applied : (record->value1 == 1 ? 1 : 0);
    const AppEventWords words{{patientId, state, record->success}};
    return chainRunStep(gs, record, patientId, 275, &words);
}

int chainPatientStopped(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    if (record->success == 1) {
        // A key without name or state is enough, as the removal goes by the entry's head. The
        // patient leaves the list before event 276, so a receiver that reads the list then no
        // longer sees it.
        PatientInfoEntry key = patientKey(patientId);
        cdgsRemovePatient(gs, &key);
        withOwnSimulator(gs, patientId, [](SimulatorInfoEntry* s) {
            s->patientId = kNoId;
            s->status = 25;
        });
    }
    // The event goes out while the patient's agents and subscriber still exist. Dropping them
    // first could keep the news of the stop from those who watch this patient.
    int result = pairStep(gs, record, patientId, 276);
    cdgsDropPatientAgents(gs, -1, patientId);
    simulatorHook(gs, patientId, gs->hooks.detachSimulator);
    if (gs->hooks.removeSubscriber != nullptr) gs->hooks.removeSubscriber(gs->coreService, patientId);
    return result;
}

int chainPatientReset(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    // The engine gets value1 whole as its reset flags; the list below uses bit 0 of the same
    // value.
    sendScenarioCommand(gs, record, true, patientId);
    // The reset left the patient running (flags bit 0) or paused; the list shows the same state.
    if (record->success == 1) {
        const int32_t state = (record->value1 & 1) != 0 ? 5 : 7;
        withPatientEntry(gs, patientId, [state](PatientInfoEntry* e) {
            e->state = state;
            return 0;
        });
    }
    const int result = pairStep(gs, record, patientId, 277);
    simulatorHook(gs, patientId, gs->hooks.detachIfZEPSimulatorTwin);
    return result;
}

int chainPatientSpeed(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    const float speed = record->value1f;
    if (record->success == 1) {
        // The result is ignored, so unlike a pause, a speed change reaches the simulator hook even
        // when the patient has no list entry.
        withPatientEntry(gs, patientId, [speed](PatientInfoEntry* e) {
            e->speed = speed;
            return 0;
        });
        if (const auto hook = gs->hooks.speedSimulator; hook != nullptr)
            simulatorHook(gs, patientId, [hook, speed](void* core, int32_t id) { return hook(core, id, speed); });
    }
    const AppEventSpeed payload{patientId, speed, record->success};
    return chainRunStep(gs, record, patientId, 279, &payload);
}

namespace {
int bookmarkStep(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record, int32_t code) {
    if (badArgs(gs, record, patientId, true)) return -1;
    if (record->bookmark == nullptr || record->bookmark->name == nullptr || record->bookmark->nameLength <= 0) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    // The block points at the caller's name and gives its length, so the name needs no terminating
    // zero. It is read during encoding, before chainRunStep returns, and need not live longer.
    const AppEventBlock block{patientId, record->success, record->bookmark->nameLength,
                              reinterpret_cast<const uint8_t*>(record->bookmark->name)};
    return chainRunStep(gs, record, patientId, code, &block);
}
}  // namespace

int chainPatientBookmarked(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    return bookmarkStep(gs, patientId, record, 280);
}

int chainPatientRewound(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    const int result = bookmarkStep(gs, patientId, record, 281);
    // The detach follows the event whenever the step got as far as sending it.
    if (gs != nullptr && record != nullptr && record->bookmark != nullptr && record->bookmark->name != nullptr &&
        record->bookmark->nameLength > 0 && patientId != kNoId)
        simulatorHook(gs, patientId, gs->hooks.detachIfZEPSimulator);
    return result;
}

int chainPatientSaved(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    return pairStep(gs, record, patientId, 26);
}

int chainPatientSavedAs(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    // value1 is the length of the new name. A length outside 1 to 127 ends the step without an
    // event, even when the save itself failed.
    if (record->value1 < 1 || record->value1 > 127) return -1;
    int result = 0;
    if (record->success == 1 && record->value2 == 0 && record->nameRecord != nullptr &&
        record->nameRecord->name != nullptr) {
        // One lock spans the search, the removal and the new entry, so other users of the list who
        // take the lock never find the patient missing in between.
        cdgsLockPatientList(gs, patientId);
        PatientInfoEntry* found = findObjectRecordById(gs, patientId);
        if (found != nullptr) {
            // The entry is copied before the removal, since the found pointer may no longer be
            // valid after it. State and speed are carried over this way; the profile fields and
            // the name are replaced.
            PatientInfoEntry e = *found;
            cdgsRemovePatient(gs, &e);
            // The reference is (our id base | new profile id & 0xFFFF) as the reply carries it;
            // the new profile's whole id comes in word[0] (a later save writes into it).
            e.profileRef = record->nameRecord->id;
            e.profileId = record->nameRecord->word[0];
            copyName(e.name, sizeof e.name, record->nameRecord->name, static_cast<size_t>(record->value1));
            result |= cdgsAddPatient(gs, &e) < 0 ? -1 : 0;
        }
        cdgsUnlockPatientList(gs, patientId);
    }
    return result | pairStep(gs, record, patientId, 26);
}

int chainBabyDelivered(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    // The last word is value2, not the success flag, so this event does not say whether an action
    // failed. Code 48 is below 256, so the engines do not get it.
    const AppEventWords words{{patientId, record->value1, record->value2}};
    return chainRunStep(gs, record, patientId, 48, &words);
}

int chainPatientPostpartum(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    const AppEventWords words{{patientId, 0, 0}};
    return chainRunStep(gs, record, patientId, 49, &words);
}

int chainLaborPaused(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    const AppEventWords words{{patientId, record->value1, 0}};
    return chainRunStep(gs, record, patientId, 50, &words);
}

namespace {
int variablesStep(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record, int32_t code) {
    if (badArgs(gs, record, patientId, true)) return -1;
    if (record->changeList == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    // Values 2 and 3 go out unchanged, 4 becomes 0x10000 and everything else becomes 0, so a
    // value1 of 1 is sent as 0.
    int32_t mode = 0;
    if (record->value1 == 2 || record->value1 == 3) mode = record->value1;
    if (record->value1 == 4) mode = 0x10000;
    const AppEventVariables payload{patientId, mode, record->changeList};
    return chainRunStep(gs, record, patientId, code, &payload);
}
int drugStep(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record, int32_t code) {
    if (badArgs(gs, record, patientId, true)) return -1;
    if (record->request == nullptr || record->request->name == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    AppEventText payload{};
    payload.word[0] = patientId;
    // Kind, route and dose belong to event 32. For a drug reset, code 35, those words stay zero
    // and just the patient and the drug's name are filled in.
    if (code == 32) {
        payload.word[1] = record->request->kind;
        payload.word[2] = record->request->route;
        // Moves the bits of the float into an integer word. A dose of 1.0 becomes 0x3F800000, and
        // a plain assignment would turn 2.5 into 2.
        std::memcpy(&payload.word[3], &record->request->dose, sizeof(float));
    }
    payload.text = record->request->name;
    return chainRunStep(gs, record, patientId, code, &payload);
}
}  // namespace

int chainVariablesChanged(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    return variablesStep(gs, patientId, record, 30);
}
int chainVariablesChangedWithDuration(ORVACoreDataGeneralService* gs, int32_t patientId,
                                      const ChainStepRecord* record) {
    return variablesStep(gs, patientId, record, 31);
}
int chainDrugGiven(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    return drugStep(gs, patientId, record, 32);
}
int chainDrugReset(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    return drugStep(gs, patientId, record, 35);
}

// ---- other steps --------------------------------------------------------------------------

namespace {
// The simulator's entry by id, under the simulator list's lock. A hardware simulator's entry
// (bit 7) is listed by its adaptor under a key of its own, with the reference as id: when the
// general service's key does not find it, it is looked up by id in the local list.
SimulatorInfoEntry* findSimulatorEntry(ORVACoreDataGeneralService* gs, int32_t simulatorId) {
    SimulatorInfoEntry* found = findObjectRecordById2(gs, simulatorId);
    // Without bit 7 the first answer is final, even when it is null. The slower walk through the
    // list is for hardware simulators that the normal key missed.
    if (found != nullptr || (simulatorId & 0x80) == 0) return found;
    ORVAInformationList* list = cdgsLocalList(gs, 3);
    for (int32_t i = 0, n = infoListCount(list); i < n; ++i) {
        auto* e = static_cast<SimulatorInfoEntry*>(infoListGetAt(list, i));
        if (e != nullptr && e->head.id == simulatorId) return e;
    }
    return nullptr;
}
}  // namespace

int chainSimulatorAttachment(ORVACoreDataGeneralService* gs, int32_t patientId, const ChainStepRecord* record) {
    if (badArgs(gs, record, patientId, true)) return -1;
    char name[CDGS_NAME_SIZE] = {};
    const int32_t simulatorId = record->value2;
    int result = 0;
    if (record->success == 1) {
        // The entry is copied under the lock and written back by cdgsUpdateSimulator after the
        // lock is released, so no pointer into the list is used outside it.
        cdgsLockSimulatorList(gs, simulatorId);
        SimulatorInfoEntry* found = findSimulatorEntry(gs, simulatorId);
        SimulatorInfoEntry e{};
        const bool have = found != nullptr;
        if (have) e = *found;
        cdgsUnlockSimulatorList(gs, simulatorId);
        if (have) {
            e.status = record->value1 == 1 ? 17 : 25;
            e.patientId = patientId;
            result = cdgsUpdateSimulator(gs, &e) < 0 ? -1 : 0;
            std::memcpy(name, e.name, sizeof name);
            name[sizeof name - 1] = 0;
        } else {
            // A missing entry makes the result -1, but for a hardware simulator the hook and event
            // 282 still follow, with an empty name.
            result = -1;
        }
    }
    // Only hardware simulators (bit 7 of the reference) go further.
    if ((simulatorId & 0x80) == 0) return result;
    // Just attach (1) and detach (0) reach the adaptor. Its last argument is bits 12 to 15 of the
    // reference: 0x3080 has bit 7 set and gives 3.
    if (record->success == 1 && (record->value1 == 0 || record->value1 == 1) &&
        gs->hooks.applySimulatorAttachment != nullptr)
        gs->hooks.applySimulatorAttachment(gs->coreService, patientId, record->value1, (simulatorId >> 12) & 0xF);
    AppEventPatientName payload{};
    payload.first = simulatorId;
    std::memcpy(payload.name, name, sizeof payload.name);
    payload.word = patientId;
    payload.flag = record->value1 == 1 ? 1 : 0;
    payload.last = record->success;
    return result | chainRunStep(gs, record, patientId, 282, &payload);
}

// Registers a component with the event centre and, for a simulation gateway, lists its simulator.
// The two parts are independent, so the simulator is listed even without an event centre.
int chainAddComponentSimulator(ORVACoreDataGeneralService* gs, const ChainGatewayRecord* record) {
    if (gs == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    const ORVACoreDataGeneralServiceHooks& h = gs->hooks;
    void* core = gs->coreService;
    if (h.hasEventCentre != nullptr && h.hasEventCentre(core) != 0) {
        // The resource is added before the subscription that names the same protocol id and event
        // class. The three kNoId parts of the key leave its other fields unset.
        if (h.addEventResource != nullptr) h.addEventResource(core, record->protocolId, record->eventClass);
        const int32_t key[5] = {kNoId, kNoId, kNoId, record->protocolId, record->eventClass};
        if (h.subscribe != nullptr) h.subscribe(core, key);
    }
    // Other kinds of gateway end here, and so does a simulation gateway with bit 0 of its flags
    // set; neither gets a simulator entry.
    if (record->kind != CDGS_GATEWAY_SIMULATION || (record->flags & 1) != 0) return 0;
    const int32_t id = h.coreServiceId != nullptr ? h.coreServiceId(core) : gs->nodeId;
    SimulatorInfoEntry e{};
    e.head = InfoEntryHead{CDGS_INFO_TIME_TO_LIVE, ownerOf(id), gs->nodeId, id};
    ORVADataXBarContext* x = h.dataXBar != nullptr ? h.dataXBar(core) : nullptr;
    const char* nodeName = x != nullptr ? getORVADataXBarName(x) : nullptr;
    // The name comes from the record if it is not empty, then from the data crossbar, and last
    // from the id: 0x50000 gives "New ORVA Simulator 50000".
    if (record->name != nullptr && record->name[0] != 0) {
        copyName(e.name, sizeof e.name, record->name, sizeof e.name);
    } else if (nodeName != nullptr && nodeName[0] != 0) {
        copyName(e.name, sizeof e.name, nodeName, sizeof e.name);
    } else {
        std::snprintf(e.name, sizeof e.name, "New ORVA Simulator %X", static_cast<unsigned>(id));
    }
    e.status = 0;
    e.patientId = kNoId;
    e.value = -1.0f;
    return cdgsAddSimulator(gs, &e);
}

int chainPublishAgentGone(ORVACoreDataGeneralService* gs, int32_t serviceId, int32_t agentIndex) {
    if (gs == nullptr || serviceId < 0 || agentIndex < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    const ORVACoreDataGeneralServiceHooks& h = gs->hooks;
    // Without an event centre there is nobody to inform, so the call succeeds with 0.
    if (h.hasEventCentre == nullptr || h.broadcast == nullptr || h.hasEventCentre(gs->coreService) == 0) return 0;
    // The agent's address as a request's source triple; the broadcast block is its swap.
    AddressBlock request;
    resetXServiceAddress(&request);
    // The service id goes into the top byte and the agent's index into the low 16 bits: service 3
    // with agent 5 gives 0x03000005.
    request.word[0] = (static_cast<uint32_t>(serviceId) << 24) | (static_cast<uint32_t>(agentIndex) & 0xFFFFu);
    AddressBlock block;
    swapXServiceAddress(&block, &request);
    return h.broadcast(gs->coreService, &block);
}

int chainReleaseRemotePatient(ORVACoreDataGeneralService* gs, int32_t patientId, const CSRequestHeader* header) {
    if (gs == nullptr || header == nullptr || patientId == kNoId) {
        CS_ARGCHECK_TRACE(kCoreServiceChainActionsSource);
        return -1;
    }
    // Refuses a patient whose upper 16 bits match this node, because its own patients end through
    // chainPatientStopped. Patient 0x00050002 is refused on node 0x00050000 and released on node
    // 0x00060000.
    if (ownerOf(patientId) == ownerOf(gs->nodeId)) return -1;
    int result = cdgsDropPatientAgents(gs, -1, patientId);
    // The hook is called directly instead of through simulatorHook, so its result can be joined to
    // this one; a queued hook could not return any. A failure does not stop the removal of the
    // subscriber.
    if (gs->hooks.detachSimulator != nullptr) result |= gs->hooks.detachSimulator(gs->coreService, patientId);
    if (gs->hooks.removeSubscriber != nullptr) gs->hooks.removeSubscriber(gs->coreService, patientId);
    return result;
}
