// Product modules (log source "ORVASEControlComponentEntrance"): each simulator product the
// engine drives is a module {id, name, compile operation} that creates and sets up the product's
// control components in a fixed order through one entrance adder per component kind. The engine
// compiles every listed module at each attach; the components are freed at detach.
//
// Module table: 255 ORVAman, 511 Dorvic, 767 GNX, 1023 QUD, 1279 Selvi. Kinds of later work that
// do not exist in this build are not created: a module that lists one logs "Module compilation
// failed: <module name>" once per compile and still creates the kinds that exist.
#pragma once

#include "ORVASEControlComponent.h"

#include <cstdint>
#include <string>
#include <vector>

struct ORVASimulationEngine;
struct SEModuleEntry;

// Kind codes and names of the component kinds.
struct SEKindCode {
    int32_t code;
    const char* name;
};
constexpr SEKindCode SE_KIND_AIRWAY{1, "ORVAman Airway Control"};
constexpr SEKindCode SE_KIND_BLEEDING{2, "ORVAman Bleeding Control"};
constexpr SEKindCode SE_KIND_ECG{3, "ORVAman/GNX ECG Control"};
constexpr SEKindCode SE_KIND_EVENT_NOTIFICATION{4, "ORVAman Event Notification"};
constexpr SEKindCode SE_KIND_EYE{5, "ORVAman Eye Control"};
constexpr SEKindCode SE_KIND_LCWM{6, "ORVAman/GNX Lung & Chestwall Control"};
constexpr SEKindCode SE_KIND_NEEDLE_CHEST_TUBE{7, "ORVAman Needle & Chesttube Control"};
constexpr SEKindCode SE_KIND_PULSE{8, "ORVAman Pulse Control"};
constexpr SEKindCode SE_KIND_SOUND{9, "ORVAman/GNX Sound Control"};
constexpr SEKindCode SE_KIND_SYSTEM_MONITOR{10, "ORVAman System Monitor Control"};
constexpr SEKindCode SE_KIND_DORVIC_AIRWAY{257, "Dorvic Airway Control"};
constexpr SEKindCode SE_KIND_DORVIC_EYE{261, "Dorvic Eye Control"};
constexpr SEKindCode SE_KIND_DORVIC_LCWM{262, "Dorvic Lung & Chestwall Control"};
constexpr SEKindCode SE_KIND_DORVIC_SOUND{265, "Dorvic Sound Control"};
constexpr SEKindCode SE_KIND_DORVIC_X{267, "Dorvic Data Exchange Control"};
constexpr SEKindCode SE_KIND_GNX{513, "GNX Controls"};
constexpr SEKindCode SE_KIND_GNX_DELIVERY{514, "GNX Delivery Controls"};
constexpr SEKindCode SE_KIND_NECK_TRACTION{515, "Neck Traction"};
constexpr int32_t SE_KIND_LCWM_VARIANT_CODE = 516;
constexpr SEKindCode SE_KIND_CPR{517, "CPR Controls"};
constexpr SEKindCode SE_KIND_QUD_ACTIVE{769, "QUD Active Controls"};
constexpr SEKindCode SE_KIND_SELVI_ACTIVE{1025, "Selvi Active Controls"};
constexpr SEKindCode SE_KIND_SELVI_PASSIVE{1026, "Selvi Passive Controls"};
constexpr SEKindCode SE_KIND_COUNTER{1281, "Counter Active Controls"};

struct SEModuleRow {
    int32_t moduleId;
    char name[128];
    int (*compile)(ORVASimulationEngine* engine, int32_t word);
};

int initSEModuleList(std::vector<SEModuleEntry>* list);
int freeSEModuleList(std::vector<SEModuleEntry>* list);
const SEModuleRow* findSEModule(int32_t moduleId);
// Appends the entry when its id is in the module table; otherwise the argument trace and -1.
int addSEModule(std::vector<SEModuleEntry>* list, const SEModuleEntry* entry);
// -1 when any module failed (after compiling all of them), else the sum of the compile results.
int compileSEModules(std::vector<SEModuleEntry>* list, ORVASimulationEngine* engine);

int compileORVAmanModule(ORVASimulationEngine* engine, int32_t word);
int compileDorvicModule(ORVASimulationEngine* engine, int32_t word);
int compileGNXModule(ORVASimulationEngine* engine, int32_t word);
int compileQUDModule(ORVASimulationEngine* engine, int32_t word);
int compileSelviModule(ORVASimulationEngine* engine, int32_t word);

