// The core-service actions that reach the core service's neighbours: simulators, drug sets,
// event subscriptions, the log engine and the patient type setting.
#include "CSLog.h"
#include "ORVACoreServiceActions.h"
#include "ORVARequestRefusals.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The same text as in the patient-data actions, so the log and trace lines of both carry one
// source name.
constexpr const char* kCoreServiceActionsServicesSource = "ORVACoreServiceActions";
// Appears only in the trace line written when no simulatorAttachmentStep is supplied; the record
// handed to that step does not carry the number.
constexpr int32_t CHAIN_EVENT_SIMULATOR = 282;
// An entry of this kind blocks a new attach. For a detach it counts as attached together with
// SIMULATOR_ENTRY_REGISTRAR_LOST, which does not block an attach here.
constexpr int32_t SIMULATOR_ENTRY_IN_USE = 17;
constexpr int32_t SIMULATOR_ENTRY_REGISTRAR_LOST = 16;  // attached, its registrar not heard for now

// The upper 16 bits of an id name its core service. With coreServiceId 0x00030000, id 0x00030007
// masks to 0x00030000 and matches, while 0x00040007 does not. The cast to unsigned keeps the mask
// free of sign effects.
bool ours(const CSActionCoreService* cs, int32_t id) {
    return static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u) == cs->coreServiceId;
}

// The name within its array (which need not hold a NUL).
std::string boundedName(const char* name) {
    return std::string(name, ::strnlen(name, CS_SIMULATOR_NAME_BYTES));
}

