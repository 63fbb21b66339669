// A stand-in for the core service around a general service: fills the hooks with functions that
// record what the general service asks of the core service, the engines, the event centre, the
// hardware link and the agents. Two fakes can be wired together so that one's group messages
// reach the other (and itself, as the multicast loopback does).
#pragma once

#include "ORVACoreDataGeneralService.h"
#include "ORVACoreServiceChainActions.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace gsfake {

// One message as a hook received it. The bytes are copied into the vector, so a test can inspect
// them after the sender has reused or freed its buffer.
struct Delivery {
    int32_t mode;
    std::vector<uint8_t> data;
    AddressBlock address;
};

// The object's own address is handed to the general service as its core pointer and comes back in
// every hook call, so a fake must stay where it was created: no copying or moving once create has
// run.
struct FakeCore {
    ORVACoreDataGeneralService gs{};
    std::mutex lock;
    // Null unless a test sets it; the dataXBar hook passes it on as it is.
    ORVADataXBarContext* crossbar = nullptr;
    std::set<int32_t> gateways;  // kinds present
    bool eventCentre = true;
    bool adaptor = true;
    std::map<int32_t, std::vector<Delivery>> sent;  // by gateway kind
    std::vector<Delivery> published;
    std::vector<std::string> calls;                  // hardware link, subscribers, drops
    std::vector<int32_t> patients;                   // what patientIds reports
    std::vector<int32_t> stopped;
    // Keyed by the top byte of an agent address. The services are borrowed: the destructor frees
    // none of them.
    std::map<int32_t, ORVAService*> services;        // agents by service type
    std::vector<std::pair<int32_t, int32_t>> relayed;  // {address, mode}
    // Borrowed pointers, followed on each group send, so a peer has to outlive the last send of
    // this core.
    std::vector<FakeCore*> groupPeers;              // who hears this core's group messages
    bool loopback = true;                            // hears its own group messages
    bool silent = false;                             // sends nothing on the group
    int32_t groupSends = 0;

