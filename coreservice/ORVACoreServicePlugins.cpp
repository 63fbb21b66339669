#include "ORVACoreServicePlugins.h"

#include "CSFailureCause.h"
#include "CSLog.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreService.h"
#include "ORVAInterServiceProtocol.h"
#include "ORVARateLimit.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kCoreServicePluginsSource = "ORVACoreServicePlugin";

// A patient id or an address as the tools and the other refusal lines write it: 0x%08X.
std::string pluginPatientText(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

int compareWord(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareAgentKeys(const void* a, const void* b) {
    CSPluginAgentKey x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    int c = compareWord(x.patient, y.patient);
    if (c == 0) c = compareWord(x.peer, y.peer);
    if (c == 0) c = compareWord(x.connection, y.connection);
    return c;
}

ORVACoreService* coreServiceOf(ORVAService* service) {
    return service == nullptr ? nullptr : static_cast<ORVACoreService*>(getORVAServiceOwner(service));
}

// The published agent at `index`, read under the table's lock (null while it is being started
// or once its end was taken).
CSServiceAgent* agentAt(ORVAService* service, int32_t index) {
    service->agents.lockTable(&service->agents);
    auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, index));
    CSServiceAgent* agent = slot != nullptr && slot->agent != nullptr && slot->agent->published ? slot->agent : nullptr;
    service->agents.unlockTable(&service->agents);
    return agent;
}

// The key of an agent whose end is decided: it matches no session's key (its connection id may
// be given to the next client before the agent is gone) and no patient, but keeps its slot.
void keyAsEnding(ORVAService* service, int32_t index) {
    const CSPluginAgentKey ending{index, INT_MIN, index, INT_MIN};
    updateORVAServiceAgent(service, index, &ending);
}

// Asks the general service's housekeeping thread to remove the agent at `index` (its session
// ended); once per agent. Under the table's lock.
int queueAgentEnd(ORVAService* service, int32_t index, CSServiceAgent* agent) {
    if (agent->ending.exchange(true)) return 0;
    keyAsEnding(service, index);
    ORVACoreService* cs = coreServiceOf(service);
    if (cs == nullptr || cs->neighbours.queueAgentEvent == nullptr ||
        cs->neighbours.queueAgentEvent(cs->generalService, getORVAServiceId(service), index) != 0) {
        return -1;
    }
    return 0;
}

// The agents taken out of their slots and not yet freed. An agent lets go of its patients' data
// agents only as it is dropped, so a patient that goes must wait for the drops under way that may
// still hold it (a session that ended just before the patient's stop is dropped by the
// housekeeping thread while the stop runs). `patient` is the agent's key patient; INT_MAX for an
// agent that may hold any patient (an application's).
class DropsUnderWay {
public:
    void begin(const ORVAService* service, const CSServiceAgent* agent, int32_t patient) {
        std::lock_guard<std::mutex> guard(lock_);
        drops_.push_back(Drop{service, agent, patient, std::this_thread::get_id()});
    }
    void end(const CSServiceAgent* agent) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            std::erase_if(drops_, [agent](const Drop& d) { return d.agent == agent; });
            ++ended_;
        }
        done_.notify_all();
    }
    // How many drops have ended so far: a caller that reads it before looking at the table and
    // then waits past it cannot miss a slot given back in between.
    uint64_t ended() {
        std::lock_guard<std::mutex> guard(lock_);
        return ended_;
    }
    // Waits until a drop ends after `seen` (true), or `limit` passes (false).
    bool waitPast(uint64_t seen, std::chrono::steady_clock::duration limit) {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, limit, [&] { return ended_ != seen; });
    }
    // False when a drop that may hold the patient is still under way at the deadline. Drops made
    // by the calling thread itself are not waited for (a drop that releases a mirror stops it).
    bool waitFor(const ORVAService* service, int32_t patient, std::chrono::milliseconds limit) {
        const auto self = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, limit, [&] {
            return std::none_of(drops_.begin(), drops_.end(), [&](const Drop& d) {
                return d.service == service && d.by != self && (d.patient == patient || d.patient == INT_MAX);
            });
        });
    }

private:
    struct Drop {
        const ORVAService* service;
        const CSServiceAgent* agent;
        int32_t patient;
        std::thread::id by;
    };
    std::mutex lock_;
    std::condition_variable done_;
    std::vector<Drop> drops_;
    uint64_t ended_ = 0;
};

DropsUnderWay& dropsUnderWay() {
    static DropsUnderWay drops;
    return drops;
}

// The slots of `service` that may come back without any client's doing: agents whose end is
// decided, agents still being started (live soon, or dropped as their client left), and published
// agents whose client has already closed its connection while the crossbar has not yet told the
// service (a loaded machine's reader may come to the close only later). A new client waits for
// these rather than being refused.
int32_t departedAgents(ORVAService* service) {
    std::vector<std::pair<ORVADataXBarContext*, int32_t>> live;
    int32_t departed = 0;
    service->agents.lockTable(&service->agents);
    const int32_t slots = service->agents.getSlotCount(&service->agents);
    for (int32_t i = 0; i < slots; ++i) {
        auto* key = static_cast<const CSPluginAgentKey*>(service->agents.keys.getById(&service->agents.keys, i));
        if (key == nullptr || key->index < 0) continue;
        auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, i));
        if (slot == nullptr || slot->agent == nullptr || slot->agent->ending.load()) {
            ++departed;
        } else if (!slot->agent->published) {
            // Still being started: soon live (its client then looked at like the others) or
            // dropped, its client having left meanwhile.
            ++departed;
        } else if (slot->agent->crossbar != nullptr) {
            live.emplace_back(slot->agent->crossbar, slot->agent->connection);
        }
    }
    service->agents.unlockTable(&service->agents);
    // The sockets are looked at without the table's lock (the crossbar's locks come first on the
    // path that closes a session).
    for (const auto& [crossbar, connection] : live)
        if (orvaDataXBarConnectionPeerGone(crossbar, connection)) ++departed;
    return departed;
}

