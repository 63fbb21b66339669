// ORVACoreServiceDAVOZTranslator (log name "CSHATranslator"): stands between one hardware simulator
// and the patient it is attached to. What a simulator's control process sends (variable requests,
// measured values, events) becomes subscriptions, patient-variable changes, drug administrations
// and log-engine records; changed patient variables become hardware values sent back.
//
// One translator per connected simulator (its service agent creates it) and one of kind 15 for
// the adaptor itself. Everything reaches the patient through the core data manager's in-process
// calls made on behalf of the simulator's patient data agent (address of type 20).
//
// Threads: the handle operation is entered from the control-process thread (received items), the
// patient data agent's worker (changed variables) and the pause/resume/speed callers. The
// translator's own state (the configuration entries with the connections they answer, the
// drug-records-sent flag, the last blink mode) is guarded by the translator's `lock`, held for
// each use and across a send to an entry's connection; a discarded connection is cleared from the
// entries under it before the connection is released. Only sends (the client's queue and
// DAVOZLib) are entered with it held. The usage accounting is the one state shared by all
// translators; it has its own mutex.
#pragma once

#include "ORVAArray.h"
#include "ORVACSHASimulatorAgents.h"
#include "ORVAHIDEPAdaptorInterface.h"

#include <cstdint>
#include <mutex>

struct DrugRecognitionEntry;

constexpr int32_t CSHA_TRANSLATOR_CONFIG_ENTRIES = 30;
constexpr int32_t CSHA_TRANSLATOR_CONFIG_NAME_BYTES = 32;
constexpr int32_t CSHA_TRANSLATOR_CONFIG_VALUE_BYTES = 10004;
constexpr int32_t CSHA_TRANSLATOR_INITIAL_CONFIG = 22;
// A map name holds at most 49 characters.
constexpr int32_t CSHA_TRANSLATOR_NAME_BYTES = 50;
constexpr int32_t CSHA_TRANSLATOR_VARIABLE_BYTES = 32;  // a patient variable name with its NUL
constexpr int32_t CSHA_NO_BLINK_MODE = 999;

// Directions and types of the handle operation.
enum : int32_t {
    CSHA_TO_SIMULATOR = 0,
    CSHA_FROM_SIMULATOR = 1,
    CSHA_CALL_NONE = 0,
    CSHA_CALL_ITEM = 1,
    CSHA_CALL_CHANGES = 2,
    CSHA_CALL_PAUSE = 3,
    CSHA_CALL_RESUME = 4,
    CSHA_CALL_SPEED = 5,
};

struct CSHATranslatorConfigEntry {
    char name[CSHA_TRANSLATOR_CONFIG_NAME_BYTES];
    char value[CSHA_TRANSLATOR_CONFIG_VALUE_BYTES];
    CSHASimulatorHostProcessConnection* connection;  // the process that asked for it, or null
};

struct CSHATranslator;
typedef int (*CSHATranslatorHandle)(CSHATranslator* translator, int32_t direction, int32_t type, void* context);

struct CSHATranslator {
    std::recursive_mutex lock;
    int32_t simulatorKind;
    CSHATranslatorHandle handle;
    void* owner;
    int32_t drugRecordsSent;
    int32_t configCount;
    CSHATranslatorConfigEntry config[CSHA_TRANSLATOR_CONFIG_ENTRIES];
    // The blink mode last sent to this translator's simulator (each simulator keeps its own).
    int32_t lastBlinkMode;
};

// The context of the handle operation: the patient data agent (or, for the adaptor's own
// translator, a simulator host) and the item, the changes array, or a pointer to the int32
// pause flag / float speed.
struct CSHATranslatorCall {
    void* agent;
    void* data;
};

struct CSHANameMapRow {
    const char* hardware;
    const char* patient;
};

// ---- record and dispatch (ORVACoreServiceDAVOZTranslator.cpp) ------------------------------------
CSHATranslator* createCSHATranslator();
int initCSHATranslator(CSHATranslator* translator, int32_t simulatorKind, void* owner);
int releaseCSHATranslator(CSHATranslator* translator);
int translatorHandle(CSHATranslator* translator, int32_t direction, int32_t type, void* context);

