// Feeds arbitrary bytes to the two agent kinds as if they arrived on their connections: byte 0
// chooses the agent (even: a core-service agent, whose aggregate top splits aggregates; odd: an
// application agent), byte 1 the element code (0..4), the rest is the message, copied into an
// exactly sized block inside a zeroed 10004-byte buffer as the receive loop hands it over.
// The core service holds one patient (id 0x00050000) with a real physiology, so subscriptions,
// changes, ramps and sample records reach the patient data controllers. Replies go to a sink.
#include "ORVAAgentProtocolActions.h"
#include "ORVACoreDataManager.h"
#include "ORVACoreService.h"
#include "ModelFactory.h"
#include "Models.h"
#include "PatientPhysiology.h"

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>
#include <vector>

namespace {

int sink(CSServiceAgent*, int32_t, int32_t, ORVADataXBarMessage* message) {
    return message != nullptr && message->length > 0 ? 0 : -1;
}

struct World {
    ORVACoreService cs;
    ORVACoreDataManager* cdm = nullptr;
    CSServiceAgent core;
    CSServiceAgent app;
    bool ready = false;
};

World* world() {
    static World* w = [] {
        auto* w = new World();
        com_kelmo::model::initPhysiologyLibrary();
        com_kelmo::model::installPhysiologyModelCatalog();
        w->cdm = allocORVACoreDataManager();
        const CoreDataManagerInit init{0x00050000, 0, 0, 0, 0, nullptr};
        if (cdmInit(w->cdm, &init) != 0) return w;
        PatientPhysiologyRecord* p = com_kelmo::model::createPatientWithDefaults(0);
        if (p == nullptr || com_kelmo::model::createModelEngine(p, nullptr) != 0) return w;
        if (cdmCreatePatient(w->cdm, p) == INT_MAX) return w;
        w->cs.coreDataManager = w->cdm;
        w->core.index = 1, w->core.serviceType = 2;
        w->app.index = 0, w->app.serviceType = 3;
        const CorePatientDataServiceAgentInitArgs core{{nullptr, -1, 1, 0, 0, 0, 0}, 0x00060000, INT_MAX};
        const CSServiceAgentInit app{nullptr, -1, 1, 0, 0, 0, 0};
        if (initCorePatientDataServiceAgentFull(&w->core, &core, &w->cs) != 0) return w;
        if (initCSAppServiceAgentFull(&w->app, &app, &w->cs) != 0) return w;
        getCorePatientDataServiceAgent(&w->core)->send = sink;
        getCSAppServiceAgent(&w->app)->send = sink;
        w->ready = true;
        return w;
    }();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World* w = world();
    if (!w->ready || size < 3 || size - 2 > static_cast<size_t>(PROTOCOL_MESSAGE_BUFFER_SIZE)) return 0;
    CSServiceAgent* agent = data[0] % 2 == 0 ? &w->core : &w->app;
    const int mode = data[1] % 5;
    std::vector<uint8_t> buffer(PROTOCOL_MESSAGE_BUFFER_SIZE);
    std::memcpy(buffer.data(), data + 2, size - 2);
    XServiceMessage x{};
    x.message = ORVADataXBarMessage{nullptr, buffer.data(), static_cast<int32_t>(size - 2)};
    protocolAgentUnwrapXService(&agent->topAgent, &x, mode);
    return 0;
}
