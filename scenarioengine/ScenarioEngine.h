// The scenario engine (log source "ScenarioEngine"): up to 20 scenarios on up to 20 patients,
// commands of the scenario protocol taken one at a time from the engine's channel, replies and
// events written back to it, and the statements that act on the patients.
//
// Threads: a messaging thread takes one message at a time from queue 0 of the channel into the
// engine's message slot; the main loop handles that message, sleeps 100 ms (first, while no
// patient is registered, until a message is handed over), and advances the scenarios' clocks. The slot is handed over through `messagePending` under `messageMutex`.
// Slots and registrations are changed only on the main loop thread, under `slotsMutex` and
// `tablesMutex` respectively; the execution threads read the registrations and bind variables
// under `tablesMutex`, the data sessions' callback reads the slots under `slotsMutex`.
//
// Patients are reached through a ScenarioPatientGateway: the data session of a patient, the
// variable subscriptions and publications, the value changes and drug actions, and the reads of
// the session's values. The core service's in-process gateway calls fill it in the running
// program; tests fill it with a recording gateway.
#pragma once
#include "ORVACoreService.h"
#include "ORVAPhyChannel.h"
#include "ScenarioForm.h"
#include "ScenarioProtocol.h"
#include "ScenarioRecords.h"
#include <array>
#include <atomic>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <mutex>
#include <thread>

constexpr int32_t SCENARIO_ENGINE_MAX_SLOTS = 20;
constexpr int32_t SCENARIO_ENGINE_MAX_PATIENTS = 20;
constexpr int32_t SCENARIO_ENGINE_MAX_VARIABLES = 4000;
constexpr int32_t SCENARIO_ENGINE_GATEWAY_KIND = 16;
constexpr uint8_t SCENARIO_ENGINE_EVENT_CLASS = 4;
constexpr int32_t SCENARIO_MESSAGE_CAPACITY = 10004;
constexpr int32_t SCENARIO_LOOP_PERIOD_US = 100000;
constexpr int32_t SCENARIO_PENDING_POLL_US = 120000;
constexpr int32_t SCENARIO_MODIFY_MAX_OBJECTS = 16;

// The value changes a statement can ask for.
enum ScenarioGatewayCall : int32_t {
    SCE_CALL_UPDATE = 0,
    SCE_CALL_DELTA_UPDATE,
    SCE_CALL_OVERRIDE,
    SCE_CALL_OVERRIDE_RESET,
    SCE_CALL_PURE_ONSET,
    SCE_CALL_DELTA_ONSET,
    SCE_CALL_ONSET_OVERRIDE,
};

// One entry of a SET (duration unused) or ONSET value list.
struct ScenarioValueEntry {
    int32_t publicationId;
    float value;
    int32_t durationMs;
};

// The drug record of BOLUS and INFUSION: drug id 0 = identified by name.
struct ScenarioDrugRecord {
    int32_t drugId;
    int32_t administration;  // 0 bolus, 1 infusion, 2 infusion by weight, 3 bolus by weight
    float amount;
    const char* name;
};

