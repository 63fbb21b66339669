// The log engine: the in-process component that writes every session's patient data and events
// to the simulator database and publishes them over the log protocol (id 9).
//
// Parts:
//   ORVALogEngine                  the engine object, a gateway of kind 19 ("Log Engine") towards
//                                  the core service, and the table of the 51 logged variables
//   ORVALogEngineGeneralService    the message side: the agent tree for what the core service
//                                  delivers, the receive and housekeeping threads, the registry
//                                  of log subscribers and their per-patient class lists
//   ORVALogGenerator               completes a record, stores it and publishes it
//   log-protocol actions           register, unregister, subscribe, unsubscribe (class 96) and
//                                  the external and relayed records (class 112, class 3 code 2)
//   ORVALogEnginePatient           the patient manager: per logged patient a session with the
//                                  core service, its rows and the 20 ms worker that writes them
//   event actions                  application, scenario and simulator events as log records
//                                  (ORVALogEventActions.h)
//
// The core service is reached through LogEngineCoreLink, so tests can stand in for it.
//
// Failures return -1 (INT_MAX for ids, null for pointers). Null arguments log the argument-check
// trace "Invalid or null argument/variable".
#pragma once

#include "LogTypes.h"
#include "ORVALogEnginePatient.h"
#include "ORVACoreServiceGateway.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVALogProtocol.h"
#include "ORVALogProtocolMessages.h"
#include "ORVAPhyChannel.h"
#include "ORVASync.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

struct ComponentGatewayRecord;
struct ORVACoreService;

constexpr int32_t LOG_ENGINE_GATEWAY_KIND = 19;
constexpr const char* LOG_ENGINE_GATEWAY_NAME = "Log Engine";
constexpr int32_t LOG_SUBSCRIBER_TTL = 15;
constexpr int32_t LOG_SUBSCRIBER_MAX = 64;
constexpr int32_t LOG_NAME_LIMIT = 128;          // names of this many bytes or more are refused
constexpr int32_t LOG_ALL_CLASSES = 127;
constexpr int32_t LOG_DELIVERY_UNREACHABLE = 2;  // status of a delivery result

// ---- the core service, as the log engine uses it --------------------------------------------
struct LogDeliveryResult {
    AddressBlock address;
    int32_t reserved;
    int32_t status;  // LOG_DELIVERY_UNREACHABLE: the subscriber could not be reached
};
// What csGatewayPatientDataRequest receives as its targets and extra arguments.
struct LogDeliveryTargets {
    int32_t count;
    const AddressBlock* addresses;
};
struct LogDeliveryResults {
    int32_t capacity;
    int32_t count;
    LogDeliveryResult* entries;
};

// A patient as the core service lists it (144 bytes).
struct LEGSPatientEntry {
    int32_t coreServicePart;
    int32_t patientId;
    int32_t referenceLow;  // the low 16 bits of the reference
    int32_t reference;     // INT_MAX when the patient was created without one
    char name[128];
};
static_assert(sizeof(LEGSPatientEntry) == 144);
// A patient of the core service's patient list (csGatewayPatientRequest) as the engine keeps it.
LEGSPatientEntry legsEntryFromPatientRecord(const PatientListRecord& record);
// A running scenario, from the scenario events Open and Close.
struct LEGSScenarioInfo {
    int32_t reserved;
    int32_t coreServicePart;
    int32_t coreServicePart2;
    int32_t scenarioRef;
    int32_t patientRef;
    int32_t scenarioId;
};

class LogEngineCoreLink {
public:
    virtual ~LogEngineCoreLink() = default;
    virtual int32_t coreServiceId() = 0;
    // Registers the gateway; its id, or -1.
    virtual int32_t addGateway(const ComponentGatewayRecord& record) = 0;
    // Delivers one inter-service message to each target. -1 on failure, with a result per
    // target that could not be reached.
    virtual int deliver(int32_t gatewayId, XServiceMessage* message, const std::vector<AddressBlock>& targets,
                        std::vector<LogDeliveryResult>* results) = 0;
    // The core service's patients; -1 on failure.
    virtual int patients(int32_t gatewayId, std::vector<LEGSPatientEntry>* out) = 0;

