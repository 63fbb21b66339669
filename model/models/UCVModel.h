// UCVModel: the circulation. A lumped model of the four heart chambers, the systemic and
// pulmonary vessels, the lung capillary beds and three tissue beds, integrated in 24 sub-steps
// of 0.5 ms per 12 ms tick (model type 0, "UCV"). Heart rate, beat timing, contractility and
// vascular tone come in as inputs; every circulatory value a monitor shows comes out: pressures,
// volumes, flows, the three catheter line signals, the patient-monitor values, the palpable
// pulse, coronary perfusion, haematocrit, fluid balance and the assist device's flow.
//
// Files: UCVModelData.h (the data groups and their defaults), UCVHeart.cpp (chambers, vessels,
// flows and integration), UCVLines.cpp (catheter lines, monitor values, pulse detection),
// UCVFluids.cpp (fluids, bleeding, assist device), UCVModel.cpp (life cycle and sub-step order).
//
// Runs on the patient's model thread inside the engine tick, which holds the patient mutex; the
// only entry from another thread, ucvAdministerFluid, takes that mutex before it writes.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "FluidsUnderWay.h"
#include "Models.h"
#include "UCVModelData.h"

#include <cstdint>

namespace com_kelmo::model {

struct ModelSlot;

// The two per-beat-type functions of the beat source model the circulation times its
// contractions with: the duration (ms) of a beat of that type at that rate, and its contraction
// factor (0..1). They are the beat source model's (crbsBeatDuration, crbsBeatContractionFactor);
// a test may install others before any patient runs, and null puts the beat source's back.
struct UcvBeatSourceFunctions {
    float (*beatDuration)(int type, float rate);
    float (*contractionFactor)(int type);
};
void setUcvBeatSourceFunctions(const UcvBeatSourceFunctions* functions);

// Duration (ms) of the contraction of a beat of that type at rate r (1/min).
float ucvSystolicDuration(int type, float rate);

// Compartment pressure of volume v, unstressed volume u and elastance e: e (v - u) when filled;
// below u a collapsing compartment's negative pressure k e u (1 - u / v); 0 at v = 0.
inline float ucvCompartmentPressure(float v, float u, float e, float k) {
    if (v >= u) {
        return e * (v - u);
    }
    if (v == 0.0f) {
        return 0.0f;
    }
    return k * e * u * (1.0f - u / v);
}

// Fluid administration kinds: the identifier index of the fluid's patient variable.
enum UcvFluidKind : int32_t {
    UCV_FLUID_CRYSTALLOID = 1054,
    UCV_FLUID_COLLOID = 1055,
    UCV_FLUID_BLOOD_LOSS = 1056,
    UCV_FLUID_FLUID_LOSS = 1057,
    UCV_FLUID_PACKED_CELLS = 1058,
    UCV_FLUID_WHOLE_BLOOD = 1059,
};

// A compartment holds no more than its volume's domain (ml): what lies beyond it goes back to the
// compartment that fed it (its main inflow's source), as if the inflow had stopped at the edge,
// so the blood volume is kept. The excess passes upstream until a compartment can take it.
void ucvKeepVolumesWithinTheirDomains(UCVStateData* states);

class UCVModel : public BaseModel {
public:
    using InputData = UCVInputData;
    using OutputData = UCVOutputData;
    using StateData = UCVStateData;
    using ParameterData = UCVParameterData;

    UCVModel(int32_t uid, const ModelExecutionSpec& execution);
    ~UCVModel() override = default;