// The engine's way to its patients. Every call returns -1 on failure.
struct ScenarioPatientGateway {
    void* context;
    // Opens the patient's data session: its handle and the session's data record.
    int (*openSession)(void* context, int32_t patientRef, int32_t* handle, void** dataRecord);
    int (*closeSession)(void* context, int32_t handle, int32_t patientRef);
    // Subscribes (period in microseconds) or publishes one variable; on success the id the core
    // service gave and its name as returned (32 bytes).
    int (*subscribe)(void* context, int32_t handle, int32_t patientRef, const char* name, int32_t periodUs,
                     int32_t* id, char* nameOut);
    int (*publish)(void* context, int32_t handle, int32_t patientRef, const char* name, int32_t* id,
                   char* nameOut);
    int (*change)(void* context, ScenarioGatewayCall call, int32_t handle, int32_t patientRef,
                  const ScenarioValueEntry* entry, int32_t flag);
    int (*drug)(void* context, int32_t handle, int32_t patientRef, const ScenarioDrugRecord* drug, int32_t flag);
    // Under the data record's read lock: the number of values it holds (0 or less: none), and
    // the value at `subscriptionId` when that index is inside.
    int (*readValue)(void* context, void* dataRecord, int32_t subscriptionId, float* value);
    // 1 when the data record says the patient has ended.
    int (*patientEnded)(void* context, void* dataRecord);
    // openSession with the callback the session calls (on the core service's thread) whenever a
    // value of the patient changes; optional: without it the engine opens with openSession and
    // its conditions see new values at their next time-out.
    int (*openListenedSession)(void* context, int32_t patientRef, int32_t* handle, void** dataRecord,
                               void (*changed)(void* listener, int32_t patientRef, int32_t index, float oldValue,
                                               float newValue),
                               void* listener);
    // Optional: why no data session of the patient can be had, seen before one is asked for
    // (empty when nothing is seen): a patient of a core service that cannot be reached. The engine
    // then asks for none, and its one refusal line says this cause.
    std::string (*sessionRefusal)(void* context, int32_t patientRef);
    // Optional: why the patient takes no new scenario because its stop has begun or ended ("the
    // patient is stopping", ...); empty when no stop of it is seen. Asked once the patient's
    // session is held: a stop that begins after the look ends that session, and the scenario
    // with it.
    std::string (*stopRefusal)(void* context, int32_t patientRef);
};

// The clock and the waits of the execution threads (microseconds). The default follows the
// monotonic clock and really sleeps; tests hand in a clock of their own so that the half-second
// pauses and one-second waits of a scenario cost no real time.
struct ScenarioExecutionTiming {
    void* context;
    int64_t (*nowUs)(void* context);
    void (*sleepUs)(void* context, int32_t us);
    // Called with the scenario's wakeEvent lock held (it may be released while waiting and is
    // held again on return): waits for a signal until `deadlineUs` of nowUs. 0 woken,
    // ORVA_WAIT_TIMEOUT, anything else an error code.
    int (*waitWake)(void* context, Scenario* scenario, int64_t deadlineUs);
};
// The real clock.
ScenarioExecutionTiming defaultScenarioExecutionTiming();

struct ScenarioSlot {
    std::thread* thread;  // the scenario's execution thread; null while not started
    int32_t closed;
    Scenario* scenario;
    int32_t closedPatient;  // once closed: the patient it was opened for (refusals of it name it)
};

struct ScenarioPatientRegistration {
    int32_t patientRef;  // -1 when free
    void* dataRecord;    // the session's data record, null until the session is open
    int32_t sessionHandle;  // -1 when no session
    int32_t remove;
};

struct ScenarioVariableRecord {
    char name[SCENARIO_VARIABLE_SIZE];
    int32_t subscriptionId;
    int32_t publicationId;
    int32_t patientRef;  // -1: free
    int32_t reserved;
};

// The message being handled, decoded to host order.
struct ScenarioMessageSlot {
    uint8_t protocol;
    uint8_t carriedProtocol;
    uint16_t levelCode;
    int32_t length;
    int32_t address[6];  // words at 8 .. 28
    int32_t replyAddress[3];
    uint8_t messageClass;
    uint16_t classCode;
    uint8_t reserved[2];
    uint16_t code;
    int32_t payloadLength;
    uint8_t payload[SCENARIO_MESSAGE_CAPACITY - SCE_XSERVICE_HEADER_SIZE];
};

