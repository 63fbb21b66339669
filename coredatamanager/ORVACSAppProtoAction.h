// Application command handlers (log source "ORVACSAppProtoAction"): the core service's side of
// the application protocol. The command rows of the protocol's four tables call the handlers
// registered here; each handler reads its command's body (already in host order), builds a
// CSRequestHeader from the received record {transport word, payload, length, six address words,
// flag word} (an XServiceMessage), runs one core-service action and leaves the reply in the
// record (length 0 when there is none). The result is the reply's conversion type, 0 without a
// reply, -1 on failure; the receiving agent sends a reply left in the record.
//
// Context: a handler is given "the core service" as its context. That is either the
// ORVACoreService or its CSActionCoreService, bound to each other once with
// csAppProtoActionBind. Any other context (an unbound pointer) is refused with the argument
// trace and -1, so a tree built with another kind of context never reaches an action.
//
// Start-up: csAppProtoActionBind, then registerCSAppProtoActions (the drug commands' handlers,
// which are built elsewhere, are passed in as `extra`). Both may be called again; a null set
// unregisters. Handlers run on the receiving agent's thread and keep no state.
#pragma once

#include "ORVAApplicationProtocol.h"
#include "ORVACoreServiceActions.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVARecordBuffer.h"

#include <cstdint>
#include <vector>

struct ORVACoreService;

constexpr const char* CS_SIMULATOR_VERSION = "4.1.63";
constexpr int32_t CS_APP_NAME_LIMIT = 128;  // names of this many bytes or more are refused

// ---- binding of the core service ----------------------------------------------------------
// Binds the core service record to the actions' record (either may be null, not both). A second
// bind of the same core service or actions record replaces the first. 0 or -1.
int csAppProtoActionBind(ORVACoreService* core, CSActionCoreService* actions);
// Removes the binding that holds this record (either side). 0, or -1 when none.
int csAppProtoActionUnbind(const void* record);
// The actions' record for a handler's context (an ORVACoreService or CSActionCoreService that
// was bound), or null.
CSActionCoreService* csAppProtoActionCoreService(void* context);
// The core service record bound to the context, or null.
ORVACoreService* csAppProtoActionOwner(void* context);

// ---- registration -------------------------------------------------------------------------
// Fills every command member this module handles; the drug commands (drug_patient,
// resetdrug_patient, load system drug patref) and run training case are left null.
void csAppProtoActionHandlers(ApplicationProtocolHandlers* out);
// Registers this module's handlers with the application protocol; every non-null member of
// `extra` (the drug commands' module passes its handlers here) is registered too, beside ours.
// Also registers the patient services the protocol's default passive patient is made with. 0.
int registerCSAppProtoActions(const ApplicationProtocolHandlers* extra);
// Removes every handler and the patient services. 0.
int unregisterCSAppProtoActions();

// ---- the common parts of a handler ----------------------------------------------------------
// The request header of a received record: its six address words and its flag word.
void csAppRequestHeader(const ORVADataXBarMessage* message, CSRequestHeader* header);
// "Core Service acts on <command>": INFO, or a TRACE under bit 0x20 when `traceOnly`.
void csAppLogActs(const char* command, bool traceOnly);
// Encodes a reply into a zeroed 10004-byte buffer and copies it over the record: the
// conversion type the encoder reported, or -1 (length 0) when encoding failed. `encode` is
// called as encode(int32_t* elementCode, uint8_t* buffer, int32_t* capacity) -> total length;
// the element code starts at -1 (the encoder's default).
int csAppCopyReply(ORVADataXBarMessage* message, const uint8_t* buffer, int32_t total, int32_t elementCode);
template <class Encode>
int csAppWriteReply(ORVADataXBarMessage* message, Encode&& encode) {
    std::vector<uint8_t> buffer(static_cast<size_t>(PROTOCOL_MESSAGE_BUFFER_SIZE), 0);
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    int32_t elementCode = APP_ELEMENT_CODE_DEFAULT;
    const int32_t total = encode(&elementCode, buffer.data(), &capacity);
    return csAppCopyReply(message, buffer.data(), total, elementCode);
}

