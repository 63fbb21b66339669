// A translator at work on one simulator: a control process of the DAVOZ host stand-in on
// 127.0.0.1, the client the adaptor would hold for it, and a patient of a real core data manager
// with real physiology reached through the core service's in-process calls.
//
// What the running core service does not join yet is stood in here, and only that: the
// actions' neighbours that find the patient data agent behind an address of type 20 and run its
// controller's operations (the core data manager's agent protocol does the same for the other
// agent kinds), the service of type 20 in which that address is looked up, the drug manager's
// listing, and the log engine's gateway (its channel is read here instead of by a log engine).
#pragma once

#include "../coredatamanager/CoreDataManagerTestSupport.h"
#include "../coredatamanager/GeneralServiceFake.h"
#include "DAVOZConnectionManager.h"
#include "DavozHost.h"
#include "DbDrug.h"
#include "LogCapture.h"
#include "ORVACSHASimulatorAgents.h"
#include "ORVACSAppProtoAction.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreService.h"
#include "ORVACoreServiceActions.h"
#include "ORVACoreServiceApplication.h"
#include "ORVACoreServiceDAVOZTranslator.h"
#include "ORVACoreServiceGateway.h"
#include "ORVAPhyChannel.h"
#include "ORVAService.h"
#include "ORVADataSubscription.h"
#include "ORVAPatientVariables.h"
#include "PatientDrugs.h"
#include "pk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace translatortest {

// The loopback address as a plain number, 127 in the top byte and 1 in the lowest. It is a named
// constant because haiCreateClient is given a pointer to it.
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int32_t kReference = 0x00053081;  // core service 5, kind 3, slot 1