// Allocate with allocScenarioEngine (it holds threads and locks).
struct ScenarioEngine {
    int32_t csid;
    int32_t gatewayId;
    ORVAPhyChannel channel;  // queue 0 received, queue 1 to send
    std::thread messagingThread;
    std::thread mainLoopThread;
    std::atomic<uint8_t> running{0};
    ORVACoreService* coreService;
    ScenarioSlot slots[SCENARIO_ENGINE_MAX_SLOTS];
    int32_t slotCount;
    int32_t openCounter;
    ScenarioPatientRegistration registrations[SCENARIO_ENGINE_MAX_PATIENTS];
    int32_t registrationCount;
    ScenarioVariableRecord variables[SCENARIO_ENGINE_MAX_VARIABLES];
    int32_t variableCount;
    int32_t messagePending;
    std::recursive_mutex messageMutex;
    // The main loop's sleep: a message handed over, an added patient and the stop set
    // `mainWakeWanted` under `mainWakeLock` and notify `mainWake`. Taken alone (no other lock
    // is held while it is taken, nor taken under it).
    std::mutex mainWakeLock;
    std::condition_variable mainWake;
    bool mainWakeWanted = false;
    ScenarioMessageSlot message;
    ScenarioPatientGateway gateway;
    ScenarioVariableService variableService;  // handed to the form parser
    bool channelReady;
    ScenarioExecutionTiming timing;
    // The address words events carry: first the engine as their source ({its gateway
    // registration, -1, -1}), then as their destination the sender (words 8..16) of the newest
    // message that had one. Written when a message is decoded, read by every thread that sends
    // an event. The core service hands each event to the log engine and to every application
    // that subscribed scenario events, besides that sender.
    std::mutex eventAddressMutex;
    int32_t eventAddress[6];
    // Who an event is addressed to (besides the log engine and the applications that subscribed
    // scenario events, to which the core service hands every event): the application whose
    // command the main loop is handling gets the events that answer it (commandSender, on the
    // thread in commandThread); a scenario's later events (its states, their changes) go to the
    // application that last commanded it; any other event to no application (its destination
    // words name the engine itself). A commander whose session ended is forgotten at once
    // (scenarioEngineAgentEnded): its address may be issued to another session; a scenario's
    // commander is forgotten with its close event, the last it sends. Under eventAddressMutex.
    int32_t commandSender[3];
    bool commandHasSender;
    std::thread::id commandThread;
    std::map<int32_t, std::array<int32_t, 3>> scenarioCommanders;  // scenario reference -> sender
    // Every message written to the channel's queue 1 is counted under sendMutex, in the order
    // written: the gateway's receive thread dispatches them in that order, so a sender that
    // must know its message was handed on waits for the gateway's count to reach its own.
    std::mutex sendMutex;
    uint64_t messagesWritten = 0;
    // The gateway tells the engine of ended sessions (scenarioEngineAgentEnded) from its init to
    // its first stop.
    bool agentEndedListening = false;
    // Set by the service's orderly end before it stops the patients: the scenarios of a patient
    // that ended are halted at once instead of by the stop command's wait in 1-s steps.
    std::atomic<bool> serviceEnding{false};
    // Guards the slot table (entries, `closed`, `slotCount`) against the data sessions' callback.
    // Taken by the main loop only while it adds, closes or compacts a slot: never across a call
    // into the core service, a join or a wait for an execution thread.
    std::mutex slotsMutex;
    // Guards the registrations and the variable table: the main loop changes them under it, the
    // execution threads read and bind under it (a statement's call into the core service
    // included). The main loop never holds it while it waits for an execution thread.
    std::recursive_mutex tablesMutex;
    // Why the last patient variable that could not be bound was refused (its name, subscribed or
    // published), under tablesMutex: the open, load or edit that asked for it says
    // it once, in its own refusal.
    std::string bindingRefusal;
};