// The kind's name map (its rows in order and their count), or null for a kind without one.
const CSHANameMapRow* translatorNameMap(int32_t kind, int32_t* count);
// out must hold CSHA_TRANSLATOR_NAME_BYTES; an unknown name is copied unchanged (cut to fit).
int translatorPatientName(const char* name, char* out, int32_t kind);
int translatorHardwareName(const char* name, char* out, int32_t kind);
int translatorDefaultValue(const char* name, float* out, int32_t kind);
// In place (name holds CSHA_TRANSLATOR_NAME_BYTES): the patient variable for a received hardware
// name; refused names are emptied (-1).
int translatorToPatientName(CSHATranslator* translator, char* name);
int translatorIsVolumeVariable(const char* name, int32_t kind);

// ---- simulator to patient (ORVADAVOZTranslatorFromSimulator.cpp) ---------------------------------
int translatorHandleItem(CSHATranslator* translator, CSHATranslatorCall* call);
// rate: requests per second; -1 keeps the value only (INT_MAX), not above 0 on change.
int translatorSubscribe(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name, float rate);
int translatorSubscribeHardwareVariable(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent,
                                        const char* name, float rate);
int translatorSubscribeAlso(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* hardwareName,
                            float rate);
int translatorUpdateVariable(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name,
                             float value);
int translatorOnsetVariable(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name,
                            float value, float onsetSeconds);
int translatorGiveDrug(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* drugName,
                       int32_t route, float dose, const char* units);
int translatorReadVariable(CSHAPatientDataServiceAgent* agent, const char* name, float* out);
// mode 0: a value from the simulator; mode 1: a request from `connection`.
int translatorConfigVariable(const char* name, const DAVOZValueRecord* item, CSHATranslator* translator,
                             CSHASimulatorHostProcessConnection* connection, int32_t mode);
int translatorSetPatientState(CSHATranslator* translator, CSHATranslatorCall* call, int32_t type);
int translatorHandleEvent(CSHATranslator* translator, CSHATranslatorCall* call);
int translatorAutoInjection(CSHATranslator* translator, CSHATranslatorCall* call);
// The unit factor of a dose unit (case-insensitive), -1 for an unknown unit.
int translatorUnitFactor(const char* units, float* factor);

// ---- patient to simulator (ORVADAVOZTranslatorToSimulator.cpp) ------------------------------------
int translatorSendChanges(CSHATranslator* translator, CSHATranslatorCall* call);
// The caller sets *out to the value first; a rule that does not apply leaves it unchanged.
int translatorToHardwareValue(CSHATranslator* translator, CSHAPatientDataServiceAgent* agent, const char* name,
                              float value, float* out);
int32_t translatorBlinkMode(float left, float right);
// The translator chooses the simulator-kind-dependent usage names.
int translatorSendValue(CSHATranslator* translator, const char* hardwareName,
                        CSHASimulatorHostProcessConnection* connection, float value, const char* text);
int translatorSendDrugRecords(CSHATranslator* translator, CSHASimulatorHostProcessConnection* connection,
                              CSHAPatientDataServiceAgent* agent);
// The binary "CFG" record of one drug-recognition entry; its length, or -1 when it does not fit.
int32_t translatorDrugRecordBytes(const DrugRecognitionEntry* entry, uint8_t* out, int32_t capacity);
// The speech tables (kind 3): 0 with the hardware number, -1 when gender or number is outside.
int translatorSpeechNumber(int32_t gender, int32_t number, bool scriptSound, float* out);

// ---- the calls the translator makes on the patient ------------------------------------------------
// The core data manager's in-process calls as the translator uses them; filled with the real
// calls. A test may wrap them (and must restore them) to see what the translator asks for.
struct CSHATranslatorPatientCalls {
    int (*subscribe)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const ORVAArray* items,
                     ORVAArray* results);
    int (*subscribeWritten)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                            const ORVAArray* items, ORVAArray* results);
    int (*change)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const ORVAArray* changes);
    int (*read)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const ORVAArray* changes);
    int (*changeWithDuration)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id,
                              const ORVAArray* changes);
    int (*drug)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const void* request);
    int (*drugRecord)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, const char* name,
                      void* record);
    int (*listDrugs)(ORVACoreService* cs, int32_t handle, const uint32_t* value, int32_t id, ORVAArray* out);
    // The usage log (category, item, value, count).
    int (*usage)(const char* category, const char* item, float value, int count);
    // Wall-clock milliseconds of the usage accounting.
    int64_t (*nowMs)();
};
const CSHATranslatorPatientCalls* translatorPatientCalls();
void translatorSetPatientCalls(const CSHATranslatorPatientCalls* calls);  // null: the real ones
// Forgets the usage flags and the time of the last accounting (a fresh process's state).
void translatorResetUsageAccounting();
