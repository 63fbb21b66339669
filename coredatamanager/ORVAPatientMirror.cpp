#include "ORVAPatientMirror.h"

#include "CSLog.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAApplicationProtocol.h"
#include "ORVACoreDataGeneralService.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreManagerPatient.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceChainActions.h"
#include "ORVACoreServiceEventDistribution.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPatientMirrorSource = "ORVAPatientMirror";
constexpr int64_t kSubscribeItemBytes = 40;  // {period, batch, name[32]}
constexpr int64_t kGrantedItemBytes = 48;    // {handle, period, batch, value, name[32]}
constexpr int64_t kChangeItemBytes = 8;      // {handle, value}

// A patient id as the tools and the other refusal lines write it: 0x%08X.
std::string mirroredPatientText(int32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    return text;
}

// The agents carrying mirrors, by core service and patient. The lock is held while a request
// goes out through an agent, so an agent is never used after cdmForgetMirrorAgent returned.
std::mutex g_mirrorLock;
std::map<std::pair<ORVACoreService*, int32_t>, CSServiceAgent*> g_mirrorAgents;
// The owner's control handles of a mirror's variables, by name (from its answers 263); guarded
// by g_mirrorLock and dropped with the mirror's agent.
std::map<std::pair<ORVACoreService*, int32_t>, std::map<std::string, int32_t>> g_mirrorControl;
// The applications of this core service whose patient agents subscribe a mirror's values (by the
// patient agent), guarded by g_mirrorLock: when the last one leaves, the owner is told.
std::map<std::pair<ORVACoreService*, int32_t>, std::set<const void*>> g_mirrorSubscribers;
// The applications here holding control handles of a mirror (by patient agent: the owner's
// handles each holds), guarded by g_mirrorLock: when the last one lets go, the owner is told.
std::map<std::pair<ORVACoreService*, int32_t>, std::map<const void*, std::set<int32_t>>> g_mirrorControllers;
// The period (us) this core service asked the owner for, for each periodic variable of a mirror
// (by name): the fastest any of its watchers here asked. The owner keeps one subscription per
// variable for the mirror, at the period asked last; a slower watcher asking after a faster one
// must not slow it (each watcher here gets its own period from the mirror). Guarded by
// g_mirrorLock; dropped with the mirror's agent and when its last subscriber leaves.
std::map<std::pair<ORVACoreService*, int32_t>, std::map<std::string, int32_t>> g_mirrorPeriods;
constexpr int64_t kControlItemBytes = 36;         // {period, name[32]}
constexpr int64_t kControlGrantedItemBytes = 44;  // {handle, period, value, name[32]}

int32_t loadWord(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float loadFloat(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putWord(std::vector<uint8_t>& out, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

ORVACoreDataManager* managerOfCore(CorePatientDataServiceAgent* core) {
    if (core == nullptr || core->base == nullptr) return nullptr;
    ORVACoreService* cs = core->base->coreService != nullptr ? core->base->coreService
                                                             : getServiceAgentCoreService(core->base);
    return static_cast<ORVACoreDataManager*>(coreServiceGetCoreDataManager(cs));
}

// Counts a refusal; the first of an agent is logged.
void refuse(CorePatientDataServiceAgent* core, int32_t patientId, const char* why, int64_t items) {
    bool log = false;
    {
        std::lock_guard<std::mutex> guard(core->mirrorLock);
        core->mirrorRefused += items;
        log = !core->mirrorRefusalLogged;
        core->mirrorRefusalLogged = true;
    }
    if (log) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Update of mirrored patient " << mirroredPatientText(patientId) << " refused: " << why;
    }
}

// The mirrored patient a core-service agent carries, read-locked, or null. Unlock with
// cdmReadUnlockPatient(cdm, id) when not null.
ORVACoreManagerPatient* lockMirror(CorePatientDataServiceAgent* core, ORVACoreDataManager* cdm, int32_t* id) {
    *id = core->patientId.load();
    if (cdm == nullptr || *id == INT_MAX ||
        static_cast<int32_t>(static_cast<uint32_t>(*id) & 0xFFFF0000u) == cdm->idBase)
        return nullptr;
    if (cdmReadLockPatient(cdm, *id) == -1) return nullptr;
    ORVACoreManagerPatient* patient = core->patientAgent.controller.patient;
    if (patient == nullptr || cmpGetPatientRef(patient) != *id) {
        cdmReadUnlockPatient(cdm, *id);
        return nullptr;
    }
    return patient;
}

}  // namespace

int cdmRegisterMirrorAgent(CSServiceAgent* agent, int32_t patientId) {
    if (agent == nullptr || agent->coreService == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_mirrorLock);
    g_mirrorAgents[{agent->coreService, patientId}] = agent;
    if (CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent); core != nullptr) {
        std::lock_guard<std::mutex> own(core->mirrorLock);
        core->mirrorAsking = 0;
        core->mirrorEarly.clear();
    }
    return 0;
}