// Sets the source words of the events' address from the gateway registration; the caller holds
// eventAddressMutex.
void setScenarioEventSource(ScenarioEngine* engine, int32_t gatewayId);
// The service agent at `address` ended (its session is over; the address will be issued to
// another session): every scenario it commanded forgets it, so that their later events go to no
// application but their subscribers. Called by the core service's gateway on the thread that
// ends the agent.
void scenarioEngineAgentEnded(void* engine, int32_t address);
// Waits (at most `timeoutMs`) until the core service has handed on the last message this thread
// sent: the events that must reach the log before what the thread does next (a medical
// condition's event before the drugs of its statements). True when it has.
bool waitScenarioMessageHandedOn(ScenarioEngine* engine, int32_t timeoutMs);
// The count (ScenarioEngine::messagesWritten) of the last message the calling thread wrote; 0
// before its first.
uint64_t lastScenarioMessageWritten();
// A value-initialised engine, or null.
ScenarioEngine* allocScenarioEngine();
// Stops the engine when it runs, closes its scenarios and releases it.
void freeScenarioEngine(ScenarioEngine* engine);
// Sets the tables, the channel and the gateway up for the core-service id `csid` (already
// shifted left 16); registers nothing. 0 / -1.
int setupScenarioEngine(ScenarioEngine* engine, int32_t csid, const ScenarioPatientGateway* gateway);
// setupScenarioEngine with the core service's id, then registers the engine as the gateway
// "Scenario Engine" (kind 16, protocol 3, event class 4, protocols 1, 9, 4). 0 / -1.
int initScenarioEngine(ScenarioEngine* engine, ORVACoreService* coreService, const ScenarioPatientGateway* gateway);
// Starts the messaging thread (the given procedure or scenario_messaging_thread), then the
// main loop. 0 / -1.
int startScenarioEngine(ScenarioEngine* engine, void (*messaging)(ScenarioEngine*));
// Clears `running`, wakes the channel, joins both threads and halts every open scenario's
// execution and scheduler threads. 0 / -1.
int stopScenarioEngine(ScenarioEngine* engine);
// The scenarios the engine holds open (any thread; read under the slots' lock). An orderly end
// waits for 0 after the patients stopped: the engine ends a stopped patient's scenarios, each
// with its stop and close, on its main loop.
int32_t countOpenScenarios(ScenarioEngine* engine);
// Who sent the command being handled, for a refusal's WARNING: " (requested by application
// 0x03000002)", " (requested by core service 2 (0x0002), agent 0x02000001)" or " (requested by
// the core service)". Main loop only (it reads the message slot it is handling).
std::string scenarioRequester(const ScenarioEngine* engine);
// A refusal of the command being handled, said as a WARNING of `source` (a string with static
// storage) that ends with its requester (and `after`, what follows it): a requester that repeats it gets a few lines per 10 s,
// the rest counted and said in its next line ("[N more]"). Main loop only.
void sayScenarioRefusal(const ScenarioEngine* engine, const char* source, const std::string& line,
                        const std::string& after = "");
// The commands the engine refuses one by one: what each is called in its refusal, the payload
// word that holds the scenario reference it names, the patient, the stored scenario's database
// id (-1: it names none), and the event that answers its refusal (0: the command has no answer
// of its own).
struct ScenarioCommandEntry {
    uint8_t messageClass;
    uint16_t code;
    const char* name;
    int32_t referenceWord;
    int32_t patientWord;
    int32_t databaseIdWord;
    int32_t refusalEvent;  // the code of the message that answers a refusal of the command
    uint8_t refusalClass;  // its class: an event, or the command's own reply (a read, an edit)
};
extern const ScenarioCommandEntry kScenarioCommands[];
extern const size_t kScenarioCommandCount;
// The entry of the command being handled, or null.
const ScenarioCommandEntry* scenarioCommandOf(const ScenarioEngine* engine);
// A refusal of the command being handled: its WARNING text, its requester, then what the command
// names, as far as it names them, and `why` where the text does not say it: " (scenario
// 0x%08X, patient 0x%08X, stored scenario N: why)" (the patient of a scenario reference the
// engine holds is named too). Said by sayScenarioRefusal. Main loop only.
void refuseScenarioCommand(ScenarioEngine* engine, const char* source, const std::string& text,
                           const std::string& why = "");