// Gives the four bytes in the machine's own order: on a little-endian machine 1.0f becomes 00 00
// 80 3F. The readers below take the opposite order, most significant byte first.
inline std::vector<uint8_t> floatBytes(float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

// Reads four bytes, most significant first, so 00 05 30 81 gives 0x00053081. The caller must make
// sure that at + 4 does not pass the end. The casts come before the shifts because a byte would
// otherwise be promoted to signed int, and a top byte of 0x80 or more would not fit after shifting
// by 24.
inline uint32_t bigWord(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Reinterprets the bits and does not convert the number: 3F 80 00 00 gives 1.0f, not
// 1065353216.0f. The copy through memcpy avoids reading an integer through a float pointer.
inline float bigFloat(const std::vector<uint8_t>& b, size_t at) {
    const uint32_t w = bigWord(b, at);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// What the translator asked of the patient, recorded on the way to the real calls.
struct PatientCall {
    // The tag that named() filters on: "subscribe", "written", "change", "read", "onset" or
    // "drug".
    std::string what;
    int32_t handle;
    uint32_t value;  // the value word, 0 when none was given
    int32_t period;  // subscriptions
    std::string name;
    int32_t id;      // changes
    float amount;    // changes and drugs
    // Filled by the "onset" entry; the other entries leave it 0.
    int32_t durationMs;
    // Filled by the "drug" entry; the other entries leave it 0.
    int32_t route;
};

// Usage reports are kept apart from PatientCall because they carry no patient handle and are
// answered here instead of being passed on.
struct UsageCall {
    std::string category, item;
    float value;
};

// Puts wrappers into the translator's table of patient calls for as long as the object lives. Each
// patient wrapper notes its arguments and then returns the real call's result, so the patient
// really changes; usage and the clock are replaced outright. The wrappers are captureless lambdas,
// as plain function pointers require, and find the object through current(), so only one Recorder
// may exist at a time.
class Recorder {
public:
    // A static inside an inline function gives a single pointer for the whole program, even when
    // several test sources include this header, and needs no definition elsewhere.
    static Recorder*& current() {
        static Recorder* r = nullptr;
        return r;
    }
    Recorder() {
        // Set before the table is installed, because every wrapper dereferences current().
        current() = this;
        // Starts from a copy of the table in force, so an entry not replaced below keeps its
        // function, and the untouched copy in `real` is what the wrappers forward to.
        CSHATranslatorPatientCalls calls = *translatorPatientCalls();
        real = calls;
        calls.subscribe = [](ORVACoreService* cs, int32_t h, const uint32_t* v, int32_t id, const ORVAArray* items,
                             ORVAArray* results) {
            // One record per item, so a request for three variables adds three entries with the
            // same handle and value word. An empty array adds none but is still forwarded.
            for (int32_t i = 0; i < items->count; ++i) {
                const auto* item = static_cast<const PublishedSubscribeItem*>(items->data) + i;
                current()->add({"subscribe", h, v ? *v : 0, item->period, item->name, 0, 0, 0, 0});
            }
            return current()->real.subscribe(cs, h, v, id, items, results);
        };
        // Same scheme as the entry above, but the items have another type, so the array must be
        // walked as ControlSubscribeItem.
        calls.subscribeWritten = [](ORVACoreService* cs, int32_t h, const uint32_t* v, int32_t id,
                                    const ORVAArray* items, ORVAArray* results) {
            for (int32_t i = 0; i < items->count; ++i) {
                const auto* item = static_cast<const ControlSubscribeItem*>(items->data) + i;
                current()->add({"written", h, v ? *v : 0, item->period, item->name, 0, 0, 0, 0});
            }
            return current()->real.subscribeWritten(cs, h, v, id, items, results);
        };
        // Records the first change only, whatever the array's count, while the whole array goes on
        // to the real call. The array must hold at least one element, as its data is read without
        // a look at the count.
        calls.change = [](ORVACoreService* cs, int32_t h, const uint32_t* v, int32_t id, const ORVAArray* changes) {
            const auto* c = static_cast<const VariableChange*>(changes->data);
            current()->add({"change", h, v ? *v : 0, 0, "", c->handle, c->value, 0, 0});
            return current()->real.change(cs, h, v, id, changes);
        };
        // A read travels in the same VariableChange layout as a change, so only the tag tells the
        // two apart in the record.
        calls.read = [](ORVACoreService* cs, int32_t h, const uint32_t* v, int32_t id, const ORVAArray* changes) {
            const auto* c = static_cast<const VariableChange*>(changes->data);
            current()->add({"read", h, v ? *v : 0, 0, "", c->handle, c->value, 0, 0});
            return current()->real.read(cs, h, v, id, changes);
        };
        // Tagged "onset"; the one entry that fills durationMs. Like "change", it notes the first
        // element only.
        calls.changeWithDuration = [](ORVACoreService* cs, int32_t h, const uint32_t* v, int32_t id,
                                      const ORVAArray* changes) {
            const auto* c = static_cast<const VariableChangeWithDuration*>(changes->data);
            current()->add({"onset", h, v ? *v : 0, 0, "", c->handle, c->value, c->durationMs, 0});
            return current()->real.changeWithDuration(cs, h, v, id, changes);
        };
        // The request is a single CdmDrugRequest and not an array. The dose goes into `amount` and
        // the drug's name into `name`; the id field stays 0.
        calls.drug = [](ORVACoreService* cs, int32_t h, const uint32_t* v, int32_t id, const void* request) {
            const auto* r = static_cast<const CdmDrugRequest*>(request);
            current()->add({"drug", h, v ? *v : 0, 0, r->name, 0, r->dose, 0, r->route});
            return current()->real.drug(cs, h, v, id, request);
        };
        // Not forwarded: the report ends here with result 0. It takes the lock itself, since add()
        // handles PatientCall only.
        calls.usage = [](const char* category, const char* item, float value, int) {
            std::lock_guard<std::mutex> g(current()->lock);
            current()->usage.push_back({category, item, value});
            return 0;
        };
        // The translator's clock is whatever the test last stored in nowMs. It stands still
        // between stores, so elapsed times come out exact.
        calls.nowMs = [] { return current()->nowMs.load(); };
        translatorSetPatientCalls(&calls);
        // Done once the new table is in place, so that accounting starts afresh for this test and
        // its clock.
        translatorResetUsageAccounting();
    }
    ~Recorder() {
        // The table is dealt with before current() is cleared, because a wrapper called after that
        // would dereference null.
        translatorSetPatientCalls(nullptr);
        translatorResetUsageAccounting();
        current() = nullptr;
    }
    void add(PatientCall c) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(c));
    }
    // Returns copies in order of arrival, made under the lock, so the result stays valid while
    // further calls are recorded. No match gives an empty vector.
    std::vector<PatientCall> named(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<PatientCall> out;
        for (const auto& c : calls)
            if (c.what == what) out.push_back(c);
        return out;
    }
    std::vector<UsageCall> usageCalls() {
        std::lock_guard<std::mutex> g(lock);
        return usage;
    }
    // Forgets the recorded calls only; the wrappers stay installed and nowMs keeps its value.
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
        usage.clear();
    }

    CSHATranslatorPatientCalls real{};
    // Guards `calls` and `usage`. nowMs is atomic instead, so a test can move the clock without
    // taking the lock.
    std::mutex lock;
    std::vector<PatientCall> calls;
    std::vector<UsageCall> usage;
    std::atomic<int64_t> nowMs{1000000};
};