void cdmForgetMirrorAgent(CSServiceAgent* agent) {
    std::lock_guard<std::mutex> guard(g_mirrorLock);
    for (auto it = g_mirrorAgents.begin(); it != g_mirrorAgents.end();) {
        if (it->second != agent) {
            ++it;
            continue;
        }
        g_mirrorControl.erase(it->first);
        g_mirrorSubscribers.erase(it->first);
        g_mirrorPeriods.erase(it->first);
        g_mirrorControllers.erase(it->first);
        it = g_mirrorAgents.erase(it);
    }
}


namespace {

// The asks of mirrors at their owners under way (each holds one of the general service's reply
// slots until its answer or its time-out) and waiting for their turn, by core service; guarded
// by g_askLock. The general service has few reply slots (XSERVICE_REPLY_POOL_CAPACITY) for all
// its requests: without a turn, the first subscriptions of many applications at once took them
// all, and the ones that found none were refused.
std::mutex g_askLock;
std::condition_variable g_askDone;
struct MirrorAsks {
    int32_t underWay = 0;
    int32_t waiting = 0;
};
std::map<ORVACoreService*, MirrorAsks> g_asks;

// Waits for a turn to ask an owner (at most MIRROR_ASK_WAIT_US; at most MIRROR_ASK_WAITERS
// waiting per core service, a further ask is refused at once). The wait holds no lock: the
// condition variable releases g_askLock. True with a turn, which endAsk gives back.
bool beginAsk(ORVACoreService* cs, int32_t patientId) {
    std::unique_lock<std::mutex> guard(g_askLock);
    MirrorAsks& asks = g_asks[cs];
    if (asks.underWay < MIRROR_ASKS_AT_ONCE) {
        ++asks.underWay;
        return true;
    }
    if (asks.waiting >= MIRROR_ASK_WAITERS) {
        const int32_t waiting = asks.waiting;
        guard.unlock();
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Request for mirrored patient " << mirroredPatientText(patientId) << " refused: " << waiting
            << " requests already wait to ask their owners";
        return false;
    }
    ++asks.waiting;
    const bool turn = g_askDone.wait_for(guard, std::chrono::microseconds(MIRROR_ASK_WAIT_US),
                                         [&] { return g_asks[cs].underWay < MIRROR_ASKS_AT_ONCE; });
    MirrorAsks& now = g_asks[cs];
    --now.waiting;
    if (turn) ++now.underWay;
    guard.unlock();
    if (!turn) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Request for mirrored patient " << mirroredPatientText(patientId)
            << " refused: no turn to ask its owner within " << MIRROR_ASK_WAIT_US / 1000 << " ms";
    }
    return turn;
}

void endAsk(ORVACoreService* cs) {
    {
        std::lock_guard<std::mutex> guard(g_askLock);
        auto it = g_asks.find(cs);
        if (it != g_asks.end() && --it->second.underWay <= 0 && it->second.waiting == 0) g_asks.erase(it);
    }
    g_askDone.notify_all();
}

// Sends an application request (`request`: its body, big-endian as an application writes it) to
// the owner of a mirrored patient through the agent that carries the mirror. With `answer`, waits
// for the owner's reply and hands its body (host order) to it; the answer's result, or -1 (no
// agent, no reply in time). Without, the request goes out unanswered: 0 or -1.
//
// With `compose`, the request is made by it under g_mirrorLock, in the same hold as it goes out
// (false: nothing is sent, and the result is 0). Requests sent so go out on the agent's
// connection in the order their state was read: a give-back composed before a subscription can
// never reach the owner after it, and one composed after it sees it.
int32_t askOwner(ORVACoreService* cs, int32_t patientId, int32_t code, std::vector<uint8_t> request,
                 const std::function<int32_t(const uint8_t*, int32_t)>& answer,
                 const std::function<bool(std::vector<uint8_t>&)>& compose = nullptr) {
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    if (request.size() > buffer.size()) return -1;
    // A composed request has no body yet (an empty vector's data may be null).
    if (!request.empty()) std::memcpy(buffer.data(), request.data(), request.size());
    ORVACoreDataGeneralService* gs = nullptr;
    int32_t requester = -1;
    int32_t slot = -1;
    if (!beginAsk(cs, patientId)) return -1;
    struct Turn {
        ORVACoreService* cs;
        ~Turn() { endAsk(cs); }
    } turn{cs};
    {
        std::lock_guard<std::mutex> guard(g_mirrorLock);
        auto it = g_mirrorAgents.find({cs, patientId});
        if (it == g_mirrorAgents.end()) return -1;
        if (compose != nullptr) {
            request.clear();
            if (!compose(request)) return 0;
            if (request.size() > buffer.size() || request.empty()) return -1;
            std::memcpy(buffer.data(), request.data(), request.size());
        }
        CSServiceAgent* agent = it->second;
        ProtocolAgentNode* application =
            protocolAgentFindByPath(&agent->topAgent, XSERVICE_PROTOCOL_ID, APP_PROTOCOL_ID, PROTOCOL_ID_NONE);
        if (application == nullptr) return -1;
        int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
        const int32_t wrapped = appProtoWrapPatientMessage(static_cast<int32_t>(request.size()), &capacity,
                                                           buffer.data(), application, code, 0);
        if (wrapped <= 0) return -1;
        ORVADataXBarMessage message{nullptr, buffer.data(), wrapped};
        gs = coreServiceGetGeneralService(agent->coreService);
        requester = csServiceAgentGetAddress(agent);
        slot = coreServiceAgentSendRequest(agent, &message, 0, MIRROR_SUBSCRIBE_TIMEOUT_US);
    }
    if (slot < 0) return -1;
    int32_t result = 0;
    if (answer != nullptr) {
        result = -1;
        if (cdgsWaitReplySlot(gs, requester, slot) == 0) {
            XServiceMessage reply{};
            reply.message = ORVADataXBarMessage{nullptr, buffer.data(), PROTOCOL_MESSAGE_BUFFER_SIZE};
            if (cdgsReadReplySlot(gs, requester, slot, &reply) >= 8 && reply.message.data != nullptr)
                result = answer(reply.message.data, reply.message.length);
        }
        if (result < 0) {
            CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource) << "Owner of patient " << mirroredPatientText(patientId) << " did not answer";
        }
    }
    cdmAgentForgetReply(gs, slot);
    cdgsReleaseReplySlot(gs, requester, slot);
    return result;
}

