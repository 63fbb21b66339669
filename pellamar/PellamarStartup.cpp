#include "PellamarStartup.h"

#include "CSLog.h"
#include "DbConnection.h"
#include "Models.h"
#include "ModelFactory.h"
#include "ORVAApplicationProtocolHandlers.h"
#include "ORVACSCompService.h"
#include "ORVACSHACoreServiceLink.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceDAVOZAdaptor.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreServiceJoin.h"
#include "ORVACoreServicePeerJoin.h"
#include "ORVACoreServicePlugins.h"
#include "ORVADataXBar.h"
#include "ORVADrugManager.h"
#include "ORVALogEngine.h"
#include "ORVANudeClientService.h"
#include "ORVAPhy.h"
#include "ORVASERHMService.h"
#include "ORVASimulationEngine.h"
#include "Platform.h"
#include "ScenarioCoreServiceGateway.h"
#include "ScenarioEngine.h"
#include "StartupSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using com_kelmo::CSLOG_ERROR;
using com_kelmo::CSLOG_INFO;
using com_kelmo::CSLOG_WARNING;

namespace {

constexpr const char* kPellamarStartupSource = "Pellamar";

// ---- database operations -------------------------------------------------------------------

const StartupDatabase kDbLayer{db_findAvailableSimulatorType, db_setSimulatorType, db_testDatabase,
                               db_getDatabaseName, db_lastProbeError};
std::mutex g_dbLock;
StartupDatabase g_db = kDbLayer;

StartupDatabase database() {
    std::lock_guard<std::mutex> g(g_dbLock);
    return g_db;
}

const char* nameOf(const StartupDatabase& db, int type) {
    const char* name = db.databaseName(type);
    return name != nullptr ? name : "";
}

// The database client's reason for the last failed test, as the tail of an ERROR line.
std::string causeOf(const StartupDatabase& db) {
    const std::string cause = db.lastError != nullptr ? db.lastError() : std::string();
    return cause.empty() ? std::string() : " " + cause;
}

// ---- lines ---------------------------------------------------------------------------------

std::string dotted(uint32_t ipv4) {
    return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
           std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// The banner's layout: the label padded to 39 characters, ": ", the address, " : ", the port.
void addressLine(const char* label, uint32_t ipv4, int32_t port) {
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << std::left << std::setw(39) << label << std::setw(0) << ": " << dotted(ipv4) << " : "
                               << port;
}

// Whether a socket of `type` could bind ipv4:port now; the reason when it could not. TCP as the
// crossbar's own listeners bind (with address reuse), UDP as the info desk binds (without). The
// listeners bind later, in their daemon threads, where a taken port would go unnoticed by the
// start-up.
bool portFree(int type, uint32_t ipv4, int32_t port, std::string* reason) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    const int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ipv4);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = port > 0 && port <= 65535 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) *reason = port > 0 && port <= 65535 ? std::strerror(errno) : "not a port";
    ::close(s);
    return ok;
}
// Why a listener cannot bind `what` (a port's words, e.g. "RHM port 55580 (TCP)") on ipv4, as the
// start-up says it: an address this machine lacks is no matter of a taken port.
std::string notFreeWords(const std::string& what, uint32_t ipv4, const std::string& reason) {
    if (reason == std::strerror(EADDRNOTAVAIL))
        return "address " + dotted(ipv4) + " is not an address of this machine (" + reason + ")";
    return what + " on " + dotted(ipv4) + " is not free: " + reason;
}

bool tcpPortFree(uint32_t ipv4, int32_t port, std::string* reason) { return portFree(SOCK_STREAM, ipv4, port, reason); }
bool udpPortFree(uint32_t ipv4, int32_t port, std::string* reason) { return portFree(SOCK_DGRAM, ipv4, port, reason); }

bool infoDeskServesChangesSetting() {
    const char* text = std::getenv("PELLAMAR_INFO_DESK_SERVES_CHANGES");
    if (text == nullptr || std::strcmp(text, "0") == 0 || text[0] == '\0') return false;
    if (std::strcmp(text, "1") == 0) {
        CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "PELLAMAR_INFO_DESK_SERVES_CHANGES=1: the info desk serves patient-changing "
                                         "commands to any sender";
        return true;
    }
    CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "PELLAMAR_INFO_DESK_SERVES_CHANGES is neither 0 nor 1: \""
                                  << std::string(text, strnlen(text, 40)) << "\"; the info desk stays read-only";
    return false;
}

// One ERROR for a failed start-up step: the step and its cause.
void stepFailed(const char* step, const std::string& cause) {
    CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start-up step '" << step << "' failed: " << cause;
}

// How long a step waits for a listener's thread to say whether it listens: the crossbar's daemon
// starts a daemon opened after its start at its next pass (some seconds), and a busy machine is slow.
constexpr int32_t kListenerOutcomeWaitMs = 60 * 1000;

// Whether the listener of the crossbar's daemon `slot` listens. Its thread binds and listens
// after the step that opened the daemon has returned, so a port taken after the step's own look
// (a connection of another program that got it as its local port, say) shows only here; the step
// waits for that outcome. False with the cause in *cause when the bind or listen failed, or when
// the thread said nothing in time. `what` names the port as the step's line does. A stop asked
// for meanwhile ends the wait without a cause (the start-up ends before its next step).
bool listenerListens(const PellamarRuntime& rt, int32_t slot, const std::string& what, uint32_t ipv4, int32_t port,
                     std::string* cause) {
    ORVAPhyDaemon* daemon = getORVAPhyDaemon(getORVADataXBarPhy(rt.crossbar), slot);
    ORVAPhyPath* listening = daemon != nullptr ? daemon->path : nullptr;
    if (listening == nullptr) {
        *cause = "the " + what + " has no listener";
        return false;
    }
    // A daemon defined after the crossbar started would wait for the communication daemon's
    // next look (up to five seconds): it is started here at once, as that look would start it
    // (under the table's lock, which the look holds).
    ORVAPhy* phy = getORVADataXBarPhy(rt.crossbar);
    phy->paths.lockTable(&phy->paths);
    if (daemon->slotId >= 0 && daemon->running.load() == 0 && startORVAPhyDaemon(phy, slot) == 0) {
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Communication Daemon [" << daemon->name << "] has started ...";
    }
    phy->paths.unlockTable(&phy->paths);
    int32_t waited = 0;
    int32_t state = listening->state.load();
    while (state < ORVA_PATH_OPENED && waited < kListenerOutcomeWaitMs) {
        if (rt.shutdownRequested.load()) return true;
        sleepORVAUs(10 * 1000);
        waited += 10;
        state = listening->state.load();
    }
    if (state != ORVA_PATH_BROKEN && state >= ORVA_PATH_OPENED) return true;
    if (state < ORVA_PATH_OPENED) {
        *cause = "the listener of " + what + " on " + dotted(ipv4) + " did not say within " +
                 std::to_string(kListenerOutcomeWaitMs / 1000) + " s whether it listens";
        return false;
    }
    // The bind's own error is gone with its thread: the port is looked at again for it.
    std::string reason;
    if (!tcpPortFree(ipv4, port, &reason)) {
        *cause = notFreeWords(what, ipv4, reason);
    } else {
        *cause = "the listener of " + what + " on " + dotted(ipv4) + " could not bind or listen";
    }
    return false;
}

