// Entrance adders of the Dorvic product's own kinds and its sound location list.
#include "CSLog.h"
#include "ORVASEDorvicInternal.h"

#include <cstring>

namespace {

const char* const kEntranceSource = "ORVASEControlComponentEntrance";

// The create function presets the setup callback, so one body serves all simple kinds. Ownership
// passes to the array once setup has given the component an id; until then it must be freed here.
int simpleAdder(ORVASimulationEngine* engine, SEControlComponent* (*create)()) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kEntranceSource);
        return -1;
    }
    SEControlComponent* component = create();
    if (component == nullptr || component->setup == nullptr) {
        CS_ARGCHECK_TRACE(kEntranceSource);
        if (component != nullptr) freeSEControlComponent(component);
        return -1;
    }
    const int result = component->setup(component, engine);
    // A component whose setup failed is not in the array: nobody else frees it.
    if (result < 0 && component->id == -1) {
        freeSEControlComponent(component);
        return result;
    }
    return result == 0 ? 1 : result;
}

}  // namespace

int addDorvicAirwayControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createDorvicAirwayControl); }
int addDorvicEyeControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createDorvicEyeControl); }
int addDorvicLCWMControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createDorvicLCWMControl); }
int addDorvicXControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createDorvicXControl); }

int addDorvicSoundControlEntrance(ORVASimulationEngine* engine, const std::vector<SEDorvicLocationEntry>* locations) {
    if (engine == nullptr || locations == nullptr) {
        CS_ARGCHECK_TRACE(kEntranceSource);
        return -1;
    }
    SEControlComponent* component = createDorvicSoundControl();
    if (component == nullptr) {
        CS_ARGCHECK_TRACE(kEntranceSource);
        return -1;
    }
    int result = component->setup(component, engine);
    if (result == -1) {
        // An id of -1 means the array has not taken the component, so it is still ours to free.
        if (component->id == -1) freeSEControlComponent(component);
        return -1;
    }
    // A failed location does not stop the others. A negative result sets the sign bit, which no
    // later OR can clear, so one failure makes the total negative: 0 | -1 | 0 is -1.
    for (const SEDorvicLocationEntry& entry : *locations) result |= addDorvicSoundControlLocation(component, &entry);
    return result == 0 ? 1 : result;
}

int addDorvicSoundLocations(ORVASimulationEngine* engine) {
    std::vector<SEDorvicLocationEntry> list;
    // Allocation failures end here as -1, before the engine has been touched.
    try {
        list.reserve(32);
        for (const char* name : {"BREATH", "SPEECH", "VOICE", "SCREAM", "TRAUMA"}) {
            SEDorvicLocationEntry entry{};
            // The entry starts zeroed and at most 31 characters are copied, so the name stays
            // terminated.
            std::strncpy(entry.name, name, sizeof entry.name - 1);
            list.push_back(entry);
        }
    } catch (...) {
        return -1;
    }
    return addDorvicSoundControlEntrance(engine, &list);
}