    int getType() override { return MODEL_UCV; }
    const char* getName() override { return "UCV"; }
    void initialize() override;
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    // Starts an administration of `kind` (UcvFluidKind): `volume` ml over `durationMs`.
    // A gain or a loss runs beside every other under way, of its kind too, each to its end at its
    // own constant rate (the first of a kind in the states VOL*/DUR*, further ones in the list of
    // fluids under way), so gains given together give their sum and losses take theirs; with
    // MAX_FLUIDS_UNDER_WAY of them running (gains and losses together) one more is refused
    // (UCV_FLUIDS_UNDER_WAY_FULL). One with duration 0 is given or taken whole in the next sub-step
    // beside what runs; one of 0 ml ends every administration of its kind under way. A loss past
    // lossCapacity() or a gain past gainCapacity() is refused whole. Logs the INFO line "Fluid
    // loss type <kind>, vol <volume>, duration <duration>".
    // -1 for another kind, a negative volume or duration. The caller serialises it with the tick
    // (ucvAdministerFluid does).
    int administerFluid(int32_t kind, float volume, float durationMs);
    // What a new loss may take now (ml): the blood volume above MIN_BLOOD_VOLUME_FACTOR times the
    // first blood volume (and above the compartments' floors), less what every loss under way (in
    // the states and in the list, and at once) and a loss carried at the venous floor will still
    // take. A loss within it is taken whole without
    // the volume floors adding blood back, so the fluid balance stays what was given less what
    // was lost, and the heart still fills: with less than about 55 % of its first blood volume the
    // circulation collapses onto the intrathoracic pressure (MAP and CVP about -1 mmHg).
    float lossCapacity() const;
    static constexpr float MIN_BLOOD_VOLUME_FACTOR = 0.6f;
    // What a new gain may give now (ml): the circulation holds at most MAX_BLOOD_VOLUME_FACTOR
    // times its first blood volume; less the blood volume now and what every gain under way (and
    // at once) will still give. Beyond it the model no longer keeps its volumes (its flows and
    // pressures leave their domains), so a gain past it is refused whole
    // (UCV_FLUID_GAIN_BEYOND_CAPACITY).
    float gainCapacity() const;
    // Gains and losses over a duration running now (at a rate above 0), in the states and in the
    // list.
    int fluidsUnderWay() const;
    // The fluids under way that the states do not show, copied out; put back from a snapshot
    // (-1, nothing changed, for a record isRunnableFluidsUnderWay refuses).
    void copyFluidsUnderWay(FluidsUnderWay* out) const { *out = underWay; }
    int restoreFluidsUnderWay(const FluidsUnderWay& in);
    static constexpr float MAX_BLOOD_VOLUME_FACTOR = 2.0f;
    struct Compartment {
        float* volume;
        float floor;
    };
    int compartmentsAboveFloors(Compartment (&out)[16]) const;
    float veinFloor() const;

    // Blood volume now: the 16 compartments holding blood, ml.
    float totalBloodVolume() const;
    float getInitialBloodVolume() const { return initialBloodVolume; }
    // Chamber elastances LA, RA, LV, RV of the last sub-step.
    float getElastance(int chamber) const { return elastance[chamber]; }

    // Groups in the construction order: parameters, inputs, states, outputs.
    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

    // Pressures of the last sub-step (chambers, ITHA, ITHV, PA, PV, lungs transmural).
    float pLA = 0, pRA = 0, pLV = 0, pRV = 0;
    float pITHA = 0, pETHA = 0, pITHV = 0, pETHV = 0, pPA = 0, pPV = 0;
    float pLLung = 0, pRLung = 0, pShunt = 0, pVR = 0, pM = 0, pF = 0, pPericardium = 0;
    // Flows of the last sub-step, ml/s.
    float fLAin = 0, fRAin = 0, fMitral = 0, fTricuspid = 0, fAortic = 0, fPulmonic = 0;
    float fVRin = 0, fMin = 0, fFin = 0, fVRout = 0, fMout = 0, fFout = 0, fPeripheralReturn = 0;
    float fVenousReturn = 0, fLLungIn = 0, fRLungIn = 0, fShuntIn = 0, fLLungOut = 0, fRLungOut = 0;
    float fShuntOut = 0, fLungOut = 0;

private:
    // Heart and vessels (UCVHeart.cpp).
    void computeElastances();
    void limitActiveRise(int chamber, float eMin, float steepest);
    void computePressures();
    void computeFlows();
    void copyPhaseAOutputs();
    void computeDerivedOutputs();
    void integrateVolumes();
    void updateFiltersAndHaematocrit();
    // Lines and monitor values (UCVLines.cpp).
    void estimateLvElastance();
    void arterialLine(float b);
    void pulmonaryLine(float b);
    void centralVenousLine(float a);
    void coronaryPerfusion();
    void handleBeat();
    // Fluids and assist device (UCVFluids.cpp).
    void assistDevice();
    void integrateVenousVolumeAndFluids();
    void takeCarriedLossAboveFloors();
    void countDownFluids();

    bool newBeat() const { return inputData.HRCLK.value != stateData.CVCLK.value; }
    // No ventricular ejection: pulseless electrical activity, or a ventricular beat type that
    // does not contract (contraction factor 0: asystole, fibrillation, the pulseless
    // tachycardias and every other rhythm whose ventricular beat draws nothing). The dictated
    // arterial, pulmonary and cardiac venous waves are then flat and no pulse is raised.
    bool withoutEjection() const;

