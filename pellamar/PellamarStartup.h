// The start-up and the end of Pellamar (log source "Pellamar").
//
// run_pellamar is main: one named step after the other in the main thread, each a function of
// its own that logs its own lines; a step that returns false ends the process with exit code 1
// (nothing is undone). After "Core Service started and running..." the main thread waits for the
// crossbar's communication daemon. SIGTERM and SIGINT ask for an orderly end: the daemon is
// ended, and the main thread then stops the engines, the patients, the general service and the
// plugins' services, releases the core service (gateways, crossbar, core data manager) and
// returns 0. A daemon that ends without being asked to is an error: the same orderly end, then 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct ORVACoreService;
struct ORVADataXBarContext;
struct ORVALogEngine;
struct ORVASimulationEngine;
struct ScenarioEngine;

// The database operations the choice of the simulator database uses (the db_ layer's by default;
// tests put a table of their own in).
struct StartupDatabase {
    int (*findAvailableSimulatorType)();
    int (*setSimulatorType)(int* out, unsigned int type);
    bool (*testDatabase)(int type);
    const char* (*databaseName)(int type);
    // Why the last test failed (the database client's text); null: not known.
    std::string (*lastError)() = nullptr;
};
// Installs `db` (copied); null puts the db_ layer's operations back.
void setStartupDatabase(const StartupDatabase* db);

// Chooses and checks the simulator database from the settings' simulatorType and
// parallelZepEdition (which it may set); false after its ERROR line.
bool determine_simulator_database();

// What the running start-up holds; the steps fill it in order.
struct PellamarRuntime {
    ORVACoreService* coreService = nullptr;
    ORVADataXBarContext* crossbar = nullptr;
    ORVALogEngine* logEngine = nullptr;
    ScenarioEngine* scenarioEngine = nullptr;
    ORVASimulationEngine* simulationEngine = nullptr;
    bool coreDataManagerJoined = false;
    bool applicationJoined = false;  // command handlers' binding and gateway API
    std::atomic<bool> shutdownRequested{false};
    std::atomic<ORVADataXBarContext*> startedCrossbar{nullptr};  // set once the daemon runs
    // From "Core Service started and running..." until the shutdown begins (under statusLock
    // when it ends): the parts a status line reads exist meanwhile.
    std::atomic<bool> running{false};
    std::mutex statusLock;
};

// Why `groupAddress` (host order) cannot be the core services' multicast group ("-grpip"), or ""
// when it can: it must be a multicast address (224.0.0.0 to 239.255.255.255), and its last part
// must not be 0, which the crossbar takes for "no multicast" (the general service's group would
// then not open).
std::string multicastGroupFault(uint32_t groupAddress);

// The steps, in the order run_pellamar calls them; each returns false when the start-up ends.
// Ports derived from the port base, the multicast group and the listeners' ports, before
// anything binds.
bool startupCheckSettings(PellamarRuntime& rt);
bool startupInitPhysiologyLibrary(PellamarRuntime& rt);
bool startupCreateCoreService(PellamarRuntime& rt);
bool startupInitCoreService(PellamarRuntime& rt);
bool startupRegisterPlugins(PellamarRuntime& rt);
bool startupRegisterApplicationCommands(PellamarRuntime& rt);
bool startupInitDataXBar(PellamarRuntime& rt);
bool startupOpenDataXBarListeners(PellamarRuntime& rt);
bool startupStartDataXBar(PellamarRuntime& rt);
bool startupInitCoreDataManager(PellamarRuntime& rt);
bool startupRegisterDrugManager(PellamarRuntime& rt);
bool startupStartHardwareLink(PellamarRuntime& rt);
bool startupStartCoreService(PellamarRuntime& rt);
bool startupInitLogActivity(PellamarRuntime& rt);
bool startupStartScenarioEngine(PellamarRuntime& rt);
bool startupStartSimulationEngine(PellamarRuntime& rt);
bool startupStartLogEngine(PellamarRuntime& rt);
bool start_davoz_adaptor(PellamarRuntime& rt);
// The DAVOZ adaptor's discovery group and port (host order): PELLAMAR_DAVOZ_GROUP (a multicast
// address "a.b.c.d", 224.0.0.0 to 239.255.255.255) and PELLAMAR_DAVOZ_PORT (1..65535, decimal
// digits) when set, else 224.7.7.7 and 28995. A value that is neither is refused with a WARNING
// and that half keeps its default.
void davozDiscoverySettings(uint32_t* group, uint16_t* port);
// The core service's release of the adaptor it owns: unlinked, released, freed.
int release_davoz_adaptor(void* adaptor);
bool start_simulation_engine(PellamarRuntime& rt);

// Asks for the orderly end (from any thread): ends the crossbar's daemon once it runs.
void requestPellamarShutdown(PellamarRuntime& rt);
// One INFO line (on SIGUSR1) with the sessions' agents, the event subscribers and the crossbar's
// lost-message totals; nothing before the start-up ended or once the shutdown began.
void logPellamarStatus(PellamarRuntime& rt);
// SIGTERM or SIGINT to exit: a shutdown still running this long after the signal ends the
// process with exit code 1 and an ERROR naming the threads that did not end. A signal during the
// start-up ends it before its next step (exit 0); the bound covers that too.
constexpr int32_t PELLAMAR_SHUTDOWN_LIMIT_MS = 5000;
// The orderly end after the daemon ended (main thread); 0 when every part ended cleanly.
int shutdownPellamar(PellamarRuntime& rt);

// Pause between the crossbar's start and the core data manager, in milliseconds (5000).
constexpr int32_t STARTUP_CROSSBAR_PAUSE_MS = 5000;

int run_pellamar(int argc, char** argv);