// ---- the orderly end -------------------------------------------------------------------------

// Ends the crossbar's communication daemon: its loop runs while the phy's running flag is set,
// and waitORVADataXBar returns once the thread has left it. The paths and the other parts keep
// running until the core service releases the crossbar.
void endDaemon(ORVADataXBarContext* crossbar) {
    ORVAPhy* phy = getORVADataXBarPhy(crossbar);
    if (phy != nullptr) phy->running.store(0);
}

std::string joined(const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
    return all;
}

// How long the process's threads waited for a processor while runnable, in ms: the largest wait
// of any one thread since `since` (the kernel's per-thread run delay; threads gone since keep the
// largest they reached in `seen`). 0 where the kernel does not keep it.
int64_t processorWaitMs(std::map<std::string, int64_t>& since, std::map<std::string, int64_t>& seen, bool baseline) {
    int64_t largest = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long running = 0, waiting = 0;
        const bool read = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
        std::fclose(f);
        if (!read) continue;
        const int64_t waitedNs = static_cast<int64_t>(waiting);
        if (baseline) {
            since[e->d_name] = waitedNs;
            continue;
        }
        // A thread started after the request waited only since it started.
        const auto from = since.find(e->d_name);
        const int64_t ms = (waitedNs - (from != since.end() ? from->second : 0)) / 1000000;
        int64_t& best = seen[e->d_name];
        best = std::max(best, ms);
    }
    ::closedir(tasks);
    for (const auto& [tid, ms] : seen) largest = std::max(largest, ms);
    return largest;
}

// The wall-clock time a shutdown may take at most whatever the load, past which it is ended as
// stuck even if its threads were left waiting for a processor most of the time.
constexpr int64_t kShutdownWallLimitMs = 60000;

// SIGTERM, SIGINT and SIGUSR1 are blocked in every thread (the mask is set before the first
// thread starts and inherited); this thread alone takes them. After SIGTERM or SIGINT it also
// bounds the end. The bound, PELLAMAR_SHUTDOWN_LIMIT_MS, is of the program's own time: the wall
// time since the request less the time its threads were kept from running by a loaded machine
// (the largest wait for a processor of any one of its threads), so that what is bounded is what
// the program waits for, not its starvation. A shutdown that takes longer, or longer than
// kShutdownWallLimitMs on the wall clock, is reported with the threads still running, and the
// process ends with exit code 1. A shutdown that completes says how long it took both ways.
class SignalWatcher {
public:
    explicit SignalWatcher(PellamarRuntime& rt) : rt_(rt) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~SignalWatcher() {
        done_.store(true);
        // The watcher waits for a signal without a time-out until a shutdown is requested: a
        // SIGUSR1 sent to its own thread ends that wait (with done_ set it logs no status).
        if (thread_.joinable()) {
            pthread_kill(thread_.native_handle(), SIGUSR1);
            thread_.join();
        }
        if (bounded_) {
            const Measure m = measure();
            CSLOG(CSLOG_INFO, kPellamarStartupSource)
                << "Core Service shutdown ended in " << m.ownMs << " ms of its own time (bound "
                << PELLAMAR_SHUTDOWN_LIMIT_MS << " ms; " << m.wallMs << " ms on the wall clock, " << m.waitMs
                << " ms of it waiting for a processor)";
        }
    }

private:
    struct Measure {
        int64_t wallMs = 0;
        int64_t waitMs = 0;
        int64_t ownMs = 0;
    };
    Measure measure() {
        Measure m;
        m.wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_).count();
        m.waitMs = std::min(m.wallMs, processorWaitMs(waitSince_, waitSeen_, false));
        m.ownMs = m.wallMs - m.waitMs;
        return m;
    }

    void run() {
        platform::setCurrentThreadName("signals");
        while (!done_.load()) {
            // Until a shutdown is requested nothing is due but a signal: the wait has no
            // time-out. After it, the end's bound is looked at every 100 ms.
            timespec wait{0, 100 * 1000 * 1000};
            const int signal = bounded_ ? sigtimedwait(&set_, nullptr, &wait) : sigwaitinfo(&set_, nullptr);
            if (signal == SIGUSR1 && !done_.load()) logPellamarStatus(rt_);
            if (signal == SIGTERM || signal == SIGINT) {
                if (!bounded_) {
                    asked_ = std::chrono::steady_clock::now();
                    processorWaitMs(waitSince_, waitSeen_, true);
                }
                if (!rt_.shutdownRequested.load()) {
                    CSLOG(CSLOG_INFO, kPellamarStartupSource) << (signal == SIGTERM ? "SIGTERM" : "SIGINT")
                                               << " received: Core Service shutting down...";
                }
                requestPellamarShutdown(rt_);
                bounded_ = true;
            }
            if (!bounded_ || done_.load()) continue;
            const Measure m = measure();
            if (m.ownMs >= PELLAMAR_SHUTDOWN_LIMIT_MS || m.wallMs >= kShutdownWallLimitMs) {
                CSLOG(CSLOG_ERROR, kPellamarStartupSource)
                    << "Core Service shutdown did not end within " << PELLAMAR_SHUTDOWN_LIMIT_MS
                    << " ms of its own time (" << m.ownMs << " ms of its own, " << m.wallMs << " ms on the wall clock, "
                    << m.waitMs << " ms of it waiting for a processor; at most " << kShutdownWallLimitMs
                    << " ms on the wall clock); threads still running: " << joined(platform::listProcessThreads(true));
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(1);
            }
        }
    }
    PellamarRuntime& rt_;
    sigset_t set_{};
    std::atomic<bool> done_{false};
    // Written by the watcher's thread before done_ is set, read by the destructor after the join.
    bool bounded_ = false;
    std::chrono::steady_clock::time_point asked_{};
    std::map<std::string, int64_t> waitSince_;
    std::map<std::string, int64_t> waitSeen_;
    std::thread thread_;
};

