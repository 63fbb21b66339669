/*
 * Turns a list of product modules into control components registered with the engine.
 * compileSEModules looks up each listed id in a constant table and calls that row's compile
 * function, which hands an ordered list of adders to runAdders. Many of those adders go through
 * simpleAdder, which creates a component and runs its setup; a setup can use
 * beginSEControlComponentSetup to fill in the names, build the IO set and take a place in the
 * engine's array. Failure travels back as a negative result: an ordinary one lets the remaining
 * work go on, while a stopped patient ends the compile at the next check.
 */
#include "ORVASEControlComponentEntrance.h"

#include "CSLog.h"
#include "ORVASEGNXDelivery.h"
#include "ORVASEDorvicControls.h"
#include "ORVASimulationEngine.h"

#include <cstring>

namespace {

const char* const kSEControlComponentEntranceSource = "ORVASEControlComponentEntrance";

// Runs the setup through the pointer that create stored in the component. A 0 becomes 1 and a
// positive result passes through, so callers need only test for below 0. When a setup fails after
// the id was stored, the component is left alone, because the array already refers to its IO.
int simpleAdder(ORVASimulationEngine* engine, SEControlComponent* (*create)()) {
    if (engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        return -1;
    }
    SEControlComponent* component = create();
    if (component == nullptr || component->setup == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        delete component;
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

// Calls the adders strictly in list order. One that fails is remembered but does not stop the
// others, so a product still gets the controls that can be built; only a cut-short attach ends the
// loop early.
int runAdders(const char* moduleName, std::initializer_list<int (*)(ORVASimulationEngine*)> adders,
              ORVASimulationEngine* engine) {
    CSLOG(com_kelmo::CSLOG_INFO, kSEControlComponentEntranceSource) << moduleName << " control component is being compiled";
    bool failed = false;
    for (auto adder : adders) {
        // The patient being attached was stopped: the components left would only be refused.
        if (isSEAttachCutShort(engine)) return -1;
        failed |= adder(engine) < 0;
    }
    // Asks again after the loop, because the patient may have been stopped during the last adder,
    // when no further pass would notice it.
    return failed || isSEAttachCutShort(engine) ? -1 : 0;
}

// ORVAman and Dorvic mannequins have two hemorrhage channels.
int addBleedingTwoChannels(ORVASimulationEngine* engine) { return addBleedingControlEntrance(engine, 2); }


// The first column is the key findSEModule searches for. The ids 255 and 511 are also written out
// in the event notification adders below, so a changed id must be changed there too.
const SEModuleRow kModules[] = {
    {255, "ORVAman Simulation Engine", compileORVAmanModule},
    {511, "Dorvic Simulation Engine", compileDorvicModule},
    {767, "GNX Simulation Engine", compileGNXModule},
    {1023, "QUD Simulation Engine", compileQUDModule},
    {1279, "Selvi Simulation Engine", compileSelviModule},
};

}  // namespace

int initSEModuleList(std::vector<SEModuleEntry>* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        return -1;
    }
    list->clear();
    // Room for 32 entries is only reserved to avoid reallocation; the list stays empty and may
    // grow beyond that.
    list->reserve(32);
    return 0;
}

int freeSEModuleList(std::vector<SEModuleEntry>* list) {
    if (list == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        return -1;
    }
    *list = {};
    return 0;
}

// The returned pointer refers to the constant table, so it stays valid and must not be freed. An
// unknown id gives null.
const SEModuleRow* findSEModule(int32_t moduleId) {
    for (const SEModuleRow& row : kModules)
        if (row.moduleId == moduleId) return &row;
    return nullptr;
}

// Duplicates are not filtered: an id added twice is compiled twice.
int addSEModule(std::vector<SEModuleEntry>* list, const SEModuleEntry* entry) {
    if (list == nullptr || entry == nullptr || findSEModule(entry->moduleId) == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        return -1;
    }
    list->push_back(*entry);
    return 0;
}

// The table's compile functions return 0 or -1 by way of runAdders, so with these rows the sum is
// 0 when every module succeeds.
int compileSEModules(std::vector<SEModuleEntry>* list, ORVASimulationEngine* engine) {
    if (list == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        return -1;
    }
    bool failed = false;
    int sum = 0;
    for (const SEModuleEntry& entry : *list) {
        const SEModuleRow* row = findSEModule(entry.moduleId);
        // An entry can get into the vector without passing addSEModule, so an unknown id is
        // skipped here and does not count as a failure.
        if (row == nullptr) continue;
        const int result = row->compile(engine, 0);
        if (result < 0) {
            // The same negative result has two meanings. A stopped patient is logged as
            // information and abandons the remaining modules; anything else is an error, after
            // which the next module is still compiled.
            if (isSEAttachCutShort(engine)) {
                CSLOG(com_kelmo::CSLOG_INFO, kSEControlComponentEntranceSource)
                    << "Module compilation left off, the patient was stopped: " << row->name;
                return -1;
            }
            CSLOG(com_kelmo::CSLOG_ERROR, kSEControlComponentEntranceSource) << "Module compilation failed: " << row->name;
            failed = true;
        } else {
            sum += result;
        }
    }
    return failed ? -1 : sum;
}

// Adders take only the engine, so the lambda binds the product id 255 and the two channels; having
// no captures, it converts to the plain function pointer the list needs. The unnamed word is
// ignored.
int compileORVAmanModule(ORVASimulationEngine* engine, int32_t) {
    return runAdders("ORVAman Simulation Engine",
                     {addCounterActiveControlEntrance, addAirwayControlEntrance, addBleedingTwoChannels, addECGControlEntrance, addEyeControlEntrance,
                      addLCWMControlEntrance, addNeedleChestTubeControlEntrance, addORVAmanPulseSites, addORVAmanSoundLocations, addSystemMonitorControlEntrance, [](ORVASimulationEngine* e) { return addEventNotificationControlEntrance(e, 255, 2); }, addCPRControlEntrance},
                     engine);
}

int compileDorvicModule(ORVASimulationEngine* engine, int32_t) {
    return runAdders("Dorvic Simulation Engine",
                     {addCounterActiveControlEntrance, addDorvicAirwayControlEntrance, addBleedingTwoChannels, addDorvicEyeControlEntrance, addDorvicLCWMControlEntrance, addNeedleChestTubeControlEntrance,
                      addDorvicPulseSites, addDorvicSoundLocations, [](ORVASimulationEngine* e) { return addEventNotificationControlEntrance(e, 511, 2); }, addDorvicXControlEntrance},
                     engine);
}

// Takes the lung and chestwall adder of kind 516, as Selvi does, where ORVAman uses the one of
// kind 6.
int compileGNXModule(ORVASimulationEngine* engine, int32_t) {
    return runAdders("GNX Simulation Engine",
                     {addCounterActiveControlEntrance, addCPRControlEntrance, addGNXControlEntrance, addGNXDeliveryEntrance, addGNXNeckTractionEntrance, addLCWMControlVariantEntrance,
                      addECGControlEntrance, addPulseDetectionNotificationEntrance},
                     engine);
}

int compileQUDModule(ORVASimulationEngine* engine, int32_t) {
    return runAdders("QUD Simulation Engine", {addCounterActiveControlEntrance, addQUDActiveControlEntrance}, engine);
}

int compileSelviModule(ORVASimulationEngine* engine, int32_t) {
    return runAdders("Selvi Simulation Engine",
                     {addCounterActiveControlEntrance, addCPRControlEntrance, addSelviPassiveControlEntrance, addSelviActiveControlEntrance, addLCWMControlVariantEntrance, addECGControlEntrance,
                      addPulseDetectionNotificationEntrance},
                     engine);
}

int addCounterActiveControlEntrance(ORVASimulationEngine* engine) {
    return simpleAdder(engine, createCounterActiveControl);
}
int addAirwayControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createAirwayControl); }
int addECGControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createECGControl); }
int addSystemMonitorControlEntrance(ORVASimulationEngine* engine) {
    return simpleAdder(engine, createSystemMonitorControl);
}
int addGNXControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createGNXControl); }
int addCPRControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createCPRControl); }
int addQUDActiveControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createQUDActiveControl); }
int addSelviPassiveControlEntrance(ORVASimulationEngine* engine) {
    return simpleAdder(engine, createSelviPassiveControl);
}
int addSelviActiveControlEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createSelviActiveControl); }
int addGNXDeliveryEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createGNXDelivery); }
int addGNXNeckTractionEntrance(ORVASimulationEngine* engine) { return simpleAdder(engine, createGNXNeckTraction); }