// Why the patient's scenarios can no longer act on it because its stop has begun or ended ("the
// patient is stopping", ...), as the core service's table or the patient's data session says;
// empty while the patient lives. A stop that begins later ends the patient's scenarios.
std::string scenarioPatientStopCause(ScenarioEngine* engine, int32_t patientRef);
// The service is ending (any thread): the scenarios of the patients it stops end without the
// stop command's 1-s steps, so that their rows are written within the end's bound.
void setScenarioEngineServiceEnding(ScenarioEngine* engine);
void scenario_messaging_thread(ScenarioEngine* engine);
void scenario_main_loop(ScenarioEngine* engine);
// Wakes the main loop's sleep: called after a message was handed over (messagePending set), a
// patient registered, or `running` cleared.
void wakeScenarioMainLoop(ScenarioEngine* engine);
// Handles the message in the slot (one round of the main loop without the sleep).
void handleScenarioMessage(ScenarioEngine* engine);
// Decodes `length` bytes of a received message into the slot: -1 (INFO line) when the length
// word disagrees or the message is shorter than its header.
int decodeScenarioMessage(ScenarioEngine* engine, const uint8_t* data, int32_t length);

int registerScenarioPatient(ScenarioEngine* engine, int32_t patientRef);
int unregisterScenarioPatient(ScenarioEngine* engine, int32_t patientRef);
int onScenarioPatientData(ScenarioEngine* engine, int32_t patientRef);
int updateScenarioTimes(ScenarioEngine* engine);
// The registration of a patient, or null.
ScenarioPatientRegistration* findScenarioRegistration(ScenarioEngine* engine, int32_t patientRef);
// Adds the patient at the end of the registrations and registers it: 1, or -1 (table full:
// the caller logs its own text).
int addScenarioPatient(ScenarioEngine* engine, int32_t patientRef);
// Undoes the registration a refused load or open made for a patient no scenario of the engine
// names (a patient the core service may not even have, whose end would never come to remove it):
// its session and variable records go with it. 1 when removed, 0 when a scenario still names it.
int dropUnusedScenarioPatient(ScenarioEngine* engine, int32_t patientRef);
// Removes closed slots, keeping the order of the others.
void compactScenarioSlots(ScenarioEngine* engine);

// ---- statements and patient variables ----------------------------------------------------
int subscribeScenarioVariable(ScenarioEngine* engine, const char* name, int32_t patientRef);
int publishScenarioVariable(ScenarioEngine* engine, const char* name, int32_t patientRef);
int readScenarioPatientVariable(ScenarioEngine* engine, const char* name, int32_t patientRef, float* value);
int readScenarioCustomVariable(ScenarioEngine* engine, Scenario* scenario, const char* name, float* value);
int setScenarioCustomVariable(ScenarioEngine* engine, Scenario* scenario, const char* name, float value);
int isOverrideVariable(const char* name);
int setScenarioPairedVariables(ScenarioEngine* engine, const char* name, int32_t patientRef, float value);
int sceSetPatientVariable(ScenarioEngine* engine, const char* name, int32_t mode, int32_t patientRef, float value,
                          int32_t medicalFlag);
int sceOnsetPatientVariable(ScenarioEngine* engine, const char* name, int32_t mode, int32_t patientRef,
                            float durationSeconds, float value, int32_t medicalFlag);
int sceGiveBolus(ScenarioEngine* engine, const char* drug, int32_t patientRef, int32_t doseKind, float amount,
                 int32_t medicalFlag);
int sceGiveInfusion(ScenarioEngine* engine, const char* drug, int32_t patientRef, int32_t doseKind, float amount,
                    int32_t medicalFlag);
// 1 done, 2 GOTO, 3 CALL (target copied into `target`, SCENARIO_NAME_SIZE bytes), -1 failed.
int executeScenarioStatement(ScenarioEngine* engine, Scenario* scenario, const ScenarioOperator* statement,
                             int32_t medicalFlag, char* target, int32_t patientRef);
// The record of (name, patient), or the first free one, or a new one at the end; null when the
// table is full (WARNING).
ScenarioVariableRecord* findScenarioVariableRecord(ScenarioEngine* engine, const char* name, int32_t patientRef);
// Resets every record of the patient to free.
void resetScenarioPatientVariables(ScenarioEngine* engine, int32_t patientRef);