// Ends the process after a failed step: nothing is undone, and the threads started so far are
// not joined, so the process must not run its static destructors under them.
[[noreturn]] void failStartup() {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

// ---- application commands --------------------------------------------------------------------

struct CommandName {
    const char* name;
    ProtocolAction ApplicationProtocolHandlers::*member;
};
#define PELLAMAR_COMMAND(n) CommandName{#n, &ApplicationProtocolHandlers::n}
const CommandName kCommands[] = {
    PELLAMAR_COMMAND(GetPatientList), PELLAMAR_COMMAND(GetSimulatorList), PELLAMAR_COMMAND(GetPatientProfileList),
    PELLAMAR_COMMAND(attach_detach_simulator_to_patient), PELLAMAR_COMMAND(compound_patient),
    PELLAMAR_COMMAND(subscribe_events), PELLAMAR_COMMAND(set_zep_patient_type), PELLAMAR_COMMAND(load_patient),
    PELLAMAR_COMMAND(OpenPatient), PELLAMAR_COMMAND(start_patient), PELLAMAR_COMMAND(speed_patient),
    PELLAMAR_COMMAND(pause_patient), PELLAMAR_COMMAND(save_patient), PELLAMAR_COMMAND(saveas_patient),
    PELLAMAR_COMMAND(stop_patient), PELLAMAR_COMMAND(bookmark_patient), PELLAMAR_COMMAND(rewind_patient),
    PELLAMAR_COMMAND(drug_patient), PELLAMAR_COMMAND(reset_patient), PELLAMAR_COMMAND(resetdrug_patient),
    PELLAMAR_COMMAND(bookmarklist_patient), PELLAMAR_COMMAND(applycond_patient), PELLAMAR_COMMAND(control_labor),
    PELLAMAR_COMMAND(run_training_case), PELLAMAR_COMMAND(simulator_version),
    PELLAMAR_COMMAND(load_system_drug_patref),
};
#undef PELLAMAR_COMMAND

}  // namespace

void setStartupDatabase(const StartupDatabase* db) {
    std::lock_guard<std::mutex> g(g_dbLock);
    g_db = db != nullptr ? *db : kDbLayer;
}

bool determine_simulator_database() {
    StartupSettings& s = g_startupSettings;
    const StartupDatabase db = database();
    if (s.simulatorType == 0 && !s.parallelZepEdition) {
        s.simulatorType = db.findAvailableSimulatorType();
        if (s.simulatorType != 3) {
            // 0 (no database reachable) is taken the same way; the reason is said now, since the
            // steps that then fail cannot know it.
            if (s.simulatorType == 0) {
                CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "No simulator database is reachable." << causeOf(db);
            }
            db.setSimulatorType(nullptr, static_cast<unsigned int>(s.simulatorType));
            CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Determined Database                    : '" << nameOf(db, s.simulatorType)
                                       << "'";
            return true;
        }
        s.parallelZepEdition = true;
        db.setSimulatorType(nullptr, 3);
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Determined Database                    : '" << nameOf(db, 3) << "'";
        if (db.testDatabase(9)) {
            CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Determined Database                    : '" << nameOf(db, 9) << "'";
            db.setSimulatorType(nullptr, 0);
            return true;
        }
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Database Service (" << nameOf(db, 9) << ") is not ready."
                                    << causeOf(db);
        return false;
    }
    if (s.parallelZepEdition) {
        db.setSimulatorType(nullptr, 3);
        if (db.testDatabase(3) && db.testDatabase(9)) {
            db.setSimulatorType(nullptr, 0);
            CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Validated Override for Database           : '" << nameOf(db, s.simulatorType)
                                       << "'";
            return true;
        }
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Database Service (" << nameOf(db, 3) << ") is not ready."
                                    << causeOf(db);
        return false;
    }
    if (db.testDatabase(s.simulatorType)) {
        db.setSimulatorType(nullptr, static_cast<unsigned int>(s.simulatorType));
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Validated Override for Database           : '" << nameOf(db, s.simulatorType)
                                   << "'";
        return true;
    }
    CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Database Service (" << nameOf(db, s.simulatorType) << ") is not ready."
                                << causeOf(db);
    return false;
}

// ---- steps -----------------------------------------------------------------------------------

bool startupInitPhysiologyLibrary(PellamarRuntime&) {
    // The Part ignores the result; a failure is still named (patients would run without tables).
    com_kelmo::model::installPhysiologyModelCatalog();
    if (com_kelmo::model::initPhysiologyLibrary() != 0) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Initialization of the physiology library failed";
    }
    return true;
}

std::string multicastGroupFault(uint32_t groupAddress) {
    if ((groupAddress >> 28) != 0xEu)
        return "-grpip " + dotted(groupAddress) + " is not a multicast address (224.0.0.0 to 239.255.255.255)";
    if ((groupAddress & 0xFFu) == 0)
        return "-grpip " + dotted(groupAddress) +
               " ends in 0, which the crossbar takes for no multicast group at all; give a group whose last "
               "part is 1 to 254";
    return "";
}

bool startupCheckSettings(PellamarRuntime&) {
    const StartupSettings& s = g_startupSettings;
    // Every port derived from the base must be a port: a base near the top would otherwise
    // wrap to a low port when the sockets take 16 bits of it.
    const struct {
        const char* name;
        int32_t port;
    } derived[] = {{"info desk port (UDP)", s.infoDeskPort},
                   {"inter-core-service port (TCP)", s.interCoreServicePort},
                   {"UI-client port (TCP)", s.uiClientPort},
                   {"RHM port (TCP)", s.rhmPort}};
    for (const auto& d : derived) {
        if (d.port < 1 || d.port > 65535) {
            stepFailed("port settings", "port base " + std::to_string(s.portBase) + " puts the " + d.name + " at " +
                                            std::to_string(d.port) + ", outside 1..65535");
            return false;
        }
    }
    if (const std::string fault = multicastGroupFault(s.groupAddress); !fault.empty()) {
        stepFailed("multicast group", fault);
        return false;
    }
    // The listeners the service cannot run without, checked before anything binds.
    std::string reason;
    if (!tcpPortFree(s.serverAddress, s.interCoreServicePort, &reason)) {
        stepFailed("port check", notFreeWords("inter-core-service port " + std::to_string(s.interCoreServicePort) +
                                                  " (TCP)", s.serverAddress, reason));
        return false;
    }
    if (!udpPortFree(s.serverAddress, s.infoDeskPort, &reason)) {
        stepFailed("port check", notFreeWords("info desk port " + std::to_string(s.infoDeskPort) + " (UDP)",
                                              s.serverAddress, reason));
        return false;
    }
    return true;
}