// One simulator (kind chosen per test) attached to one patient.
class Session {
public:
    // The way in for the captureless lambdas set up in create(). It is set there and cleared by
    // the destructor, so sessions must not overlap.
    static Session*& current() {
        static Session* s = nullptr;
        return s;
    }

    // Builds from the inside out: patient, core service, log gateway, actions, control process,
    // client, translator, agent. It stops with false at the first failure and leaves what exists
    // to the destructor, which tests a pointer or flag before each release. A test must not go on
    // with a session whose create() returned false.
    bool create(int32_t kind) {
        current() = this;
        cdmtest::initPhysiologyOnce();
        cdm = cdmtest::makeManager();
        if (cdm == nullptr) return false;
        physiology = cdmtest::makePhysiology();
        if (physiology == nullptr) return false;
        patientId = cdmCreatePatient(cdm, physiology);
        patient = cdmFindPatient(cdm, patientId);
        if (patient == nullptr) return false;
        // Answers 0 for every chain step and does nothing else.
        ops.chainStep = [](void*, ORVACoreDataManager*, int32_t, const CdmChainRecord*) { return 0; };
        if (cdmSetPatientOpsServices(cdm, &ops) != 0) return false;
        // Passes on the part of kIdBase above its low 16 bits; a base of 0x00050000, for example,
        // would give 5.
        if (!core.create(cdmtest::kIdBase >> 16, false)) return false;

        // The core service with the service of type 20 and the log engine's gateway.
        cs = coreServiceCreate();
        if (cs == nullptr) return false;
        // Value-initialised, so each neighbour not set here is null.
        CoreServiceNeighbours n{};
        // Any type other than CSHA_SERVICE_TYPE gets null, as if no such service were present.
        n.findService = [](ORVACoreDataGeneralService*, int32_t type) -> ORVAService* {
            return type == CSHA_SERVICE_TYPE ? &current()->service : nullptr;
        };
        if (coreServiceSetNeighbours(cs, &n) != 0) return false;
        cs->generalService = &core.gs;
        cs->coreDataManager = cdm;
        ServiceDescriptor d{};
        d.serviceId = CSHA_SERVICE_TYPE;
        d.typeWord = -1;
        d.maxAgents = 4;
        d.agentRecordSize = sizeof(CSServiceAgentSlot);
        // Eight bytes because a key is two int32_t words, as the comparison below reads them.
        d.agentKeySize = 8;
        // Orders by the second word alone, so {0, 28999} and {7, 28999} count as the same key. The
        // words are copied out first because the pointers carry no promise of alignment, and they
        // are compared, not subtracted, so that distant values cannot overflow.
        d.compare = [](const void* a, const void* b) {
            int32_t x[2], y[2];
            std::memcpy(x, a, sizeof x);
            std::memcpy(y, b, sizeof y);
            return x[1] < y[1] ? -1 : (x[1] > y[1] ? 1 : 0);
        };
        if (initORVAService(&service, &d) != 0) return false;
        // From here on the destructor has a service to release; before a successful init it must
        // leave it alone.
        serviceReady = true;
        int32_t key[2] = {0, 28999};
        if (addORVAServiceAgent(&service, key) != 0) return false;
        // The record holds only the address of the `simulator` member, whose fields are filled
        // further down. findPatientDataAgent casts the pointer back, so the member must stay where
        // it is while the service lives.
        const CSServiceAgentSlot slot{reinterpret_cast<CSServiceAgent*>(&simulator)};
        service.agents.setResourceRecord(&service.agents, 0, &slot);

        const ORVAPhyChannelSettings settings{40960, 40960, 64, 32, 2, 0, 1000000};
        logChannel = newORVAPhyChannel(&settings);
        if (logChannel == nullptr) return false;
        logGateway = coreServiceAllocGateway(cs, 19);
        ComponentGatewayRecord record{};
        record.kind = 19;
        record.protocolId = 9;
        record.eventClass = 127;
        if (logGateway == nullptr || csGatewayInit(logGateway, 0, &record, cs) != 0) return false;
        // As the log engine registers: its own protocol and the ones it takes (1, 3, 4).
        for (uint8_t protocol : {1, 3, 4})
            if (csGatewayAddProtocol(logGateway, protocol) != 0) return false;
        // Connects the gateway to the channel that logMessages() reads, which is how a test sees
        // what the translator logs.
        csGatewaySetPhyChannel(logGateway, logChannel);
        // The gateway's kind in the top byte: 19 << 24 is 0x13000000.
        logGateway->registrationId = 19 << 24;
        // Handed to the core service last, once its protocols, channel and registration id are in
        // place.
        cs->logGateway = logGateway;

        services.context = this;
        // Goes in two steps, from the address to the simulator's agent and from there to the
        // patient's agent. An agent found under the right handle but serving another patient is
        // answered with null.
        services.findPatientDataAgent = [](void*, int32_t handle, int32_t patient) -> void* {
            CSServiceAgent* slot = findServiceAgentByAddress(current()->cs, handle);
            auto* simulatorAgent = reinterpret_cast<CSHASimulatorServiceAgent*>(slot);
            PatientDataServiceAgent* agent = cshaGetServiceAgentById(simulatorAgent, handle);
            return agent != nullptr && agent->patientId == patient ? agent : nullptr;
        };
        // The controller's own change entries find the core data manager through the agent's
        // core service, which the core data manager resolves for application and core-service
        // agents only; for the simulator link's agents the stand-in applies the changes and
        // starts the ramps as those entries do.
        services.patientDataOperation = [](void*, void* agentPointer, int32_t operation, const void* input,
                                           void* output, int32_t mode, float) {
            auto* agent = static_cast<PatientDataServiceAgent*>(agentPointer);
            PatientDataController* pdc = getPatientDataServiceAgentController(agent);
            // The controller's functions take a non-const array although the action passes its
            // input as const.
            auto* in = const_cast<ORVAArray*>(static_cast<const ORVAArray*>(input));
            switch (operation) {
            case CS_PDC_SUBSCRIBE_PUBLISHED:
                // Subscribing can return a positive number on success, so only a negative result
                // becomes -1 and the rest become 0.
                return pdcSubscribePublished(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
            case CS_PDC_SUBSCRIBE_CONTROLLED:
                return pdcSubscribeControlled(pdc, agent->patientId, in, static_cast<ORVAArray*>(output)) < 0 ? -1 : 0;
            case CS_PDC_CONTROL: {
                if (mode == VARIABLE_CONTROL_FLUIDS) return 0;  // the fluid path is the core data manager's
                // Succeeds if at least one change is applied: three changes with one bad handle
                // still give 0. An empty array, or one where each change fails, gives -1.
                int applied = 0;
                for (int32_t i = 0; i < in->count; ++i) {
                    const auto* c = static_cast<const VariableChange*>(in->data) + i;
                    if (pdcApplyVariable(pdc, c->handle, mode, c->value) == 0) ++applied;
                }
                return applied > 0 ? 0 : -1;
            }
            case CS_PDC_CONTROL_WITH_DURATION: {
                // Same rule as for plain changes: one started ramp is enough for success.
                int started = 0;
                for (int32_t i = 0; i < in->count; ++i) {
                    const auto* c = static_cast<const VariableChangeWithDuration*>(in->data) + i;
                    // A change names a subscription handle, but a ramp is started by variable
                    // code, so the code is fetched from the control subscriptions. A handle with
                    // no record is skipped and does not count as started.
                    auto* record = reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(&pdc->control, c->handle));
                    if (record == nullptr) continue;
                    const RampWrite write{mode, 0};
                    if (cmpStartRamp(pdc->patient, record->variableCode, c->value, c->durationMs, &write) == 0) ++started;
                }
                return started > 0 ? 0 : -1;
            }
            default: return -1;
            }
        };
        // Appends the entries the test put in `recognised`, whichever patient is asked for. The
        // insert results are OR-ed, so a single failure makes the result non-zero while the
        // remaining entries are still tried. An empty list gives 0 and leaves `out` as it was.
        services.listPatientDrugs = [](void*, int32_t, ORVAArray* out) {
            int result = 0;
            for (const DrugRecognitionEntry& e : current()->recognised) result |= out->insert(out, -1, &e);
            return result;
        };
        // Holds a pointer to the `services` member, so both must outlive the binding; the
        // destructor calls csappRelease before any member goes away.
        actions = CSActionCoreService{cdmtest::kIdBase, cdm, &services};
        if (csappInit(cs, &actions) != 0) return false;
        bound = true;

        // The simulator: its control process, the client and the agents.
        process = std::make_unique<davozhost::HostProcess>("SIM_CONTROL");
        process->setReadyOnIcc(true);
        // Must be running before the client is made, which needs its port.
        if (!process->start()) return false;
        adaptor = cshaNewDAVOZAdaptor();
        adaptor->coreService = cs;
        host.adaptor = adaptor;
        std::snprintf(host.registrar.entry.name, sizeof host.registrar.entry.name, "VALDO trainer");
        connection.entry.role = 1;
        // The same kind goes to initCSHATranslator below; the connection and the translator have
        // to agree on it.
        connection.entry.simulatorKind = kind;
        connection.entry.simulatorReference = kReference;
        std::snprintf(connection.entry.name, sizeof connection.entry.name, "SIM_CONTROL");
        connection.client = haiCreateClient("SIM_CONTROL", &kLoopback, process->port());
        if (connection.client == nullptr) return false;
        // Matches record 0 of the service set up above, and the next line matches that service's
        // type.
        simulator.agentIndex = 0;
        simulator.serviceId = CSHA_SERVICE_TYPE;
        simulator.host = &host;
        simulator.patientId = patientId;
        if (initORVARecursiveMutex(&simulator.mutex) != 0) return false;
        translator = createCSHATranslator();
        // If the init fails the translator already exists, and the destructor releases it since
        // the pointer is no longer null.
        if (translator == nullptr || initCSHATranslator(translator, kind, adaptor) != 0) return false;
        simulator.translator = translator;
        agent = std::make_unique<CSHAPatientDataServiceAgent>();
        agent->index = 0;
        agent->connection = &connection;
        agent->patientId = patientId;
        agent->simulatorAgent = &simulator;
        // The last argument leads from the embedded patientDataAgent back to the
        // CSHAPatientDataServiceAgent that contains it.
        const PatientDataServiceAgentInitArgs init{cdmtest::kIdBase, 0, PDSA_KIND_SIMULATOR_LINK, patient->slot,
                                                   patientId, patient, 0, 0, 0, 0, 0, 0, agent.get()};
        if (initPatientDataServiceAgent(&agent->patientDataAgent, &init) != 0) return false;
        agentReady = true;
        // Entered only after the init succeeded, in the slot given by agent->index. This completes
        // the links in both directions between agent and simulator.
        simulator.patientAgents[0] = agent.get();
        return waitUntilReady();
    }