// ---- handlers (ProtocolAction) --------------------------------------------------------------
// Lists and plain rows.
int appActionGetPatientList(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionGetPatientListReply(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionGetSimulatorList(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionGetSimulatorListReply(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionGetPatientProfileList(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionGetPatientProfileListReply(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionExportPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionImportPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
// Patient life (ORVACSAppPatientCommands.cpp).
int appActionLoadPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionOpenPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionStartPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionSpeedPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionPausePatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionResetPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionStopPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionBookmarkPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionRewindPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionBookmarkListPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionSavePatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionSaveAsPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
// Compound, condition and service commands (ORVACSAppServiceCommands.cpp).
int appActionCompoundPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionApplyConditionPatient(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionAttachDetachSimulator(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionSubscribeEvents(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionSetZEPPatientType(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionControlLabor(MessageEntry* row, void* context, ORVADataXBarMessage* message);
int appActionSimulatorVersion(MessageEntry* row, void* context, ORVADataXBarMessage* message);

// ---- body readers of the patient-data requests ------------------------------------------------
// Each reads a decoded body (host-order words) of `body->length` bytes. A caller without a list
// gets the patient id (and mode) only and 0; a list without its insert operation or of another
// element size: the argument trace and -1. Every count is checked against the body length in
// 64-bit arithmetic before anything is read or allocated: a body whose length does not match
// its count exactly is refused (-1). Items are appended in body order.
struct AppReadListResult {
    int32_t patientId;
    ORVAArray* list;
};
struct AppReadChangeListResult {
    int32_t patientId;
    int32_t mode;  // VariableControlMode
    ORVAArray* list;
};
struct AppReadBlockListResult {
    int32_t patientId;
    ORVARecordBuffer* list;
};
// {id, count, count x {period, batch, name[32]}} -> PublishedSubscribeItem.
int appReadPublishedSubscribeList(const ORVADataXBarMessage* body, AppReadListResult* result);
// {id, count, count x {period, name[32]}} -> ControlSubscribeItem.
int appReadControlSubscribeList(const ORVADataXBarMessage* body, AppReadListResult* result);
// {id, count, count x handle} -> int32_t.
int appReadHandleList(const ORVADataXBarMessage* body, AppReadListResult* result);
// {id, mode word, count, count x {handle, float}} -> VariableChange; mode words 0, 2, 3, 0x10000
// give 1, 2, 3, 4; any other word -1.
int appReadVariableChangeList(const ORVADataXBarMessage* body, AppReadChangeListResult* result);
// {id, mode word, count, count x {handle, float, duration ms}} -> VariableChangeWithDuration;
// mode words 0, 2, 0x10000 give 1, 2, 4; any other word (3 included) -1.
int appReadVariableChangeDurationList(const ORVADataXBarMessage* body, AppReadChangeListResult* result);
// {id, count, count x {5 words, the fifth n >= 0, n words}}: each record appended whole.
int appReadVariableBlockList(const ORVADataXBarMessage* body, AppReadBlockListResult* result);
// The mode word of the application protocol -> VariableControlMode, or -1; `withReset` false
// refuses 3 (the duration forms).
int32_t appControlModeFromWord(int32_t word, bool withReset);

// ---- patient life routines ----------------------------------------------------------------
// Opens a patient from stored profile `profileId & 0xFFFF` (INT_MAX: the default passive
// patient). The new patient's id, or INT_MAX; once the profile record exists the patient-added
// event 273 is published in every case (with INT_MAX on failure) and no physiology is left
// behind by a failure.
int32_t openPatientFromProfile(CSActionCoreService* cs, const CSRequestHeader* header, int32_t profileId);
// The same with the general service that publishes event 273 and the drug manager that keeps the
// patient's barcode banks given explicitly (manager null: none to tell); the routine above passes
// the actions' own general service and the bound core service's manager.
int32_t openPatientFromProfileWith(CSActionCoreService* cs, ORVACoreDataGeneralService* gs, struct ORVADrugManager* manager,
                                   const CSRequestHeader* header, int32_t profileId);
// Whether the calling thread's last open from a profile failed because a value or reflex
// parameter of the profile was refused (each named by its WARNING): such a profile is refused
// whole, and OpenPatient answers it with the new patient id INT_MAX.
bool lastProfileOpenRefusedValues();
// Clears that mark for the calling thread (before an open whose outcome is read by it).
void forgetProfileOpenRefusal();
// The open action by profile id (no patient lock: the patient does not exist yet).
int32_t csaOpenPatient(CSActionCoreService* cs, const CSRequestHeader* header, int32_t profileId);
// Enters the physiology's drug names as core-service identifiers and as the manager's
// variables. 0, or -1 for the first failing step.
int registerPatientDrugIdentifiers(PatientPhysiologyRecord* physiology, ORVACoreDataManager* cdm);
