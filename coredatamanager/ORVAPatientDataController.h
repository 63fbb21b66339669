// ORVAPatientDataController (log source "ORVAPatientDataController"): one subscriber's link to
// one patient. It keeps two subscription tables for the pair: the publication table (variables
// the subscriber receives) and the control table (variables the subscriber sets). Once per tick
// of the patient's timer the owning agent's worker runs the publication pass, which fills the
// changed list, the forced list and the sample records, then the apply pass, which writes the
// pending changes of the due control groups into the patient.
//
// Both tables hold eight update groups of the pending kind keyed by period. In a publication
// group word A is the patient's variable index, word B the last value published (or kept) and
// word C the last change flag read (0 none, 1 changed, 2 forced). In a control group word A is
// the variable index, word B the pending value and word C the pending action (0 none,
// 1 CHANGE, 2 OVERRIDE, 3 RESET).
//
// Locks: each table's recursive mutex, then the controller's mutex (sample buffers). The
// publication pass holds the publication table's lock for the whole pass, the apply pass the
// control table's. The output lists belong to the worker thread alone.
#pragma once
#include "ORVADataSubscription.h"
#include "ORVASync.h"
#include "ORVAWakeWord.h"
#include "Scheduler.h"

#include <climits>
#include <cstdint>
#include <map>
#include <vector>

struct ORVACoreManagerPatient;
struct CSRequestHeader;

constexpr int32_t PDC_TABLE_PUBLICATION = 0;
constexpr int32_t PDC_TABLE_CONTROL = 1;
constexpr int32_t PDC_TABLE_CAPACITY = 512;
constexpr int32_t PDC_GROUP_COUNT = 8;
constexpr int32_t PDC_MAX_SAMPLES = 128;
constexpr int32_t PDC_SAMPLE_HEADER_BYTES = 20;
// Room the publication pass offers one sample record: a full batch of 128 samples.
constexpr int32_t PDC_SAMPLE_RECORD_MAX_BYTES = PDC_SAMPLE_HEADER_BYTES + 4 * PDC_MAX_SAMPLES;
constexpr float PDC_DEFAULT_THRESHOLD = 0.001f;
constexpr int32_t PDC_AGENT_KIND_CORE_SERVICE = 1;

// Periods of the eight update groups of both tables, in µs: group 0 (never due; a mirrored
// patient's "write at once" control handle) and the rule's periods (ORVAPeriodRule.h), by which
// every subscription of both tables is granted.
constexpr int32_t kPdcGroupPeriods[PDC_GROUP_COUNT] = {0,        12000,    120000,   1200000,
                                                       6000000,  12000000, 36000000, 72000000};

enum PublicationMode : int32_t {
    PUBLICATION_ON_CHANGE = 0,
    PUBLICATION_KEEP_ONLY = 1,
    PUBLICATION_PERIODIC = 2,
    PUBLICATION_CONTROL = 3,  // every control-table record
};

enum VariableControlMode : int32_t {
    VARIABLE_CONTROL_CHANGE = 1,
    VARIABLE_CONTROL_OVERRIDE = 2,
    VARIABLE_CONTROL_RESET = 3,
    VARIABLE_CONTROL_FLUIDS = 4,
};

// A controller's subscription record.
struct PdcSubscriptionRecord {
    SubscriptionRecord common;
    int32_t mode;             // PublicationMode
    int32_t samplesPerBatch;  // 1: not sampled
    int32_t variableCode;     // the patient's variable index
    float changeThreshold;    // -1.0: the default
    // A periodic handle of a mirror: the count of the owner's updates of the variable when its
    // value was last sent (cmpReadOwnerValue); the next is sent once the owner sent another.
    uint32_t ownerUpdatesSeen;
};

struct PublishedValue {
    int32_t handle;
    float value;
};

// Header of a sample record; n floats follow.
struct SampleRecordHeader {
    int32_t handle;
    float timeMs;
    int32_t reserved;
    int32_t periodUs;
    int32_t count;
};
static_assert(sizeof(SampleRecordHeader) == PDC_SAMPLE_HEADER_BYTES);

