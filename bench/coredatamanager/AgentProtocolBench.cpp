// A peer core service's aggregate of two code-8 messages (four CHANGEs each) through a
// core-service agent carrying a local patient: the aggregate split, the inter-service and
// application levels, the override, the action with the patient's shared lock and the
// controller's queueing of the eight values. A real physiology engine, not running.
#include "ModelFactory.h"
#include "Models.h"
#include "ORVAAgentProtocolActions.h"
#include "ORVAAggregateProtocol.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreService.h"
#include "PatientPhysiology.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

namespace model = com_kelmo::model;

// Appends the word most significant byte first, whatever the host's byte order: 0x00050000 becomes
// 00 05 00 00.
void putWord(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Builds everything the timed loop needs: a manager with one patient, an agent attached to it, and
// the finished aggregate bytes. A failed step returns early and leaves ok false, which the
// benchmark must test before using the rest.
struct AgentSetup {
    ORVACoreDataManager* cdm = nullptr;
    ORVACoreService cs;
    CSServiceAgent base;
    std::vector<uint8_t> aggregate;
    bool ok = false;

    AgentSetup() {
        // A static initialiser runs once per process, while the fixture may be constructed several
        // times as the benchmark library settles on an iteration count.
        static const int init = [] {
            model::initPhysiologyLibrary();
            model::installPhysiologyModelCatalog();
            return 0;
        }();
        (void)init;
        cdm = allocORVACoreDataManager();
        const CoreDataManagerInit settings{0x00050000, 0, 0, 0, 0, nullptr};
        if (cdmInit(cdm, &settings) != 0) return;
        PatientPhysiologyRecord* physiology = model::createPatientWithDefaults(0);
        model::createModelEngine(physiology, nullptr);
        const int32_t id = cdmCreatePatient(cdm, physiology);
        ORVACoreManagerPatient* patient = cdmFindPatient(cdm, id);
        if (patient == nullptr) return;
        cs.coreDataManager = cdm;
        base.index = 1;
        base.serviceType = 2;
        const CorePatientDataServiceAgentInitArgs agentInit{{nullptr, -1, 1, 0, 0, 0, 0}, 0x00060000, INT_MAX};
        if (initCorePatientDataServiceAgentFull(&base, &agentInit, &cs) != 0) return;
        CorePatientDataServiceAgent* core = getCorePatientDataServiceAgent(&base);
        PatientDataServiceAgentInitArgs attach{0x00050000, 0, PDSA_KIND_CORE_SERVICE, 0, id, patient, 0, 0, 0, 0, 0, 0,
                                               &base};
        if (attachCorePatientDataServiceAgentPatient(core, &attach) != 1) return;
        PatientDataController* pdc = getCoreServiceAgentController(core);
        // The handles returned by this controller go into the message body below, so the CHANGEs
        // address subscriptions that belong to the same agent. The period is passed by address,
        // hence a fresh variable for each name.
        std::vector<int32_t> handles;
        for (const char* name : {"HR", "CO", "RRATE", "TEMP"}) {
            int32_t period = 120000;
            const PdcSubscribeRequest request{nullptr, name, &period, nullptr, nullptr};
            handles.push_back(pdcSubscribeVariable(pdc, &request, PDC_TABLE_CONTROL));
        }
        // The body is the patient id, a zero word and the count 4, followed by four pairs of
        // handle and value: 12 + 4 * 8 = 44 bytes. The count must match the number of handles.
        std::vector<uint8_t> body;
        putWord(body, static_cast<uint32_t>(id));
        putWord(body, 0);
        putWord(body, 4);
        for (int32_t h : handles) {
            float v = 80.0f;
            uint32_t bits;
            // Copying the bits keeps the float's representation instead of converting its value:
            // 80.0f travels as 42 A0 00 00.
            std::memcpy(&bits, &v, 4);
            putWord(body, static_cast<uint32_t>(h));
            putWord(body, bits);
        }
        // {8, 1, 0x7FFF, length} {address block} {0, 2, 0x7FFF} {0, 127, 8} body
        std::vector<uint8_t> message{8, 1, 0x7F, 0xFF};
        // The length covers the whole message, including these first eight bytes: 8 + 24 for the
        // address block, 8 for the two short headers and 44 for the body give 84.
        putWord(message, static_cast<uint32_t>(32 + 8 + body.size()));
        for (int i = 0; i < 6; ++i) putWord(message, 0xFFFFFFFFu);
        message.insert(message.end(), {0, 2, 0x7F, 0xFF, 0, 127, 0, 8});
        message.insert(message.end(), body.begin(), body.end());
        aggregate = {7, 127, 0, 1};
        // The aggregate's own length also counts its 12-byte header, so two messages of 84 bytes
        // give 180. The next word is the message count and must agree with the two copies
        // appended.
        putWord(aggregate, static_cast<uint32_t>(12 + 2 * message.size()));
        putWord(aggregate, 2);
        aggregate.insert(aggregate.end(), message.begin(), message.end());
        aggregate.insert(aggregate.end(), message.begin(), message.end());
        ok = true;
    }
    ~AgentSetup() {
        // Teardown runs from the user to the used: the agent, which is attached to a patient of
        // the manager, goes before the manager itself.
        releaseCorePatientDataServiceAgent(getCorePatientDataServiceAgent(&base));
        csServiceAgentRelease(&base);
        cdmDestroy(cdm);
    }
};

void aggregateOfTwoChangeMessages(benchmark::State& state) {
    AgentSetup s;
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    for (auto _ : state) {
        // The unwrap gets a writable buffer, so each round starts from a fresh copy and
        // s.aggregate stays as built. This small copy is part of the measured time.
        std::memcpy(buffer.data(), s.aggregate.data(), s.aggregate.size());
        XServiceMessage x{};
        x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(s.aggregate.size())};
        x.value = 1;  // no change notification: the core service of the benchmark has no general service
        benchmark::DoNotOptimize(protocolAgentUnwrapXService(&s.base.topAgent, &x, 0));
    }
}
BENCHMARK(aggregateOfTwoChangeMessages);

}  // namespace