// How long a client that finds every slot taken waits for the slots of departed clients to be
// given back before it is refused (the program's own work: joining the agents' threads).
constexpr std::chrono::seconds kEndingSlotWait{5};

// One try to enter `key` in the agents table, and why it failed, decided under the table's lock
// together with the add: the table full (every slot reserved), the key already held by another
// agent (`holder`, its slot), or neither (no memory for the entry).
struct AgentAdd {
    enum Outcome { Added, Full, KeyTaken, Failed };
    Outcome outcome = Failed;
    int32_t index = -1;
    int32_t holder = -1;
};

AgentAdd tryAddAgent(ORVAService* service, const CSPluginAgentKey& key) {
    AgentAdd result;
    CSPluginAgentKey entered = key;
    service->agents.lockTable(&service->agents);
    result.index = addORVAServiceAgent(service, &entered);
    if (result.index >= 0) {
        result.outcome = AgentAdd::Added;
    } else {
        const CSPluginAgentKey probe = key;
        result.holder = service->agents.findResourceByKey(&service->agents, &probe);
        if (result.holder >= 0) {
            result.outcome = AgentAdd::KeyTaken;
        } else if (countORVAServiceAgents(service) >= CS_PLUGIN_MAX_AGENTS) {
            result.outcome = AgentAdd::Full;
        }
    }
    service->agents.unlockTable(&service->agents);
    return result;
}

// Refusals a client can repeat as fast as it likes, logged per sender address (a few lines per
// 10 s each, the rest counted and said as "[N more]").
ORVASenderRateLimit& refusalLog() {
    static ORVASenderRateLimit log(kCoreServicePluginsSource);
    return log;
}

void logRefusal(const std::string& peer, const std::string& line) {
    int64_t heldBack = 0;
    if (!refusalLog().due(orvaSenderOf(peer), line, &heldBack)) return;
    com_kelmo::CSLog entry(com_kelmo::CSLOG_WARNING, kCoreServicePluginsSource, __LINE__, 0);
    entry.stream() << line;
    if (heldBack > 0) entry.stream() << " [" << heldBack << " more]";
}

// The cause said for a client whose session's connection closed while its agent was being started.
constexpr const char* kClosedBeforeStart = "the session's connection closed before its agent started";

// How long a patient's removal waits for the drops under way; a drop only joins threads.
constexpr std::chrono::milliseconds kDropWait{2000};

// The agents of one patient a stop took out of their slots on this thread while it holds the
// patient's lock (csPluginDeferAgentDrops): ended by the stop once it has let the lock go.
struct DeferredDrops {
    bool active = false;
    int32_t patient = INT_MAX;
    struct Taken {
        ORVAService* service;
        int32_t index;
        CSServiceAgent* agent;
    };
    std::vector<Taken> taken;
    std::vector<ORVAService*> services;  // whose other drops of the patient are waited for at the end
};

thread_local DeferredDrops t_deferredDrops;

// The patient hooks deferred on this thread, innermost last (csPluginDeferPatientHooks): a stop's
// agent-drop deferral inside the exclusive action that runs it has a frame of its own.
struct DeferredHooks {
    int32_t patient;
    std::vector<std::function<void()>> hooks;
};
thread_local std::vector<DeferredHooks> t_deferredHooks;

// Runs the hooks of the innermost frame of `patientId` (the caller holds no lock of it), and
// pops the frame when `pop`. A hook may open and close frames of its own: the hooks are moved out
// first, so nothing of the frame table is held while they run.
void runHookFrame(int32_t patientId, bool pop) {
    for (size_t i = t_deferredHooks.size(); i-- > 0;) {
        if (t_deferredHooks[i].patient != patientId) continue;
        std::vector<std::function<void()>> hooks = std::move(t_deferredHooks[i].hooks);
        if (pop) {
            t_deferredHooks.erase(t_deferredHooks.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            t_deferredHooks[i].hooks.clear();
        }
        for (const auto& hook : hooks)
            if (hook) hook();
        return;
    }
}

// The innermost frame of `patientId` has hooks waiting.
bool hooksWaiting(int32_t patientId) {
    for (size_t i = t_deferredHooks.size(); i-- > 0;)
        if (t_deferredHooks[i].patient == patientId) return !t_deferredHooks[i].hooks.empty();
    return false;
}

// Takes the published agent at `index` out of its slot under the table's lock: the caller alone
// then ends it (dropAgent), and until it has, a removal of the agent's patient waits for it. `onlyEnding`: only an agent whose removal was asked for (a queued
// end never takes the next agent of a reused slot). The key entry stays, re-keyed so that the
// ending agent's connection or patient no longer matches a new session's key, until dropAgent
// frees the slot.
CSServiceAgent* takeAgent(ORVAService* service, int32_t index, bool onlyEnding, CSPluginAgentKey* keyOut) {
    service->agents.lockTable(&service->agents);
    auto* slot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, index));
    CSServiceAgent* agent = slot != nullptr ? slot->agent : nullptr;
    if (agent == nullptr || !agent->published || (onlyEnding && !agent->ending.load())) {
        service->agents.unlockTable(&service->agents);
        return nullptr;
    }
    if (keyOut != nullptr) *keyOut = CSPluginAgentKey{index, agent->keyPeer, agent->connection, agent->keyPatient};
    agent->published = false;
    if (!agent->ending.exchange(true)) keyAsEnding(service, index);
    dropsUnderWay().begin(service, agent, agent->keyPatient);
    const CSServiceAgentSlot empty{nullptr};
    service->agents.setResourceRecord(&service->agents, index, &empty);
    service->agents.unlockTable(&service->agents);
    return agent;
}