bool startupCreateCoreService(PellamarRuntime& rt) {
    rt.coreService = coreServiceCreate();
    if (rt.coreService == nullptr) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Creation of Core Service Failed";
        return false;
    }
    return true;
}

bool startupInitCoreService(PellamarRuntime& rt) {
    const StartupSettings& s = g_startupSettings;
    // The layers above the core service: the general service, the plugins' components and their
    // agents, the core data manager; then the application layer (the command handlers' binding
    // and the engines' gateway API).
    // With them the core service's look-ups of the general service's tables (peers, patient and
    // simulator entries), the readiness of a peer for remote patients, and the last step of
    // every gateway's registration (the engine's events, the core service's own simulator).
    bool complete = false;
    CoreServiceNeighbours neighbours = cdmProgramNeighbours(&complete);
    if (!complete) CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Core service look-ups not installed";
    neighbours.releaseDAVOZAdaptor = release_davoz_adaptor;
    rt.coreDataManagerJoined = coreServiceJoinCoreDataManagerLayer(rt.coreService, &neighbours) == 0;
    rt.applicationJoined =
        rt.coreDataManagerJoined && coreServiceJoinApplicationLayer(rt.coreService, s.coreServiceId << 16) == 0;
    CoreServiceInitRecord init{};
    init.word[0] = s.coreServiceId << 16;
    init.word[1] = 0;  // the core-service object: the general service is handed it directly
    init.word[2] = 8;
    init.word[3] = 16;
    init.word[4] = static_cast<int32_t>(s.groupAddress);
    init.word[5] = s.generalServicePort;
    init.word[6] = static_cast<int32_t>(s.serverAddress);
    init.word[9] = static_cast<int32_t>(s.serverAddress);
    init.word[10] = s.infoDeskPort;
    if (!rt.applicationJoined || coreServiceInit(rt.coreService, &init) == -1 ||
        coreServiceSetName(rt.coreService, s.coreServiceName) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Initialization of Core Service Failed";
        return false;
    }
    // The info desk answers anyone without a session: patient-changing commands only when the
    // environment asks for it, read-only otherwise. Set before the general service's threads run.
    if (ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(rt.coreService)) {
        gs->infoDeskServesChanges = infoDeskServesChangesSetting() ? 1 : 0;
    }
    return true;
}

bool startupRegisterPlugins(PellamarRuntime& rt) {
    int result = registerCSApplicationServicePlugin(rt.coreService);
    result |= registerCSCoreServicePlugin(rt.coreService);
    result |= registerCompServicePlugin(rt.coreService);
    result |= coreServiceInitEventDistribution(rt.coreService, nullptr);
    if (result == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Core Service Initialization failed";
        return false;
    }
    return true;
}

bool startupRegisterApplicationCommands(PellamarRuntime& rt) {
    // The application layer registers the handlers of the commands it carries out. A command
    // without a handler is not answered; the line below names those of this build.
    ApplicationProtocolHandlers handlers{};
    if (coreServiceRegisterApplicationCommands(rt.coreService, &handlers) != 0) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Core Service Initialization failed";
        return false;
    }
    std::string missing;
    for (const CommandName& c : kCommands) {
        if (handlers.*(c.member) != nullptr) continue;
        if (!missing.empty()) missing += ", ";
        missing += c.name;
    }
    if (!missing.empty()) CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Application commands not part of this build: " << missing;
    return true;
}

bool startupInitDataXBar(PellamarRuntime& rt) {
    const StartupSettings& s = g_startupSettings;
    ORVADataXBarInitArgs args{};
    args.nodeAddress = s.coreServiceId << 16;
    args.nodeType = 4;
    const size_t nameLength = strnlen(s.coreServiceName, sizeof args.nodeName - 1);
    std::memcpy(args.nodeName, s.coreServiceName, nameLength);
    args.nodeName[nameLength] = '\0';
    args.groupBaseIPv4 = s.groupAddress;
    args.groupBasePort = static_cast<uint16_t>(s.crossbarGroupPort);
    args.interfaceIPv4 = s.serverAddress;
    if (coreServiceInitDataXBar(rt.coreService, &args) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Data Cross Bar Initialization failed!";
        return false;
    }
    rt.crossbar = coreServiceGetDataXBar(rt.coreService);
    // The UI-client listener runs before the core service offers its services: a client that
    // comes meanwhile waits for them (its request held) instead of being refused.
    setORVADataXBarServicesStarting(rt.crossbar, 1);
    return true;
}

bool startupOpenDataXBarListeners(PellamarRuntime& rt) {
    const StartupSettings& s = g_startupSettings;
    addressLine("Multicast group IP address", s.groupAddress, s.signallingPort);
    if (openORVADataXBarUDPSignallingDaemon(rt.crossbar, &s.groupAddress, static_cast<uint16_t>(s.signallingPort),
                                            &s.serverAddress) == -1) {
        return false;
    }
    addressLine("Server IP address", s.serverAddress, s.interCoreServicePort);
    std::string reason;
    if (!tcpPortFree(s.serverAddress, s.interCoreServicePort, &reason)) {
        stepFailed("inter-core-service listener",
                   notFreeWords("inter-core-service port " + std::to_string(s.interCoreServicePort) + " (TCP)",
                                s.serverAddress, reason));
        return false;
    }
    if (openORVADataXBarTCPDaemon(rt.crossbar, &s.serverAddress, static_cast<uint16_t>(s.interCoreServicePort)) == -1) {
        return false;
    }
    if (s.advertiseAddress != 0) {
        addressLine("Advertise Server IP address", s.advertiseAddress, s.interCoreServicePort);
        if (advertiseORVADataXBarTCPDaemon(rt.crossbar, &s.advertiseAddress) == -1) return false;
    }
    // Without its UI-client listener no instructor can reach the service: a failed start-up step.
    addressLine("Nude Client Server IP address", s.serverAddress, s.uiClientPort);
    if (!tcpPortFree(s.serverAddress, s.uiClientPort, &reason)) {
        stepFailed("UI-client listener", notFreeWords("UI-client port " + std::to_string(s.uiClientPort) + " (TCP)",
                                                      s.serverAddress, reason));
        return false;
    }
    if (openORVADataXBarNudeClientDaemon(rt.crossbar, &s.serverAddress, static_cast<uint16_t>(s.uiClientPort)) < 0) {
        stepFailed("UI-client listener", "the Nude Client Server cannot listen on " + dotted(s.serverAddress) + " : " +
                                             std::to_string(s.uiClientPort));
        return false;
    }
    if (s.advertiseAddress != 0) {
        addressLine("Advertise Nude Client IP address", s.advertiseAddress, s.uiClientPort);
        if (advertiseORVADataXBarNudeClientDaemon(rt.crossbar, &s.advertiseAddress) < 0) {
            CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Advertise Nude Client failed for " << dotted(s.advertiseAddress);
        }
    }
    return true;
}

