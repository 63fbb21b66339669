// The GNX (maternal-fetal) product's delivery and neck-traction components.
//
// GNXDelivery (514, "GNX Delivery Controls"): turns the labour model's outputs and the patient's
// state into the birthing mechanism's commands and the instructor-visible delivery items. Its own
// thread runs a 100 ms cycle: the labour step (contractions, maternal speech, newborn sounds,
// cervix, time in labour, postpartum uterus, patient position, complication manoeuvres) and, for a
// vaginal delivery (type 0) of a vertex or breech presentation, the birth mechanics (descent and
// rotation of the fetus, release of the baby, turtle sign and shoulder dystocia, arrested labour).
// Events 14 to 26 go to the core service; manoeuvres and the delivery go to the usage log
// (category "BIRTHING").
//
// GNXNeckTraction (515, "Neck Traction"): samples the mannequin's neck-traction force once per
// tenth of a second of patient time, publishes it with its clock and a five-sample average, keeps
// the run maximum in the usage log and zeroes the sensor item when the same force was held for a
// minute of patient time.
//
// Both cycles are step functions the threads call between their sleeps; tests call them directly
// with patient time written into PATIENT_TIME and the wall clock, the settings source and the
// usage log replaced through GNXDeliveryHooks.
#pragma once

#include "ORVAArray.h"
#include "ORVASEControlComponent.h"

#include <cstdint>

constexpr int32_t GNX_DELIVERY_INPUT_COUNT = 49;
constexpr int32_t GNX_DELIVERY_OUTPUT_COUNT = 41;
constexpr float GNX_NOT_APPLICABLE = -99999.0f;

// Input indexes (the order in which the aliases are added).
enum GNXDeliveryInput : int32_t {
    DI_PATIENT_TIME, DI_LB_DESCENT_RATE, DI_BABY_DELIVERED, DI_PATIENT_IN_POSTPARTUM, DI_LABOR_PAUSED,
    DI_SHOULDER_DYSTOCIA, DI_SD_RESOLUTION_TYPE, DI_SD_TURTLESIGN, DI_ARRESTED_LABOR, DI_AL_STATION,
    DI_AL_TRACTION_EFF, DI_AL_TRACTION_VALUE, DI_UTERINE_STATE, DI_REVERTABLE_UT, DI_UT_MASSAGE_EFF,
    DI_RESOLVE_BOGGY_UT, DI_EXTRACT_POSTERIOR_ARM, DI_MANUAL_RELEASE_BABY, DI_TLASP_F, DI_CSTART_F, DI_CEND_F,
    DI_CAMPL_F, DI_IUP_F, DI_UBLM, DI_HW_FETAL_STATION, DI_HW_FETAL_ROTATION, DI_HW_STATION_LIMIT,
    DI_HW_DELIVERY_MECHANISM_READY, DI_HW_ABDOMEN_OPEN, DI_HW_BABY_GRIPPED, DI_HW_BABY_STUCK,
    DI_HW_TEMPERATURE_OVERLOAD, DI_HW_MANEUVER_MCR, DI_HW_MANEUVER_SUPRAPUBIC, DI_HW_MANEUVER_UT_COMPRESSION,
    DI_PATIENT_POSITION, DI_HW_PATIENT_POSITION, DI_NECKT_AVERAGE, DI_NEONATE_SOUNDS, DI_NEONATE_SOUNDS_VOL,
    DI_NEONATE_SOUNDS_ENABLED, DI_SNDID_BREATH_HEAD, DI_MSEIZURES, DI_VTN, DI_SAO2, DI_MAP, DI_INTUBATION, DI_PM,
    DI_TIN
};

// Output indexes.
enum GNXDeliveryOutput : int32_t {
    DO_LB_DESCENT_TIME, DO_TIME_IN_LABOR, DO_HW_UA_SPEECH, DO_HW_CONTRACTION, DO_FETAL_STATION, DO_FETAL_DESCENT,
    DO_FETAL_ROTATION, DO_FETAL_POSITION, DO_HW_TARGET_FETAL_STATION, DO_HW_TARGET_FETAL_ROTATION,
    DO_HW_UPPER_STATION, DO_HW_LOWER_STATION, DO_HW_LOCK_ROTATION, DO_HW_LOCK_DESCENT, DO_HW_DESCENT_RATE,
    DO_HW_ROTATION_RATE, DO_HW_UTERUS_BOGGY, DO_HW_UTERUS_REVERSION_LOCK, DO_HW_UBLM, DO_HW_SHOULDERDYSTOCIA,
    DO_HW_DELIVERY_MODE, DO_HW_RELEASE_BABY, DO_CERVIX_DILATION, DO_DELIVERY_WARNING, DO_BABY_RELEASED,
    DO_FHR_HW_PROBE_SIGNAL_LOST, DO_PATIENT_POSITION_DETECTED, DO_SUPRAPUBIC_MANEUVER, DO_ZAVANELLI_MANEUVER,
    DO_EXTRACT_POST_ARM_MANEUVER, DO_MCROBERT_MANEUVER, DO_SHOULDER_ROTATION_MANEUVER,
    DO_UTERINE_COMPRESSION_MANEUVER, DO_BOGGY_UTERUS_RESOLVED, DO_TRACTION_MANEUVER, DO_SHOULDER_DYSTOCIA_STATE,
    DO_ARRESTED_LABOR_STATE, DO_HW_NEONATE_SOUNDS, DO_HW_NEONATE_SOUNDS_VOL, DO_HW_NEONATE_SOUNDS_ENABLED,
    DO_HW_SNDID_BREATH_HEAD
};

