// ORVAPatientDataServiceAgent (log source "ORVAPatientDataServiceAgent"): one party's data link
// to one patient. The agent embeds a patient data controller and runs one worker thread that
// follows the patient's tick: per tick with work due it runs the controller's publication pass,
// the owner's update callback (which turns the controller's lists into messages for the party)
// and the controller's apply pass. On a patient with a tick thread the worker sleeps through
// the ticks on which none of its groups is due; a subscription or a change of its party, its
// stop and the patient's state changes wake it at once.
//
// The owner allocates the agent (usually a slot of its own table) and never shares it between
// patients. Start, stop and release are the owner's; stop may be called from any thread.
#pragma once
#include "ORVAPatientDataController.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <thread>

struct ORVACoreService;
struct ORVACoreManagerPatient;

enum PatientDataAgentKind : int32_t {
    PDSA_KIND_APPLICATION = 0,
    PDSA_KIND_CORE_SERVICE = 1,
    PDSA_KIND_GATEWAY = 9,
    PDSA_KIND_SIMULATOR_LINK = 10,
    PDSA_KIND_COMPONENT = 11,
};

struct PatientDataServiceAgent;
typedef int32_t (*PatientDataServiceAgentUpdate)(PatientDataServiceAgent* agent, PatientDataController* controller);

struct PatientDataServiceAgent {
    int32_t slotIndex = -1;
    int32_t kind = 0;
    int32_t homeNodeId = 0;
    int32_t patientSlot = -1;
    int32_t patientId = INT_MAX;
    PatientDataController controller;
    void* userData = nullptr;
    std::thread worker;
    std::atomic<uint8_t> running{0};
    void* owner = nullptr;
    std::atomic<PatientDataServiceAgentUpdate> update{nullptr};
    // Kinds 9, 10 and 11 (the in-process parties' and the simulators' agents): the core service they
    // act in and the session's address, set by their maker after the init.
    ORVACoreService* coreService = nullptr;
    int32_t address = -1;
    // Times the worker came back from a sleep (woken or timed out): what its wake-ups cost.
    std::atomic<int64_t> wakeUps{0};
};

struct PatientDataServiceAgentInitArgs {
    int32_t homeNodeId;
    int32_t slotIndex;
    int32_t kind;
    int32_t patientSlot;
    int32_t patientId;
    ORVACoreManagerPatient* patient;
    uint8_t wantChannel;  // a private channel is not offered: 1 is refused
    int32_t channelMode;
    int32_t bufferSize;
    int32_t secondBufferSize;
    int32_t packetCount;
    int32_t secondPacketCount;
    void* owner;  // kinds 0 and 1: a record that begins with its CSServiceAgent
};

int initPatientDataServiceAgent(PatientDataServiceAgent* agent, const PatientDataServiceAgentInitArgs* init);
int initCompPatientDataServiceAgent(PatientDataServiceAgent* agent, const PatientDataServiceAgentInitArgs* init);
int startPatientDataServiceAgent(PatientDataServiceAgent* agent);
int stopPatientDataServiceAgent(PatientDataServiceAgent* agent);
int releasePatientDataServiceAgent(PatientDataServiceAgent* agent);
PatientDataController* getPatientDataServiceAgentController(PatientDataServiceAgent* agent);
int setPatientDataServiceAgentData(PatientDataServiceAgent* agent, void* data);
int setPatientDataServiceAgentUpdateFunc(PatientDataServiceAgent* agent, PatientDataServiceAgentUpdate update);
// Kinds 0 and 1: the core service of the owner's service agent; kinds 9 and 11: the core
// service set by their maker; null otherwise.
ORVACoreService* getPatientDataServiceAgentCoreService(PatientDataServiceAgent* agent);
bool hasPatientDataServiceAgentPatient(PatientDataServiceAgent* agent);
// Kinds 0 and 1: the owner's service-agent address; kinds 9 and 11: the session's address set
// by their maker; -1 for the simulator link (kind 10).
int32_t getPatientDataServiceAgentAddress(PatientDataServiceAgent* agent);

// The worker's wait in µs for a timer period and a speed factor: t + t / 4 with
// t = period / speed; a speed that is not positive or not finite counts as 1.
int32_t patientDataServiceAgentWaitUs(int32_t periodUs, float speed);

// What the worker of a patient with a tick thread knows when it goes to sleep.
struct PatientDataServiceAgentLook {
    bool paused;          // the patient's state is paused
    bool published;       // nothing was served since the last publication of every group
    int64_t sinceTickUs;  // wall µs since the tick thread read the last tick
    int32_t periodUs;     // the timer's period
    float speed;          // the patient's speed factor
};
// How long it sleeps, in µs. A running patient's worker sleeps until woken (INT32_MAX): by the
// tick thread on its due tick, by its party, its stop or the patient's state change, never by a
// clock that a loaded machine's late tick would beat. A paused patient's: the rest of
// patientDataServiceAgentWaitUs after the last tick, 0 once that is over (its last publication
// is due now), and until woken once that publication is out.
int32_t patientDataServiceAgentSleepUs(const PatientDataServiceAgentLook& look);
// One cycle's worth of the worker after it woke on tick `tick`: the passes and the callback;
// the OR of their results.
int patientDataServiceAgentCycle(PatientDataServiceAgent* agent, int32_t tick);
// The cycle of a worker whose last cycle ran on tick `after`: the groups that fell due on the
// ticks it slept through are published (and applied) once each, with the newest values.
int patientDataServiceAgentCycleSince(PatientDataServiceAgent* agent, int32_t after, int32_t tick);
// One publication of every group (due or not) and the agent's update, without an apply pass: the
// worker's last word when the patient is paused after a cycle. `tick` is the last tick served.
int patientDataServiceAgentPublishAll(PatientDataServiceAgent* agent, int32_t tick);