    // A patient's session with the gateway service of the log engine (kind 19). Open stores the
    // session's value array (`count` values by variable id) through `values`; from then on the
    // core service calls onLogEngineVariableUpdate(engine, ...) for every changed variable, on
    // the thread of the patient's agent. The session handle, or -1.
    virtual int32_t openPatientSession(ORVALogEngine* engine, int32_t patientId, int32_t count,
                                       std::atomic<float>** values) {
        (void)engine, (void)patientId, (void)count, (void)values;
        return -1;
    }
    // Closes it; no update arrives for the patient afterwards. 0 / -1.
    virtual int closePatientSession(int32_t handle) {
        (void)handle;
        return -1;
    }
    // Subscribes the session's patient to the variables: one result per granted request. 0 / -1.
    virtual int subscribeVariables(int32_t handle, int32_t patientId, const std::vector<LogVariableRequest>& requests,
                                   std::vector<LogVariableResult>* results) {
        (void)handle, (void)patientId, (void)requests, (void)results;
        return -1;
    }
    // {PATIENT_SYSTEMTIME, PATIENT_TIME} the patient had at its stop: the stop's event comes
    // after the patient is gone, so a patient stopped before its time was heard (or before its
    // session could be opened) is asked of here. An id is given again: `life` is the number of
    // start events of the id heard up to the patient's own (1 for the id's first), which the core
    // service counts as it announces them. 0, or -1 when no stop of that life is known.
    virtual int stoppedPatientTimes(int32_t patientId, uint32_t life, float times[2]) {
        (void)patientId, (void)life, (void)times;
        return -1;
    }
};
// The link through the core service's gateway calls.
std::unique_ptr<LogEngineCoreLink> makeLogEngineCoreServiceLink(ORVACoreService* coreService);

// ---- data-identifier table --------------------------------------------------------------------
constexpr int32_t LOG_ENGINE_IDENTIFIER_COUNT = 51;
struct DataIdentifierEntryCopy {
    int32_t id;  // -1 for a name the core-service table does not know
    char name[32];
    int32_t kind;
    int32_t reserved;
};
struct LogEngineIdentifierRow {
    int32_t index;
    char name[32];
    const DataIdentifierEntryCopy* entry;  // the row's copy of the core-service entry once built
};

// The row count: 51 once indexed, 0 before.
int getLogEngineDataIdentifierCount();
// The table in the database layer's form (id and name per row, in logging order).
const LogEngineDataIdentifier* getLogEngineDataIdentifierTable();
const LogEngineIdentifierRow* getLogEngineIdentifierRows();
const LogEngineIdentifierRow* findLogEngineDataIdentifier(const char* name);
int buildLogEngineDataIdentifiers();
int indexLogEngineDataIdentifiers();
float ceilFloat(float x);

// ---- subscriber registry -------------------------------------------------------------------
struct LogSubscriber {
    int32_t slot;
    int32_t ttl;
    int32_t id;
    AddressBlock address;
    std::vector<uint8_t> data;  // registration data {L, source code, ...}
};
struct LogClassSubscriber {
    int32_t id;
    AddressBlock address;
};
struct LogSubscriberRegistry {
    std::recursive_mutex lock;
    int32_t coreServiceId = 0;
    std::array<std::unique_ptr<LogSubscriber>, LOG_SUBSCRIBER_MAX> slots;
    // patient id -> one list per class of LOG_CLASSES
    std::map<int32_t, std::array<std::vector<LogClassSubscriber>, LOG_CLASS_COUNT>> patientClasses;
    // scenario ref -> the class lists of the followers of the ended life the scenario belongs to:
    // its late rows (stop, close ...) reach them, not the followers of a new life under the id.
    std::map<int32_t, std::array<std::vector<LogClassSubscriber>, LOG_CLASS_COUNT>> endedLifeClasses;
};