// A name from the network as a log line shows it: at most 64 characters, controls as '?'.
std::string printableName(const std::string& name) {
    std::string shown = name.substr(0, 64);
    // The cast matters where char is signed: a byte of 0x80 or more would be negative, compare
    // below 0x20 and become '?'. With it, the bytes of accented letters pass unchanged.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

std::string wordHex(int32_t word) {
    // Ten characters and the NUL fit in 16 bytes. The value is printed as unsigned, so a negative
    // word keeps its eight digits: -1 gives 0xFFFFFFFF.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(word));
    return hex;
}

const CSActionServices* servicesOf(const CSActionCoreService* cs) {
    // A table with every entry null, shared by all calls without services. Callers then need to
    // test only the function they want, not the table pointer as well.
    static const CSActionServices none{};
    return cs->services != nullptr ? cs->services : &none;
}

// Runs `work` under the patient's shared lock; a failed lock or unlock gives -1.
template <class Work>
int underSharedLock(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, int unlockFailed, Work&& work) {
    // The context must outlive work, since the unlock reuses it with only the phase changed. work
    // has to return normally to get there, so its refusals are return values.
    CSLockContext lock{};
    initCSLockContext(&lock, header, id, PATIENT_LOCK_SHARED);
    lock.request.phase = PATIENT_LOCK;
    // Nothing has run at this point, so work's side effects cannot have happened when the lock is
    // refused. This path gives -1 whatever unlockFailed is.
    if (!cdmApplyObjectLock(cs->cdm, &lock.request, header)) return -1;
    const int result = work();
    lock.request.phase = PATIENT_UNLOCK;
    // The result of work is dropped here although its effects stay. unlockFailed lets a caller
    // whose result is a reference choose a value that cannot be taken for a real one.
    if (!cdmApplyObjectLock(cs->cdm, &lock.request, header)) return unlockFailed;
    return result;
}

int attachOrDetach(CSActionCoreService* cs, const CSRequestHeader* header, const CSSimulatorAttachRequest* request,
                   bool attach) {
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr || request == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // Repeated here although csaAttachDetachSimulator tests it too, because
    // x_attachSimulatorToPatient and x_detachSimulatorFromPatient can also be called directly.
    if (!ours(cs, request->patientId)) return -1;
    const CSActionServices* services = servicesOf(cs);
    if (services->findSimulator == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // Asked for an attach only: a detach must still work for a patient that has no physiology any
    // more, or its simulator could not be let go.
    if (attach && cdmGetPatientPhysiology(cs->cdm, request->patientId) == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);  // only active patients take simulators
        return -1;
    }
    // Bit 0x80 of the reference marks a DAVOZ simulator: 0x00030081 & 0x80 is 0x80, so it is one,
    // while 0x00030001 & 0x80 is 0 and is refused further down as the core service's own.
    const bool davoz = (request->simulatorRef & 0x80) != 0;
    // Filled by the one findSimulator call below, and every later refusal is judged from that
    // single reading. attachedTo keeps 0x7FFFFFFF unless the lookup writes a patient into it.
    int32_t kind = 0;
    int32_t attachedTo = 0x7FFFFFFF;
    char listedName[CS_SIMULATOR_NAME_BYTES] = {};
    // One refusal, said once: in the requester's refusal WARNING when the request came from an
    // application (which names the sender), else here.
    const auto refuse = [&](const std::string& why) {
        const std::string text = cdmSimulatorRefusal(attach, request->simulatorRef, request->patientId, why);
        // True means that the reason was taken up for the requester's own WARNING, so logging it
        // here as well would say it twice.
        if (!cdmNoteRefusalReason(text)) {
            CSLOG(com_kelmo::CSLOG_WARNING, kCoreServiceActionsServicesSource) << text;
        }
        return -1;
    };
    if (services->findSimulator(services->context, request->simulatorRef, attach && davoz ? 1 : 0, &kind, listedName,
                                &attachedTo) != 0) {
        // A row the instructor still shows may belong to a simulator that has gone since.
        return refuse("no simulator is listed under it");
    }
    // The reference may have been given to another simulator since the instructor's list was
    // read: the name the instructor saw must be the name listed under it now (for a detach too:
    // a detach by a stale row would stop another instructor's mannequin).
    const std::string askedName = boundedName(request->simulatorName);
    // Both names are cut at the first NUL or at the array's end before they are compared, so bytes
    // after the NUL cannot make equal names differ.
    const std::string nowName = boundedName(listedName);
    // An empty name in the request skips the comparison, so a requester that gives no name is
    // judged by the reference alone.
    if (!askedName.empty() && askedName != nowName) {
        return refuse(std::string("simulator ") + wordHex(request->simulatorRef) + " is now " +
                      printableName(nowName) + ", not " + printableName(askedName));
    }
    // This core service's own simulator runs every patient of it: it is not attached to one, nor
    // detached from one. Refused (and nothing changed), so that what the requester is told, no
    // event 282, is what happened.
    if (!davoz) {
        return refuse(std::string("simulator ") + wordHex(request->simulatorRef) +
                      " is this core service's own simulator, which runs every patient of it; only a DAVOZ "
                      "simulator is attached to a patient");
    }
    // Both cases refuse, but the wording tells a repeated request apart from a simulator that
    // another patient holds. Nothing has been sent to the adaptor yet.
    if (attach && kind == SIMULATOR_ENTRY_IN_USE) {
        if (attachedTo == request->patientId) return refuse("already attached to this patient");
        return refuse("already attached to patient " + wordHex(attachedTo));
    }
    // A detach acts on the simulator's own patient only: refused (nothing changed, no event 282)
    // when it is attached to none or to another. A row already shown detached from this very
    // patient goes on to the adaptor, which alone knows whether a connection of it is left (a
    // disconnect under way): it refuses below when none is.
    const bool listedAttached = kind == SIMULATOR_ENTRY_IN_USE || kind == SIMULATOR_ENTRY_REGISTRAR_LOST;
    // Refuses a row that is neither attached nor last attached to this patient. If attachedTo
    // still equals patientId the request goes on, and the adaptor decides.
    if (!attach && !listedAttached && attachedTo != request->patientId) {
        return refuse("it is not attached to a patient");
    }
    // Example: a detach for patient 0x00030002 with the row in use by 0x00030005 stops here, so
    // the other patient keeps its simulator.
    if (!attach && listedAttached && attachedTo != request->patientId) {
        return refuse("it is attached to patient " + wordHex(attachedTo) + ", not to this one");
    }
    int result = 0;
    if (davoz) {
        if (services->notifySimulator != nullptr) {
            result = services->notifySimulator(services->context, request->patientId, request->simulatorRef,
                                               attach ? 1 : 0);
        } else {
            CSTRACE(com_kelmo::TRACE_ARGCHECK, kCoreServiceActionsServicesSource)
                << "DAVOZ adaptor: simulator " << request->simulatorRef << (attach ? " attached to " : " detached from ")
                << com_kelmo::csHexId(request->patientId);
        }
        // The return value of refuse is left aside on purpose of the flow: result is -1 already,
        // and the record below must still be written, with success false.
        if (!attach && result == -1) {
            // The adaptor holds no connection for it (gone meanwhile, or detached already).
            refuse(listedAttached ? "the DAVOZ adaptor holds no connection to it"
                                  : "it is not attached to a patient (the DAVOZ adaptor holds no connection to it)");
        }
        if (attach) {
            CSLOG(com_kelmo::CSLOG_INFO, kCoreServiceActionsServicesSource) << "x_attachSimulatorToPatient simref= " << request->simulatorRef
                                                  << " patref= " << request->patientId;
        }
    }
    // Reached only by requests that got as far as the adaptor; the refusals above return first and
    // leave no record. The record carries the requester's header, so the step can tell who asked.
    CdmChainRecord record{};
    copyCSRequestHeader(&record.header, header, &header->value);
    record.patientId = request->patientId;
    // Only -1 counts as failure: a result of 0 and a result of 2 both make success true.
    record.success = result != -1;
    // Taken from the request, not from attach. Through csaAttachDetachSimulator the two agree,
    // since flag 1 leads to the attach and flag 0 to the detach.
    record.value1.word = request->attachFlag;
    record.value2 = request->simulatorRef;
    if (services->simulatorAttachmentStep != nullptr) {
        services->simulatorAttachmentStep(services->context, &record);
    } else {
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kCoreServiceActionsServicesSource) << "Chain step " << CHAIN_EVENT_SIMULATOR << " for patient "
                                                    << com_kelmo::csHexId(request->patientId) << " success " << record.success;
    }
    return result;
}

}  // namespace