// ---- replies and events -------------------------------------------------------------------
// Builds and queues one reply or event: the channel's write result, -1 when it cannot be built,
// 1 with nothing sent for a class and code it does not build. `object` is the state of an Apply
// Medicalcond (or the event, when `value` is 1) and the StateChange record.
struct SceStateChangeRecord {
    int32_t fromId;
    int32_t toId;
    float stateTime;  // of the state left
    const char* fromName;
    const char* toName;
};
// The `word` of a Stop or Close event that the engine sends of its own accord (no command):
// the event names the scenario given, not the command being handled.
constexpr int32_t SCE_EVENT_OWN_END = 1;
// The result word of a Stop event sent of the engine's own accord: the scenario ended because
// its patient ended, or it halted (a GOTO or CALL target missing, CALLs nested too deep). A
// stop command's event carries 1 (stopped) or 0.
constexpr int32_t SCE_STOP_PATIENT_ENDED = 2;
constexpr int32_t SCE_STOP_HALTED = 3;
// A read (SCE_REPLY_SCENARIO, SCE_REPLY_SCENARIO_OBJECTS) with no scenario answers the command's
// reference as one not open: the patient word 0x7FFFFFFF (SCE_NONE), no object. A State event
// with no scenario answers a jump that was not carried out: {the command's reference, state
// SCE_NONE, 0, 0}. A request about a scenario that is gone (its patient's stop closed it) is
// answered at once, never by silence.
int sendSceReply(Scenario* scenario, const void* object, ScenarioEngine* engine, int32_t messageClass, int32_t code,
                 int32_t value, int32_t word);
// The modify reply to a scenario that is not open: {w0, w1, w2, the sub-reply code, w0, 0 pairs}.
// 1 (nothing sent) for a switch, which has no reply.
int sendSceModifyRefusal(ScenarioEngine* engine, uint8_t subCommand);
int sendSceModifyReply(ScenarioEngine* engine, uint8_t subCommand, Scenario* scenario, const int32_t* results,
                       const int32_t* references, int32_t count);

// ---- execution ----------------------------------------------------------------------------
// What an execution thread and its state-event thread are started with.
struct ScenarioThreadArgument {
    Scenario* scenario;
    ScenarioEngine* engine;
};
// Results of executeScenarioState.
constexpr int32_t SCENARIO_STATE_DONE = 1;
constexpr int32_t SCENARIO_STATE_GOTO = 2;
constexpr int32_t SCENARIO_STATE_CALL = 3;
constexpr int32_t SCENARIO_STATE_HOLD = 4;

// The execution commands of class 3 (start, pause or resume, jump, stop), on the main loop.
void handleScenarioExecutionCommand(ScenarioEngine* engine);
// hold 0, started 1, idle 0, ScenarioHasPaused 0 under mFlagExecuteMutex: 1, or -1.
int startScenarioExecution(Scenario* scenario);
// value 1 holds, 0 releases (hold, ScenarioHasPaused = value, idle 0): 1, or -1 (other values).
int pauseScenarioExecution(Scenario* scenario, int32_t value);
// Pauses or resumes the scheduler and the execution of the running scenario `reference`; the
// Pause event when `sendEvent` and the scheduler changed. 0, or -1 (null engine, negative
// reference).
int pauseScenario(ScenarioEngine* engine, int32_t reference, int32_t value, bool sendEvent);
// Puts the scenario on hold, waits (at most 2.5 s) for the execution thread to acknowledge,
// moves to the state whose id is `stateId` with cleared executed flags and state time 0, and
// restores the hold. 1; 0 at once, nothing held or re-entered, when no state has that id; -1.
int jumpScenarioState(ScenarioEngine* engine, Scenario* scenario, int32_t stateId);
// Clears `started`, waits for the execution thread to complete, and resets the scenario to
// state 0 with its custom variables at 0.0 and no executed flags. 1, or -1.
int stopScenarioExecution(ScenarioEngine* engine, Scenario* scenario);
// Stops the execution thread of a started slot, waits for it and for the scheduler's thread,
// and clears `slot.thread`. The result of the scheduler wait (0), or -1.
int haltScenarioSlot(ScenarioEngine* engine, ScenarioSlot* slot);
// Asks a started slot's execution thread to stop (hold, not started, stop requested) and wakes
// it, without waiting: the halts of many slots asked first and then waited for overlap.
void requestScenarioHalt(ScenarioSlot* slot);
// How long a started scenario's execution thread waits for its Start event to be handed on
// before it acts all the same (saying so in a WARNING).
constexpr int32_t SCENARIO_START_HANDED_ON_WAIT_MS = 5000;
// The start of the scenario has written its Start event, the `count`-th message of the engine
// (0: none could be written, nothing to wait for): its execution thread may go on once the core
// service has handed that message on. Main loop.
void announceScenarioStart(Scenario* scenario, uint64_t count);
// Wakes an execution thread waiting in waitStartHandedOn, so that it sees at once a stop, close
// or halt just set in the scenario's flags. Any thread; takes no lock but startLock.
void wakeScenarioStartWait(Scenario* scenario);
// The execution thread, once it saw `started`: waits until the start's Start event has been
// announced and handed on by the core service's gateway (at once without a core service), so
// that the log has the start row before any row of what the scenario does. Bounded by
// SCENARIO_START_HANDED_ON_WAIT_MS: when that runs out a WARNING names the scenario and its
// patient, and the scenario goes on. True to go on; false when a stop, close or the engine's
// end came during the wait: it ends the wait at once (while the event is being handed on, within
// the wait's 20-ms looks at the gateway's count).
bool waitStartHandedOn(ScenarioEngine* engine, Scenario* scenario);