bool logAddressEqual(const AddressBlock& a, const AddressBlock& b);  // words 4, 3, 1 and 0
AddressBlock logBuiltinAddress(int32_t kind);

// The id, or INT_MAX. A known subscriber (by id, else by address) is renewed; an explicit id
// whose registered address is not `address` is refused (nobody registers as another).
int32_t registerLogSubscriber(LogSubscriberRegistry* registry, int32_t id, const AddressBlock* address,
                              const void* data);
// The record stays valid until the subscriber is removed (ageing, a failed delivery, an
// unregister): callers on other threads than the receive thread copy what they need under the
// registry's lock.
LogSubscriber* findLogSubscriber(const AddressBlock* address, int32_t id, LogSubscriberRegistry* registry);
// A copy of the registration data, taken under the registry's lock (ageing or a failed delivery
// may free the record as soon as it is let go): its length, or -1 when there is no such subscriber.
int32_t getLogSubscriberData(LogSubscriberRegistry* registry, int32_t id, const AddressBlock* address,
                             std::vector<uint8_t>* out);
int32_t setLogSubscriberTTL(LogSubscriberRegistry* registry, int32_t id, const AddressBlock* address, int32_t ttl);
int removeLogSubscriber(LogSubscriberRegistry* registry, int32_t id, const AddressBlock* address);
int ageLogSubscribers(LogSubscriberRegistry* registry);
int subscribeLogPatientClass(LogSubscriberRegistry* registry, const LogClassSubscriber* entry, int32_t patientId,
                             int32_t logClass);
int unsubscribeLogPatientClass(LogSubscriberRegistry* registry, const LogClassSubscriber* entry, int32_t patientId,
                               int32_t logClass);
int unsubscribeLogSubscriberAll(LogSubscriberRegistry* registry, const LogClassSubscriber* entry);
int removeLogPatientSubscriptions(LogSubscriberRegistry* registry, int32_t patientId);
// A patient's life ended and a new patient took its id: the id's subscriptions (the ended life's
// followers) are taken off the id and kept for the ended life's open scenarios `scenarioRefs`
// (one that already keeps an earlier life's followers keeps them), until each one's close
// (dropLogScenarioEndSubscriptions). 0, -1 on a bad argument.
int setAsideLogPatientSubscriptions(LogSubscriberRegistry* registry, int32_t patientId,
                                    const std::vector<int32_t>& scenarioRefs);
int dropLogScenarioEndSubscriptions(LogSubscriberRegistry* registry, int32_t scenarioRef);
// A copy of the class list (empty when none).
std::vector<LogClassSubscriber> findLogClassSubscribers(LogSubscriberRegistry* registry, int32_t patientId,
                                                        int32_t logClass);
int32_t countLogSubscribers(LogSubscriberRegistry* registry);

// ---- general service ----------------------------------------------------------------------
struct ORVALogEngine;
struct LogHeader {
    int32_t sourceId;  // INT_MAX: the source is known by its address only
    AddressBlock address;
};