// A subscription of the mirror's values at its owner begins: the agent that carries the mirror
// (null when none does) counts it as under way until endSubscribing.
CSServiceAgent* beginSubscribing(ORVACoreService* cs, int32_t patientId) {
    std::lock_guard<std::mutex> guard(g_mirrorLock);
    auto it = g_mirrorAgents.find({cs, patientId});
    CorePatientDataServiceAgent* core = it != g_mirrorAgents.end() ? getCorePatientDataServiceAgent(it->second) : nullptr;
    if (core == nullptr) return nullptr;
    std::lock_guard<std::mutex> own(core->mirrorLock);
    ++core->mirrorAsking;
    return it->second;
}

// The subscription `begun` (what beginSubscribing returned) ended; nothing is done when another
// agent carries the mirror now, or none (the agent may be gone). When the last one under way
// ends, the kept updates of handles that no answer granted are refused.
void endSubscribing(ORVACoreService* cs, int32_t patientId, CSServiceAgent* begun) {
    std::lock_guard<std::mutex> guard(g_mirrorLock);
    auto it = g_mirrorAgents.find({cs, patientId});
    if (begun == nullptr || it == g_mirrorAgents.end() || it->second != begun) return;
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(begun);
    if (core == nullptr) return;
    int64_t ungranted = 0;
    {
        std::lock_guard<std::mutex> own(core->mirrorLock);
        if (core->mirrorAsking > 0) --core->mirrorAsking;
        if (core->mirrorAsking == 0) {
            ungranted = static_cast<int64_t>(core->mirrorEarly.size());
            core->mirrorEarly.clear();
        }
    }
    if (ungranted > 0) refuse(core, patientId, "unknown handle", ungranted);
}

// The owner's answer 263 {patient, count, {handle, period, value, name[32]}...}: each granted
// control handle is recorded under its name and appended to `granted` (44-byte elements). The
// number recorded, or -1.
int32_t learnControlHandles(ORVACoreService* cs, int32_t patientId, const uint8_t* body, int32_t length,
                            ORVAArray* granted, const void* controller) {
    const int32_t count = length >= 8 ? loadWord(body + 4) : -1;
    if (length < 8 || loadWord(body) != patientId || count < 0 ||
        8 + static_cast<int64_t>(count) * kControlGrantedItemBytes > length)
        return -1;
    std::lock_guard<std::mutex> guard(g_mirrorLock);
    auto carrier = g_mirrorAgents.find({cs, patientId});
    if (carrier == g_mirrorAgents.end()) return -1;
    // The mirror gets each granted variable too, so that the application's own control
    // subscription of it finds it there.
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(carrier->second);
    ORVACoreDataManager* cdm = managerOfCore(core);
    int32_t id = INT_MAX;
    ORVACoreManagerPatient* patient = core != nullptr ? lockMirror(core, cdm, &id) : nullptr;
    if (patient == nullptr || id != patientId) {
        if (patient != nullptr) cdmReadUnlockPatient(cdm, id);
        return -1;
    }
    auto& handles = g_mirrorControl[{cs, patientId}];
    int32_t learnt = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* item = body + 8 + static_cast<int64_t>(i) * kControlGrantedItemBytes;
        const int32_t handle = loadWord(item);
        const auto* name = reinterpret_cast<const char*>(item + 12);
        const size_t n = strnlen(name, 32);
        if (handle < 0 || n == 0 || n == 32) continue;
        const std::string variable(name, n);
        cmpAddVariable(patient, variable.c_str());
        if (cmpFindVariableIndex(patient, variable.c_str()) < 0) continue;
        handles[variable] = handle;
        if (granted->insert(granted, -1, item) != 0) continue;
        g_mirrorControllers[{cs, patientId}][controller].insert(handle);
        ++learnt;
    }
    cdmReadUnlockPatient(cdm, id);
    return learnt;
}

}  // namespace