bool startupStartDataXBar(PellamarRuntime& rt) {
    if (startORVADataXBar(rt.crossbar) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start Data Cross Bar failed!";
        return false;
    }
    rt.startedCrossbar.store(rt.crossbar);
    // The listeners bind on their own threads, which the start has just begun: a port taken
    // since the listeners' step looked at it ends the start-up here, as it would have there.
    const StartupSettings& s = g_startupSettings;
    std::string cause;
    if (!listenerListens(rt, ORVA_PHY_SLOT_TCP,
                         "inter-core-service port " + std::to_string(s.interCoreServicePort) + " (TCP)", s.serverAddress,
                         s.interCoreServicePort, &cause)) {
        stepFailed("inter-core-service listener", cause);
        return false;
    }
    if (!listenerListens(rt, ORVA_PHY_SLOT_NUDE_CLIENT,
                         "UI-client port " + std::to_string(s.uiClientPort) + " (TCP)", s.serverAddress, s.uiClientPort,
                         &cause)) {
        stepFailed("UI-client listener", cause);
        return false;
    }
    // A stop asked for before the daemon ran is carried out now.
    if (rt.shutdownRequested.load()) endDaemon(rt.crossbar);
    // The pause ends early when a stop is asked for: the start-up ends at its next step.
    for (int32_t waited = 0; waited < STARTUP_CROSSBAR_PAUSE_MS && !rt.shutdownRequested.load(); waited += 50) {
        sleepORVAUs(50 * 1000);
    }
    return true;
}

bool startupInitCoreDataManager(PellamarRuntime& rt) {
    const StartupSettings& s = g_startupSettings;
    CoreDataManagerInitRecord record{0, s.coreServiceId << 16, 0, 32, 32, 0, 0, rt.coreService};
    if (coreServiceInitCoreDataManager(rt.coreService, &record) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Core Data Manager Initialization failed!";
        return false;
    }
    return true;
}

bool startupRegisterDrugManager(PellamarRuntime& rt) {
    // The plugin's load (bank table and system banks) runs in the core service's start.
    const DrugManagerInitData init{0, g_startupSettings.coreServiceId << 16, 0, rt.coreService};
    if (registerORVADrugManager(rt.coreService, &init) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Core Service Drug Manager Initialization failed";
        return false;
    }
    return true;
}

bool startupStartHardwareLink(PellamarRuntime& rt) {
    if (g_startupSettings.edition != 0) return true;
    SimulatorTypeRecord record{};
    if (!db_getDefaultSimulatorType(&record)) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Could not determine active simulator";
        return false;
    }
    if (record.engineKind != 0) return true;
    if (!start_davoz_adaptor(rt)) return false;
    if (record.id == 3 || record.id == 9) {
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Started DAVOZ Adaptor for ZEP";
    } else {
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Started DAVOZ Adaptor for " << record.name;
    }
    return true;
}

void davozDiscoverySettings(uint32_t* group, uint16_t* port) {
    if (group == nullptr || port == nullptr) return;
    *group = CSHA_DISCOVERY_GROUP;
    *port = CSHA_DISCOVERY_PORT;
    if (const char* text = std::getenv("PELLAMAR_DAVOZ_GROUP"); text != nullptr) {
        in_addr address{};
        const uint32_t value = inet_pton(AF_INET, text, &address) == 1 ? ntohl(address.s_addr) : 0;
        if ((value >> 28) == 0xEu) {
            *group = value;
        } else {
            CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "PELLAMAR_DAVOZ_GROUP is not a multicast address: \""
                                          << std::string(text, strnlen(text, 40)) << "\"";
        }
    }
    if (const char* text = std::getenv("PELLAMAR_DAVOZ_PORT"); text != nullptr) {
        uint32_t value = 0;
        bool digits = text[0] != '\0';
        for (const char* p = text; *p != '\0' && digits; ++p) {
            digits = *p >= '0' && *p <= '9' && (value = value * 10 + static_cast<uint32_t>(*p - '0')) <= 65535;
        }
        if (digits && value >= 1) {
            *port = static_cast<uint16_t>(value);
        } else {
            CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "PELLAMAR_DAVOZ_PORT is not a port (1..65535): \""
                                          << std::string(text, strnlen(text, 40)) << "\"";
        }
    }
}

bool start_davoz_adaptor(PellamarRuntime& rt) {
    // The core service's adaptor (created here when it has none, and then owned by it): the
    // discovery group and port (224.7.7.7:28995 unless the settings move them), linked to the
    // core data manager, then started.
    auto* adaptor = static_cast<CSHAHIDEPAdaptor*>(coreServiceGetDAVOZAdaptor(rt.coreService));
    bool ready = true;
    if (adaptor == nullptr) {
        adaptor = cshaNewDAVOZAdaptor();
        if (adaptor != nullptr && coreServiceSetDAVOZAdaptor(rt.coreService, adaptor, true) != 0) {
            cshaDeleteDAVOZAdaptor(adaptor);
            adaptor = nullptr;
        }
        ready = adaptor != nullptr;
    }
    CSHAHIDEPAdaptorInit init{CSHA_DISCOVERY_GROUP, CSHA_DISCOVERY_PORT, rt.coreService};
    davozDiscoverySettings(&init.groupAddress, &init.groupPort);
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << "DAVOZ discovery group " << dotted(init.groupAddress) << ":" << init.groupPort;
    if (!ready || cshaInitDAVOZAdaptor(adaptor, &init) != 0 || cshaLinkCoreService(adaptor) != 0) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "DAVOZ Adaptor Initialization failed!";
        return false;
    }
    if (cshaStartDAVOZAdaptor(adaptor) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "DAVOZ Adaptor start-up failed!";
        return false;
    }
    return true;
}