struct ORVALogEngineGeneralService {
    int32_t coreServiceIds[2] = {-1, -1};
    ProtocolAgentNode agentTree{};
    bool treeBuilt = false;
    // A stand-alone log protocol tree in which relayed records (112/2) are acted upon.
    ProtocolAgentNode relayTree{};
    bool relayTreeBuilt = false;
    ORVAPhyChannel* endpoint = nullptr;
    std::atomic<int32_t> gatewayId{-1};
    LogSubscriberRegistry subscribers;
    std::atomic<uint8_t> running{0};
    ORVAStopSleep housekeepingSleep;  // the housekeeper's sleep between agings; woken by the stop
    std::thread housekeepingThread;
    std::thread receiveThread;
    ORVALogEngine* engine = nullptr;
    // patients and running scenarios copied from the core service, under one reader-writer lock
    std::shared_mutex listsLock;
    std::map<std::pair<int32_t, int32_t>, LEGSPatientEntry> patientList;        // (part, patient id)
    std::map<std::pair<int32_t, int32_t>, LEGSScenarioInfo> scenarioList;      // (part, scenario ref)
    // the reply a log-service action leaves (receive thread only)
    std::vector<uint8_t> reply;
    // Patients whose stop (event 276) came while scenarios of theirs were still open: kept (with
    // their time) until the scenario engine's close of each has come, or until the deadline
    // (the housekeeper then lets them go with a WARNING). Under endingLock, taken alone or
    // under the patient manager's lock, never before it.
    // The deadline is renewed by every stop or close row of those scenarios: the patient waits
    // as long as the scenario engine still owes rows and goes on ending them.
    std::mutex endingLock;
    std::map<int32_t, std::chrono::steady_clock::time_point> endingPatients;
    // Scenarios of a patient whose id a new patient took (started again) before their stop and
    // close came: their rows carry the ended life's last times {system, patient}. Keyed by
    // scenario reference; under endingLock; an entry goes with its scenario's list entry.
    std::map<int32_t, std::array<float, 2>> endedLifeScenarios;
    // New lives whose id's ended life still owes rows (endedLifeScenarios): their event records
    // are held (holdLEPatientRecords, by id from the new patient's open, so that a life that has
    // no record yet, or loses it, or stops before it starts, is held too) until the last of those
    // rows is written, or until the deadline, renewed by each of them (the housekeeper then lets
    // them go with a WARNING). A life of the id that ends meanwhile leaves the hold in place. By
    // patient id; under endingLock.
    std::map<int32_t, std::chrono::steady_clock::time_point> heldLives;
    // Patients stopped before they ever started (never logged), by id, with the deadline of their
    // wait: the scenario engine's report of an open it accepted before the stop may come after the
    // stop's event (the two have different senders). Such an open's row is written at the
    // patient's time, 0, and the log followers stay on the id meanwhile, so that they get it and
    // its close. The wait ends with a new patient under the id or with its deadline; the followers
    // then stay for the scenarios still open only (setAsideLogPatientSubscriptions). Under
    // endingLock.
    std::map<int32_t, std::chrono::steady_clock::time_point> unstartedEnds;
};

// How long a stopped patient waits for the next stop or close of its scenarios (the scenario
// engine ends them one after the other; each row it sends renews the wait).
constexpr int32_t LEGS_ENDING_PATIENT_WAIT_MS = 10000;

int initORVALogEngineGeneralService(ORVALogEngineGeneralService* service, int32_t coreServiceId,
                                    ORVAPhyChannel* endpoint, ORVALogEngine* engine);