    static FakeCore* of(void* core) { return static_cast<FakeCore*>(core); }
    // Takes the lock, which is not recursive: a hook already holding it must not call this.
    void note(const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(s);
    }
    // Matches the whole text, arguments included: after the attach hook runs with 5, 1, 0, "attach
    // 5 1 0" is found but "attach 5" is not.
    bool called(const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& c : calls)
            if (c == s) return true;
        return false;
    }

    // The lambdas capture nothing, which lets them convert to plain function pointers; all state
    // is reached through the void pointer that each receives first.
    static ORVACoreDataGeneralServiceHooks hooks() {
        ORVACoreDataGeneralServiceHooks h{};
        h.dataXBar = [](void* c) { return of(c)->crossbar; };
        h.coreServiceId = [](void* c) { return of(c)->gs.nodeId; };
        h.hasGateway = [](void* c, int32_t kind) { return of(c)->gateways.count(kind) != 0 ? 1 : 0; };
        h.sendToGateway = [](void* c, int32_t kind, int32_t mode, XServiceMessage* m) {
            FakeCore* f = of(c);
            // A kind that is not present fails with -1 and leaves no entry in sent, so the map
            // shows accepted messages only.
            if (f->gateways.count(kind) == 0) return -1;
            std::lock_guard<std::mutex> g(f->lock);
            f->sent[kind].push_back(
                Delivery{mode, std::vector<uint8_t>(m->message.data, m->message.data + m->message.length), m->address});
            return m->message.length;
        };
        h.hasEventCentre = [](void* c) { return of(c)->eventCentre ? 1 : 0; };
        h.publishEvent = [](void* c, const int32_t*, XServiceMessage* m) {
            FakeCore* f = of(c);
            std::lock_guard<std::mutex> g(f->lock);
            // This hook has no mode argument, so 0 is stored; the key argument is not recorded.
            f->published.push_back(
                Delivery{0, std::vector<uint8_t>(m->message.data, m->message.data + m->message.length), m->address});
            return 0;
        };
        h.subscribeAll = [](void* c, int32_t id) {
            of(c)->note("subscribeAll " + std::to_string(id));
            return 0;
        };
        h.removeSubscriber = [](void* c, int32_t id) {
            of(c)->note("removeSubscriber " + std::to_string(id));
            return 0;
        };
        h.broadcast = [](void* c, const AddressBlock* a) {
            of(c)->note("broadcast " + std::to_string(a->word[3]));
            return 0;
        };
        h.addEventResource = [](void* c, int32_t p, int32_t e) {
            of(c)->note("addEventResource " + std::to_string(p) + " " + std::to_string(e));
            return 0;
        };
        h.subscribe = [](void* c, const int32_t* k) {
            // Only the fourth and fifth words of the key are noted, so the caller's array needs at
            // least five.
            of(c)->note("subscribe " + std::to_string(k[3]) + " " + std::to_string(k[4]));
            return 0;
        };
        h.pauseResumeSimulator = [](void* c, int32_t id, int32_t flag) {
            of(c)->note("pauseResume " + std::to_string(id) + " " + std::to_string(flag));
            return 0;
        };
        h.speedSimulator = [](void* c, int32_t id, float s) {
            // std::to_string writes a float with six decimals: id 5 at speed 2 is noted as "speed
            // 5 2.000000", the text a test must look for.
            of(c)->note("speed " + std::to_string(id) + " " + std::to_string(s));
            return 0;
        };
        h.detachSimulator = [](void* c, int32_t id) {
            of(c)->note("detach " + std::to_string(id));
            return 0;
        };
        h.detachIfZEPSimulator = [](void* c, int32_t id) {
            of(c)->note("detachIfZEP " + std::to_string(id));
            return 0;
        };
        h.detachIfZEPSimulatorTwin = [](void* c, int32_t id) {
            of(c)->note("detachIfZEPTwin " + std::to_string(id));
            return 0;
        };
        // Returns how many ids were written, not how many exist: with patients {1, 2, 3} and room
        // for 2, it writes 1 and 2 and returns 2.
        h.patientIds = [](void* c, int32_t* ids, int32_t room) {
            FakeCore* f = of(c);
            int32_t n = 0;
            for (int32_t id : f->patients)
                if (n < room) ids[n++] = id;
            return n;
        };
        h.stopPatient = [](void* c, int32_t id, const CSRequestHeader*) {
            of(c)->stopped.push_back(id);
            of(c)->note("stop " + std::to_string(id));
            return 0;
        };
        h.applySimulatorAttachment = [](void* c, int32_t id, int32_t attach, int32_t kind) {
            of(c)->note("attach " + std::to_string(id) + " " + std::to_string(attach) + " " + std::to_string(kind));
            return 0;
        };
        h.agentExists = [](void* c, int32_t address) {
            FakeCore* f = of(c);
            // An address splits into service type (top byte) and slot (low 16 bits): 0x16000003
            // looks up type 22, then its entry 3.
            auto it = f->services.find(address >> 24);
            if (it == f->services.end()) return 0;
            return getORVAServiceEntryAt(it->second, address & 0xFFFF) != nullptr ? 1 : 0;
        };
        h.relayToAgent = [](void* c, int32_t address, int32_t mode, XServiceMessage*) {
            of(c)->relayed.push_back({address, mode});
            return 0;
        };
        h.dropAgentPatient = [](void* c, int32_t address, int32_t id) {
            of(c)->note("dropAgent " + std::to_string(address) + " " + std::to_string(id));
            return 0;
        };
        h.dropServicePatient = [](void* c, int32_t type, int32_t id) {
            // Type 22 without a registered service answers -2 and notes nothing. Other types are
            // noted and answer 0 even when no service is registered for them.
            if (type == 22 && of(c)->services.count(22) == 0) return -2;
            of(c)->note("dropService " + std::to_string(type) + " " + std::to_string(id));
            return 0;
        };
        h.dropGatewayPatients = [](void* c, int32_t id) {
            of(c)->note("dropGateways " + std::to_string(id));
            return 0;
        };
        h.sendGroup = [](void* c, int32_t mode, const uint8_t* data, int32_t length) {
            FakeCore* f = of(c);
            // A silent core still reports the full length, so its general service believes the
            // message went out; groupSends stays unchanged.
            if (f->silent) return length;
            ++f->groupSends;
            // Delivery is a direct call on the sender's thread, to itself first and then to the
            // peers in order. The lock is not held here, so hooks run from within a receive can
            // take it.
            if (f->loopback) cdgsReceiveGroupMessage(&f->gs, mode, data, length, nullptr);
            for (FakeCore* p : f->groupPeers) cdgsReceiveGroupMessage(&p->gs, mode, data, length, nullptr);
            return length;
        };
        return h;
    }

    // A general service of core-service id `id` (node address = node id = id << 16).
    bool create(int32_t id, bool wired = true, uint32_t group = CDGS_GROUP_IPV4, int32_t groupPort = CDGS_GROUP_PORT,
                int32_t deskPort = 55570, int32_t housekeepingUs = 0) {
        // The table is built once and shared; each call changes its own copy, so an unwired core
        // does not affect the others.
        static const ORVACoreDataGeneralServiceHooks kHooks = hooks();
        ORVACoreDataGeneralServiceHooks h = kHooks;
        if (!wired) h.sendGroup = nullptr;
        GeneralServiceCreateRecord r{};
        // Id 5 gives node id 0x00050000, leaving the low 16 bits clear.
        r.nodeId = id << 16;
        r.coreService = this;
        r.peerCapacity = 8;
        r.groupIpv4 = group;
        r.groupPort = groupPort;
        r.interfaceIpv4 = 0x7F000001;
        r.infoDeskIpv4 = 0x7F000001;
        r.infoDeskPort = deskPort;
        r.housekeepingUs = housekeepingUs;
        r.hooks = &h;
        if (cdgsCreate(&gs, &r) != 0) return false;
        cdgsSetXBarAddress(&gs, id << 16);
        return true;
    }
    ~FakeCore() {
        // Skips a service that was never created or failed to be. Members are destroyed after this
        // body, so hooks called during the destroy still find the lock and the records intact.
        if (gs.built) cdgsDestroy(&gs);
    }
};

inline PatientInfoEntry patient(int32_t id, const char* name) {
    PatientInfoEntry e{};
    // Both middle words are the id with its low 16 bits cleared: patient 0x00050003 gets
    // 0x00050000, the form create gives a node id.
    e.head = InfoEntryHead{8, id & static_cast<int32_t>(0xFFFF0000), id & static_cast<int32_t>(0xFFFF0000), id};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.profileRef = 0x7FFFFFFF;
    return e;
}

inline std::vector<int32_t> remotePatients(ORVACoreDataGeneralService* gs) {
    std::vector<int32_t> ids;
    ORVAInformationList* l = cdgsRemoteList(gs, 0);
    // The list stays locked from the count to the last read, so no index goes stale in between;
    // the caller gets a separate copy of the ids.
    infoListLock(l);
    for (int32_t i = 0; i < infoListCount(l); ++i) ids.push_back(static_cast<PatientInfoEntry*>(infoListGetAt(l, i))->head.id);
    infoListUnlock(l);
    return ids;
}

}  // namespace gsfake
