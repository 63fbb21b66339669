// Pulmonary gas exchange: the gas composition of the dead space and of the left and right
// alveoli for eight gases (index 0 O2, 1 CO2, 2 N2, 3 N2O, 4 isoflurane, 5 sevoflurane,
// 6 enflurane, 7 halothane). Inspired fractions become inspired pressures; the airway flows of
// the lung mechanics model move gas between the mouth, the dead space and the alveoli; the
// pulmonary blood takes up or releases gas towards equilibrium with the alveoli, from the mixed
// venous pressures of the blood gas and agent uptake models. The capnography section
// (PGECapnography.cpp) gives the mouth CO2, the end-tidal CO2 and the breathing rate counted on
// the lung volume.
//
// Two modes, chosen by PGETYPE: model lung (0) integrates the lung gas; hardware lung (1) takes
// the alveolar gas measured on the mannequin and computes the gas flow set points of its gas
// hardware instead. Any other value runs the model-lung phase A without integrating.
//
// Units: partial pressures mmHg, volumes ml, airway flows ml/s (positive into the lungs), blood
// flows ml/s, contents ml gas / ml blood, uptake ml/s (positive into the blood). Runs every
// 12 ms tick (model type 8).
#pragma once

#include "BaseModel.h"
#include "BloodGasContent.h"
#include "Models.h"
#include "ModelVariable.h"
#include "PeakDetector.h"

#include <cstdint>
#include <limits>