// The tree every plugin agent answers with: under the fan-out top, the application protocol
// (plain messages from instructor applications) and the inter-service protocol carrying it
// (messages relayed by other services).
int buildAgentTree(CSServiceAgent* agent) {
    ProtocolAgentNode application{};
    if (initApplicationProtocolAgent(&application, agent) != 0) return -1;
    ProtocolAgentNode carried{};
    if (initApplicationProtocolAgent(&carried, agent) != 0) {
        protocolAgentRelease(&application);
        return -1;
    }
    ProtocolAgentNode inter{};
    int result = initInterServiceProtocolAgent(&inter, agent);
    result |= protocolAgentAddChild(&inter, &carried);
    result |= protocolAgentAddChild(&agent->topAgent, &inter);
    result |= protocolAgentAddChild(&agent->topAgent, &application);
    return result == 0 ? 0 : -1;
}

// An agent that ends leaves the event distribution centre with it: nothing is relayed to an
// address that is gone (or, later, to whoever takes its slot).
void forgetAgentSubscriptions(ORVACoreService* cs, const CSServiceAgent* agent) {
    EventDistributionCenter* centre = cs != nullptr ? coreServiceGetEventDistributionCenter(cs) : nullptr;
    if (centre != nullptr) edcRemoveAgentSubscriptions(centre, csServiceAgentGetAddress(agent));
    // The engines that address agents by what they remember forget it too, before the agent's
    // slot (and so its address) is given back.
    coreServiceTellAgentEnded(cs, csServiceAgentGetAddress(agent));
}

// Ends an agent taken out of its slot (takeAgent) or never published: no new delivery can
// reach it, so once its subscriptions are forgotten and the deliveries under way are over, its
// threads are joined, its parts released, its slot given back and the agent freed. Every step is
// taken whatever the one before gave; `failed`, when given, is appended each step that did not
// succeed with its result (empty when the drop returns 0), so that a log line can say which.
int dropAgent(ORVAService* service, int32_t index, CSServiceAgent* agent, std::string* failed = nullptr) {
    auto say = [failed](const char* step, int ret, const std::string& detail = std::string()) {
        if (failed == nullptr || ret == 0) return;
        if (!failed->empty()) *failed += "; ";
        *failed += std::string(step) + " ret " + std::to_string(ret);
        if (!detail.empty()) *failed += " (" + detail + ")";
    };
    ORVACoreService* cs = coreServiceOf(service);
    forgetAgentSubscriptions(cs, agent);
    csServiceAgentWaitForHolds(agent);
    // Before the connection closes (its close tells the peer what became of the agent's patient),
    // while the agent's send thread still runs.
    int result = 0;
    if (cs != nullptr && cs->neighbours.finishAgentKind != nullptr && agent->kindData != nullptr) {
        const int finished = cs->neighbours.finishAgentKind(cs, agent);
        say("finishing its kind's part", finished);
        result |= finished;
    }
    std::string stopFailed;
    const int stopped = csServiceAgentStop(agent, &stopFailed);
    say("its stop", stopped, stopFailed);
    result |= stopped;
    if (cs != nullptr && cs->neighbours.releaseAgentKind != nullptr && agent->kindData != nullptr) {
        const int released = cs->neighbours.releaseAgentKind(cs, agent);
        say("releasing its kind's part", released);
        result |= released;
    }
    const int freed = csServiceAgentRelease(agent);
    say("releasing its channel and protocol tree", freed);
    result |= freed;
    // Under the agents table's lock: a session opened on another thread inserts into it.
    const CSServiceAgentSlot empty{nullptr};
    service->agents.lockTable(&service->agents);
    service->agents.setResourceRecord(&service->agents, index, &empty);
    const int removed = removeORVAServiceAgent(service, index);
    service->agents.unlockTable(&service->agents);
    say("giving back its slot", removed);
    result |= removed;
    dropsUnderWay().end(agent);
    delete agent;
    return result;
}