int32_t cdmMirrorSubscribeControlAtOwner(ORVACoreService* cs, int32_t patientId, const uint8_t* body, int32_t length,
                                         ORVAArray* granted, const void* controller) {
    if (cs == nullptr || body == nullptr || controller == nullptr || granted == nullptr || granted->insert == nullptr || granted->elementSize < 44 ||
        length < 8 || loadWord(body) != patientId) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    const int32_t count = loadWord(body + 4);
    if (count <= 0 || 8 + static_cast<int64_t>(count) * kControlItemBytes > length) return -1;
    std::vector<uint8_t> request;
    putWord(request, patientId);
    putWord(request, count);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* item = body + 8 + static_cast<int64_t>(i) * kControlItemBytes;
        putWord(request, loadWord(item));
        request.insert(request.end(), item + 4, item + kControlItemBytes);
    }
    return askOwner(cs, patientId, 7, request, [&](const uint8_t* reply, int32_t bytes) {
        return learnControlHandles(cs, patientId, reply, bytes, granted, controller);
    });
}

int32_t cdmMirrorForwardControl(ORVACoreService* cs, int32_t patientId, int32_t code, const uint8_t* body,
                                int32_t length) {
    if (cs == nullptr || body == nullptr || length < 12 || loadWord(body) != patientId ||
        (code != 8 && code != 56 && code != 18)) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    // Code 18's items carry the change's duration (ms) after the value.
    const int64_t itemBytes = code == 18 ? kChangeItemBytes + 4 : kChangeItemBytes;
    const int32_t count = loadWord(body + 8);
    if (count < 0 || 12 + static_cast<int64_t>(count) * itemBytes > length) return -1;
    std::vector<uint8_t> items;
    int32_t forwarded = 0;
    {
        std::lock_guard<std::mutex> guard(g_mirrorLock);
        auto map = g_mirrorControl.find({cs, patientId});
        for (int32_t i = 0; i < count && map != g_mirrorControl.end(); ++i) {
            const uint8_t* item = body + 12 + static_cast<int64_t>(i) * itemBytes;
            const int32_t handle = loadWord(item);
            bool granted = false;
            for (const auto& [name, owner] : map->second) granted = granted || owner == handle;
            if (!granted || !std::isfinite(loadFloat(item + 4))) continue;
            putWord(items, handle);
            putWord(items, loadWord(item + 4));  // the value's bits
            if (code == 18) putWord(items, loadWord(item + 8));  // the duration; the owner checks it
            ++forwarded;
        }
    }
    if (forwarded < count) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Change of mirrored patient " << mirroredPatientText(patientId) << ": " << (count - forwarded)
            << " item(s) without a control handle of its owner or with a value that is not finite left out";
    }
    if (forwarded == 0) return 0;
    std::vector<uint8_t> request;
    putWord(request, patientId);
    putWord(request, loadWord(body + 4));  // the mode word, as the application sent it
    putWord(request, forwarded);
    request.insert(request.end(), items.begin(), items.end());
    return askOwner(cs, patientId, code, request, nullptr) < 0 ? -1 : forwarded;
}

int cdmMirrorNoteSubscriber(ORVACoreService* cs, int32_t patientId, const void* subscriber) {
    if (cs == nullptr || subscriber == nullptr) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_mirrorLock);
    if (g_mirrorAgents.find({cs, patientId}) == g_mirrorAgents.end()) return -1;
    g_mirrorSubscribers[{cs, patientId}].insert(subscriber);
    return 0;
}