std::string cdmSimulatorRefusal(bool attach, int32_t simulatorRef, int32_t patientId, const std::string& why) {
    // The longest prefix, that of a detach, takes 64 characters and the NUL, so 96 bytes hold it.
    // The reason is appended as a string afterwards and is therefore not cut, whatever its length.
    char text[96];
    std::snprintf(text, sizeof text, "%s of simulator 0x%08X %s patient 0x%08X refused: ", attach ? "Attach" : "Detach",
                  static_cast<uint32_t>(simulatorRef), attach ? "to" : "from", static_cast<uint32_t>(patientId));
    return text + why;
}

// Takes no lock itself: csaAttachDetachSimulator calls it with the patient's shared lock held, and
// another caller has to see to that too.
int x_attachSimulatorToPatient(CSActionCoreService* cs, const CSRequestHeader* header,
                               const CSSimulatorAttachRequest* request) {
    return attachOrDetach(cs, header, request, true);
}

int x_detachSimulatorFromPatient(CSActionCoreService* cs, const CSRequestHeader* header,
                                 const CSSimulatorAttachRequest* request) {
    return attachOrDetach(cs, header, request, false);
}

int csaAttachDetachSimulator(CSActionCoreService* cs, const CSRequestHeader* header,
                             const CSSimulatorAttachRequest* request) {
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr || request == nullptr || request->patientId < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // The shared lock covers the whole sequence of lookup, adaptor call and chain record, so these
    // steps run under one grant.
    return underSharedLock(cs, header, request->patientId, -1, [&] {
        // The simulator reference must belong to this core service as well as the patient. A
        // request that mixes two core services gives -1 before the simulator list is read.
        if (!ours(cs, request->patientId) || !ours(cs, request->simulatorRef)) return -1;
        // The flag is matched exactly: 1 attaches, 0 detaches, and a value such as 2 gives -1
        // without touching anything.
        if (request->attachFlag == 1) return x_attachSimulatorToPatient(cs, header, request);
        if (request->attachFlag == 0) return x_detachSimulatorFromPatient(cs, header, request);
        return -1;
    });
}

// Returns a reference, so there are two failure values: -1 for bad arguments or a refused lock,
// PATIENT_NO_ID for what fails once the lock is held, the unlock included. An id of PATIENT_NO_ID
// is accepted and skips the owner test.
int32_t csaLoadSystemDrug(CSActionCoreService* cs, const CSRequestHeader* header, int32_t id, const CSDrugSetKey* key) {
    if (cs == nullptr || cs->cdm == nullptr || header == nullptr || key == nullptr || id < 0) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    return underSharedLock(cs, header, id, PATIENT_NO_ID, [&]() -> int32_t {
        // Another core service's patient gets no reference that looks valid.
        if (id != PATIENT_NO_ID && !ours(cs, id)) return PATIENT_NO_ID;
        const CSActionServices* services = servicesOf(cs);
        if (services->loadSystemDrugSet == nullptr) {
            CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
            return PATIENT_NO_ID;
        }
        return services->loadSystemDrugSet(services->context, id, key);
    });
}