int beginSEControlComponentSetup(SEControlComponent* c, ORVASimulationEngine* engine, const SEKindCode& kind,
                                 int32_t inputs, int32_t outputs, SEControlComponentCallback inputChanged) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEControlComponentEntranceSource);
        return -1;
    }
    // Clearing first and copying at most size - 1 characters keeps the name terminated even when
    // it is cut.
    std::memset(c->displayName, 0, sizeof c->displayName);
    std::strncpy(c->displayName, kind.name, sizeof c->displayName - 1);
    c->kind.code = kind.code;
    std::memset(c->kind.name, 0, sizeof c->kind.name);
    std::strncpy(c->kind.name, kind.name, sizeof c->kind.name - 1);
    c->engine = engine;
    // The descriptor points at the component's own name buffer, so the name has to be filled in
    // before this.
    const SEControlComponentDescriptor d{c->displayName, inputs, outputs, inputChanged, nullptr,
                                         getORVASimulationEnginePatient(engine), c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    // The id is stored only once the array has accepted the IO. simpleAdder relies on this: an id
    // of -1 after a failed setup tells it to free the component itself.
    c->id = id;
    c->io.id = id;
    return 0;
}

// A null component counts as paused, and the test is written as "not above 0" because any
// comparison with NaN is false.
bool isSEControlPatientPaused(const SEControlComponent* component) {
    // Speed 0 while paused, stopped or detached; a speed that is not a number stands still too.
    return component == nullptr || !(getSEPatientSpeed(component->io.sep) > 0.0f);
}