struct PublishedSubscribeItem {
    int32_t period;         // µs; 0 on change, < 0 on change every |period|, INT_MAX keep only
    int32_t batchDuration;  // µs, 0 none (needs period -1)
    char name[32];
};
struct PublishedSubscribeResult {
    int32_t handle;
    int32_t period;
    int32_t batchDuration;
    float value;
    char name[32];
};
struct ControlSubscribeItem {
    int32_t period;
    char name[32];
};
struct ControlSubscribeResult {
    int32_t handle;
    int32_t period;
    float value;
    char name[32];
};

struct VariableChange {
    int32_t handle;
    float value;
};
struct VariableChangeWithDuration {
    int32_t handle;
    float value;
    int32_t durationMs;
};

// One element of pdcListRamps' list: the variable's control-table handle is written over the
// first four bytes of the name.
struct PdcRampListEntry {
    char name[32];
    int32_t writeWord;
    float currentValue;
    int32_t writeMode;
    float target;
    int32_t durationMs;
    int32_t remainingMs;
};

struct PdcSampleBuffer {
    int32_t handle;
    int32_t variableCode;
    int32_t n;
    int32_t count;
    float timeMs;
    float samples[PDC_MAX_SAMPLES];
};

struct PdcInitRecord {
    int32_t nodeId;        // core-service id << 16 of the hosting core service
    int32_t tickPeriodUs;  // period of the patient's timer
    SchedulerTimer* timer;
    ORVACoreManagerPatient* patient;
    ORVAEvent* dataChange;  // may be null
    void* agent;            // the agent that embeds the controller, not owned
    int32_t agentKind;      // the agent's kind
};

struct PatientDataController {
    int32_t nodeId = 0;
    int32_t patientId = INT_MAX;
    DataSubscriptionTable publication{};
    DataSubscriptionTable control{};
    std::map<int32_t, PdcSampleBuffer> sampleBuffers;  // by handle
    ORVARecursiveMutex mutex = nullptr;                 // guards sampleBuffers
    int32_t tickPeriodUs = 0;
    SchedulerTimer* timer = nullptr;
    ORVAEvent* dataChange = nullptr;
    int32_t lastEventValue = -1;
    ORVACoreManagerPatient* patient = nullptr;
    void* agent = nullptr;
    int32_t agentKind = 0;
    // Periodic subscriptions (unsampled) whose first value is still owed: it goes out with the
    // next publication pass, due group or not, so that a subscriber's first update does not wait
    // for its group (up to 72 s); the group's own phase follows. Guarded by the publication
    // table's lock.
    std::vector<int32_t> firstOwed;
    std::vector<PublishedValue> changed;
    std::vector<PublishedValue> forced;
    std::vector<uint8_t> sampleRecords;        // SampleRecords back to back
    std::vector<int32_t> sampleRecordLengths;  // bytes of each
    // Scratch of the passes (the worker's alone): values and flags of one group.
    std::vector<float> scratchValues;
    std::vector<int32_t> scratchFlags;
    // Moved (and its sleeper woken) by every change of what the worker must serve: a
    // subscription, an unsubscription, a queued change; the worker sleeps on it between ticks.
    ORVAWakeWord wake;
    bool initialised = false;
};

// Subscription request of pdcSubscribeVariable.
struct PdcSubscribeRequest {
    const char* alias;       // or null
    const char* name;
    int32_t* period;         // in: requested µs; out: granted
    float* value;            // out, or null
    int32_t* batchDuration;  // in/out µs, or null
};