int startORVALogEngineGeneralService(ORVALogEngineGeneralService* service);
int stopORVALogEngineGeneralService(ORVALogEngineGeneralService* service);
int releaseORVALogEngineGeneralService(ORVALogEngineGeneralService* service);
void setLEGSCoreServiceId(ORVALogEngineGeneralService* service, int32_t id);
void setLEGSGatewayId(ORVALogEngineGeneralService* service, int32_t id);
int32_t getLogSourceData(ORVALogEngineGeneralService* service, const LogHeader* header, std::vector<uint8_t>* out);
// Hands one whole inter-service message (as the endpoint delivers it) to the agent tree. Called
// by the receive thread only (the actions share the service's reply buffer).
int dispatchLogEngineMessage(ORVALogEngineGeneralService* service, uint8_t* buffer, int32_t length);
// The patient and scenario lists. Entries are keyed by the core-service part (the upper 16 bits)
// and the patient id or scenario reference; an entry of a known key replaces the old one.
int addLEGSPatientInfo(ORVALogEngineGeneralService* service, const LEGSPatientEntry* entry);
int removeLEGSPatientInfo(ORVALogEngineGeneralService* service, int32_t patientId);
int addLEGSScenarioInfo(ORVALogEngineGeneralService* service, const LEGSScenarioInfo* entry);
int removeLEGSScenarioInfo(ORVALogEngineGeneralService* service, int32_t scenarioRef);
// INT_MAX when unknown.
int32_t getLEGSPatientLogRef(ORVALogEngineGeneralService* service, int32_t patientId);
// Whether the patient list holds the patient.
bool isLEGSPatientListed(ORVALogEngineGeneralService* service, int32_t patientId);
int32_t getLEGSScenarioPatientRef(ORVALogEngineGeneralService* service, int32_t scenarioRef);
// The references of the open scenarios of a patient.
std::vector<int32_t> getLEGSScenariosOfPatient(ORVALogEngineGeneralService* service, int32_t patientId);
// A stopped patient is no longer logged: its entry, its manager record (its kept records
// written, or, while its id is held behind an earlier life's owed rows, kept on for the id) and
// its log subscriptions go. With `keepForOpenScenarios` the subscriptions, once its
// kept records have reached them, stay for its scenarios still open until each one's close
// (setAsideLogPatientSubscriptions). 0 / -1 as removeLogEnginePatient.
int forgetLEGSPatient(ORVALogEngineGeneralService* service, int32_t patientId, bool keepForOpenScenarios = false);
// A patient stopped before it ever started (never logged) is no longer listed; what was kept for
// it is written at its time 0 (behind an earlier life's owed rows while its id is held) and its
// log subscriptions stay on the id for a scenario open that comes after the stop (unstartedEnds). 0 / -1 as removeLogEnginePatient.
int forgetLEGSUnstartedPatient(ORVALogEngineGeneralService* service, int32_t patientId);
// Whether the id is a patient stopped before it started whose late scenario opens are still taken.
bool isLEGSUnstartedEnd(ORVALogEngineGeneralService* service, int32_t patientId);
// The wait of a patient stopped before it started ends (a new patient took the id, or the
// deadline passed): its followers leave the id and stay for its scenarios still open only. 1 when
// the id waited, else 0.
int finishLEGSUnstartedEnd(ORVALogEngineGeneralService* service, int32_t patientId);
// Ends the waits of the patients stopped before they started whose deadline is past (`now`); the
// number ended.
int32_t expireLEGSUnstartedEnds(ORVALogEngineGeneralService* service, std::chrono::steady_clock::time_point now);
// A stopped patient that waits for its scenarios' ends and is started again (its id taken by a new
// patient): the ended life's record is finished (its rows written, its session closed) and its
// open scenarios keep that life's last times for their rows (getLEGSEndedLifeTimes). 1 when a
// life was finished, 0 when the patient was not waiting, -1 on a bad argument.
int finishLEGSEndedLife(ORVALogEngineGeneralService* service, int32_t patientId);
// A new life started under the id of a life whose scenarios still owe their rows: its records
// are held until those rows are written (releaseLEGSHeldLife), so that every row of the ended
// life comes before the first of the new one. 1 when held, 0 when nothing is owed, -1 on a bad
// argument. The caller holds the patient manager's lock.
int holdLEGSNewLife(ORVALogEngineGeneralService* service, int32_t patientId);
// Lets the new life's records go once its id's ended life owes no row any more (or at once with
// `force`): 1 when let go, 0 when still held or not held.
int releaseLEGSHeldLife(ORVALogEngineGeneralService* service, int32_t patientId, bool force);
// A row of the ended life came: the new life held behind it waits on for the next.
void renewLEGSHeldLife(ORVALogEngineGeneralService* service, int32_t patientId);
// Lets go, with a WARNING each, of the held lives whose ended life has sent no row by their
// deadline (`now`); the number let go.
int32_t expireLEGSHeldLives(ORVALogEngineGeneralService* service, std::chrono::steady_clock::time_point now);
// The times {system, patient} of a scenario whose patient's life ended before its rows came.
bool getLEGSEndedLifeTimes(ORVALogEngineGeneralService* service, int32_t scenarioRef, float times[2]);
// A stop or close row of a stopped patient's scenario came: its wait for the next starts again.
void renewLEGSEndingPatient(ORVALogEngineGeneralService* service, int32_t patientId);
// What the log engine still waits for: the scenarios it knows open and the stopped patients
// waiting for their scenarios' ends. 0 when an orderly end can stop it.
int32_t countLEGSOwedEnds(ORVALogEngineGeneralService* service);
// Lets go, with a WARNING each, of the stopped patients whose scenarios' close events have not
// come by their deadline (`now`); the number let go.
int32_t expireLEGSEndingPatients(ORVALogEngineGeneralService* service, std::chrono::steady_clock::time_point now);
int32_t getLEGSScenarioId(ORVALogEngineGeneralService* service, int32_t scenarioRef);
// Copies the core service's patients; the number copied, or -1.
int refreshLEGSPatientList(ORVALogEngineGeneralService* service);
// To the subscribers of `patientId`'s class; a row of a scenario (`scenarioRef`, or LOG_NO_ID) of
// an ended life goes to that life's followers instead.
int publishLogMessage(ORVALogEngineGeneralService* service, int32_t patientId, int32_t logClass,
                      const uint8_t* message, int32_t length, int32_t scenarioRef = LOG_NO_ID);