namespace com_kelmo::model {

struct ModelSlot;

constexpr int32_t PGE_GAS_COUNT = 8;

class PGEModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> FPUMP{this, "FPUMP", 50.0f};  // hardware lung: pump flow of the set points
        ModelVariable<float> PT{this, "PT", 760.0f};        // total pressure of the lung gas, mmHg
        ModelVariable<float> VD{this, "VD", 170.0f};        // dead space, ml
        ModelVariable<float> FEO2{this, "FEO2", 1.0f};      // hardware lung: factor on the O2 uptake
        ModelVariable<float> FECO2{this, "FECO2", 1.0f};    // hardware lung: factor on the CO2 release
        ModelVariable<float> PGE_DEFAULT_FIO2{this, "PGE_DEFAULT_FIO2", 21.0f};  // %
        ModelVariable<float> ETCO2_TAU{this, "ETCO2_TAU", 0.1f};  // s
        ModelVariable<int> ETCO2_SAMPLE_MAXIMUM{this, "ETCO2_SAMPLE_MAXIMUM", 2000};  // samples
        ModelVariable<float> PGE_PAH2O{this, "PGE_PAH2O", 47.0f};  // water vapour, mmHg
        ModelVariable<float> CAPNOGRAM_FA_ZERO_THRESHOLD{this, "CAPNOGRAM_FA_ZERO_THRESHOLD", -0.83f};  // ml/s
        ModelVariable<int> VACAPTURE_BANDPASS_ORDER{this, "VACAPTURE_BANDPASS_ORDER", 4};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> FIO2{this, "FIO2", 21.0f};   // inspired fractions, %
        ModelVariable<float> FETCO2{this, "FETCO2", 1.0f};  // divisor of the CO2 exchange
        ModelVariable<float> FIN2O{this, "FIN2O", 0.0f};
        ModelVariable<float> FIISO{this, "FIISO", 0.0f};
        ModelVariable<float> FISEVO{this, "FISEVO", 0.0f};
        ModelVariable<float> FIENFL{this, "FIENFL", 0.0f};
        ModelVariable<float> FIHALO{this, "FIHALO", 0.0f};
        ModelVariable<float> PINO2{this, "PINO2", 159.0f};  // inspired pressures, mmHg
        ModelVariable<float> PINCO2{this, "PINCO2", 0.3f};
        ModelVariable<float> PINN2{this, "PINN2", 597.0f};  // not read by the equations
        ModelVariable<float> PINN2O{this, "PINN2O", 0.0f};
        ModelVariable<float> PINISO{this, "PINISO", 0.0f};
        ModelVariable<float> PINSEVO{this, "PINSEVO", 0.0f};
        ModelVariable<float> PINENFL{this, "PINENFL", 0.0f};
        ModelVariable<float> PINHALO{this, "PINHALO", 0.0f};
        // Instructor overrides of the alveolar gas: NaN unless forced.
        ModelVariable<float> PAO2{this, "PAO2", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PACO2{this, "PACO2", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PAN2{this, "PAN2", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PAN2O{this, "PAN2O", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PAISO{this, "PAISO", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PASEVO{this, "PASEVO", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PAENFL{this, "PAENFL", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> PAHALO{this, "PAHALO", std::numeric_limits<float>::quiet_NaN()};
        // Alveolar gas measured on the hardware lung, mmHg.
        ModelVariable<float> PAO2_H{this, "PAO2_H", 0.0f};
        ModelVariable<float> PACO2_H{this, "PACO2_H", 0.0f};
        ModelVariable<float> PAN2_H{this, "PAN2_H", 0.0f};
        ModelVariable<float> PAN2O_H{this, "PAN2O_H", 0.0f};
        ModelVariable<float> PAISO_H{this, "PAISO_H", 0.0f};
        ModelVariable<float> PASEVO_H{this, "PASEVO_H", 0.0f};
        ModelVariable<float> PAENFL_H{this, "PAENFL_H", 0.0f};
        ModelVariable<float> PAHALO_H{this, "PAHALO_H", 0.0f};
        ModelVariable<float> PGETYPE{this, "PGETYPE", 0.0f};  // 0 model lung, 1 hardware lung
        ModelVariable<float> PEEP{this, "PEEP", 0.0f};        // mmHg, used within 0..25
        ModelVariable<float> SF{this, "SF", 0.02f};           // shunt fraction
        ModelVariable<float> PTOTAL{this, "PTOTAL", 760.0f};  // barometric pressure, mmHg
        ModelVariable<float> TA{this, "TA", 37.0f};           // blood temperature, deg C
        ModelVariable<float> PH{this, "PH", 7.4f};
        ModelVariable<float> PVPO2{this, "PVPO2", 42.7f};  // mixed venous pressures, mmHg
        ModelVariable<float> PVPCO2{this, "PVPCO2", 44.9f};
        ModelVariable<float> PVPN2{this, "PVPN2", 530.0f};
        ModelVariable<float> PVPN2O{this, "PVPN2O", 0.0f};
        ModelVariable<float> PVPISOFLURANE{this, "PVPISOFLURANE", 0.0f};
        ModelVariable<float> PVPSEVOFLURANE{this, "PVPSEVOFLURANE", 0.0f};
        ModelVariable<float> PVPENFLURANE{this, "PVPENFLURANE", 0.0f};
        ModelVariable<float> PVPHALOTHANE{this, "PVPHALOTHANE", 0.0f};
        ModelVariable<float> PAAATOTAL{this, "PAAATOTAL", 0.0f};  // not read by the equations
        ModelVariable<float> FAL{this, "FAL", 0.0f};  // airway flows, ml/s
        ModelVariable<float> FAR{this, "FAR", 0.0f};
        ModelVariable<float> VAL{this, "VAL", 1150.0f};  // alveolar volumes, ml
        ModelVariable<float> VAR{this, "VAR", 1150.0f};
        ModelVariable<float> FLLUNG{this, "FLLUNG", 47.04f};  // not read by the equations
        ModelVariable<float> FRLUNG{this, "FRLUNG", 47.04f};  // not read by the equations
        ModelVariable<float> FLUNG{this, "FLUNG", 83.3f};     // pulmonary blood flow, ml/s
        ModelVariable<float> HGB{this, "HGB", 14.93f};        // g/dl
        // Instructor override of the end-tidal CO2: NaN unless forced.
        ModelVariable<float> ETCO2{this, "ETCO2", std::numeric_limits<float>::quiet_NaN()};
        ModelVariable<float> TIN{this, "TIN", 2.099f};  // not read by the equations
        ModelVariable<float> TEN{this, "TEN", 2.901f};  // not read by the equations
        ModelVariable<float> VTN{this, "VTN", 500.0f};  // not read by the equations
        ModelVariable<int> RRCLK{this, "RRCLK", -1};    // not read by the equations
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> PDO2{this, "PDO2", 110.725f};  // dead space, by gas index
        ModelVariable<float> PDCO2{this, "PDCO2", 38.718f};
        ModelVariable<float> PDN2{this, "PDN2", 606.7719f};
        ModelVariable<float> PDN2O{this, "PDN2O", 0.0f};
        ModelVariable<float> PDISO{this, "PDISO", 0.0f};
        ModelVariable<float> PDSEVO{this, "PDSEVO", 0.0f};
        ModelVariable<float> PDENFL{this, "PDENFL", 0.0f};
        ModelVariable<float> PDHALO{this, "PDHALO", 0.0f};
        ModelVariable<float> PAO2L{this, "PAO2L", 106.113f};  // left alveoli
        ModelVariable<float> PACO2L{this, "PACO2L", 42.281f};
        ModelVariable<float> PAN2L{this, "PAN2L", 607.813f};
        ModelVariable<float> PAN2OL{this, "PAN2OL", 0.0f};
        ModelVariable<float> PAISOL{this, "PAISOL", 0.0f};
        ModelVariable<float> PASEVOL{this, "PASEVOL", 0.0f};
        ModelVariable<float> PAENFLL{this, "PAENFLL", 0.0f};
        ModelVariable<float> PAHALOL{this, "PAHALOL", 0.0f};
        ModelVariable<float> PAO2R{this, "PAO2R", 106.113f};  // right alveoli
        ModelVariable<float> PACO2R{this, "PACO2R", 42.281f};
        ModelVariable<float> PAN2R{this, "PAN2R", 607.8137f};
        ModelVariable<float> PAN2OR{this, "PAN2OR", 0.0f};
        ModelVariable<float> PAISOR{this, "PAISOR", 0.0f};
        ModelVariable<float> PASEVOR{this, "PASEVOR", 0.0f};
        ModelVariable<float> PAENFLR{this, "PAENFLR", 0.0f};
        ModelVariable<float> PAHALOR{this, "PAHALOR", 0.0f};
        ModelVariable<float> PMOUTHCO2_S{this, "PMOUTHCO2_S", 0.0f};  // mouth CO2, mmHg
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> EXCHGLUNGL{this, "EXCHGLUNGL", 0.417f};  // total exchange per lung, ml/s
        ModelVariable<float> EXCHGLUNGR{this, "EXCHGLUNGR", 0.417f};
        ModelVariable<float> MFCO2{this, "MFCO2", 0.0f};  // hardware lung set points, by gas index
        ModelVariable<float> MFCCO2{this, "MFCCO2", 0.0f};
        ModelVariable<float> MFCN2{this, "MFCN2", 0.0f};
        ModelVariable<float> MFCN2O{this, "MFCN2O", 0.0f};
        ModelVariable<float> MFCISO{this, "MFCISO", 0.0f};
        ModelVariable<float> MFCSEVO{this, "MFCSEVO", 0.0f};
        ModelVariable<float> MFCENFL{this, "MFCENFL", 0.0f};
        ModelVariable<float> MFCHALO{this, "MFCHALO", 0.0f};
        ModelVariable<float> SPRAA{this, "SPRAA", 0.0f};  // agent flow as liquid
        ModelVariable<float> PAO2{this, "PAO2", 110.62f};  // mean alveolar pressures, mmHg
        ModelVariable<float> PACO2{this, "PACO2", 39.85f};
        ModelVariable<float> PAN2{this, "PAN2", 569.0f};
        ModelVariable<float> PAN2O{this, "PAN2O", 0.0f};
        ModelVariable<float> PAISO{this, "PAISO", 0.0f};
        ModelVariable<float> PASEVO{this, "PASEVO", 0.0f};
        ModelVariable<float> PAENFL{this, "PAENFL", 0.0f};
        ModelVariable<float> PAHALO{this, "PAHALO", 0.0f};
        ModelVariable<float> ETCO2{this, "ETCO2", 0.0f};      // end-tidal CO2, mmHg
        ModelVariable<float> PMOUTHCO2{this, "PMOUTHCO2", 0.0f};  // mmHg
        ModelVariable<float> RRPM{this, "RRPM", 0.0f};        // measured breathing rate, 1/min
    };

    PGEModel(int32_t uid, const ModelExecutionSpec& execution);
    ~PGEModel() override;

    int getType() override { return MODEL_PGE; }
    const char* getName() override { return "PGE"; }
    // The base initialisation, then the breath detector and the lung-volume filter.
    void initialize() override;
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

    // Gas taken up by the blood per lung (0 left, 1 right) and gas index, ml/s; recomputed by
    // every model-lung phase A before phase B uses it.
    float uptake[2][PGE_GAS_COUNT] = {};

    // Capnography section; memory only (the mouth CO2 state excepted).
    float mouthCO2 = 0.0f;          // filtered mouth CO2, also the sampler's previous sample
    float runningMaximum = -1.0f;   // since the last reset
    float endTidalHold = 0.0f;      // published as ETCO2
    int32_t sampleCount = -1;       // since the last inspiration start or time-out
    bool rising = false;
    int32_t samplerState = 1;       // 0 inspiring, 1 expiring, 2 timed out
    bool forcedEtco2Seen = false;   // the last latched ETCO2 input was a number
    float latchedEtco2 = 0.0f;
    float timeWithoutInspiration = 0.0f;  // s
    float filterStep = 0.0f;        // s
    PeakDetector breathDetector{};
    IirFilter volumeFilter{};

    // Capnography steps (PGECapnography.cpp); dt in s.
    int designVolumeFilter();
    float volumeSample();
    void breathRate(float sample);
    float endTidalSample(float c, float fa);
    void capnographyStep(float dt);

    // Pointers to the per-gas variables, by gas index.
    float* deadSpace(int32_t g);
    float* leftAlveolus(int32_t g);
    float* rightAlveolus(int32_t g);
    float* inspired(int32_t g);
    float* alveolarOutput(int32_t g);
    float* analyser(int32_t g);
    float* setPoint(int32_t g);
    float mixedVenous(int32_t g) const;

private:
    void setUpCapnography();
    void releaseCapnography();
    void modelLungStep();
    void hardwareLungStep();
    void contentRecord(GasContentRecord* r, float totalPressure) const;
    float content(int32_t g, float pressure, const GasContentRecord* r) const;
    bool capnographyReady = false;
};

// Vapour yield, ml of vapour per ml of liquid, by agent index 1..4 (isoflurane, sevoflurane,
// enflurane, halothane); entry 0 (N2O) is unused.
extern const float kVapourYield[5];

// Factory entry (model type 8).
BaseModel* createPGEModel(int32_t uid, const ModelExecutionSpec& execution);

// Lung-type change on the patient's PGE slot (the runtime has already forced PGETYPE): type 1
// starts the analyser inputs from the computed alveolar gas, any other type starts both
// computed lungs from the analyser gas. 0, or -1 for a null slot, a slot of another model type
// or a slot without a model.
int pgeSetType(ModelSlot* slot, int32_t type);

}  // namespace com_kelmo::model