extern const char* const kGNXDeliveryInputAliases[GNX_DELIVERY_INPUT_COUNT];
extern const char* const kGNXDeliveryOutputAliases[GNX_DELIVERY_OUTPUT_COUNT];

// One row of the vertex rotation schemes: {type, start, internal-rotation end, restitution end},
// degrees in the mechanism's frame.
struct RotationScheme {
    int32_t type;
    float start;
    float internal;
    float restitution;
};
const RotationScheme* findRotationScheme(int32_t rotationType);  // null for types without a row

// The component's private record, zeroed at the start of each run.
struct DeliveryState {
    int32_t deliveryType, cervixType, presentation;  // presentation 1 vertex, 2 breech
    float initialStation;                            // clinical station
    int32_t rotationType;
    const RotationScheme* rotationScheme;
    int32_t breechPosition;
    float lastPatientTime, stepSeconds, timeInLabour;  // ms, s, s
    bool paused, pauseNoted;
    float station, rotation;  // mechanism station, degrees
    bool arrestedLabour, shoulderDystocia;
    float progressStation, tractionEffect;
    bool dystociaResolved, arrestedLabourDone, manualRelease;
    float dystociaReferenceAngle;
    bool turtleSign;
    float contractionRemaining, speechMuteTimer;  // s
    bool internalRotationDone, restitutionPending, restitutionDone;
    float deepestStation, manoeuvreDisplayTimer;  // -, ms
    int64_t boggyStartSeconds, boggyStartMicros;  // wall clock; zero seconds: none
    bool contractionActive;
    float contractionStart;  // minutes
    float autoDeliveryStation, lastPatientPosition, boggyValue;
};

// Outside services of the delivery and neck-traction cycles, replaceable for tests.
struct GNXDeliveryHooks {
    int (*loadSettings)(int patientId, ORVAArray* rows);  // rows of ChildBirthSetting; 0 / -1
    int (*writeUsage)(const char* category, const char* item, float value, int count);
    int (*writeUsageMax)(const char* category, const char* item, float value, int count);
    int64_t (*wallClockUs)();
};
// The hooks the next created components take (null restores the database and the system clock).
void setGNXDeliveryDefaultHooks(const GNXDeliveryHooks* hooks);
GNXDeliveryHooks getGNXDeliveryDefaultHooks();

// ---- pure helpers -------------------------------------------------------------------------
float mechanismToClinicalStation(int32_t presentation, float x);
float clinicalToMechanismStation(int32_t presentation, float y);
float normalizeAngle(float a);
float angleDifference(float a, float b);
float toDisplayAngle(const DeliveryState* s, float x);
float fromDisplayAngle(const DeliveryState* s, float x);
int32_t fetalPositionCode(int32_t presentation, float angle);
int32_t combineRotationLock(int32_t a, int32_t b);
float automaticDeliveryStation(const DeliveryState* s);
float initialFetalAngle(const DeliveryState* s);
// Float to 32-bit integer, truncated toward zero or rounded half away from zero; NaN gives 0 and
// values beyond the range saturate.
int32_t saturatingTruncate(float v);
int32_t saturatingRound(float v);
// The first row named `name` (exact comparison), else `fallback`.
float lookupDeliverySetting(const ORVAArray* rows, const char* name, float fallback);
// Settings from the rows (absent or not finite: 0). Sets the rotation scheme for a vertex.
void applyDeliverySettings(DeliveryState* s, const ORVAArray* rows);

// ---- the delivery component ---------------------------------------------------------------
SEControlComponent* createGNXDelivery();
int setupGNXDelivery(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseGNXDelivery(SEControlComponent* component);
void runGNXDelivery(SEControlComponent* component);
int setGNXDeliveryHooks(SEControlComponent* component, const GNXDeliveryHooks* hooks);
DeliveryState* getGNXDeliveryState(SEControlComponent* component);
int32_t sendDeliveryEvent(SEControlComponent* component, int32_t code, int32_t value, int32_t val);

// One run as the thread drives it: begin (settings, detach from the array pass, the chosen
// cycle's start and its first command write), then one step per 100 ms sleep (read the inputs,
// the cycle's work, write the outputs), then end (the outputs' reset). -1 when the component has
// no IO or state.
int beginGNXDeliveryRun(SEControlComponent* component);
int stepGNXDeliveryRun(SEControlComponent* component);
int endGNXDeliveryRun(SEControlComponent* component);
bool isGNXDeliveryMechanicsRun(SEControlComponent* component);

// ---- the neck-traction component ----------------------------------------------------------
SEControlComponent* createGNXNeckTraction();
int setupGNXNeckTraction(SEControlComponent* component, ORVASimulationEngine* engine);
int releaseGNXNeckTraction(SEControlComponent* component);
void runGNXNeckTraction(SEControlComponent* component);

// The sampling state of one thread run.
struct GNXNeckTractionSampler {
    float sum = 0.0f;
    float count = 0.0f;
    float maximum = 0.0f;
    int32_t lastClock = -1;
    int32_t lastForce = 0;
    int32_t unchanged = 600;
    bool idle = true;
    int (*writeUsageMax)(const char* category, const char* item, float value, int count) = nullptr;
};
void initGNXNeckTractionSampler(GNXNeckTractionSampler* sampler);
// One round after the sleep: copies the inputs (as the array pass left them) and samples.
// 0, or -1 when the component has no IO.
int stepGNXNeckTraction(SEControlComponent* component, GNXNeckTractionSampler* sampler);
