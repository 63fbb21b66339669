// ORVACoreServiceDAVOZAdaptor (log prefix "CSHA"): links one core service to the hardware
// simulators that run DAVOZ host processes. This part holds the adaptor record, its creation,
// start and release, and discovery: a listener thread hears simulator hosts on the DAVOZ multicast
// group, keeps the list of discovered hosts, names each with a SimulatorReference and keeps the
// core data manager's list of local simulators in step with what is heard.
//
// Threads and locks: the listener thread alone polls the listener and runs the observers of the
// discovered-process and discovery-interface lists. The discovered-process list has a recursive
// mutex of its own (other threads look hosts up in it).
//
// Lock order (a thread holding one lock takes only locks further down the list, never the reverse):
//   1. discoveredMutex, the discovered-process list (its observer runs under it and looks attached
//      simulators up under the attach lock);
//   2. the attach lock (CSHAAttachState::lock: host table, agents, patient map), held across every
//      command sent through an agent so that a disconnect cannot free the agent under it; an
//      attach reads the discovered list before it takes this lock;
//   3. a simulator host's processMutex (its process table);
//   4. a simulator agent's mutex (its patient data agents);
//   5. the core data manager's simulator-list and patient-list locks, and the DAVOZ clients' own.
// No lock above is held while a simulator's threads are joined: those threads take the attach lock.
#pragma once

#include "ORVAArray.h"
#include "ORVAHIDEPAdaptorInterface.h"
#include "ORVAInformationList.h"
#include "ORVAResourcePool.h"
#include "ORVASync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct ORVACoreService;
struct CSHATranslator;
struct CSHASimulatorHost;
struct CSHAAttachState;

constexpr uint32_t CSHA_DISCOVERY_GROUP = 0xE0070707u;  // 224.7.7.7
constexpr uint16_t CSHA_DISCOVERY_PORT = 28995;
constexpr int32_t CSHA_NO_REFERENCE = 0x7FFFFFFF;
constexpr int32_t CSHA_NO_PATIENT = 0x7FFFFFFF;
constexpr int32_t CSHA_REFERENCE_SLOTS = 128;  // slot 0 is taken at init and never handed out
constexpr int32_t CSHA_LISTENER_CYCLE_US = 1000000;
constexpr int32_t CSHA_LISTENER_DRAIN_US = 20000;  // the discovery socket is read this often between cycles
constexpr int32_t CSHA_INTERFACE_SYNC_EVERY = 5;  // cycles between crossbar path listings
constexpr int32_t CSHA_INFO_TIME_TO_LIVE = 128;
constexpr int32_t CSHA_MAX_ALLOWED_REGISTRARS = 256;

// Simulator kinds, derived from a simulator's name.
enum : int32_t {
    CSHA_KIND_UBREX = 1,
    CSHA_KIND_ZEP = 2,  // the ZEP family: cannot be paused, resumed or sped up
    CSHA_KIND_VALDO = 3,
    CSHA_KIND_VOV = 4,
    CSHA_KIND_BABY = 5,
    CSHA_KIND_OTHER = 15,
};

// States of a simulator in the core data manager's simulator list.
enum : int32_t {
    CSHA_SIMULATOR_DISCOVERED = 0,
    CSHA_SIMULATOR_REGISTRAR_LOST = 16,
    CSHA_SIMULATOR_ATTACHED = 17,
    CSHA_SIMULATOR_DETACHED = 25,
};

// One DAVOZ process of a simulator: a host as heard on the group (role 0, its registrar) or a
// process its registrar publishes (role 1, a simulation control process).
struct CSHASimulatorConnectionInfoEntry {
    int32_t timeToLive;
    int32_t role;
    char name[DAVOZ_HOST_NAME_BYTES];
    uint32_t address;  // IPv4, host order
    uint16_t port;
    int32_t simulatorKind;
    int32_t simulatorReference;  // CSHA_NO_REFERENCE when none could be made
};

// One crossbar path whose address the discovery group is joined on.
struct CSHADiscoveryInterfaceEntry {
    int32_t timeToLive;
    uint32_t address;  // IPv4, host order
    char text[128];
};

struct CSHAHIDEPAdaptorInit {
    uint32_t groupAddress;  // host order
    uint16_t groupPort;
    ORVACoreService* coreService;
};