// Shared by both connects: a slot keyed by `key`, an agent bound to the connection and started,
// and only then published. Any failure logs an ERROR, frees the slot and gives -1, so the crossbar
// refuses the session. A close of the session while the agent starts is kept (closedEarly) and
// queues the agent's removal as soon as it is published.
int connectAgent(ORVAService* service, ORVADataXBarContext* crossbar, CSPluginAgentKey key, int32_t connection,
                 int32_t peerValue, const char* what) {
    ORVACoreService* cs = coreServiceOf(service);
    const auto asked = std::chrono::steady_clock::now();
    // Who asked, taken while the request's connection is surely known: a client that leaves
    // while its session is opened is still named by its address and port (and limited as that
    // sender), not by a connection id that is gone.
    const std::string peer = describeORVADataXBarConnectionPeer(crossbar, connection);
    // A full table counts only live sessions: while some of its slots belong to clients that are
    // gone (their agents still being ended by the housekeeping thread), the new client waits for
    // one of them to be given back instead of being refused. Each try says, with the add, why it
    // failed (a slot given back between a failed add and a later look would otherwise make a full
    // table look like a taken key).
    AgentAdd added = tryAddAgent(service, key);
    int32_t ending = 0;
    const auto slotDeadline = std::chrono::steady_clock::now() + kEndingSlotWait;
    while (added.outcome == AgentAdd::Full) {
        const uint64_t seen = dropsUnderWay().ended();
        // The departed are counted before the next try, never after it: a slot given back
        // between a failed try and the count would leave the count at 0 and refuse the client
        // beside a free slot. Counted first, a slot given back later is found by the try.
        ending = departedAgents(service);
        added = tryAddAgent(service, key);
        if (added.outcome != AgentAdd::Full) break;
        const auto left = slotDeadline - std::chrono::steady_clock::now();
        if (ending == 0 || left <= std::chrono::steady_clock::duration::zero()) break;
        dropsUnderWay().waitPast(seen, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    const int32_t index = added.index;
    if (index < 0) {
        // A full table is a refusal the peer's user should hear of; the crossbar's failed
        // handshake then closes the connection.
        std::ostringstream line;
        line << what << " refused a session from " << peer << ": ";
        if (added.outcome == AgentAdd::Full) {
            line << "all " << CS_PLUGIN_MAX_AGENTS << " agents are in use";
            if (ending > 0)
                line << " (" << ending << " of them by clients that left and were not given back within "
                     << kEndingSlotWait.count() << " s)";
        } else if (added.outcome == AgentAdd::KeyTaken) {
            line << "its key (peer " << pluginPatientText(key.peer) << ", connection " << key.connection
                 << ") is taken by another agent (agent " << added.holder << ")";
        } else {
            line << "its agent could not be entered in the service's table";
        }
        // How long the client waited for its refusal, by the program's own clock from when the
        // request reached the service (the promise is 1 s when no slot is being given back).
        line << " (after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
             << " ms)";
        logRefusal(peer, line.str());
        return -1;
    }
    auto* agent = new (std::nothrow) CSServiceAgent();
    if (agent == nullptr) {
        removeORVAServiceAgent(service, index);
        logRefusal(peer, std::string(what) + " refused a session from " + peer + ": no memory for its agent");
        return -1;
    }
    agent->index = index;
    agent->serviceType = getORVAServiceId(service);
    agent->keyPeer = key.peer;
    agent->keyPatient = key.patient;
    agent->peer = peer;
    {
        // In its slot, unpublished: a close of the session finds it and marks it (closedEarly).
        const CSServiceAgentSlot slot{agent};
        service->agents.lockTable(&service->agents);
        service->agents.setResourceRecord(&service->agents, index, &slot);
        service->agents.unlockTable(&service->agents);
    }
    const CSServiceAgentInit init{service, connection, 0, 0, 0, 0, 0};
    const char* failed = "its channel and protocol tree could not be made";
    int result = csServiceAgentInit(agent, &init, cs);
    if (result == 0) result = buildAgentTree(agent);
    if (result == 0 && cs != nullptr && cs->neighbours.initAgentKind != nullptr) {
        failed = "its kind's part could not be made";
        result = cs->neighbours.initAgentKind(cs, agent, peerValue, key.patient);
    }
    if (result == 0) {
        failed = "its connection is closed or gone";
        result = csServiceAgentBindConnection(agent, crossbar, connection);
    }
    if (result == 0) {
        failed = "its threads could not be started";
        result = csServiceAgentStart(agent, nullptr);
    }
    if (result != 0) {
        // Mostly a client that left while its session was being opened.
        std::ostringstream line;
        line << what << " refused a session from " << peer << " (agent " << index << "): " << failed;
        logRefusal(peer, line.str());
        if (agent->crossbar != nullptr) setORVADataXBarConnectionOwner(agent->crossbar, connection, nullptr);
        agent->crossbar = nullptr;  // the crossbar closes a refused session's connection itself
        dropAgent(service, index, agent);
        return -1;
    }
    service->agents.lockTable(&service->agents);
    agent->published = true;
    const bool closed = agent->closedEarly;
    if (closed) queueAgentEnd(service, index, agent);
    service->agents.unlockTable(&service->agents);
    if (closed) {
        // Its client left before it could be answered: said like a refusal (its ending is then
        // not said again as a session's end).
        std::ostringstream line;
        line << what << " refused a session from " << peer << " (agent " << index << "): " << kClosedBeforeStart;
        logRefusal(peer, line.str());
    }
    return index;
}

ORVAService* buildService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar, int32_t type,
                          const char* name, int32_t keySize, ORVACompareFunction compare) {
    const std::string named = std::string("'") + name + "'";
    if (cs == nullptr || crossbar == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        com_kelmo::csSetFailureCause(named + (cs == nullptr ? " has no core service" : " has no crossbar"));
        return nullptr;
    }
    const bool allocated = service == nullptr;
    if (allocated) service = new (std::nothrow) ORVAService();
    if (service == nullptr) {
        com_kelmo::csSetFailureCause(named + ": no memory for its record");
        return nullptr;
    }
    ServiceDescriptor d{};
    d.serviceId = type;
    d.typeWord = -1;
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.maxAgents = CS_PLUGIN_MAX_AGENTS;
    d.agentRecordSize = sizeof(CSServiceAgentSlot);
    d.agentKeySize = keySize;
    d.compare = compare;
    d.owner = cs;
    d.crossbar = crossbar;
    if (initORVAService(service, &d) == 0) {
        service->openSession = pluginOpenSession;
        service->closeSession = pluginCloseSession;
        if (registerORVADataXBarService(crossbar, type, service) == type) return service;
        com_kelmo::csSetFailureCause(named + ": the crossbar did not register it as service " + std::to_string(type) +
                                     " (its table of services is full or not made)");
        releaseORVAService(service, nullptr);
    } else {
        com_kelmo::csSetFailureCause(named + ": its table of " + std::to_string(CS_PLUGIN_MAX_AGENTS) +
                                     " agents could not be made");
    }
    if (allocated) delete service;
    return nullptr;
}

// An agent still in its slot when the service is destroyed (never published: its start failed
// half-way or the destroy came first): stopped, its kind part released (as dropAgent does) and
// freed.
int releaseAgentRecord(ORVAService* service, void* record) {
    auto* slot = static_cast<CSServiceAgentSlot*>(record);
    if (slot->agent == nullptr) return 0;
    int result = csServiceAgentStop(slot->agent);
    ORVACoreService* cs = coreServiceOf(service);
    forgetAgentSubscriptions(cs, slot->agent);
    if (cs != nullptr && cs->neighbours.releaseAgentKind != nullptr && slot->agent->kindData != nullptr) {
        result |= cs->neighbours.releaseAgentKind(cs, slot->agent);
    }
    result |= csServiceAgentRelease(slot->agent);
    delete slot->agent;
    slot->agent = nullptr;
    return result;
}

int destroyService(ORVAService* service, int32_t type) {
    if (service == nullptr) return -1;
    int result = 0;
    if (service->crossbar != nullptr) result |= unregisterORVADataXBarService(service->crossbar, type) < 0 ? -1 : 0;
    // Every agent is ended by the one thread that takes it: here, or a thread that took it
    // before (a patient's stop, the end of a session). The table is freed only once those are
    // done too (their slots given back), within the shutdown's bound.
    if (service->agents.getSlotCount != nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        for (;;) {
            std::vector<std::pair<int32_t, CSServiceAgent*>> taken;
            service->agents.lockTable(&service->agents);
            const int32_t slots = service->agents.getSlotCount(&service->agents);
            for (int32_t i = 0; i < slots; ++i) {
                if (CSServiceAgent* agent = takeAgent(service, i, false, nullptr)) taken.emplace_back(i, agent);
            }
            service->agents.unlockTable(&service->agents);
            for (auto& [index, agent] : taken) result |= dropAgent(service, index, agent);
            // A reserved slot left: an agent another thread is ending, or one being started.
            service->agents.lockTable(&service->agents);
            const int32_t ending = countORVAServiceAgents(service);
            service->agents.unlockTable(&service->agents);
            if (ending <= 0) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                CSLOG(com_kelmo::CSLOG_ERROR, kCoreServicePluginsSource)
                    << ending << " agents of service " << type << " still ending when the service is released";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result |= releaseORVAService(service, releaseAgentRecord);
    return result;
}

int destroyApplicationService(ORVAService* service) { return destroyService(service, 3); }
int destroyCoreService(ORVAService* service) { return destroyService(service, 2); }

const ServiceComponentDescriptor kApplicationDescriptor{3,
                                                        nullptr,
                                                        3,
                                                        appServicePluginConnect,
                                                        appServicePluginDisconnect,
                                                        buildCSApplicationService,
                                                        destroyApplicationService,
                                                        0};
const ServiceComponentDescriptor kCoreDescriptor{2,
                                                 nullptr,
                                                 2,
                                                 coreServicePluginConnect,
                                                 coreServicePluginDisconnect,
                                                 buildCSCoreService,
                                                 destroyCoreService,
                                                 0};

int registerDescriptor(ORVACoreService* cs, const ServiceComponentDescriptor* d) {
    if (cs == nullptr || cs->neighbours.registerComponent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    return cs->neighbours.registerComponent(cs->generalService, d);
}

// Marks {service, patient} as having its mirror's agent opened for as long as it lives; waits
// first while another thread opens the same one.
class OpeningMirror {
public:
    OpeningMirror(ORVAService* service, int32_t patientId) : key_(service, patientId) {
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [this] { return std::find(open_.begin(), open_.end(), key_) == open_.end(); });
        open_.push_back(key_);
    }
    ~OpeningMirror() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_.erase(std::find(open_.begin(), open_.end(), key_));
        }
        done_.notify_all();
    }
    OpeningMirror(const OpeningMirror&) = delete;
    OpeningMirror& operator=(const OpeningMirror&) = delete;

private:
    std::pair<ORVAService*, int32_t> key_;
    static inline std::mutex lock_;
    static inline std::condition_variable done_;
    static inline std::vector<std::pair<ORVAService*, int32_t>> open_;
};

}  // namespace