    // Takes things down roughly in reverse: the agent before the translator, the client before its
    // control process, the actions before the core service, and the data manager after all that
    // used it. Each step is guarded, so a session left half built by create() ends the same way.
    ~Session() {
        if (agentReady) {
            stopPatientDataServiceAgent(&agent->patientDataAgent);
            releasePatientDataServiceAgent(&agent->patientDataAgent);
        }
        if (translator != nullptr) releaseCSHATranslator(translator);
        if (simulator.mutex != nullptr) destroyORVARecursiveMutex(&simulator.mutex);
        if (connection.client != nullptr) haiReleaseClient(connection.client);
        if (process) process->stop();
        if (adaptor != nullptr) cshaDeleteDAVOZAdaptor(adaptor);
        if (bound) csappRelease(cs);
        if (logGateway != nullptr) {
            // The core service lets go of the gateway first, then the gateway of its channel, so
            // that nothing points at either when they are freed.
            cs->logGateway = nullptr;
            csGatewaySetPhyChannel(logGateway, nullptr);
            csGatewayRelease(logGateway);
            coreServiceFreeGateway(cs, 19);
        }
        if (logChannel != nullptr) deleteORVAPhyChannel(logChannel);
        if (serviceReady) releaseORVAService(&service, nullptr);
        if (cs != nullptr) {
            // The core service only borrows these two: gs belongs to the `core` member, and cdm is
            // destroyed just below. They are detached before the core service is deleted.
            cs->generalService = nullptr;
            cs->coreDataManager = nullptr;
            coreServiceDelete(cs);
        }
        if (cdm != nullptr) cdmDestroy(cdm);
        // Comes after cdmDestroy because addDrug gave the physiology this set's address. It frees
        // what the set holds; the unique_ptr then frees the set itself.
        if (drugSet) com_kelmo::model::freeDrugSet(drugSet.get());
        current() = nullptr;
    }