struct CSHAHIDEPAdaptor {
    DAVOZListenerRecord* listener;
    ORVAInformationList discovered;   // CSHASimulatorConnectionInfoEntry, keyed by (address, port)
    ORVARecursiveMutex discoveredMutex;
    ORVAInformationList interfaces;   // CSHADiscoveryInterfaceEntry, ordered by address
    uint32_t groupAddress;
    uint16_t groupPort;
    std::thread* listenerThread;
    std::atomic<uint8_t> listenerRunning;
    CSHAHIDEPAdaptor* self;
    ORVAArray hostScratch;            // DAVOZHostEntry
    ORVAArray pathScratch;            // CSHADiscoveryInterfaceEntry
    ORVAResourcePool references;      // CSHAReferenceSlot, one per discovered simulator
    ORVACoreService* coreService;
    // Wakes the listener out of its cycle pause when it is to stop.
    std::mutex* wakeLock;
    std::condition_variable* wake;
    // The adaptor's own translator (kind 15), for what the hosts' registrars send; null when it
    // could not be created.
    CSHATranslator* translator;
    // The connected simulators: host records, the service of type 20 with one simulator agent
    // per host, the patient map and the request handlers (ORVACSHASimulatorAttach.cpp).
    CSHAAttachState* attach;
    // The registrar watchdog's period in milliseconds: an attached simulator whose registrar is
    // not ready for longer is detached. 0 is CSHA_NETCLI_DEAD_AFTER_MS (one minute); set before
    // simulators are attached (a registrar takes it when its thread starts).
    int32_t registrarWatchdogMs;
    // The hosts (IPv4, host order) that PELLAMAR_DAVOZ_REGISTRARS allows besides the announcing
    // host: a registrar may announce for them and publish processes on them. Set with the
    // listener, read by the registrar threads afterwards.
    uint32_t allowedRegistrars[CSHA_MAX_ALLOWED_REGISTRARS];
    int32_t allowedRegistrarCount;
    // 1 once "no simulator reference left" has been said; 0 again when a reference was had.
    // Listener thread only.
    uint8_t referencesExhaustedSaid;
    uint8_t initialised;
};

// What a reference slot holds.
struct CSHAReferenceSlot {
    int32_t id;  // the pool's word: the slot index while in use, negative while free
    uint32_t address;
    uint16_t port;
};

CSHAHIDEPAdaptor* cshaNewDAVOZAdaptor();
int cshaInitDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor, const CSHAHIDEPAdaptorInit* init);
// Creates the discovery listener and starts the listener thread (0 when already running).
int cshaStartDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor);
// Stops and joins the listener thread, then frees what the adaptor holds (not the record itself,
// which cshaDeleteDAVOZAdaptor frees). OR of the partial results.
int cshaReleaseDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor);
void cshaDeleteDAVOZAdaptor(CSHAHIDEPAdaptor* adaptor);

// One cycle of the listener thread without its pause: the heard hosts synchronised into the
// discovered-process list, and in cycles 0, 5, 10, ... the crossbar's paths into the discovery
// interfaces. 0, or -1 without a listener.
int cshaListenerCycle(CSHAHIDEPAdaptor* adaptor, int64_t cycle);

// Simulator kind of a name (case-insensitive substring, first match wins); 15 for none.
int32_t cshaSimulatorKind(const char* name);
// A new reference for a simulator of that kind at (address, port): the core service's id part,
// the kind in bits 12-15, bit 7, the pool slot in bits 0-6. CSHA_NO_REFERENCE when the pool is
// full, the kind negative or the core service missing.
int32_t cshaNewSimulatorReference(CSHAHIDEPAdaptor* adaptor, int32_t kind, uint32_t address, uint16_t port);
// Gives the reference's slot back; -1 for an invalid reference.
int cshaReleaseSimulatorReference(CSHAHIDEPAdaptor* adaptor, int32_t reference);
bool cshaIsValidSimulatorReference(int32_t reference);
// The slot behind a valid reference in use (a copy), or -1.
int cshaGetSimulatorReferenceSlot(CSHAHIDEPAdaptor* adaptor, int32_t reference, CSHAReferenceSlot* out);
// A copy of the discovered entry for (address, port), or -1 when it is not in the list.
int cshaFindDiscoveredSimulator(CSHAHIDEPAdaptor* adaptor, uint32_t address, uint16_t port,
                                CSHASimulatorConnectionInfoEntry* out);