int32_t cdmMirrorSubscriberLeft(ORVACoreService* cs, int32_t patientId, const void* subscriber) {
    if (cs == nullptr || subscriber == nullptr) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_mirrorLock);
        auto subscribers = g_mirrorSubscribers.find({cs, patientId});
        if (subscribers == g_mirrorSubscribers.end() || subscribers->second.erase(subscriber) == 0) return 0;
        if (!subscribers->second.empty()) return 0;
        g_mirrorSubscribers.erase(subscribers);
        g_mirrorPeriods.erase({cs, patientId});
    }
    // Every variable the owner granted to this mirror is given back (code 20 {patient, count,
    // handles}); a later subscription asks the owner again. The give-back is made as it goes out
    // (after this thread's turn to ask): an application that subscribed the mirror meanwhile, or
    // whose subscription at the owner is under way, keeps it, and nothing is given back. (A
    // give-back that reached the owner after the next watcher's subscription took that
    // watcher's variables away at the owner: the watcher got the first value and nothing more.)
    int32_t given = 0;
    const auto compose = [&](std::vector<uint8_t>& request) {
        if (g_mirrorSubscribers.count({cs, patientId}) != 0) return false;
        auto carrier = g_mirrorAgents.find({cs, patientId});
        CorePatientDataServiceAgent* core =
            carrier != g_mirrorAgents.end() ? getCorePatientDataServiceAgent(carrier->second) : nullptr;
        if (core == nullptr) return false;
        std::vector<int32_t> handles;
        {
            std::lock_guard<std::mutex> own(core->mirrorLock);
            if (core->mirrorAsking > 0) return false;
            for (const auto& [handle, index] : core->mirrorHandles) handles.push_back(handle);
            // The handles go back now and are forgotten: the next give-back names only what a
            // later subscription is granted (the owner knows no other), and that subscription
            // learns its handles afresh.
            if (!handles.empty()) {
                core->mirrorGivenBack = std::set<int32_t>(handles.begin(), handles.end());
                core->mirrorHandles.clear();
                for (int32_t handle : handles) core->mirrorAnswered.erase(handle);
            }
        }
        if (handles.empty()) return false;
        putWord(request, patientId);
        putWord(request, static_cast<int32_t>(handles.size()));
        for (int32_t handle : handles) putWord(request, handle);
        given = static_cast<int32_t>(handles.size());
        return true;
    };
    if (askOwner(cs, patientId, 20, {}, nullptr, compose) < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Owner of mirrored patient " << mirroredPatientText(patientId) << " could not be told that its last subscriber here left";
        return -1;
    }
    if (given == 0) return 0;
    CSLOG(com_kelmo::CSLOG_INFO, kPatientMirrorSource)
        << "Mirrored patient " << mirroredPatientText(patientId) << ": its last subscriber here left, " << given
        << " variable(s) given back to its owner";
    return given;
}

int32_t cdmMirrorSubscribeAtOwner(ORVACoreService* cs, int32_t patientId, const uint8_t* body, int32_t length) {
    if (cs == nullptr || body == nullptr || length < 8 || loadWord(body) != patientId) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    const int32_t count = loadWord(body + 4);
    if (count <= 0 || 8 + static_cast<int64_t>(count) * kSubscribeItemBytes > length) return -1;
    // The request goes out as the owner reads an application's: big-endian words, names as given.
    std::vector<uint8_t> request;
    putWord(request, patientId);
    putWord(request, count);
    {
        std::lock_guard<std::mutex> guard(g_mirrorLock);
        std::map<std::string, int32_t>& asked = g_mirrorPeriods[{cs, patientId}];
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* item = body + 8 + static_cast<int64_t>(i) * kSubscribeItemBytes;
            int32_t period = loadWord(item);
            // A periodic request (0 < period < INT_MAX; the other values are modes) goes out at
            // the fastest period a watcher here asked for the variable.
            if (period > 0 && period != INT_MAX) {
                const std::string name(reinterpret_cast<const char*>(item + 8),
                                       ::strnlen(reinterpret_cast<const char*>(item + 8), 32));
                auto known = asked.find(name);
                if (known != asked.end() && known->second < period) {
                    period = known->second;
                } else if (asked.size() < 4096 || known != asked.end()) {
                    asked[name] = period;
                }
            }
            putWord(request, period);
            putWord(request, loadWord(item + 4));
            request.insert(request.end(), item + 8, item + kSubscribeItemBytes);
        }
    }
    // The owner's handles are learnt on the agent's receive thread (cdmMirrorLearnHandles); here
    // only the granted count is read. While the ask is under way, the agent keeps the owner's
    // updates of handles it does not know yet.
    CSServiceAgent* carrier = beginSubscribing(cs, patientId);
    const int32_t granted = askOwner(cs, patientId, 6, request,
                                     [](const uint8_t* reply, int32_t) { return loadWord(reply + 4); });
    endSubscribing(cs, patientId, carrier);
    return granted;
}