// Entrance adders of the kinds built here: the setup's result, or 1 when it returned 0; below 0
// on failure.
int addCounterActiveControlEntrance(ORVASimulationEngine* engine);
// The common head of every component's setup: display and kind names, kind code, engine, the
// IO set described by the counts and callback, and the component's place in the engine's array
// (its id). -1 when the IO cannot be made or the array refuses it (the IO is released then).
int beginSEControlComponentSetup(SEControlComponent* c, ORVASimulationEngine* engine, const SEKindCode& kind,
                                 int32_t inputs, int32_t outputs, SEControlComponentCallback inputChanged);
int addAirwayControlEntrance(ORVASimulationEngine* engine);
int addECGControlEntrance(ORVASimulationEngine* engine);
int addSystemMonitorControlEntrance(ORVASimulationEngine* engine);
// Pulse sites {name, sides: 2 a left/right pair, 1 a single site} and sound locations {name, 0}.
struct SEPulseSiteEntry {
    char name[32];
    int32_t sides;
};
struct SESoundLocationEntry {
    char name[32];
    int32_t word;
};
int addPulseControlEntrance(ORVASimulationEngine* engine, const std::vector<SEPulseSiteEntry>* sites);
int addSoundControlEntrance(ORVASimulationEngine* engine, const std::vector<SESoundLocationEntry>* locations);
int addORVAmanPulseSites(ORVASimulationEngine* engine);
int addDorvicPulseSites(ORVASimulationEngine* engine);
int addORVAmanSoundLocations(ORVASimulationEngine* engine);
// {product id, channel count > 0}: CH1..CHn (and HEMLOC_CH1..n for product 511), then the 13
// pulse sites; the OR of the results.
int addEventNotificationControlEntrance(ORVASimulationEngine* engine, int32_t productId, int32_t channels);
int addPulseDetectionNotificationEntrance(ORVASimulationEngine* engine);
int addGNXControlEntrance(ORVASimulationEngine* engine);
int addBleedingControlEntrance(ORVASimulationEngine* engine, int32_t channels);  // channels CH1..CHn, n > 0
int addEyeControlEntrance(ORVASimulationEngine* engine);
int addLCWMControlEntrance(ORVASimulationEngine* engine);         // kind code 6
int addLCWMControlVariantEntrance(ORVASimulationEngine* engine);  // kind code 516 (GNX, Selvi)
int addNeedleChestTubeControlEntrance(ORVASimulationEngine* engine);
int addCPRControlEntrance(ORVASimulationEngine* engine);
int addQUDActiveControlEntrance(ORVASimulationEngine* engine);
int addSelviPassiveControlEntrance(ORVASimulationEngine* engine);
int addSelviActiveControlEntrance(ORVASimulationEngine* engine);
int addGNXDeliveryEntrance(ORVASimulationEngine* engine);
int addGNXNeckTractionEntrance(ORVASimulationEngine* engine);

// ---- the component kinds ------------------------------------------------------------------------
SEControlComponent* createAirwayControl();
SEControlComponent* createECGControl();
SEControlComponent* createSystemMonitorControl();
SEControlComponent* createGNXControl();
SEControlComponent* createCounterActiveControl();
SEControlComponent* createCPRControl();
SEControlComponent* createQUDActiveControl();
SEControlComponent* createSelviPassiveControl();
SEControlComponent* createSelviActiveControl();
int setupAirwayControl(SEControlComponent* component, ORVASimulationEngine* engine);
int setupECGControl(SEControlComponent* component, ORVASimulationEngine* engine);
int setupSystemMonitorControl(SEControlComponent* component, ORVASimulationEngine* engine);
int setupGNXControl(SEControlComponent* component, ORVASimulationEngine* engine);
int setupCounterActiveControl(SEControlComponent* component, ORVASimulationEngine* engine);

// The counter's usage rows for one cycle, as a step function the thread calls every 2 s.
struct SECounterState {
    float lastPatientTime = 0.0f;
    int64_t lastWallMs = 0;
    bool present[6] = {};  // chest tube left, right, laryngospasm, pharyngeal occlusion, tongue, convulsions
};
struct SEUsageRow {
    std::string category;
    std::string item;
    float value;
};
// Starts the state from the current inputs (an intervention present at the start is not counted).
void beginSECounter(SECounterState* state, const float* inputs, int64_t wallMs);
// One cycle: the rows to write (in the order they are written), and the state moved on.
std::vector<SEUsageRow> stepSECounter(SECounterState* state, const float* inputs, int64_t wallMs);

// Whether the attached patient stands still: paused, stopped or at speed 0, as its state and speed
// events left the engine. The threaded controls ask this rather than watching patient time, which
// only moves when a tick of the patient's clock arrives and can arrive late on a busy machine.
bool isSEControlPatientPaused(const SEControlComponent* component);