// After a disconnect: when the simulator at (address, port) is no longer heard under this
// reference, its row in the core data manager is removed and the reference given back (1);
// while it is heard both stay (0). Runs under the discovered list's lock, so that the listener's
// removal of the same simulator and this one decide once between them; the caller has removed
// the simulator's agent before (the listener keeps what a connected simulator holds). -1 on
// bad arguments.
int cshaDropUnheardSimulator(CSHAHIDEPAdaptor* adaptor, int32_t reference, uint32_t address, uint16_t port);

ORVACoreService* cshaGetAdaptorCoreService(CSHAHIDEPAdaptor* adaptor);

// ---- attached simulators (ORVACSHASimulatorAttach.cpp) ----------------------------------------
// What the attach and detach notices hand to the service's request handlers.
struct CSHASimulatorRequest {
    int32_t serviceId;  // 20
    int32_t agentIndex;  // -1 for an attach
    CSHASimulatorConnectionInfoEntry entry;  // address, port and reference
    int32_t patientId;
};
constexpr int32_t CSHA_REQUEST_CODE = 5;
typedef int (*CSHARequestHandler)(CSHAHIDEPAdaptor* adaptor, const int32_t* code, const CSHASimulatorRequest* request);

int cshaInitAttachState(CSHAHIDEPAdaptor* adaptor);
// The service of type 20 with its two request handlers, registered with the core service's
// general service (the registration's failure is not the start's).
int cshaRegisterAdaptorService(CSHAHIDEPAdaptor* adaptor);
// Disconnects every connected simulator (threads stopped and joined) and frees the state.
int cshaReleaseAttachState(CSHAHIDEPAdaptor* adaptor);

int cshaAttachRequestHandler(CSHAHIDEPAdaptor* adaptor, const int32_t* code, const CSHASimulatorRequest* request);
int cshaDetachRequestHandler(CSHAHIDEPAdaptor* adaptor, const int32_t* code, const CSHASimulatorRequest* request);
int x_cshaConnectSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, const CSHASimulatorConnectionInfoEntry* entry);
int x_cshaDisconnectSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, const CSHASimulatorConnectionInfoEntry* entry);
int x_cshaPauseResumeSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, const CSHASimulatorConnectionInfoEntry* entry,
                               int32_t pause);
int x_cshaSpeedSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, const CSHASimulatorConnectionInfoEntry* entry,
                         float speed);

int cshaNotifySimulatorAttached(CSHAHIDEPAdaptor* adaptor, int32_t patientId, int32_t reference);
int cshaNotifySimulatorDetached(CSHAHIDEPAdaptor* adaptor, int32_t ignored, int32_t reference);
// 0 none, 1 found (its registrar entry copied when entryOut is given), -1 failure.
int cshaFindPatientSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId, CSHASimulatorConnectionInfoEntry* entryOut);
int cshaDetachSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId);
int cshaDetachIfZEPSimulator(CSHAHIDEPAdaptor* adaptor, int32_t patientId);
int cshaDetachIfZEPSimulatorTwin(CSHAHIDEPAdaptor* adaptor, int32_t patientId);
int cshaPauseResumeSimulatorById(CSHAHIDEPAdaptor* adaptor, int32_t patientId, int32_t pause);
int cshaSpeedSimulatorById(CSHAHIDEPAdaptor* adaptor, int32_t patientId, float speed);
// The simulator service agent of a host, or null (valid while the simulator stays connected).
struct CSHASimulatorServiceAgent* cshaFindSimulatorServiceAgent(CSHAHIDEPAdaptor* adaptor, uint32_t address, uint16_t port);
// Whether a registrar at `registrar` may publish a process at `process`: its own host, or a
// host PELLAMAR_DAVOZ_REGISTRARS names.
bool cshaProcessHostAllowed(const CSHAHIDEPAdaptor* adaptor, uint32_t registrar, uint32_t process);
// The reference of the simulator connected at address:port (read under the attach lock): 0, or
// -1 when none is connected there.
int cshaFindConnectedSimulatorReference(CSHAHIDEPAdaptor* adaptor, uint32_t address, uint16_t port, int32_t* reference);