int release_davoz_adaptor(void* record) {
    auto* adaptor = static_cast<CSHAHIDEPAdaptor*>(record);
    if (adaptor == nullptr) return -1;
    int result = 0;
    // Still linked (a start-up that failed half way): the link goes before the adaptor.
    if (cshaGetAdaptorCoreService(adaptor) != nullptr) result |= cshaUnlinkCoreService(adaptor);
    result |= cshaReleaseDAVOZAdaptor(adaptor);
    cshaDeleteDAVOZAdaptor(adaptor);
    return result;
}

bool startupStartCoreService(PellamarRuntime& rt) {
    if (coreServiceStart(rt.coreService, nullptr) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start Core Service failed!";
        const std::string cause = coreServiceStartFailure(rt.coreService);
        stepFailed("core service start", cause.empty() ? "a part of the core service did not start, and said no cause" : cause);
        return false;
    }
    // The core data manager's expired-session watcher runs from the core service's start.
    if (coreServiceStartCoreDataManager(rt.coreService) != 0) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start of the expired-session watcher failed";
    }
    return true;
}

bool startupInitLogActivity(PellamarRuntime&) {
    // Results ignored.
    if (g_startupSettings.parallelZepEdition) {
        db_initLogActivity(9);
        db_initLogActivity(3);
    } else {
        db_initLogActivity(0);
    }
    return true;
}

bool startupStartScenarioEngine(PellamarRuntime& rt) {
    // The engine reaches its patients through the core service's gateway calls.
    ScenarioEngine* engine = allocScenarioEngine();
    if (engine == nullptr) return false;
    const ScenarioPatientGateway gateway = scenarioCoreServiceGateway(rt.coreService);
    if (initScenarioEngine(engine, rt.coreService, &gateway) == -1) {
        freeScenarioEngine(engine);
        return false;
    }
    rt.scenarioEngine = engine;
    // The result is ignored; a failure is named.
    if (startScenarioEngine(engine, nullptr) != 0) CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start Scenario Engine failed";
    return true;
}

bool startupStartSimulationEngine(PellamarRuntime& rt) {
    if (g_startupSettings.edition != 0) return start_simulation_engine(rt);
    SimulatorTypeRecord record{};
    if (!db_getDefaultSimulatorType(&record)) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Could not determine active simulator";
        return false;
    }
    if (record.engineKind == 0) return true;
    return start_simulation_engine(rt);
}

constexpr int32_t kDefaultSimulationModule = 255;  // ORVAman

// The module id of the simulator the engine serves: the database's active simulator type, or
// the edition option (a type the database does not know gives the edition's own id).
bool chooseSimulationModule(int32_t* mask) {
    StartupSettings& s = g_startupSettings;
    SimulatorTypeRecord record{};
    if (s.edition == 0) {
        if (!db_getDefaultSimulatorType(&record)) {
            CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Unable to determine Simulation Engine type from the database";
            return false;
        }
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Initializing " << record.name << " Simulation Engine";
        s.edition = record.engineKind;
        *mask = record.idMask;
        return true;
    }
    if (!db_getSimulatorTypeRecord(s.edition, &record)) {
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Overriding Simulation Engine type: " << s.edition;
        *mask = db_engineKindToIdMask(s.edition);
        return true;
    }
    if (!record.active) {
        SimulatorTypeRecord active{};
        if (!db_getDefaultSimulatorType(&active)) {
            CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Database has no active simulator type";
            return false;
        }
        CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "Overriding database simulator type " << active.name << " with "
                                      << record.name;
    } else {
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Initializing " << record.name << " Simulation Engine";
    }
    *mask = record.idMask;
    return true;
}

bool start_simulation_engine(PellamarRuntime& rt) {
    const StartupSettings& s = g_startupSettings;
    ORVASimulationEngine* engine = allocORVASimulationEngine();
    if (engine == nullptr) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Create  Simulation Engine failed";
        return false;
    }
    ORVAArray modules{};
    if (initORVAArrayOf<SEModuleEntry>(&modules, 4, 2) != 0) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Initialize Simulation Engine Control failed";
        return false;
    }
    int32_t mask = 0;
    if (!chooseSimulationModule(&mask)) {
        freeORVAArray(&modules);
        return false;
    }
    // A simulator kind without a module of its own runs the ORVAman module.
    if (mask == 0) mask = kDefaultSimulationModule;
    const SEModuleEntry entry{mask, {}};
    if (modules.insert(&modules, -1, &entry) != 0) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Initialize Simulation Engine Control failed";
        freeORVAArray(&modules);
        return false;
    }
    ORVASimulationEngineInit init{s.coreServiceId, 0, &modules, {}};
    const int initialised = initORVASimulationEngine(engine, &init);
    freeORVAArray(&modules);
    if (initialised == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Initialize Simulation Engine failed";
        return false;
    }
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Simulation Engine Control Initialized Successfully";
    rt.simulationEngine = engine;
    attachORVASimulationEngineCoreService(engine, rt.coreService);
    // The RHM server does not stop the start-up, but a server that cannot start is named as a
    // step of its own, before the start-up says it is running: its listener binds later, on
    // its own thread, so a taken port is looked for here, and the listener's own outcome is
    // waited for (a port taken between the two shows only there).
    std::string reason;
    const std::string rhmWords = "RHM port " + std::to_string(s.rhmPort) + " (TCP)";
    if (!tcpPortFree(s.rhmAddress, s.rhmPort, &reason)) {
        stepFailed("RHM server", notFreeWords(rhmWords, s.rhmAddress, reason));
    } else if (startORVASimulationEngineRHMService(engine, &s.rhmAddress, s.rhmPort) != 0) {
        stepFailed("RHM server", "the RHM service did not start on " + dotted(s.rhmAddress) + " : " +
                                     std::to_string(s.rhmPort));
    } else if (!listenerListens(rt, RHM_DAEMON_SLOT, rhmWords, s.rhmAddress, s.rhmPort, &reason)) {
        stepFailed("RHM server", reason);
    }
    if (s.rhmAdvertiseAddress != 0 &&
        advertiseORVASimulationEngineRHMService(engine, &s.rhmAdvertiseAddress, s.rhmPort) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Advertise simulation engine RHM daemon failed";
        return false;
    }
    if (startORVASimulationEngine(engine) == -1) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start Simulation Engine failed";
        return false;
    }
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Simulation Engine Control Started Successfully sime = " << std::hex
                               << reinterpret_cast<uintptr_t>(engine) << std::dec;
    return true;
}