const ServiceComponentDescriptor* csApplicationServiceDescriptor() { return &kApplicationDescriptor; }
const ServiceComponentDescriptor* csCoreServiceDescriptor() { return &kCoreDescriptor; }
int registerCSApplicationServicePlugin(ORVACoreService* cs) { return registerDescriptor(cs, &kApplicationDescriptor); }
int registerCSCoreServicePlugin(ORVACoreService* cs) { return registerDescriptor(cs, &kCoreDescriptor); }

ORVAService* buildCSApplicationService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar) {
    return buildService(cs, service, crossbar, 3, "CS Application Service", sizeof(CSPluginAgentKey), compareAgentKeys);
}

ORVAService* buildCSCoreService(ORVACoreService* cs, ORVAService* service, ORVADataXBarContext* crossbar) {
    return buildService(cs, service, crossbar, 2, "CS Core Service", sizeof(CSPluginAgentKey), compareAgentKeys);
}

int pluginOpenSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    ORVACoreService* cs = coreServiceOf(service);
    if (cs == nullptr || context == nullptr || request == nullptr || cs->neighbours.findComponent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    ServiceComponentDescriptor* slot = cs->neighbours.findComponent(cs->generalService, getORVAServiceId(service));
    if (slot == nullptr || slot->connect == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    if (context->kind != 0 || request->serviceType != slot->sessionType) {
        // Limited per sender like the service's other refusals (a client can repeat it at will).
        const std::string peer = describeORVADataXBarConnectionPeer(context->crossbar, request->connection);
        std::ostringstream line;
        line << "Service " << getORVAServiceId(service) << " refused a session from " << peer << ": it asked for type "
             << request->serviceType << " (kind " << context->kind << "), this service takes type "
             << slot->sessionType;
        logRefusal(peer, line.str());
        return -1;
    }
    return slot->connect(service, context->crossbar, request->peerValue, request->connection);
}

int pluginCloseSession(ORVAService* service, const ORVASessionContext* context, const ORVASessionRequest* request) {
    ORVACoreService* cs = coreServiceOf(service);
    if (cs == nullptr || context == nullptr || request == nullptr || cs->neighbours.findComponent == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    const int32_t serviceId = getORVAServiceId(service);
    ServiceComponentDescriptor* slot = cs->neighbours.findComponent(cs->generalService, serviceId);
    if (slot == nullptr || slot->disconnect == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    if (context->kind != 0 || request->serviceType != slot->sessionType) return -1;
    if (request->agentIndex < 0) return request->agentIndex;
    // Under the table's lock: an agent still starting is marked, and its connect queues the
    // removal once it publishes it; a published one is queued now. One removal per agent,
    // however often its session is closed.
    service->agents.lockTable(&service->agents);
    auto* agentSlot = static_cast<CSServiceAgentSlot*>(getORVAServiceEntryAt(service, request->agentIndex));
    CSServiceAgent* agent = agentSlot != nullptr ? agentSlot->agent : nullptr;
    int result = request->agentIndex;
    if (agent != nullptr && !agent->published) {
        agent->closedEarly = true;
    } else if (agent != nullptr && !agent->ending.load()) {
        if (queueAgentEnd(service, request->agentIndex, agent) != 0) {
            result = -1;
        } else {
            // The normal end of a session, said once by its disconnect when the agent is gone;
            // here only a trace.
            CSLOG(com_kelmo::CSLOG_TRACE, kCoreServicePluginsSource)
                << "Session of agent " << request->agentIndex << " closed: its end is queued";
        }
    }
    service->agents.unlockTable(&service->agents);
    return result;
}

int appServicePluginConnect(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue,
                            int32_t connection) {
    return connectAgent(service, crossbar, CSPluginAgentKey{0, peerValue, connection, INT_MAX}, connection, peerValue,
                        "Application Service");
}

int coreServicePluginConnect(ORVAService* service, ORVADataXBarContext* crossbar, int32_t peerValue,
                             int32_t connection) {
    return connectAgent(service, crossbar, CSPluginAgentKey{0, peerValue, connection, INT_MAX}, connection, peerValue,
                        "Core Service");
}

// The queued end of a session (the general service's housekeeping thread): the agent at `index`
// is removed only if it is the one whose session ended (a slot since given to a new session
// keeps its agent) and no other thread took it first.
int appServicePluginDisconnect(ORVAService* service, void*, int32_t index) {
    CSServiceAgent* agent = takeAgent(service, index, true, nullptr);
    if (agent == nullptr) return 0;
    // A session whose client left before it was answered was said by its refusal's WARNING.
    const bool said = agent->closedEarly;
    // Named by its client (the agent is freed by the drop).
    const std::string client = agent->peer.empty() ? std::string() : " (client " + agent->peer + ")";
    std::string failed;
    const int result = dropAgent(service, index, agent, &failed);
    // A session's normal end is one calm line; an agent that did not end cleanly is a WARNING,
    // which says the steps that failed.
    if (result != 0)
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServicePluginsSource)
            << "Application Service session ended, but removing its agent " << index << " failed (remove agent "
            << index << " ret " << result << "): " << failed << client;
    else if (!said)
        CSLOG(com_kelmo::CSLOG_INFO, kCoreServicePluginsSource)
            << "Application Service session ended: agent " << index << " removed" << client;
    return result;
}

int coreServicePluginDisconnect(ORVAService* service, void*, int32_t index) {
    // The key entry names the agent's patient and the peer it was made for.
    CSPluginAgentKey key{};
    CSServiceAgent* agent = takeAgent(service, index, true, &key);
    if (agent == nullptr) return 0;
    const int32_t coreServiceId = agent->coreServiceId;
    const bool said = agent->closedEarly;  // its refusal's WARNING said it
    std::string failed;
    int result = dropAgent(service, index, agent, &failed);
    const int32_t patient = key.patient;
    const int32_t patientNode = static_cast<int32_t>(static_cast<uint32_t>(patient) & 0xFFFF0000u);
    if (result == 0 && patient != INT_MAX && patientNode != coreServiceId && patientNode == key.peer) {
        ORVACoreService* cs = coreServiceOf(service);
        result = cs != nullptr && cs->neighbours.stopPatient != nullptr ? cs->neighbours.stopPatient(cs, patient) : -1;
        if (result != 0) failed = "stopping its mirrored patient " + pluginPatientText(patient) + " ret " + std::to_string(result);
    }
    // A session's normal end is one calm line; an agent or mirrored patient that did not end
    // cleanly is a WARNING.
    if (result != 0)
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServicePluginsSource)
            << "Core Service session ended, but removing its agent " << index << " or stopping its mirrored patient failed (remove agent "
            << index << " ret " << result << "): " << failed;
    else if (!said)
        CSLOG(com_kelmo::CSLOG_INFO, kCoreServicePluginsSource) << "Core Service session ended: agent " << index << " removed, ret 0";
    return result;
}

int coreServicePluginRemovePatientAgents(ORVAService* service, int32_t patientId) {
    if (service == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    // Taken out of their slots under the table lock (each agent ended by one thread only: a
    // queued end of the same session finds its slot empty); stopped and joined outside it, since
    // an agent's threads may need the table while they finish. An agent whose own thread asks
    // (its peer told it the patient stopped) cannot join itself: its end is queued instead.
    // An agent whose session ended keeps its patient (keyPatient) though its key no longer names
    // it: it is taken here too if the housekeeping thread has not taken it yet, and a drop that
    // thread has under way is waited for, so that no agent of the patient outlives it.
    std::vector<std::pair<int32_t, CSServiceAgent*>> gone;
    int result = 0;
    service->agents.lockTable(&service->agents);
    const int32_t slots = service->agents.getSlotCount(&service->agents);
    for (int32_t i = 0; i < slots; ++i) {
        auto* key = static_cast<const CSPluginAgentKey*>(service->agents.keys.getById(&service->agents.keys, i));
        if (key == nullptr || key->index < 0) continue;
        CSServiceAgent* agent = agentAt(service, i);
        if (agent == nullptr || (key->patient != patientId && agent->keyPatient != patientId)) continue;
        if (csServiceAgentOnOwnThread(agent)) {
            result |= queueAgentEnd(service, i, agent);
        } else if (CSServiceAgent* taken = takeAgent(service, i, false, nullptr)) {
            gone.emplace_back(i, taken);
        }
    }
    service->agents.unlockTable(&service->agents);
    DeferredDrops& deferred = t_deferredDrops;
    if (deferred.active && deferred.patient == patientId) {
        // A stop of the patient holds its lock on this thread: an agent's receive thread may be
        // waiting for that lock (a peer's give-back of its subscription), so joining it here would
        // wait for ever. Out of their slots, the agents get no new delivery; the stop ends them,
        // and waits for the other drops, once it has let the lock go.
        for (auto& [index, agent] : gone) deferred.taken.push_back(DeferredDrops::Taken{service, index, agent});
        if (std::find(deferred.services.begin(), deferred.services.end(), service) == deferred.services.end())
            deferred.services.push_back(service);
        return result;
    }
    for (auto& [index, agent] : gone) result |= dropAgent(service, index, agent);
    if (csPluginWaitForAgentDrops(service, patientId) != 0) result = -1;
    return result;
}

void csPluginDeferAgentDrops(int32_t patientId) {
    DeferredDrops& deferred = t_deferredDrops;
    deferred.active = patientId >= 0 && patientId != INT_MAX;
    deferred.patient = deferred.active ? patientId : INT_MAX;
    if (deferred.active) csPluginDeferPatientHooks(patientId);
}

bool csPluginHasDeferredAgentDrops() {
    const DeferredDrops& deferred = t_deferredDrops;
    return !deferred.taken.empty() || !deferred.services.empty() ||
           (deferred.active && hooksWaiting(deferred.patient));
}

int csPluginEndDeferredAgentDrops() {
    DeferredDrops& deferred = t_deferredDrops;
    const int32_t patient = deferred.patient;
    std::vector<DeferredDrops::Taken> taken = std::move(deferred.taken);
    std::vector<ORVAService*> services = std::move(deferred.services);
    deferred.taken.clear();
    deferred.services.clear();
    int result = 0;
    for (const DeferredDrops::Taken& t : taken) result |= dropAgent(t.service, t.index, t.agent);
    for (ORVAService* service : services)
        if (csPluginWaitForAgentDrops(service, patient) != 0) result = -1;
    // The stop's hooks that take the patient's lock (its simulator's detach), with the patient
    // still there; the frame stays open for any hook queued later in the same stop.
    if (deferred.active) runHookFrame(patient, false);
    return result;
}

void csPluginStopDeferringAgentDrops() {
    // Nothing taken is left behind: what is still deferred is ended now (the caller holds no lock
    // an agent's thread waits for once it stops deferring).
    const int result = csPluginHasDeferredAgentDrops() ? csPluginEndDeferredAgentDrops() : 0;
    (void)result;
    if (t_deferredDrops.active) runHookFrame(t_deferredDrops.patient, true);
    t_deferredDrops.active = false;
    t_deferredDrops.patient = INT_MAX;
}

void csPluginDeferPatientHooks(int32_t patientId) { t_deferredHooks.push_back(DeferredHooks{patientId, {}}); }

bool csPluginDeferPatientHook(int32_t patientId, std::function<void()> hook) {
    for (size_t i = t_deferredHooks.size(); i-- > 0;) {
        if (t_deferredHooks[i].patient != patientId) continue;
        t_deferredHooks[i].hooks.push_back(std::move(hook));
        return true;
    }
    return false;
}

void csPluginRunDeferredPatientHooks(int32_t patientId) { runHookFrame(patientId, true); }

int csPluginWaitForAgentDrops(ORVAService* service, int32_t patientId) {
    if (service == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    if (dropsUnderWay().waitFor(service, patientId, kDropWait)) return 0;
    CSLOG(com_kelmo::CSLOG_ERROR, kCoreServicePluginsSource) << "Patient " << pluginPatientText(patientId)
                                           << " goes while an agent of service " << getORVAServiceId(service)
                                           << " that may hold it is still ending after " << kDropWait.count()
                                           << " ms";
    return -1;
}

int csPluginSetAgentPatient(CSServiceAgent* agent, int32_t peer, int32_t patientId) {
    if (agent == nullptr || agent->service == nullptr || agent->index < 0) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return -1;
    }
    ORVAService* service = agent->service;
    int result = 0;
    service->agents.lockTable(&service->agents);
    agent->keyPatient = patientId;
    // An agent whose end is decided keeps its ending key (a new session may take its connection).
    if (!agent->ending.load()) {
        const CSPluginAgentKey key{agent->index, peer, agent->connection, patientId};
        result = updateORVAServiceAgent(service, agent->index, &key);
    }
    service->agents.unlockTable(&service->agents);
    return result;
}

CSServiceAgent* createRemotePatientDataAgent(ORVACoreService* cs, int32_t peerId, int32_t patientId) {
    if (cs == nullptr || cs->neighbours.findService == nullptr || cs->neighbours.peerCoreServiceReady == nullptr) {
        CS_ARGCHECK_TRACE(kCoreServicePluginsSource);
        return nullptr;
    }
    ORVAService* service = cs->neighbours.findService(cs->generalService, 2);
    const int32_t patientNode = static_cast<int32_t>(static_cast<uint32_t>(patientId) & 0xFFFF0000u);
    if (service == nullptr || patientNode != peerId || peerId == coreServiceGetId(cs)) return nullptr;
    if (!cs->neighbours.peerCoreServiceReady(cs->generalService, peerId)) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServicePluginsSource)
            << "Patient " << pluginPatientText(patientId) << " not mirrored: core service "
            << com_kelmo::csCoreServiceName(peerId) << " is not reachable";
        return nullptr;
    }
    CSPluginAgentKey key{0, peerId, -1, patientId};
    // The look-up, the connect and the insert are one step per {service, patient}: a second
    // caller waits for the first and then finds its agent (the connect is made without a lock).
    OpeningMirror opening(service, patientId);
    service->agents.lockTable(&service->agents);
    auto* existing = static_cast<CSServiceAgentSlot*>(findORVAServiceEntry(service, &key));
    // Only a published agent: one still being started is not handed out.
    CSServiceAgent* found =
        existing != nullptr && existing->agent != nullptr && existing->agent->published ? existing->agent : nullptr;
    service->agents.unlockTable(&service->agents);
    if (found != nullptr) return found;
    ORVADataXBarContext* crossbar = getORVAServiceCrossbar(service);
    const ORVADataXBarConnectOptions options{0, 0, 0, 0, 2};
    const int32_t connection = connectORVADataXBar(crossbar, &peerId, &options);
    if (connection < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kCoreServicePluginsSource)
            << "Patient " << pluginPatientText(patientId) << " not mirrored: no connection to core service "
            << com_kelmo::csCoreServiceName(peerId);
        return nullptr;
    }
    // The outgoing agent keeps -1 as its key's connection, so the {peer, patient} look-up
    // above finds it.
    const int32_t index = connectAgent(service, crossbar, key, connection, peerId, "Core Service");
    if (index < 0) {
        disconnectORVADataXBar(crossbar, connection);
        return nullptr;
    }
    CSServiceAgent* agent = agentAt(service, index);
    return agent;
}
