// What the wound and chest components share: the record, the head of their setups, adding an
// item without losing its place, the saturating float-to-integer conversion.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASETraumaControls.h"
#include "ORVASimulationEngine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
const char* const kSETraumaControlCommonSource = "ORVASEControlComponent";
}  // namespace

int32_t seSaturatingInt(float value) {
    if (std::isnan(value)) return 0;
    // 2^31 is exact in float; every float below it truncates into range.
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

SEControlComponent* createSETraumaComponent(int (*setup)(SEControlComponent*, ORVASimulationEngine*),
                                            int (*release)(SEControlComponent*),
                                            void (*thread)(SEControlComponent*)) {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    c->setup = setup;
    c->release = release;
    c->threadProcedure = thread;
    return c;
}

int beginSETraumaSetup(SEControlComponent* c, ORVASimulationEngine* engine, const SEKindCode& kind, int32_t inputs,
                       int32_t outputs, SEControlComponentCallback inputChanged) {
    return beginSEControlComponentSetup(c, engine, kind, inputs, outputs, inputChanged);
}

int32_t addSETraumaItem(SEControlComponent* c, const char* alias, int32_t direction) {
    const int32_t result =
        direction == 0 ? addSEControlComponentInputByAlias(c, alias) : addSEControlComponentOutputByAlias(c, alias);
    if (result != -1 || c == nullptr || alias == nullptr || c->io.sep == nullptr) return result;
    const SEDataItem* row = findSEDataItemByAlias(alias);
    if (row == nullptr || row->binding == nullptr) return -1;
    // The item is registered before the patient is asked; only the exchange with the patient
    // failed.
    const SEPatientDataInfo* item = findSEPatientItem(c->io.sep, row->binding->name);
    if (item == nullptr) return -1;
    const int32_t sepId = item->sepId;
    float value = 0.0f;
    getSEPatientItemValue(c->io.sep, &value, sepId, nullptr);
    addSEControlComponentIOItem(&c->io, sepId, value, direction);
    return -1;
}

int releaseSETraumaComponent(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSETraumaControlCommonSource);
        return -1;
    }
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

bool hasSETraumaIO(const SEControlComponentIO* io, size_t inputs, size_t outputs) {
    return io != nullptr && io->sep != nullptr && io->inputs.values.size() >= inputs &&
           io->outputs.values.size() >= outputs;
}

// ---- entrance adders ----------------------------------------------------------------------------
namespace {

// Creates and sets up one component. A component whose setup failed before it reached the
// array is freed here (nothing else would); one that is in the array stays there, inert or
// partly set up, and is freed with the others at detach.
int createAndSetUp(ORVASimulationEngine* engine, SEControlComponent* (*create)(), SEControlComponent** made) {
    *made = nullptr;
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSETraumaControlCommonSource);
        return -1;
    }
    SEControlComponent* c = create();
    if (c == nullptr || c->setup == nullptr) {
        CS_ARGCHECK_TRACE(kSETraumaControlCommonSource);
        if (c != nullptr) freeSEControlComponent(c);
        return -1;
    }
    const int result = c->setup(c, engine);
    if (result < 0 && c->id == -1) {
        freeSEControlComponent(c);
        return result;
    }
    *made = c;
    return result;
}

int simpleTraumaAdder(ORVASimulationEngine* engine, SEControlComponent* (*create)()) {
    SEControlComponent* c = nullptr;
    const int result = createAndSetUp(engine, create, &c);
    return result == 0 ? 1 : result;
}

int lcwmAdder(ORVASimulationEngine* engine, int32_t kindCode) {
    SEControlComponent* c = nullptr;
    const int result = createAndSetUp(engine, createLCWMControl, &c);
    // The product's code, whether the setup succeeded or not.
    if (c != nullptr) c->kind.code = kindCode;
    return result == 0 ? 1 : result;
}

}  // namespace

int addBleedingControlEntrance(ORVASimulationEngine* engine, int32_t channels) {
    if (channels <= 0) {
        CS_ARGCHECK_TRACE(kSETraumaControlCommonSource);
        return -1;
    }
    SEControlComponent* c = nullptr;
    int result = createAndSetUp(engine, createBleedingControl, &c);
    if (result < 0) {
        // In the array but without its channels: it stays there doing nothing until detach.
        if (c != nullptr && c->release != nullptr) c->release(c);
        return -1;
    }
    for (int32_t n = 1; n <= channels; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "CH%d", static_cast<int>(n));
        result |= addBleedingControlChannel(c, name);
    }
    return result == 0 ? 1 : result;
}

int addEyeControlEntrance(ORVASimulationEngine* engine) { return simpleTraumaAdder(engine, createEyeControl); }
int addLCWMControlEntrance(ORVASimulationEngine* engine) { return lcwmAdder(engine, SE_KIND_LCWM.code); }
int addLCWMControlVariantEntrance(ORVASimulationEngine* engine) { return lcwmAdder(engine, SE_KIND_LCWM_VARIANT_CODE); }
int addNeedleChestTubeControlEntrance(ORVASimulationEngine* engine) {
    return simpleTraumaAdder(engine, createNeedleChestTubeControl);
}