bool startupStartLogEngine(PellamarRuntime& rt) {
    const int32_t id = coreServiceGetId(rt.coreService);
    ORVALogEngine* engine = allocORVALogEngine();
    if (engine == nullptr) return false;
    const LogEngineSettings settings{id, id, 5000};
    if (initORVALogEngine(engine, &settings) == -1) {
        delete engine;
        return false;
    }
    rt.logEngine = engine;
    attachORVALogEngineCoreService(engine, makeLogEngineCoreServiceLink(rt.coreService));
    // The result is ignored; a failure is named.
    if (startORVALogEngine(engine) != 0) CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Start Log Engine failed";
    return true;
}

// ---- end -------------------------------------------------------------------------------------

void logPellamarStatus(PellamarRuntime& rt) {
    std::lock_guard<std::mutex> g(rt.statusLock);
    if (!rt.running.load() || rt.coreService == nullptr || rt.crossbar == nullptr) return;
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(rt.coreService);
    const int32_t subscribers = edcCountSubscribers(coreServiceGetEventDistributionCenter(rt.coreService));
    ORVADataXBarLossCounters lost{};
    getORVADataXBarLossCounters(rt.crossbar, &lost);
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Core Service status: application agents " << cdgsCountServiceAgents(gs, 3)
                               << ", core-service agents " << cdgsCountServiceAgents(gs, 2) << ", event subscribers "
                               << subscribers << ", lost messages: no route or agent " << lost.unroutable
                               << ", not delivered " << lost.queueDrops << ", refused " << lost.refused;
}

void requestPellamarShutdown(PellamarRuntime& rt) {
    rt.shutdownRequested.store(true);
    ORVADataXBarContext* crossbar = rt.startedCrossbar.load();
    if (crossbar != nullptr) endDaemon(crossbar);
}

namespace {

// What the engines still owe for the patients stopped at the end: the scenarios the scenario
// engine holds open (it ends a stopped patient's scenarios, each with its stop and close) and
// what the log engine has not finished (patients logged, scenarios open, stopped patients
// waiting for their scenarios' ends).
int32_t owedEndRows(PellamarRuntime& rt) {
    int32_t owed = rt.scenarioEngine != nullptr ? countOpenScenarios(rt.scenarioEngine) : 0;
    if (rt.logEngine != nullptr) {
        owed += countLogEnginePatients(&rt.logEngine->patientManager);
        owed += countLEGSOwedEnds(&rt.logEngine->generalService);
    }
    return owed;
}

// The scenario engine ends a stopped patient's scenarios on its next main-loop round (100 ms),
// the log engine writes their rows as their events come: the wait takes half the bound of the
// whole end, the rest is left to the parts that stop after it.
constexpr auto kEndRowsWait = std::chrono::milliseconds(PELLAMAR_SHUTDOWN_LIMIT_MS / 2);
constexpr auto kEndRowsPoll = std::chrono::milliseconds(20);

// An orderly end stops the patients while the crossbar and the engines still run, so that their
// stop rows and those of their scenarios are written before the log engine stops. Bounded: what
// is still owed when the wait runs out is said, and the end goes on.
void stopPatientsWithTheirRows(PellamarRuntime& rt) {
    if (rt.coreService == nullptr || !rt.coreDataManagerJoined) return;
    if (rt.scenarioEngine != nullptr) setScenarioEngineServiceEnding(rt.scenarioEngine);
    const int32_t stopped = coreServiceStopPatients(rt.coreService);
    if (stopped > 0) CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Stopped " << stopped << " patient(s)";
    const auto deadline = std::chrono::steady_clock::now() + kEndRowsWait;
    int32_t owed = owedEndRows(rt);
    while (owed > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kEndRowsPoll);
        owed = owedEndRows(rt);
    }
    if (owed > 0) {
        CSLOG(CSLOG_WARNING, kPellamarStartupSource)
            << "Core Service shutdown: " << owed << " end(s) of patients or scenarios not logged within "
            << kEndRowsWait.count() << " ms; the log engine stops without them";
    }
}

}  // namespace