int32_t cdmMirrorLearnHandles(CorePatientDataServiceAgent* core, const uint8_t* body, int32_t length) {
    if (core == nullptr || body == nullptr) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    ORVACoreDataManager* cdm = managerOfCore(core);
    int32_t id = INT_MAX;
    ORVACoreManagerPatient* patient = lockMirror(core, cdm, &id);
    if (patient == nullptr) return -1;
    int32_t learnt = 0;
    const int32_t count = length >= 8 ? loadWord(body + 4) : -1;
    if (length < 8 || loadWord(body) != id || count < 0 || 8 + static_cast<int64_t>(count) * kGrantedItemBytes > length) {
        refuse(core, id, "bad answer", 1);
        learnt = -1;
    } else {
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* item = body + 8 + static_cast<int64_t>(i) * kGrantedItemBytes;
            const int32_t handle = loadWord(item);
            const float value = loadFloat(item + 12);
            char name[32];
            std::memcpy(name, item + 16, sizeof name);
            if (handle < 0 || std::memchr(name, 0, sizeof name) == nullptr) {
                refuse(core, id, "bad handle or name", 1);
                continue;
            }
            cmpAddVariable(patient, name);
            const int32_t index = cmpFindVariableIndex(patient, name);
            if (index < 0) {
                refuse(core, id, "unknown variable", 1);
                continue;
            }
            bool early = false;
            float earlyValue = 0.0f;
            {
                std::lock_guard<std::mutex> guard(core->mirrorLock);
                core->mirrorHandles[handle] = index;
                core->mirrorGivenBack.erase(handle);
                if (auto kept = core->mirrorEarly.find(handle); kept != core->mirrorEarly.end()) {
                    early = true;
                    earlyValue = kept->second;
                    core->mirrorEarly.erase(kept);
                }
                if (!early && std::isfinite(value)) {
                    core->mirrorAnswered[handle] = value;
                } else {
                    core->mirrorAnswered.erase(handle);
                }
            }
            // The answer's value is the value of the moment the subscriber here starts from; the
            // owner sends its next one as an update.
            if (std::isfinite(value)) cmpSetOwnerValue(patient, index, value, 1, false);
            // An update that overtook this answer was read after the answer's value: it is the newer.
            if (early) cmpSetOwnerValue(patient, index, earlyValue, 1, true);
            ++learnt;
        }
    }
    if (learnt > 0) patient->ownerSent.store(1);
    cdmReadUnlockPatient(cdm, id);
    return learnt;
}

int32_t cdmMirrorWriteValues(CorePatientDataServiceAgent* core, const uint8_t* body, int32_t length) {
    if (core == nullptr || body == nullptr) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    ORVACoreDataManager* cdm = managerOfCore(core);
    int32_t id = INT_MAX;
    ORVACoreManagerPatient* patient = lockMirror(core, cdm, &id);
    if (patient == nullptr) return -1;
    int32_t written = 0;
    const int32_t count = length >= 12 ? loadWord(body + 8) : -1;
    // Mode word 0: values the owner's patient shows changed; 2: values it shows forced (an
    // override or a held set), which the mirror shows forced too.
    const int32_t word = length >= 12 ? loadWord(body + 4) : -1;
    if (length < 12 || loadWord(body) != id || (word != 0 && word != 2) || count < 0 ||
        12 + static_cast<int64_t>(count) * kChangeItemBytes > length) {
        refuse(core, id, "bad update", 1);
        written = -1;
    } else {
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* item = body + 12 + static_cast<int64_t>(i) * kChangeItemBytes;
            const int32_t handle = loadWord(item);
            const float value = loadFloat(item + 4);
            int32_t index = -1;
            bool kept = false;
            bool answered = false;  // the answer's value again
            {
                std::lock_guard<std::mutex> guard(core->mirrorLock);
                auto it = core->mirrorHandles.find(handle);
                if (it != core->mirrorHandles.end()) {
                    index = it->second;
                    if (auto a = core->mirrorAnswered.find(handle); a != core->mirrorAnswered.end()) {
                        answered = a->second == value;
                        core->mirrorAnswered.erase(a);
                    }
                } else if (core->mirrorGivenBack.count(handle) != 0) {
                    // Sent before the owner read our give-back: nothing to write, nothing wrong.
                    continue;
                } else if (core->mirrorAsking > 0 && handle >= 0 && std::isfinite(value) &&
                           (core->mirrorEarly.size() < static_cast<size_t>(MIRROR_EARLY_HANDLES) ||
                            core->mirrorEarly.count(handle) != 0)) {
                    core->mirrorEarly[handle] = value;
                    kept = true;
                }
            }
            if (kept) continue;
            if (index < 0) {
                refuse(core, id, "unknown handle", 1);
            } else if (!std::isfinite(value)) {
                refuse(core, id, "value not finite", 1);
            } else if (cmpSetOwnerValue(patient, index, value, word == 2 ? 2 : 1, !answered) == 0) {
                ++written;
            }
        }
    }
    if (written > 0) patient->ownerSent.store(1);
    cdmReadUnlockPatient(cdm, id);
    return written;
}