// ---- log-protocol actions (rows of the general service's log agent) -------------------------
int onLogRegister(MessageEntry* row, void* service, ORVADataXBarMessage* message);
int onLogUnregister(MessageEntry* row, void* service, ORVADataXBarMessage* message);
int onLogSubscribeClasses(MessageEntry* row, void* service, ORVADataXBarMessage* message);
int onLogUnsubscribeClasses(MessageEntry* row, void* service, ORVADataXBarMessage* message);
int onLogExternalRecord(MessageEntry* row, void* service, ORVADataXBarMessage* message);
// 112/2: the relayed record (its key and payload) is made a whole message again and handed to the
// relay tree with the relayed flag (bit 0 of the XServiceMessage's value word). A block beyond
// the received message, or a rewrapped message beyond 10004 bytes, is refused.
int onLogRelayedMessage(MessageEntry* row, void* service, ORVADataXBarMessage* message);
// 3/2, only when relayed; a name of 128 bytes or more is refused.
int onLogRelayedText(MessageEntry* row, void* service, ORVADataXBarMessage* message);
constexpr uint32_t LOG_RELAYED_FLAG = 1;

// ---- generator -----------------------------------------------------------------------------
struct ORVALogGenerator {
    ProtocolAgentNode agent{};
    bool agentBuilt = false;
    ORVAPhyChannel endpoint;
    std::atomic<int32_t> roundPauseMs{30000};
    std::atomic<uint8_t> running{0};
    ORVAStopSleep roundSleep;  // the pause between rounds; woken by the stop
    std::thread thread;
    ORVALogEngine* engine = nullptr;
};

int initORVALogGenerator(ORVALogGenerator* generator, ORVALogEngine* engine);
int startORVALogGenerator(ORVALogGenerator* generator);
int stopORVALogGenerator(ORVALogGenerator* generator);
int releaseORVALogGenerator(ORVALogGenerator* generator);
int fillLogDateTime(LogTime* time);
LogEncoder findLogEncoder(int32_t logClass, int32_t code);
int32_t getLogRecordReference(int32_t logClass, int32_t code, const LogRecord* record);
// Completes, stores and publishes a record. A record of the codes that are not logged at a
// patient time of 0 (0x2000001, 0x200000F, 0x2000010, 0x2000011, 0x20000002) is dropped at 0,
// unless its patient is logged and has not heard its time yet: then it is kept with the patient
// (keepLEPatientRecord) and written by generateKeptLogRecord once the time is heard. A scenario's
// open or load (0x20000002) for a patient the core service lists but the log engine does not log
// yet is kept until the patient starts (keepLEPendingRecord). Every other event record of a
// patient that keeps records waits behind them (queueLEPatientRecord), so that a patient's event
// rows are written in the order of their events; the patient manager's own records (class 1) are
// written at once. 0 also for a record dropped or kept.
int generateLogRecord(ORVALogGenerator* generator, const LogHeader* header, int32_t code,
                      LogRecordDescriptor* descriptor);