// Thread procedures.
void execute_scenario(ScenarioThreadArgument argument);
void scenario_state_event_thread(ScenarioThreadArgument argument);

// The execution loop, one round at a time: execute_scenario runs beginScenarioExecution, waits
// for `started`, then calls stepScenarioExecution while the engine runs and it returns 1, and
// ends with finishScenarioExecution. Tests drive the rounds directly.
struct ScenarioExecutionRun {
    ScenarioEngine* engine;
    Scenario* scenario;
    int32_t previous;  // state index of the last round, -1 before the first
    int32_t result;    // the last state result
    int32_t halted;    // 1: stopped on a missing target or too deep a CALL
};
// Steps 1-2: counters and flags cleared. 0, or -1 when the scenario has no states
// (`completed` is then 1).
int beginScenarioExecution(ScenarioExecutionRun* run, ScenarioEngine* engine, Scenario* scenario);
// One round: 1 to go on, 0 to leave the loop (halted, or no longer started).
int stepScenarioExecution(ScenarioExecutionRun* run);
// The closing line for the last result (none after a halt).
void finishScenarioExecution(const ScenarioExecutionRun* run);

// Runs the current state's events not yet executed and then its transitions until one leads
// elsewhere: SCENARIO_STATE_* or -1. `target` receives SCENARIO_NAME_SIZE bytes.
int executeScenarioState(ScenarioEngine* engine, Scenario* scenario, char* target);
// 2 (target copied out), 0 nothing to do, -1 failure.
int evaluateScenarioTransition(ScenarioEngine* engine, Scenario* scenario, const ScenarioTransition* transition,
                               char* target, int32_t patientRef);
// 1 holds, 0 does not, -1 failure.
int evaluateScenarioCondition(ScenarioEngine* engine, Scenario* scenario, const ScenarioCondition* condition,
                              int32_t patientRef);

// ---- editing ------------------------------------------------------------------------------
bool openScenario(ScenarioEngine* engine, int32_t requestTag, int32_t databaseId, int32_t patientRef,
                  Scenario* scenario);
int closeScenario(ScenarioEngine* engine, int32_t reference, bool sendEvent);
// Releases the scheduler an open set up (scenarios with an "SCE Timer"); nothing otherwise.
void releaseScenarioScheduler(Scenario* scenario);
void handleScenarioEditCommand(ScenarioEngine* engine);
// The slot that is not closed with the reference, or null.
ScenarioSlot* findOpenScenarioSlot(ScenarioEngine* engine, int32_t reference);