int shutdownPellamar(PellamarRuntime& rt) {
    int result = 0;
    // Each part that does not end cleanly is named; the end goes on with the next.
    auto part = [&result](const char* name, int rc) {
        if (rc == 0) return;
        CSLOG(CSLOG_WARNING, kPellamarStartupSource) << "Core Service shutdown: " << name << " did not end cleanly (" << rc << ")";
        result = -1;
    };
    ORVALogEngine* engine = rt.logEngine;
    // The log engine's patient worker reads the values of its patient sessions, which go with the
    // patients and the core service's gateways: its rounds end before any patient stops. The log
    // engine's event path (general service, generator) keeps running, so the rows of the patients'
    // and scenarios' ends are still written below, stamped with the times last heard.
    if (engine != nullptr) part("log engine patient manager", stopLogEnginePatientManager(&engine->patientManager));
    // The simulators are disconnected (their threads joined, their detach logged) while their
    // patients and the general service still exist, and before the patients stop: a patient's
    // stop step runs under the patient's exclusive lock, and a detach from there would ask for the
    // same lock again and join simulator threads that may wait for it. Unlinked first, so that no
    // stop reaches the adaptor; the record itself goes with the core service.
    if (rt.coreService != nullptr) {
        if (auto* adaptor = static_cast<CSHAHIDEPAdaptor*>(coreServiceGetDAVOZAdaptor(rt.coreService))) {
            if (cshaGetAdaptorCoreService(adaptor) != nullptr) part("DAVOZ adaptor link", cshaUnlinkCoreService(adaptor));
            part("DAVOZ adaptor", cshaReleaseDAVOZAdaptor(adaptor));
        }
    }
    stopPatientsWithTheirRows(rt);
    if (engine != nullptr) {
        part("log engine general service", stopORVALogEngineGeneralService(&engine->generalService));
        part("log generator", stopORVALogGenerator(&engine->generator));
    }
    // The engines' threads end before the core service goes: each reads its gateway's channel
    // and the simulation engine's detach closes its session through the core service.
    if (rt.simulationEngine != nullptr) part("simulation engine", stopORVASimulationEngine(rt.simulationEngine));
    if (rt.scenarioEngine != nullptr) part("scenario engine", stopScenarioEngine(rt.scenarioEngine));
    if (rt.coreService != nullptr) {
        if (rt.coreDataManagerJoined) {
            // A patient started during the wait for the end rows is stopped here, unlogged.
            const int32_t stopped = coreServiceStopPatients(rt.coreService);
            if (stopped > 0) CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Stopped " << stopped << " patient(s)";
            // The gateways' receive threads deliver to the plugin services: they end first.
            part("engine gateways", coreServiceReleaseGateways(rt.coreService));
            part("general service and plugin services", coreServiceStopNetworkParts(rt.coreService));
        }
        part("core service", coreServiceRelease(rt.coreService));
        if (rt.applicationJoined) part("application layer", coreServiceLeaveApplicationLayer(rt.coreService));
        if (rt.coreDataManagerJoined) part("core data manager layer", coreServiceLeaveCoreDataManagerLayer(rt.coreService));
        coreServiceDelete(rt.coreService);
        rt.coreService = nullptr;
        rt.crossbar = nullptr;
        rt.startedCrossbar.store(nullptr);
    }
    // After the core service's release: its gateways wake the engines' channels when they stop.
    if (rt.simulationEngine != nullptr) {
        // The release frees the engine; the core service it was attached to is gone.
        rt.simulationEngine->coreService = nullptr;
        part("simulation engine release", releaseORVASimulationEngine(rt.simulationEngine));
        rt.simulationEngine = nullptr;
    }
    if (rt.scenarioEngine != nullptr) {
        freeScenarioEngine(rt.scenarioEngine);
        rt.scenarioEngine = nullptr;
    }
    if (engine != nullptr) {
        part("log generator release", releaseORVALogGenerator(&engine->generator));
        part("log engine general service release", releaseORVALogEngineGeneralService(&engine->generalService));
        part("log engine endpoint", releaseORVAPhyChannel(&engine->endpoint));
        delete engine;
        rt.logEngine = nullptr;
    }
    return result;
}

int run_pellamar(int argc, char** argv) {
    if (argv == nullptr) return 0;
    if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
        std::printf("%s\n", PELLAMAR_VERSION);
        std::fflush(stdout);
        return 0;
    }
    // Threads that run before the start-up creates any are the runtime's (a ThreadSanitizer
    // build has a background thread, started at the first thread creation): the check for
    // threads left at the end leaves them out.
#if defined(__SANITIZE_THREAD__)
    std::thread([] {}).join();
#endif
    const std::vector<std::string> runtimeThreads = platform::listProcessThreads(true);
    // The stop signals are held from here on (the signal watcher below takes them up, those that
    // came meanwhile included): a SIGTERM while the settings are read ends the start-up at its
    // first step instead of killing the process outright.
    {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    StartupSettings& s = g_startupSettings;
    s.serverAddress = 0;
    s.advertiseAddress = 0;
    s.rhmAddress = 0;
    s.groupAddress = 0xEF00007Bu;
    platform::getHostName(s.coreServiceName, static_cast<int>(sizeof(s.coreServiceName)));
    parse_command_line("Pellamar", argc, argv);
    apply_default_core_service_name();
    log_banner();

    PellamarRuntime rt;
    // Before the first thread of the core service starts (they inherit the blocked signals).
    auto signals = std::make_unique<SignalWatcher>(rt);
    using Step = bool (*)(PellamarRuntime&);
    const Step steps[] = {
        startupCheckSettings,
        [](PellamarRuntime&) { return determine_simulator_database(); },
        startupInitPhysiologyLibrary,
        startupCreateCoreService,
        startupInitCoreService,
        startupRegisterPlugins,
        startupRegisterApplicationCommands,
        startupInitDataXBar,
        startupOpenDataXBarListeners,
        startupStartDataXBar,
        startupInitCoreDataManager,
        startupRegisterDrugManager,
        startupStartHardwareLink,
        startupStartCoreService,
        startupInitLogActivity,
        startupStartScenarioEngine,
        startupStartSimulationEngine,
        startupStartLogEngine,
    };
    for (Step step : steps) {
        // SIGTERM or SIGINT during the start-up ends it before its next step. Nothing is undone
        // (as after a failed step: the parts started so far hold no patient and no session yet),
        // and the process ends with exit code 0, as an orderly end would.
        if (rt.shutdownRequested.load()) {
            CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Start-up ended by the stop asked for during it; Core Service stopped";
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
        }
        if (!step(rt)) failStartup();
    }
    if (rt.shutdownRequested.load()) {
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Start-up ended by the stop asked for during it; Core Service stopped";
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    // Every service is offered: a request for one that is not is refused from here on.
    setORVADataXBarServicesStarting(rt.crossbar, 0);
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Core Service started and running...";

    rt.running.store(true);

    waitORVADataXBar(rt.crossbar);
    const bool asked = rt.shutdownRequested.load();
    if (!asked) CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Data Cross Bar communication daemon ended unexpectedly";
    {
        // A status line being written finishes before the parts it reads go.
        std::lock_guard<std::mutex> g(rt.statusLock);
        rt.running.store(false);
    }
    const int ended = shutdownPellamar(rt);
    (void)ended;  // each part that did not end cleanly was named
    signals.reset();
    // Every thread was joined by the parts' stops; a detached one may take a moment to leave.
    auto ours = [&runtimeThreads] {
        std::vector<std::string> threads = platform::listProcessThreads(true);
        threads.erase(std::remove_if(threads.begin(), threads.end(),
                                     [&](const std::string& t) {
                                         return std::find(runtimeThreads.begin(), runtimeThreads.end(), t) !=
                                                runtimeThreads.end();
                                     }),
                      threads.end());
        return threads;
    };
    std::vector<std::string> left = ours();
    for (int i = 0; i < 50 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = ours();
    }
    if (!left.empty()) {
        CSLOG(CSLOG_ERROR, kPellamarStartupSource) << "Core Service shutdown left " << left.size()
                                    << " thread(s) running: " << joined(left);
        CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Core Service stopped";
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(1);
    }
    CSLOG(CSLOG_INFO, kPellamarStartupSource) << "Core Service stopped";
    return asked ? 0 : 1;
}