    // Contraction times (ms) and factors of the atrial and ventricular beats of the last
    // sub-step, with what they were computed from. Within a tick they are reused while the key
    // is the same; the first sub-step of every tick asks the beat source again.
    struct BeatTiming {
        bool valid = false;
        bool atrialRunning = false, ventricularRunning = false;
        int atrialType = 0, ventricularType = 0;
        uint32_t rateBits = 0;
        const void* source = nullptr;
        float ta = 0, ka = 0, tv = 0, kv = 0;
    };
    BeatTiming beatTiming;
    float elastance[4] = {0, 0, 0, 0};  // LA, RA, LV, RV
    // The active part E - Emin of each chamber's elastance at the last sub-step (mmHg/ml); none
    // before the first sub-step after a start.
    float activeElastance[4] = {0, 0, 0, 0};
    bool activeElastanceKnown = false;
    // The systemic arterial compliance factor in effect (follows FCSYSART, computePressures).
    float systemicComplianceFactor = 1;
    bool complianceFactorKnown = false;
    float systolicDurationV = 0;        // ms, of the ventricular beat in progress (A1)
    // Beat trackers.
    float artLineMax = 0, artLineMin = 800, paLineMax = 0, paLineMin = 800;
    float sbpMean = 0, dbpMean = 0, spapMean = 0, dpapMean = 0;
    float artLineMap = 0;
    // Rising arterial samples since the last fall, a ring of at most 128 (oldest dropped).
    static constexpr int UPSTROKE_WINDOW_SIZE = 128;
    float upstrokeWindow[UPSTROKE_WINDOW_SIZE] = {};
    int upstrokeFirst = 0;
    int upstrokeCount = 0;
    float lastArtSample = 0;
    // Arterial line override.
    bool artOverride = false;
    float artStart = ucvdata::NOT_SET, artSystolic = 120, artDiastolic = 80, artDecayStart = 0, artPeriod = 0;
    // Pulmonary line override.
    bool paOverride = false;
    float paStart = ucvdata::NOT_SET, paSystolic = 120, paDiastolic = 80;
    // Central venous line override.
    bool cvpOverride = false;
    float cvpTop = ucvdata::NOT_SET, cvpWaveStart = ucvdata::NOT_SET, cvpRespiratory = 0, cvpCardiac = 0;
    float cvpMin = 0, cvpMax = 0, cvpAmplitude = 0;
    // The wave's own outputs, kept while an override is in force and given back when it ends.
    float cvpOwnMin = 0, cvpOwnMax = 0, cvpOwnAmplitude = 0;
    float breathTime = 0;  // s since the current breath began
    int lastBreathClock = -9999;
    float lvElastanceEstimate = -1;
    float vadVolumeFilter = 140;
    float initialBloodVolume = -1;
    // Exact remaining sub-steps of the six administrations (crystalloid, colloid, blood loss,
    // fluid loss, packed cells, whole blood): up to 2 x 2147483647 of them.
    double exactRemaining[6] = {0, 0, 0, 0, 0, 0};
    // What float rounding dropped from the extrathoracic veins' last step (ml), added to the next.
    float venousRoundingCarry = 0;
    float plasmaRoundingCarry = 0;  // the same for the plasma volume
    // The same for the other fifteen compartments, in the order integrateVolumes() steps them
    // (VLA, VRA, VLV, VRV, VITHA, VETHA, VITHV, VVR_S, VM_S, VF_S, VLLUNG, VRLUNG, VSHUNT, VPA,
    // VPV): what one sub-step's flow moves out of one compartment enters the next whole, so the
    // blood volume changes by what the fluids give and take only (rounding alone made about a
    // millilitre an hour).
    float volumeRoundingCarry[15] = {};
    // Further gains and losses over a duration given while one of their kind runs in the states,
    // and the gains and losses given at once that arrive in the next sub-step.
    FluidsUnderWay underWay{};

    float coppMax = 0;
    FiniteStateGuard stateGuard;
};

// Factory entry (model type 0).
BaseModel* createUCVModel(int32_t uid, const ModelExecutionSpec& execution);

// The physiology runtime's fluid entry: the slot must hold the circulation model (type 0).
// Takes the patient mutex (the one every engine tick holds), so a fluid given from another
// thread never lands in the middle of a tick. -1 with the argument trace (source "ucv") for a
// null or foreign slot; otherwise UCVModel::administerFluid's result.
int ucvAdministerFluid(ModelSlot* slot, int32_t kind, float volume, float durationMs);
// The circulation's fluids under way copied out and put back (a snapshot's); the caller holds
// the patient mutex. -1 with the argument trace for a null or foreign slot or a null record; the
// restore also -1 (nothing changed) for a record isRunnableFluidsUnderWay refuses.
int ucvCopyFluidsUnderWay(ModelSlot* slot, FluidsUnderWay* out);
int ucvRestoreFluidsUnderWay(ModelSlot* slot, const FluidsUnderWay* in);

}  // namespace com_kelmo::model