// As generateLogRecord, with the times {system, patient} given: written at once, never kept
// (the rows of a patient's scenarios that end after the patient's id was taken by a new patient).
int generateLogRecordAt(ORVALogGenerator* generator, const LogHeader* header, int32_t code,
                        LogRecordDescriptor* descriptor, const float times[2]);
// The record as generateLogRecord would write it now (its data block in place), kept in `kept`
// instead, with its own copy of everything it points at, to be written later with exactly the
// times {system, patient} given (the patient manager's rows of a patient held behind an earlier
// life's owed rows). Nothing is stored or published. 0, or -1 when nothing could be kept.
int keepLogRecordAt(ORVALogGenerator* generator, const LogHeader* header, int32_t code,
                    LogRecordDescriptor* descriptor, const float times[2], LEKeptRecord* kept);
// A kept record: with the times it was stamped with, or else stamped with its patient's times
// now (dropped when they are still 0).
int generateKeptLogRecord(ORVALogGenerator* generator, LEKeptRecord* record);
// The database write's result of the calling thread's last generateLogRecord: -1 when the
// record was not stored, 0 when it was or no write was tried. generateLogRecord's own result
// does not tell, as a record that was not stored is still published.
int lastLogStoreResult();

// ---- engine --------------------------------------------------------------------------------
struct LogEngineSettings {
    int32_t coreServiceId;
    int32_t coreServiceId2;
    int32_t physiologyInterval;
};
// The patient's PATIENT_SYSTEMTIME and PATIENT_TIME; 0 and both zero for a patient not logged.
typedef int (*LogPatientTimes)(ORVALogEngine* engine, int32_t reference, float* systemTime, float* patientTime);

struct ORVALogEngine {
    int32_t coreServiceId = -1;
    int32_t coreServiceId2 = -1;
    ORVALogEngineGeneralService generalService;
    ORVALogGenerator generator;
    int32_t gatewayKind = LOG_ENGINE_GATEWAY_KIND;
    uint8_t protocolId = LOG_PROTOCOL_ID;
    std::atomic<int32_t> gatewayId{-1};
    ORVAPhyChannel endpoint;
    std::unique_ptr<LogEngineCoreLink> coreLink;
    std::atomic<int32_t> sourceId{LOG_NO_ID};
    LogPatientTimes patientTimes = nullptr;  // null: no patient is logged
    ORVALogEnginePatient patientManager;
    bool initialised = false;
};

ORVALogEngine* allocORVALogEngine();
int initORVALogEngine(ORVALogEngine* engine, const LogEngineSettings* settings);
int attachORVALogEngineCoreService(ORVALogEngine* engine, std::unique_ptr<LogEngineCoreLink> link);
int startORVALogEngine(ORVALogEngine* engine);
ORVALogEngineGeneralService* getEngineGeneralService(ORVALogEngine* engine);
ORVALogGenerator* getLogEngineGenerator(ORVALogEngine* engine);
LogEngineCoreLink* getLogEngineCoreLink(ORVALogEngine* engine);
int32_t getLogEngineSourceId(ORVALogEngine* engine);
int setLogEngineSourceId(ORVALogEngine* engine, int32_t id);
ORVALogEnginePatient* getLogEnginePatientManager(ORVALogEngine* engine);
// Builds and indexes the identifier table and registers every row the core service knows with
// the patient manager: the OR of the results.
int addLogEngineDataIdentifiers(ORVALogEngine* engine);