// ---- life ------------------------------------------------------------------------------------
int pdcInit(PatientDataController* pdc, const PdcInitRecord* init);
int pdcRelease(PatientDataController* pdc);
int pdcCheck(PatientDataController* pdc);
int pdcPublishPass(PatientDataController* pdc, int32_t tick);
int pdcApplyPass(PatientDataController* pdc, int32_t tick);
// The passes of a worker that last ran on tick `after`: every group due on a tick in
// (after, tick] is served once, with the values of now (the newest).
int pdcPublishPassSince(PatientDataController* pdc, int32_t after, int32_t tick);
int pdcApplyPassSince(PatientDataController* pdc, int32_t after, int32_t tick);
// Writes every queued change at once, due or not: a change that was taken (and announced) is
// not lost when its agent stops before the change's group falls due. 0 when nothing failed.
int pdcApplyPending(PatientDataController* pdc);
// The first tick after `after` on which a publication group with subscribers, or a control
// group holding a queued change, falls due (the next tick while a first value is owed): true
// with it in `next`; false when no group will
// (a worker then has nothing to do on any tick until its tables change).
bool pdcNextDueTick(PatientDataController* pdc, int32_t after, int32_t* next);
// The tick after `after` by which every publication group with subscribers has fallen due at
// least once: true with it in `last`; false when no group will.
bool pdcLastDueTick(PatientDataController* pdc, int32_t after, int32_t* last);
void pdcClearOutputs(PatientDataController* pdc);

// ---- subscriptions ---------------------------------------------------------------------------
int32_t pdcSubscribeVariable(PatientDataController* pdc, const PdcSubscribeRequest* request, int32_t table);
int pdcUnsubscribeVariable(PatientDataController* pdc, int32_t handle, int32_t table);
// results may be null; otherwise PublishedSubscribeResult elements (ControlSubscribeResult for
// the control form). The number subscribed; -1 when none was (published form).
int32_t pdcSubscribePublished(PatientDataController* pdc, int32_t patientId, ORVAArray* items, ORVAArray* results);
int32_t pdcSubscribeControlled(PatientDataController* pdc, int32_t patientId, ORVAArray* items, ORVAArray* results);
int pdcUnsubscribePublished(PatientDataController* pdc, int32_t patientId, ORVAArray* handles);
int pdcUnsubscribeControlled(PatientDataController* pdc, int32_t patientId, ORVAArray* handles);

// ---- look-ups --------------------------------------------------------------------------------
int pdcGetVariableName(PatientDataController* pdc, int32_t handle, char (&name)[32]);
int pdcGetControlVariableName(PatientDataController* pdc, int32_t handle, char (&name)[32]);
int pdcFindVariableId(PatientDataController* pdc, const char* name, int32_t* handle);
int pdcFindSubscribedVariable(PatientDataController* pdc, const char* name, int32_t* handle);
int pdcGetVariableValue(PatientDataController* pdc, const char* name, float* value);

// ---- sampling --------------------------------------------------------------------------------
// Stores one sample (controller mutex held by the caller); 1 when the batch is complete.
int pdcAppendSample(PatientDataController* pdc, int32_t handle, float value);
// Copies a complete batch out as a sample record when `space` holds it; its size, or -1.
int32_t pdcTakeSampleRecord(PatientDataController* pdc, int32_t handle, int32_t periodUs, uint8_t* out,
                            int32_t space);

// ---- control (ORVAPatientVariableControl.cpp) -------------------------------------------------
int pdcApplyVariable(PatientDataController* pdc, int32_t handle, int32_t mode, float value);
// list: ORVAArray of PdcRampListEntry, filled here. The number kept.
int32_t pdcListRamps(PatientDataController* pdc, ORVAArray* list);
// The agent's core service must exist (kinds 0 and 1). The number of changes applied (0 in
// mode 4), -1 on bad arguments. Unless bit 0 of the header's value is set, event 30 announces
// the list.
int32_t pdcControlVariables(PatientDataController* pdc, const CSRequestHeader* header, int32_t patientId,
                            int32_t mode, ORVAArray* changes);
// Ramps (or fluids with durations in mode 4) for a patient of this core service; the number of
// ramps started. Event 31 always announces the list.
int32_t pdcControlVariablesWithDuration(PatientDataController* pdc, const CSRequestHeader* header, int32_t patientId,
                                        int32_t mode, ORVAArray* changes);
// kind 0 baby delivered, 1 labour paused (value), 3 postpartum; the notification's result.
int pdcControlLabor(PatientDataController* pdc, const CSRequestHeader* header, int32_t patientId, int32_t kind,
                    int32_t value);
