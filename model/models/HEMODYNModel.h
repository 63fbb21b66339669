// HEMODYNModel: the fetal circulation and the maternal side of the placenta (model type 18,
// "HEMODYN"; maternal-fetal patients only, 12 ms in 12 sub-steps of 1 ms). Sixteen elastic
// fetal compartments joined by resistances, one-way valves, a foramen ovale and a ductus
// arteriosus with inertance; the heart is paced beat by beat by the fetal autonomic model
// (HP_F, HRSYNC_F), and contractions squeeze the umbilical cord and the intervillous space
// through the intra-uterine pressure IUP_F. The intervillous space is one compartment filled
// from the maternal arterial pressure, drained to the maternal venous pressure and bleeding into
// the mother at the uterine bleeding level. The sixteen fetal volumes always sum to
// VTOTAL_F + VPL_F_P: the placental bed takes up every imbalance.
// Units: ml, mmHg, ml/s, mmHg/ml (elastance), mmHg.s/ml (resistance), ml/(s.mmHg) (conductance), s.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class HEMODYNModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> VTOTAL_F{this, "VTOTAL_F", 257.4f};  // resting volume outside the placenta
        ModelVariable<float> VPL_F_P{this, "VPL_F_P", 148.5f};    // resting placental bed volume
        ModelVariable<float> RLAIN_F{this, "RLAIN_F", 3.6f};
        ModelVariable<float> RLAOUT_F{this, "RLAOUT_F", 0.06f};  // mitral valve
        ModelVariable<float> ELAMIN_F{this, "ELAMIN_F", 0.33f};
        ModelVariable<float> ELAMAX_F{this, "ELAMAX_F", 1.0f};
        ModelVariable<float> VLAU_F{this, "VLAU_F", 0.0f};
        ModelVariable<float> RLV_F{this, "RLV_F", 0.018f};  // aortic valve
        ModelVariable<float> ELVMIN_F{this, "ELVMIN_F", 0.16f};
        ModelVariable<float> VLVU_F{this, "VLVU_F", -3.0f};
        ModelVariable<float> EAA_F{this, "EAA_F", 6.67f};
        ModelVariable<float> VAAU_F{this, "VAAU_F", 8.5f};
        ModelVariable<float> RAORTA_F{this, "RAORTA_F", 0.35f};  // aortic isthmus
        ModelVariable<float> EAD_F{this, "EAD_F", 16.67f};
        ModelVariable<float> VADU_F{this, "VADU_F", 13.0f};
        ModelVariable<float> EMYO_F{this, "EMYO_F", 4.0f};
        ModelVariable<float> VMYOU_F{this, "VMYOU_F", 1.25f};
        ModelVariable<float> EBR_F{this, "EBR_F", 1.667f};
        ModelVariable<float> VBRU_F{this, "VBRU_F", 9.0f};
        ModelVariable<float> EUB_F{this, "EUB_F", 1.111f};
        ModelVariable<float> VUBU_F{this, "VUBU_F", 12.0f};
        ModelVariable<float> ELB_F{this, "ELB_F", 0.714f};
        ModelVariable<float> VLBU_F{this, "VLBU_F", 16.0f};
        ModelVariable<float> EIVC_F{this, "EIVC_F", 5.0f};
        ModelVariable<float> ESVC_F{this, "ESVC_F", 10.0f};
        ModelVariable<float> RDA_F{this, "RDA_F", 0.24f};   // ductus arteriosus
        ModelVariable<float> LDA_F{this, "LDA_F", 0.018f};  // its inertance, mmHg.s^2/ml
        ModelVariable<float> CPLIN_F{this, "CPLIN_F", 0.182f};  // umbilical arteries
        ModelVariable<float> EPL_F{this, "EPL_F", 0.714f};
        ModelVariable<float> VPLU_F{this, "VPLU_F", 130.0f};
        ModelVariable<float> CPLOUT_F{this, "CPLOUT_F", 1.0f};  // umbilical vein
        ModelVariable<float> RLBOUT_F{this, "RLBOUT_F", 1.25f};
        ModelVariable<float> RUBOUT_F{this, "RUBOUT_F", 1.02f};
        ModelVariable<float> RMYOOUT_F{this, "RMYOOUT_F", 10.2f};
        ModelVariable<float> RBROUT_F{this, "RBROUT_F", 1.6f};
        ModelVariable<float> RRAIN1_F{this, "RRAIN1_F", 0.1224f};  // inferior vena cava inlet
        ModelVariable<float> RRAIN2_F{this, "RRAIN2_F", 0.174f};   // superior vena cava inlet
        ModelVariable<float> RRAOUT_F{this, "RRAOUT_F", 0.06f};    // tricuspid valve
        ModelVariable<float> ERAMIN_F{this, "ERAMIN_F", 0.33f};
        ModelVariable<float> ERAMAX_F{this, "ERAMAX_F", 1.0f};
        ModelVariable<float> VRAU_F{this, "VRAU_F", 0.0f};
        ModelVariable<float> RRV_F{this, "RRV_F", 0.018f};  // pulmonary valve
        ModelVariable<float> ERVMIN_F{this, "ERVMIN_F", 0.16f};
        ModelVariable<float> VRVU_F{this, "VRVU_F", -3.0f};
        ModelVariable<float> RFO_F{this, "RFO_F", 0.2124f};  // foramen ovale
        ModelVariable<float> EPA_F{this, "EPA_F", 4.0f};
        ModelVariable<float> VPAU_F{this, "VPAU_F", 20.0f};
        ModelVariable<float> RLUNGIN_F{this, "RLUNGIN_F", 6.256f};
        ModelVariable<float> RLUNGOUT_F{this, "RLUNGOUT_F", 1.564f};
        ModelVariable<float> ELUNG_F{this, "ELUNG_F", 2.5f};
        ModelVariable<float> VLUNGU_F{this, "VLUNGU_F", 7.0f};
        ModelVariable<float> EPV_F{this, "EPV_F", 4.0f};
        ModelVariable<float> VPVU_F{this, "VPVU_F", 17.0f};
        ModelVariable<float> CPLMIN{this, "CPLMIN", 0.1976f};   // maternal inflow
        ModelVariable<float> CPLMOUT{this, "CPLMOUT", 0.7906f};  // maternal outflow
        ModelVariable<float> EPLM{this, "EPLM", 0.102f};
        ModelVariable<float> VPLMU{this, "VPLMU", 150.0f};
        ModelVariable<float> VDTHR_HEMO_F{this, "VDTHR_HEMO_F", 50.0f};  // cord compression from, mmHg
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> UCFACTOR{this, "UCFACTOR", 1.0f};    // maternal placental conductances
        ModelVariable<float> UCCFACTOR{this, "UCCFACTOR", 1.0f};  // umbilical conductances
        ModelVariable<float> UBLFACTOR{this, "UBLFACTOR", 0.0f};  // bleeding level 1..4
        ModelVariable<float> HP_F{this, "HP_F", 0.428571f};      // fetal heart period, s
        ModelVariable<float> ELVMAX_F{this, "ELVMAX_F", 12.0f};
        ModelVariable<float> ERVMAX_F{this, "ERVMAX_F", 12.0f};
        ModelVariable<float> RLBIN_F{this, "RLBIN_F", 4.32f};
        ModelVariable<float> RUBIN_F{this, "RUBIN_F", 7.5f};
        ModelVariable<float> RMYOIN_F{this, "RMYOIN_F", 54.0f};
        ModelVariable<float> RBRIN_F{this, "RBRIN_F", 18.0f};
        ModelVariable<float> VSVCU_F{this, "VSVCU_F", 10.0f};
        ModelVariable<float> VIVCU_F{this, "VIVCU_F", 30.0f};
        ModelVariable<float> HRSYNC_F{this, "HRSYNC_F", 0.0f};  // changes once per fetal beat
        ModelVariable<float> IUP_F{this, "IUP_F", 10.0f};
        ModelVariable<float> MAP{this, "MAP", 78.101f};  // maternal mean arterial pressure
        ModelVariable<float> MVP{this, "MVP", 4.0f};     // maternal venous pressure
        ModelVariable<float> UCCOMPFACTOR{this, "UCCOMPFACTOR", 0.0f};  // cord compression 0..1
        ModelVariable<bool> BABY_DELIVERED{this, "BABY_DELIVERED", false};
        ModelVariable<bool> PATIENT_IN_POSTPARTUM{this, "PATIENT_IN_POSTPARTUM", false};
        ModelVariable<int> DELIVERY_TYPE{this, "DELIVERY_TYPE", 0};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> VLA_S{this, "VLA_S", 0.0f};
        ModelVariable<float> VLV_S{this, "VLV_S", 0.0f};
        ModelVariable<float> VAA_S{this, "VAA_S", 0.0f};
        ModelVariable<float> VAD_S{this, "VAD_S", 0.0f};
        ModelVariable<float> VMYO_S{this, "VMYO_S", 0.0f};
        ModelVariable<float> VBR_S{this, "VBR_S", 0.0f};
        ModelVariable<float> VUB_S{this, "VUB_S", 0.0f};
        ModelVariable<float> VLB_S{this, "VLB_S", 0.0f};
        ModelVariable<float> VIVC_S{this, "VIVC_S", 0.0f};
        ModelVariable<float> VSVC_S{this, "VSVC_S", 0.0f};
        ModelVariable<float> VPL_S{this, "VPL_S", 0.0f};
        ModelVariable<float> FDA_S{this, "FDA_S", 0.0f};  // ductus flow (inertance)
        ModelVariable<float> VRA_S{this, "VRA_S", 0.0f};
        ModelVariable<float> VRV_S{this, "VRV_S", 0.0f};
        ModelVariable<float> VPA_S{this, "VPA_S", 0.0f};
        ModelVariable<float> VLUNG_S{this, "VLUNG_S", 0.0f};
        ModelVariable<float> VPV_S{this, "VPV_S", 0.0f};
        ModelVariable<float> VPLM_S{this, "VPLM_S", 0.0f};  // intervillous space
        ModelVariable<float> H_HRSYNC_S{this, "H_HRSYNC_S", 0.0f};  // HRSYNC_F at this beat's start
        ModelVariable<float> CCYCLE_S{this, "CCYCLE_S", 1.0f};      // sub-steps since the beat began
        ModelVariable<float> FPLMOUT_S{this, "FPLMOUT_S", 0.0f};    // intervillous outflow
        ModelVariable<float> VLVMIN_S{this, "VLVMIN_S", 9999.0f};   // this beat's extremes
        ModelVariable<float> VLVMAX_S{this, "VLVMAX_S", 0.0f};
        ModelVariable<float> VRVMIN_S{this, "VRVMIN_S", 9999.0f};
        ModelVariable<float> VRVMAX_S{this, "VRVMAX_S", 0.0f};
        ModelVariable<float> TFMYOIN_S{this, "TFMYOIN_S", 0.0f};  // this beat's sums per sub-step
        ModelVariable<float> TPAA_S{this, "TPAA_S", 0.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> VPLM{this, "VPLM", 280.7f};
        ModelVariable<float> FPLMIN_F{this, "FPLMIN_F", 9.26f};
        ModelVariable<float> FPLMOUT_F{this, "FPLMOUT_F", 9.26f};
        ModelVariable<float> UBLM{this, "UBLM", 0.0f};  // uterine bleeding into the mother
        ModelVariable<float> VLVES_F{this, "VLVES_F", 2.03f};  // last complete beat
        ModelVariable<float> VLVED_F{this, "VLVED_F", 6.51f};
        ModelVariable<float> VRVES_F{this, "VRVES_F", 2.18f};
        ModelVariable<float> VRVED_F{this, "VRVED_F", 9.32f};
        ModelVariable<float> FMYOIN_F{this, "FMYOIN_F", 0.72f};
        ModelVariable<float> MPAA_F{this, "MPAA_F", 51.0f};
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
        ModelVariable<float> MFMYOIN_F{this, "MFMYOIN_F", 0.72f};  // last complete beat
    };

    // Pressures and flows phase A computes for phase B of the same sub-step (mmHg, ml/s).
    struct Working {
        float qFO = 0, qLAIN = 0, qLAOUT = 0, qLVOUT = 0, qBRIN = 0, qBROUT = 0, qUBIN = 0, qUBOUT = 0;
        float qAD = 0, qLBIN = 0, qLBOUT = 0, qPLIN = 0, qPLOUT = 0, qMYOIN = 0, qMYOOUT = 0;
        float qRAIN1 = 0, qRAIN2 = 0, qRAOUT = 0, qRVOUT = 0, qLUNG = 0, qPV = 0, qPLMIN = 0, qBL = 0;
        float pAD = 0, pPA = 0, pAA = 0, pPLMOUT = 0, pPLM = 0;
    };

    HEMODYNModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_HEMODYN; }
    const char* getName() override { return "HEMODYN"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    bool fetusActive() const;
    // Sub-step length, s: period / (sub-steps x 1000).
    float stepSeconds();
    // The sixteen fetal volumes added in their fixed order (single precision).
    float fetalVolumeSum() const;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;
    Working work;

private:
    void computeFetalFlows(float dt);
    void computeIntervillous();
    void integrateFetal(float dt);
    void integrateIntervillous(float dt);

    FiniteStateGuard stateGuard;
    FiniteStateGuard outputGuard;
    // The caval unstressed volumes in effect (ml): they follow VIVCU_F / VSVCU_F at the venous
    // wall's pace (see computeFetalFlows); none known before the first sub-step.
    float ivcUnstressed = 0, svcUnstressed = 0;
    bool unstressedKnown = false;
};

// Umbilical conductances under cord compression: {in, out} for compression strength s, the
// intra-uterine pressure iup and the threshold thr, from the resting conductances.
struct UmbilicalConductances {
    float in;
    float out;
};
UmbilicalConductances hemodynCordConductances(float cIn, float cOut, float s, float iup, float thr);
// Share of the maternal inflow lost to uterine bleeding at a level (integer part 1..4).
float hemodynBleedingShare(float level);

// Factory entry (model type 18).
BaseModel* createHEMODYNModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