int csaSubscribeEvents(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* kinds) {
    if (cs == nullptr || header == nullptr || kinds == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // kinds must point to two words: the event bits first, then the patient id. Both are read
    // before any other test, so a shorter array is not allowed.
    const int32_t k = kinds[0];
    const int32_t patient = kinds[1];
    if (k != 0 && (k & 0x1) == 0 && (k & 0x4) == 0) {
        if (patient < 0 || patient == PATIENT_NO_ID) return -1;
        // Another core service's patient is answered 0 with no subscription made.
        if (!ours(cs, patient)) return 0;
    }
    const CSActionServices* services = servicesOf(cs);
    // The second word must not be negative for any kind, even for k == 0, where the subscription
    // itself does not use a patient.
    if (patient < 0 || services->subscribeEvents == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // The subscriber is derived from the request header's address, not from kinds, so a requester
    // subscribes itself.
    AddressBlock subscriber{};
    swapXServiceAddress(&subscriber, &header->address);
    if (k == 0) {
        return services->subscribeEvents(services->context, CS_EVENT_KEY_ANY_PROTOCOL, CS_EVENT_KEY_ANY_CATEGORY,
                                         &subscriber);
    }
    // With k = 1 only the application events are subscribed; with k = 3 the scenario events
    // follow.
    if ((k & 0x1) != 0) {
        int result = services->subscribeEvents(services->context, CS_EVENT_KEY_APPLICATION_PROTOCOL,
                                               CS_EVENT_KEY_APPLICATION_CATEGORY, &subscriber);
        if ((k & 0x2) != 0) {
            // The second subscription is tried even if the first failed. Joining with |= keeps a
            // failure of either: 0 | -1 and -1 | 0 are both -1.
            result |= services->subscribeEvents(services->context, CS_EVENT_KEY_SCENARIO_PROTOCOL,
                                                CS_EVENT_KEY_SCENARIO_CATEGORY, &subscriber);
        }
        return result;
    }
    return -1;
}

namespace {

int logEngineSend(CSActionCoreService* cs, const CSRequestHeader* header, int32_t code, const void* data,
                  int32_t reference) {
    if (cs == nullptr || header == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    const CSActionServices* services = servicesOf(cs);
    if (services->logEngineSend == nullptr) {
        // Without a log engine the message is only traced and the caller gets 0, so an action does
        // not fail for want of one.
        CSTRACE(com_kelmo::TRACE_ARGCHECK, kCoreServiceActionsServicesSource) << "Log engine: class 96 code " << code << " reference " << reference;
        return 0;
    }
    // Reduces the engine's answer to two values: -1 stays -1, and anything else, such as 5,
    // becomes 0.
    return services->logEngineSend(services->context, code, data, reference, header) == -1 ? -1 : 0;
}

}  // namespace

int csaLogEngineSend1(CSActionCoreService* cs, const CSRequestHeader* header, const void* data) {
    return logEngineSend(cs, header, 1, data, PATIENT_NO_ID);
}

int csaLogEngineSend2(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* reference) {
    // Code 2 carries only a reference and no data, the reverse of code 1. A null pointer is not an
    // error: it is sent as PATIENT_NO_ID.
    return logEngineSend(cs, header, 2, nullptr, reference != nullptr ? *reference : PATIENT_NO_ID);
}

int csaSetZEPPatientType(CSActionCoreService* cs, const CSRequestHeader* header, const int32_t* type) {
    if (cs == nullptr || header == nullptr || type == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    const CSActionServices* services = servicesOf(cs);
    if (services->generalServiceHasPatients == nullptr || services->setZEPPatientType == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // The type may change only while the general service reports no patients. Any nonzero answer
    // refuses, so a negative one stops the change as well.
    if (services->generalServiceHasPatients(services->context) != 0) return -1;
    return services->setZEPPatientType(services->context, type);
}

// Called back by exportPatientList through the descriptor below, once the sizes there have told it
// how large an entry and a record are.
int csaConvertPatientEntry(const void* entry, void* record) {
    if (entry == nullptr || record == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    CSPatientEntryLayout source{};
    // Copied into a local rather than read through a cast, so entry needs no particular alignment.
    // It must hold at least sizeof(CSPatientEntryLayout) bytes.
    memcpy(&source, entry, sizeof(source));
    PatientListRecord out{};
    out.id = source.id;
    out.profileId = source.profileId;
    out.profileRef = source.profileRef;
    memcpy(out.name, source.name, sizeof(out.name));
    // The copy above takes the full array and may bring no NUL, so the last byte is overwritten: a
    // name that fills the array loses its last character.
    out.name[sizeof(out.name) - 1] = '\0';
    out.state = source.state;
    memcpy(record, &out, sizeof(out));
    return 0;
}

int csaGetPatientList(CSActionCoreService* cs, const CSRequestHeader* header, ORVAArray* out) {
    if (cs == nullptr || header == nullptr || out == nullptr || out->insert == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    const CSActionServices* services = servicesOf(cs);
    if (services->exportPatientList == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // The sizes must be those of the two types csaConvertPatientEntry copies, since it moves whole
    // structures. A change of either type is followed here through sizeof.
    const PatientListDescriptor descriptor{static_cast<int32_t>(sizeof(CSPatientEntryLayout)),
                                           static_cast<int32_t>(sizeof(PatientListRecord)), 8, 0,
                                           csaConvertPatientEntry};
    // The single | makes both exports run even if one fails, where || would stop early. The
    // language does not fix which of the two runs first. Any nonzero answer makes the result
    // nonzero.
    return services->exportPatientList(services->context, 0, &descriptor, out) |
           services->exportPatientList(services->context, 1, &descriptor, out);
}

int csaRelayMessage(CSActionCoreService* cs, const CSRequestHeader* header, CSRelayMessage* message,
                    ORVAArray* addresses, ORVAArray* results) {
    // The element size is checked because each element is copied below as a whole AddressBlock;
    // smaller elements would be read past their end.
    if (cs == nullptr || header == nullptr || message == nullptr || message->payload == nullptr ||
        addresses == nullptr || addresses->data == nullptr ||
        addresses->elementSize != static_cast<int32_t>(sizeof(AddressBlock))) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // Nothing to send, or nobody to send it to, is answered 0 and not as an error. It also makes a
    // negative length harmless before it is cast to size_t.
    if (addresses->count < 1 || message->length < 1) return 0;
    // The relay buffer holds 10004 bytes: a longer payload is refused, never cut or overrun.
    if (message->length > CS_RELAY_BUFFER_SIZE) return -1;
    const CSActionServices* services = servicesOf(cs);
    if (services->findServiceAgent == nullptr || services->relayToServiceAgent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServiceActionsServicesSource);
        return -1;
    }
    // Done once, ahead of all deliveries: if it fails, no address has been served yet and no
    // result entry is written.
    if (services->relayHeadersToNetwork != nullptr && services->relayHeadersToNetwork(services->context, message) != 0) {
        return -1;
    }
    // The payload is copied once and the same buffer serves each address. The length is between 1
    // and CS_RELAY_BUFFER_SIZE here, so the copy fits.
    std::vector<uint8_t> buffer(CS_RELAY_BUFFER_SIZE);
    memcpy(buffer.data(), message->payload, static_cast<size_t>(message->length));
    // One failure turns the result to -1 but does not stop the loop. With three addresses and no
    // agent for the second, the first and third are still tried and one entry of status 2 is
    // added.
    int result = 0;
    for (int32_t i = 0; i < addresses->count; ++i) {
        AddressBlock address{};
        memcpy(&address, addresses->get(addresses, i), sizeof(address));
        const int32_t destination = selectXServiceAddressId(&address, 1);
        // An address without a usable id makes the call fail but adds no entry to results, so -1
        // with an empty list is possible.
        if (destination < 0) {
            result = -1;
            continue;
        }
        // Here -1 means delivered, the reverse of its meaning as a result. Status 2 says that no
        // agent was found, and 0 that the agent was found but the relay to it failed.
        int32_t status = -1;
        void* agent = services->findServiceAgent(services->context, destination);
        if (agent == nullptr) {
            status = 2;
        } else if (services->relayToServiceAgent(services->context, agent, buffer.data(), message->length,
                                                 &address) != 0) {
            status = 0;
        }
        if (status == -1) continue;
        result = -1;
        // The list is optional: without it the caller learns from -1 that some address failed, but
        // not which one.
        if (results != nullptr && results->insert != nullptr) {
            CSRelayResult failed{};
            memcpy(failed.address, address.word, sizeof(failed.address));
            failed.status = status;
            results->insert(results, -1, &failed);
        }
    }
    return result;
}