int32_t cdmMirrorControllerLeft(ORVACoreService* cs, int32_t patientId, const void* controller,
                                const int32_t* handles, int32_t count) {
    if (cs == nullptr || controller == nullptr || (handles == nullptr && count != 0) || count < 0) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    std::vector<uint8_t> request;
    {
        std::lock_guard<std::mutex> guard(g_mirrorLock);
        auto controllers = g_mirrorControllers.find({cs, patientId});
        if (controllers == g_mirrorControllers.end()) return 0;
        auto held = controllers->second.find(controller);
        if (held == controllers->second.end()) return 0;
        if (handles == nullptr) {
            held->second.clear();
        } else {
            for (int32_t i = 0; i < count; ++i) held->second.erase(handles[i]);
        }
        if (!held->second.empty()) return 0;
        controllers->second.erase(held);
        if (!controllers->second.empty()) return 0;
        g_mirrorControllers.erase(controllers);
        // Every control handle the owner granted to this mirror is given back (code 21 {patient,
        // count, handles}) and forgotten here.
        auto granted = g_mirrorControl.find({cs, patientId});
        if (granted == g_mirrorControl.end() || granted->second.empty()) return 0;
        std::set<int32_t> owned;
        for (const auto& [name, handle] : granted->second) owned.insert(handle);
        g_mirrorControl.erase(granted);
        putWord(request, patientId);
        putWord(request, static_cast<int32_t>(owned.size()));
        for (int32_t handle : owned) putWord(request, handle);
    }
    const int32_t given = static_cast<int32_t>((request.size() - 8) / 4);
    if (askOwner(cs, patientId, 21, request, nullptr) < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Owner of mirrored patient " << mirroredPatientText(patientId) << " could not be told that its last controller here left";
        return -1;
    }
    CSLOG(com_kelmo::CSLOG_INFO, kPatientMirrorSource)
        << "Mirrored patient " << mirroredPatientText(patientId) << ": its last controller here left, " << given
        << " control(s) given back to its owner";
    return given;
}

int cdmSubscribePeerToPatientEvents(ORVACoreService* cs, CSServiceAgent* agent, int32_t patientId) {
    EventDistributionCenter* centre = coreServiceGetEventDistributionCenter(cs);
    const int32_t address = csServiceAgentGetAddress(agent);
    if (centre == nullptr || agent == nullptr || address < 0 || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    EventKey key{};
    edcInitEventKey(&key, APP_PROTOCOL_ID, APP_CATEGORY_EVENT);
    key.service = patientId;
    // Word 0 is where the relay sends it, word 3 the agent whose end removes it.
    AddressBlock subscriber{};
    subscriber.word[0] = subscriber.word[3] = static_cast<uint32_t>(address);
    std::lock_guard<std::recursive_mutex> guard(centre->lock);
    if (edcFindSubscription(centre, &key) == nullptr && edcSubscribe(centre, &key) != 0) return -1;
    EventSubscription* subscription = edcFindSubscription(centre, &key);
    if (subscription == nullptr) return -1;
    // Already there (a second attach of the same agent) is not an error.
    const EventSubscriberList& now = *subscription->subscribers;
    for (const AddressBlock& s : now)
        if (s.word[0] == subscriber.word[0] && s.word[3] == subscriber.word[3]) return 0;
    return edcAddSubscriber(subscription, &subscriber);
}

int cdmSendEventToPeerAgent(CSServiceAgent* agent, const uint8_t* event, int32_t length) {
    if (agent == nullptr || event == nullptr || length < APP_HEADER_SIZE || length > PROTOCOL_MESSAGE_BUFFER_SIZE) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    int32_t total = 0;
    uint16_t code = 0;
    std::memcpy(&total, event + 4, sizeof total);
    std::memcpy(&code, event + PROTOCOL_HEADER_SIZE + 2, sizeof code);
    if (event[0] != APP_PROTOCOL_ID || event[1] != APP_CATEGORY_EVENT || total != length) return -1;
    // The peer passes on the change announcements only (cdmMirrorRelayEvent); the rest stays here.
    if (code != 30 && code != 31) return 0;
    ProtocolAgentNode* application =
        protocolAgentFindByPath(&agent->topAgent, XSERVICE_PROTOCOL_ID, APP_PROTOCOL_ID, PROTOCOL_ID_NONE);
    if (application == nullptr) return -1;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    const int32_t body = length - APP_HEADER_SIZE;
    std::memcpy(buffer.data(), event + APP_HEADER_SIZE, static_cast<size_t>(body));
    int32_t capacity = PROTOCOL_MESSAGE_BUFFER_SIZE;
    const int32_t wrapped = appProtoWrapEventMessage(body, &capacity, buffer.data(), application, code, 0);
    if (wrapped <= 0) return -1;
    ORVADataXBarMessage message{nullptr, buffer.data(), wrapped};
    AddressBlock block{};
    resetXServiceAddress(&block);
    if (setCSCoreServiceAgentMessageSource(agent, 0, &message, &block) != 0) return -1;
    return sendCSCoreServiceAgentMessage(agent, 0, &message) < 0 ? -1 : 0;
}

int32_t cdmMirrorRelayEvent(CorePatientDataServiceAgent* core, int32_t code, const uint8_t* body, int32_t length) {
    if (core == nullptr || body == nullptr || (code != 30 && code != 31)) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    ORVACoreDataManager* cdm = managerOfCore(core);
    ORVACoreService* cs = core->base != nullptr ? (core->base->coreService != nullptr
                                                       ? core->base->coreService
                                                       : getServiceAgentCoreService(core->base))
                                                : nullptr;
    ORVACoreDataGeneralService* gs = coreServiceGetGeneralService(cs);
    const int32_t id = core->patientId.load();
    if (cdm == nullptr || gs == nullptr || id == INT_MAX ||
        static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u) == cdm->idBase)
        return -1;
    const int32_t itemBytes =
        code == 30 ? static_cast<int32_t>(sizeof(AppProtoNamedId)) : static_cast<int32_t>(sizeof(AppProtoNamedValue));
    const int32_t count = length >= 12 ? loadWord(body + 8) : -1;
    if (length < 12 || loadWord(body) != id || count <= 0 || 12 + static_cast<int64_t>(count) * itemBytes != length) {
        refuse(core, id, "bad event", 1);
        return -1;
    }
    ORVAArray entries{};
    if (initORVAArray(&entries, count, 0, itemBytes) != 0) return -1;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* item = body + 12 + static_cast<int64_t>(i) * itemBytes;
        // A name the event would carry unterminated is left out.
        const auto* name = reinterpret_cast<const char*>(item + itemBytes - 32);
        if (strnlen(name, 32) == 32) continue;
        if (entries.insert(&entries, -1, item) == 0) ++kept;
    }
    int result = -1;
    if (kept > 0) {
        ChainStepRecord record{};
        resetXServiceAddress(&record.header.address);
        record.header.value = CHAIN_FLAG_NO_LOG | CHAIN_FLAG_NO_ENGINES;
        record.changeList = &entries;
        record.success = 1;
        const AppEventVariables payload{id, loadWord(body + 4), &entries};
        result = chainRunStep(gs, &record, id, code, &payload);
    }
    freeORVAArray(&entries);
    return result;
}

