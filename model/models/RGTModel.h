// RGTModel: oxygen and carbon dioxide of the fetus (model type 19, "RGT"; maternal-fetal patients
// only, 12 ms, one step of 12 ms). It keeps the PO2 and PCO2 of ten fetal blood compartments and
// of the intervillous space, derives contents, pH and base excess from each pair, carries the
// contents with the flows of the fetal circulation (HEMODYNModel), lets the organs consume O2
// and produce CO2, and exchanges both gases by diffusion across the placenta with the
// intervillous space, which the mother's arterial blood feeds. It reports the fetal pH in the
// descending aorta, the placenta and the inferior vena cava (with a lactic fall below a PO2
// threshold), the contents the autonomic and myocardial models read, and the newborn's Apgar
// scores and sound class from the inferior vena cava pH.
// Units: mmHg, ml, ml/s, s; O2 content ml O2 per ml blood; H mol/l; BE mmol/l.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"

#include <limits>
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

// Contents and their slopes at one PO2/PCO2 pair, with the compartment's gas turnover.
struct BloodGasRecord {
    float cO2 = 0.0f;   // ml O2 per ml blood
    float dO2 = 0.0f;   // d cO2 / d PO2
    float cCO2 = 0.0f;  // CO2 content
    float dCO2 = 0.0f;  // d cCO2 / d PCO2
    float H = 0.0f;     // hydrogen ion concentration, mol/l
    float BE = 0.0f;    // base excess, mmol/l
    float VO2 = 0.0f;   // O2 consumption, ml O2/s
    float VCO2 = 0.0f;  // CO2 production
};

// The records in member order; the last two are maternal sources, never integrated.
enum RgtCompartment : int32_t {
    RGT_LUNG = 0,
    RGT_LEFT_HEART,
    RGT_RIGHT_HEART,
    RGT_DESCENDING_AORTA,
    RGT_MYOCARDIUM,
    RGT_BRAIN,
    RGT_UPPER_BODY,
    RGT_LOWER_BODY,
    RGT_PLACENTA,
    RGT_INTERVILLOUS,
    RGT_INFERIOR_VENA_CAVA,
    RGT_MATERNAL_ARTERIAL,
    RGT_MATERNAL_VENOUS,
    RGT_RECORD_COUNT
};

// Apgar tables: the score is the index of the first entry not below the pH, 10 above them all.
extern const float RGT_APGAR_ONE_MINUTE[10];
extern const float RGT_APGAR_FIVE_MINUTES[10];
int rgtApgarScore(const float (&table)[10], float pH);
// The score of a pH that moves: the table's score, but a score once given (0..10) changes only
// when the pH has passed the entry it crossed by RGT_APGAR_HYSTERESIS (pH units), so a pH that
// sits on an entry does not flicker between two scores.
constexpr float RGT_APGAR_HYSTERESIS = 0.005f;
int rgtApgarScoreFrom(const float (&table)[10], float pH, int previous);
// Newborn sound class 1..3 from the one-minute score.
int rgtNeonateSounds(int apgar1);

class RGTModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> PT_F{this, "PT_F", 760.0f};          // barometric pressure, mmHg
        ModelVariable<float> UGASCONST_F{this, "UGASCONST_F", 62.4f};
        ModelVariable<float> TEMP_F{this, "TEMP_F", 310.0f};      // K
        ModelVariable<float> SFF_F{this, "SFF_F", 0.2f};          // fetal placental shunt
        ModelVariable<float> SFM_F{this, "SFM_F", 0.2f};          // maternal placental shunt
        ModelVariable<float> FGLUNG_F{this, "FGLUNG_F", 0.02f};   // shares of the O2 consumption
        ModelVariable<float> FBRAIN_F{this, "FBRAIN_F", 0.15f};
        ModelVariable<float> FUB_F{this, "FUB_F", 0.15f};
        ModelVariable<float> FMYO_F{this, "FMYO_F", 0.1f};
        ModelVariable<float> FLB_F{this, "FLB_F", 0.58f};
        ModelVariable<float> HBF_F{this, "HBF_F", 17.8f};         // fetal haemoglobin, g/dl
        ModelVariable<float> HBM_F{this, "HBM_F", 12.4f};         // maternal haemoglobin, g/dl
        ModelVariable<float> O2K1_F{this, "O2K1_F", 0.0134f};
        ModelVariable<float> O2K2_F{this, "O2K2_F", 3.1e-05f};
        ModelVariable<float> O2K3M_F{this, "O2K3M_F", 28.0f};     // maternal P50, mmHg
        ModelVariable<float> O2K3F_F{this, "O2K3F_F", 19.0f};     // fetal P50, mmHg
        ModelVariable<float> NO2_F{this, "NO2_F", 2.9f};          // Hill exponent
        ModelVariable<float> RQF_F{this, "RQF_F", 0.82f};
        ModelVariable<float> PRTOTAL_F{this, "PRTOTAL_F", 0.038f};
        ModelVariable<float> CO2ALPHA_F{this, "CO2ALPHA_F", 3.08e-05f};
        ModelVariable<float> KPR_F{this, "KPR_F", 5.01e-08f};
        ModelVariable<float> KA_F{this, "KA_F", 7.943e-07f};
        ModelVariable<float> CBB_F{this, "CBB_F", 0.042f};
        ModelVariable<float> GAMMA_F{this, "GAMMA_F", 15.8f};
        ModelVariable<float> DO2_F{this, "DO2_F", 0.025f};        // placental O2 diffusion
        ModelVariable<float> DCO2_F{this, "DCO2_F", 0.0057f};     // placental CO2 diffusion
        ModelVariable<float> PLATHO2_F{this, "PLATHO2_F", 10.0f}; // lactic acidosis below, mmHg
        ModelVariable<float> KLA_F{this, "KLA_F", 0.043f};        // pH per mmHg below it
        ModelVariable<float> VO2BASE_F{this, "VO2BASE_F", 0.3355f};  // fetal O2 consumption, ml/s
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> ODFACTOR_F{this, "ODFACTOR_F", 1.0f};  // scale of every PO2 change
        ModelVariable<float> VPLM{this, "VPLM", 280.7f};
        ModelVariable<float> FPLMIN_F{this, "FPLMIN_F", 9.26f};
        ModelVariable<float> FPLMOUT_F{this, "FPLMOUT_F", 9.26f};
        ModelVariable<float> FMYOIN_F{this, "FMYOIN_F", 0.72f};
        ModelVariable<float> VLA_F{this, "VLA_F", 7.72f};
        ModelVariable<float> VLV_F{this, "VLV_F", 6.14f};
        ModelVariable<float> VAA_F{this, "VAA_F", 15.08f};
        ModelVariable<float> VAD_F{this, "VAD_F", 15.64f};
        ModelVariable<float> VMYO_F{this, "VMYO_F", 4.32f};
        ModelVariable<float> VBR_F{this, "VBR_F", 14.9f};
        ModelVariable<float> VUB_F{this, "VUB_F", 22.35f};
        ModelVariable<float> VLB_F{this, "VLB_F", 39.0f};
        ModelVariable<float> VPL_F{this, "VPL_F", 148.8f};
        ModelVariable<float> VSVC_F{this, "VSVC_F", 10.5f};
        ModelVariable<float> VIVC_F{this, "VIVC_F", 31.1f};
        ModelVariable<float> VRA_F{this, "VRA_F", 11.1f};
        ModelVariable<float> VRV_F{this, "VRV_F", 8.7f};
        ModelVariable<float> VPA_F{this, "VPA_F", 31.5f};
        ModelVariable<float> VLUNG_F{this, "VLUNG_F", 17.45f};
        ModelVariable<float> VPV_F{this, "VPV_F", 21.9f};
        ModelVariable<float> FPV_F{this, "FPV_F", 4.33f};
        ModelVariable<float> FMYOOUT_F{this, "FMYOOUT_F", 0.72f};
        ModelVariable<float> FBRIN_F{this, "FBRIN_F", 2.29f};
        ModelVariable<float> FBROUT_F{this, "FBROUT_F", 2.29f};
        ModelVariable<float> FUBIN_F{this, "FUBIN_F", 5.26f};
        ModelVariable<float> FUBOUT_F{this, "FUBOUT_F", 5.26f};
        ModelVariable<float> FLBIN_F{this, "FLBIN_F", 7.82f};
        ModelVariable<float> FLBOUT_F{this, "FLBOUT_F", 7.82f};
        ModelVariable<float> FPLIN{this, "FPLIN", 6.7f};
        ModelVariable<float> FPLOUT{this, "FPLOUT", 6.7f};
        ModelVariable<float> FAD_F{this, "FAD_F", 2.19f};
        ModelVariable<float> FRA1_F{this, "FRA1_F", 14.51f};
        ModelVariable<float> FLUNG_F{this, "FLUNG_F", 4.33f};
        ModelVariable<float> FFO_F{this, "FFO_F", 6.12f};
        ModelVariable<float> FDA_F{this, "FDA_F", 12.33f};
        ModelVariable<float> PAPO2{this, "PAPO2", 104.5f};   // maternal arterial, mmHg
        ModelVariable<float> PAPCO2{this, "PAPCO2", 40.1f};
        ModelVariable<float> PVPO2{this, "PVPO2", 42.7f};    // maternal venous, mmHg
        ModelVariable<float> PVPCO2{this, "PVPCO2", 44.9f};
        ModelVariable<float> BASECONT_F{this, "BASECONT_F", 1.0f};  // the fetal heart contracts
        ModelVariable<bool> BABY_DELIVERED{this, "BABY_DELIVERED", false};
        ModelVariable<bool> PATIENT_IN_POSTPARTUM{this, "PATIENT_IN_POSTPARTUM", false};
        ModelVariable<int> DELIVERY_TYPE{this, "DELIVERY_TYPE", 0};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> PLUNGO2{this, "PLUNGO2", 19.73f};
        ModelVariable<float> PLUNGCO2{this, "PLUNGCO2", 54.1f};
        ModelVariable<float> PLHO2{this, "PLHO2", 20.41f};
        ModelVariable<float> PLHCO2{this, "PLHCO2", 52.4f};
        ModelVariable<float> PADO2{this, "PADO2", 19.93f};
        ModelVariable<float> PADCO2{this, "PADCO2", 53.7f};
        ModelVariable<float> PMYOO2{this, "PMYOO2", 16.2f};
        ModelVariable<float> PMYOCO2{this, "PMYOCO2", 61.2f};
        ModelVariable<float> PBRO2_S{this, "PBRO2_S", 18.24f};
        ModelVariable<float> PBRCO2_S{this, "PBRCO2_S", 56.4f};
        ModelVariable<float> PUBO2{this, "PUBO2", 19.44f};
        ModelVariable<float> PUBCO2{this, "PUBCO2", 54.1f};
        ModelVariable<float> PLBO2{this, "PLBO2", 17.59f};
        ModelVariable<float> PLBCO2{this, "PLBCO2", 58.4f};
        ModelVariable<float> PPLO2{this, "PPLO2", 28.71f};
        ModelVariable<float> PPLCO2{this, "PPLCO2", 43.2f};
        ModelVariable<float> PPLMO2{this, "PPLMO2", 40.16f};
        ModelVariable<float> PPLMCO2{this, "PPLMCO2", 40.2f};
        ModelVariable<float> PIVCO2{this, "PIVCO2", 20.99f};
        ModelVariable<float> PIVCCO2{this, "PIVCCO2", 51.9f};
        ModelVariable<float> PRHO2{this, "PRHO2", 19.88f};
        ModelVariable<float> PRHCO2{this, "PRHCO2", 53.8f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> PHAD_F{this, "PHAD_F", 7.26f};
        ModelVariable<float> PHPL_F{this, "PHPL_F", 7.33f};
        ModelVariable<float> PHIVC_F{this, "PHIVC_F", 7.3f};
        ModelVariable<float> PADCO2_F{this, "PADCO2_F", 53.7f};
        ModelVariable<float> PPLCO2_F{this, "PPLCO2_F", 43.2f};
        ModelVariable<float> PADO2_F{this, "PADO2_F", 19.9f};
        ModelVariable<float> PPLO2_F{this, "PPLO2_F", 28.7f};
        ModelVariable<float> CADO2_F{this, "CADO2_F", 0.0f};
        ModelVariable<float> CPLO2_F{this, "CPLO2_F", 0.0f};
        ModelVariable<float> CADBE_F{this, "CADBE_F", -3.02f};
        ModelVariable<float> CPLBE_F{this, "CPLBE_F", -3.42f};
        ModelVariable<float> PLHO2_F{this, "PLHO2_F", 20.4f};
        ModelVariable<float> CBRO2_F{this, "CBRO2_F", 0.1128f};
        ModelVariable<float> CMYOO2_F{this, "CMYOO2_F", 0.0927f};
        ModelVariable<float> CLHO2_F{this, "CLHO2_F", 0.132f};
        ModelVariable<int> APGAR_1{this, "APGAR_1", -1};
        ModelVariable<int> APGAR_5{this, "APGAR_5", -1};
        ModelVariable<int> NEONATE_SOUNDS{this, "NEONATE_SOUNDS", 0};
    };

    RGTModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_RGT; }
    const char* getName() override { return "RGT"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    bool fetusActive() const;
    // Fills a record from a PO2/PCO2 pair; fetal or maternal haemoglobin and P50.
    void computeBloodGas(BloodGasRecord* record, float PO2, float PCO2, bool fetal) const;
    // pH of a compartment: -log10 H, lowered by its lactic acid (pH units, see lactic).
    float compartmentPh(float lacticPh, const BloodGasRecord& record) const;
    // Base excess (mmol/l) of a compartment, lowered by the base its lactic acid used up.
    float compartmentBaseExcess(float lacticPh, const BloodGasRecord& record) const;
    // The lactic acid a compartment's PO2 sustains (pH units): KLA_F per mmHg below PLATHO2_F.
    float lacticLevel(float PO2) const;

    BloodGasRecord records[RGT_RECORD_COUNT];
    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;

private:
    // The net transport term of a compartment for one gas (O2 when oxygen, else CO2).
    float netTransport(RgtCompartment compartment, bool oxygen) const;
    // Moves one compartment's PO2 and PCO2 by dt; a pressure whose volume or content slope is
    // not positive keeps its value.
    void updateCompartment(RgtCompartment compartment, float volume, float dt);

    // Moves the lactic stores by dt toward the level each compartment's PO2 sustains.
    void updateLactic(float dt);

    FiniteStateGuard stateGuard;
    FiniteStateGuard outputGuard;

public:
    // Lactic acid of the descending aorta, the placenta and the inferior vena cava, as the pH
    // units it lowers (x 65 = mmol/l of base used up). Anaerobic metabolism builds it within a
    // minute; the fetus clears it over tens of minutes, so base excess and pH stay low after the
    // oxygen returns. 0 for a new patient; not a stored identifier.
    float lactic[3] = {0.0f, 0.0f, 0.0f};
    // The inferior vena cava pH the Apgar scores are given from: PHIVC_F averaged over about a
    // minute (it moves with each beat and each contraction by more than the tables' steps). NaN
    // until the first active step, which starts it at PHIVC_F; not a stored identifier.
    double apgarPh = std::numeric_limits<double>::quiet_NaN();
};

// Factory entry (model type 19).
BaseModel* createRGTModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