    // Usable only after create() has made the agent.
    int32_t address() { return cshaGetPatientDataAgentAddress(agent.get()); }
    PatientDataController* pdc() { return cshaGetPatientDataAgentController(agent.get()); }

    // The client is ready and its "RESET" and "WEVT" acknowledged, so sends go out at once.
    bool waitUntilReady() {
        // One deadline of ten seconds serves both loops. If the first loop uses it up, the second
        // never sends, `sent` stays -1 and the result is false.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            // The connection makes progress only when the client is polled, so the wait has to
            // drive it.
            connection.client->client->ReceivePacket();
            if (haiWatchClient(connection.client) == CSHA_NETCLI_CONNECTED && !process->receivedNamed("WEVT").empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        DAVOZValueRecord probe{};
        haiInitValueRecord(&probe);
        // Six bytes take the terminating zero along, while nameLength below is 5 and leaves it
        // out.
        std::memcpy(probe.text, "PROBE", 6);
        probe.name = probe.text;
        probe.nameLength = 5;
        probe.kind = DAVOZ_VALUE_NAMED;
        probe.valueType = DAVOZ_VALUE_TYPE_FLOAT;
        probe.valueSize = -4;
        int sent = -1;
        while (sent != 0 && std::chrono::steady_clock::now() < end) {
            // A send refused at this stage is not an error: the client is polled to take in
            // outstanding answers and the same value is tried again. The first accepted send shows
            // that the way is open.
            sent = haiSendValue(connection.client, &probe);
            if (sent != 0) {
                connection.client->client->ReceivePacket();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        haiFreeValueRecord(&probe);
        // Drops what arrived during start-up, so a test that counts packets does not count those.
        process->clearReceived();
        return sent == 0;
    }

    // Receives from the control process until an item arrives and hands it to the translator;
    // the translator's result, or -100 when nothing came.
    int deliverNext() {
        auto value = std::make_unique<DAVOZValueRecord>();
        haiInitValueRecord(value.get());
        int result = -100;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            // Only 1 means that an item was filled in; any other result, errors included, just
            // leads to another try until five seconds are over.
            const int got = haiReceiveValue(connection.client, value.get());
            if (got == 1) {
                // The call only points at the record, which is freed below, once the translator
                // has returned.
                CSHATranslatorCall call{agent.get(), value.get()};
                result = translator->handle(translator, CSHA_FROM_SIMULATOR, CSHA_CALL_ITEM, &call);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        haiFreeValueRecord(value.get());
        return result;
    }

    // Packets the control process received under `name`, waiting up to five seconds for `count`.
    // The client's conduit holds what it sends until its next poll, so the client is polled
    // meanwhile (nothing else is expected from the process then).
    std::vector<davozhost::ReceivedPacket> receivedAtProcess(const std::string& name, size_t count = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // On a timeout the caller gets what has come so far, which may be fewer than `count`, so
        // tests must check the size before indexing.
        while (process->receivedNamed(name).size() < count && std::chrono::steady_clock::now() < end) {
            connection.client->client->ReceivePacket();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return process->receivedNamed(name);
    }
    // Drives the client for a while so that anything queued reaches the process (a check that
    // nothing more arrives).
    void pump(int ms = 150) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            connection.client->client->ReceivePacket();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Messages the translator sent to the log engine (inter-service form), in order.
    std::vector<std::vector<uint8_t>> logMessages() {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            std::vector<uint8_t> buffer(10004);
            // The length goes in as the room in the buffer and comes back as the message's size,
            // to which the buffer is then cut.
            ORVADataXBarMessage m{nullptr, buffer.data(), static_cast<int32_t>(buffer.size())};
            const int n = readORVAPhyChannel(logChannel, 0, &m);
            if (n <= 0) break;
            buffer.resize(static_cast<size_t>(m.length));
            out.push_back(buffer);
        }
        return out;
    }

    // A drug the patient's physiology knows (its unit word given), in the patient's system set.
    void addDrug(const char* name, int32_t unitScale) {
        com_kelmo::model::DrugRecord r{};
        // A name too long for the field is cut off and still terminated; the two copies below then
        // carry the same text.
        std::snprintf(r.name, sizeof r.name, "%s", name);
        std::memcpy(r.name2, r.name, sizeof r.name);
        std::memcpy(r.name3, r.name, sizeof r.name);
        r.unitScale = unitScale;
        r.k1 = 0.5f;
        r.k2 = 0.05f;
        r.k3 = 0.005f;
        r.a1 = 0.6f;
        r.a2 = 0.3f;
        r.volume = 12.5f;
        r.ke0 = 0.9f;
        r.ceiling = 10.0f;
        // Must follow the parameters above, as it works on the finished record.
        com_kelmo::model::normalizeDrugEffect(&r);
        // The set is created with the first drug and reused for later ones.
        if (!drugSet) {
            drugSet = std::make_unique<com_kelmo::model::DrugSet>();
            ASSERT_EQ(com_kelmo::model::initDrugSet(drugSet.get(), com_kelmo::model::DRUG_SET_SYSTEM), 0);
        }
        drugSet->records.insert(&drugSet->records, -1, &r);
        // The set keeps its own count beside that of its array, and the two must agree before the
        // set is handed to the physiology.
        drugSet->count = drugSet->records.count;
        ASSERT_EQ(com_kelmo::model::setPatientDrugSet(physiology, com_kelmo::model::DRUG_SET_SYSTEM, drugSet.get()), 0);
        // As the opening of a stored patient does: the drug names become variables.
        ASSERT_EQ(registerPatientDrugIdentifiers(physiology, cdm), 0);
    }

    gsfake::FakeCore core;
    // A member and not a local in create(), because the data manager is given its address.
    CdmPatientOpsServices ops{};
    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    // INT_MAX until create() has made the patient.
    int32_t patientId = INT_MAX;
    ORVACoreService* cs = nullptr;
    ORVAService service{};
    bool serviceReady = false;
    ORVAPhyChannel* logChannel = nullptr;
    CoreServiceGateway* logGateway = nullptr;
    CSActionServices services{};
    CSActionCoreService actions{};
    bool bound = false;
    // What listPatientDrugs reports; a test fills it before the translator asks for the drugs.
    std::vector<DrugRecognitionEntry> recognised;
    std::unique_ptr<com_kelmo::model::DrugSet> drugSet;

    std::unique_ptr<davozhost::HostProcess> process;
    CSHAHIDEPAdaptor* adaptor = nullptr;
    CSHASimulatorHost host{};
    CSHASimulatorHostProcessConnection connection{};
    // Held by value, and its address is stored in the service's record 0 and in the agent.
    CSHASimulatorServiceAgent simulator{};
    CSHATranslator* translator = nullptr;
    std::unique_ptr<CSHAPatientDataServiceAgent> agent;
    bool agentReady = false;
};

}  // namespace translatortest