int cdmMirrorPublishStopped(ORVACoreDataGeneralService* gs, int32_t patientId) {
    if (gs == nullptr || patientId < 0 || patientId == INT_MAX) {
        CS_ARGCHECK_TRACE(kPatientMirrorSource);
        return -1;
    }
    ChainStepRecord record{};
    resetXServiceAddress(&record.header.address);
    record.header.value = CHAIN_FLAG_NO_LOG | CHAIN_FLAG_NO_ENGINES;
    record.success = 1;
    const AppEventWords words{{patientId, 0, 1}};
    return chainRunStep(gs, &record, patientId, 276, &words);
}

int64_t cdmMirrorRefusedCount(CorePatientDataServiceAgent* core) {
    if (core == nullptr) return 0;
    std::lock_guard<std::mutex> guard(core->mirrorLock);
    return core->mirrorRefused;
}

int cdmFlushStoppedPatientToPeer(CSServiceAgent* agent) {
    CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(agent);
    if (core == nullptr) return 0;
    PatientDataServiceAgent* carrier = &core->patientAgent;
    if (!hasPatientDataServiceAgentPatient(carrier)) return 0;
    ORVACoreManagerPatient* patient = carrier->controller.patient;
    const int32_t id = carrier->patientId;
    if (static_cast<int32_t>(static_cast<uint32_t>(id) & 0xFFFF0000u) != carrier->homeNodeId ||
        cmpGetState(patient) != PATIENT_STATE_STOPPED)
        return 0;
    // The worker is joined first: the publication below is then the agent's only one, and its
    // lists are this thread's. (The agent's release stops it again, which does nothing more.)
    int result = stopPatientDataServiceAgent(carrier) != 0 ? -1 : 1;
    if (result > 0 && patientDataServiceAgentPublishAll(carrier, patient->lastTickRead.load()) != 0) result = -1;
    if (agent->local == 1 && agent->phy != nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(MIRROR_FLUSH_WAIT_US);
        while (agent->phy->event1.queued.load() > 0 && agent->running.load() == 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (agent->phy->event1.queued.load() > 0 && agent->running.load() == 1) result = -1;
    }
    if (result < 0) {
        CSLOG(com_kelmo::CSLOG_WARNING, kPatientMirrorSource)
            << "Stopped patient " << mirroredPatientText(id) << ": its last values may not have reached the peer's mirror"
            << " (agent 0x" << std::hex << csServiceAgentGetAddress(agent) << std::dec
            << "): they could not be published, or were still queued after " << MIRROR_FLUSH_WAIT_US / 1000 << " ms";
    }
    return result;
}
