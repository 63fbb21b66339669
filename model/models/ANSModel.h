// ANSModel: fetal autonomic control and the fetal heart rate (model type 20, "ANS"; maternal-fetal
// patients only, 12 ms in 12 sub-steps of 1 ms). Baroreceptors sense the mean ascending aortic
// pressure, chemoreceptors the left-heart PO2; their activities drive vagal and sympathetic
// efferents, which through first-order filters set the heart period, the ventricular systolic
// elastances, the body arterial resistances and the venae cavae's unstressed volumes; the brain
// and coronary resistances follow the O2 contents of those beds. Over the reflex heart period lie
// the features of a cardiotocogram: beat-to-beat variability, accelerations, and early, late and
// variable decelerations tied to the labour model's contractions. Each beat advances HRSYNC_F
// (0..1023), which the circulation and the myocardial oxygen model watch.
// Instructor values FHR_BASELINE, FHR_VARIABILITY and FHR_ACCEL_* are imposed only while they hold
// a finite value (an unforced output identifier reads NaN); a baseline of 0 or below is not one.
// Units: mmHg, s, beats/min.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>
#include <limits>

namespace com_kelmo::model {

class ANSModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<float> FBMIN_F{this, "FBMIN_F", 2.52f};  // baroreceptor activity, spikes/s
        ModelVariable<float> FBMAX_F{this, "FBMAX_F", 47.78f};
        ModelVariable<float> FB0_F{this, "FB0_F", 29.6f};
        ModelVariable<float> KB_F{this, "KB_F", 6.56f};  // mmHg
        ModelVariable<float> FCMIN_F{this, "FCMIN_F", 1.16f};  // chemoreceptor activity
        ModelVariable<float> FCMAX_F{this, "FCMAX_F", 17.07f};
        ModelVariable<float> KC_F{this, "KC_F", 6.25f};  // mmHg
        ModelVariable<float> FV0_F{this, "FV0_F", 3.2f};  // vagal activity
        ModelVariable<float> FVINF_F{this, "FVINF_F", 25.2f};
        ModelVariable<float> KV_F{this, "KV_F", 1.765f};
        ModelVariable<float> TETAV_F{this, "TETAV_F", -0.68f};
        ModelVariable<float> FESMIN_F{this, "FESMIN_F", 2.66f};  // sympathetic activity
        ModelVariable<float> FESMAX_F{this, "FESMAX_F", 60.0f};
        ModelVariable<float> FESINF_F{this, "FESINF_F", 2.1f};
        ModelVariable<float> FES0_F{this, "FES0_F", 16.11f};
        ModelVariable<float> KES_F{this, "KES_F", 0.0675f};
        ModelVariable<float> WBSP_F{this, "WBSP_F", 1.0f};  // weights of the afferents
        ModelVariable<float> WBSH_F{this, "WBSH_F", 1.0f};
        ModelVariable<float> WCSP_F{this, "WCSP_F", 5.0f};
        ModelVariable<float> WCSH_F{this, "WCSH_F", 1.0f};
        ModelVariable<float> WCV_F{this, "WCV_F", 0.2f};
        ModelVariable<float> GTS_F{this, "GTS_F", -0.0469f};  // effect gains
        ModelVariable<float> GTV_F{this, "GTV_F", 0.0324f};
        ModelVariable<float> GCONT_F{this, "GCONT_F", 1.73f};
        ModelVariable<float> GUBIN_F{this, "GUBIN_F", 1.54f};
        ModelVariable<float> GLBIN_F{this, "GLBIN_F", 0.89f};
        ModelVariable<float> GIVC_F{this, "GIVC_F", -7.1f};
        ModelVariable<float> GSVC_F{this, "GSVC_F", -2.37f};
        ModelVariable<float> PAAOP_F{this, "PAAOP_F", 51.0f};    // set points, mmHg
        ModelVariable<float> PLHO2OP_F{this, "PLHO2OP_F", 9.57f};
        ModelVariable<float> HPOP_F{this, "HPOP_F", 0.29f};      // s
        ModelVariable<float> ELVMAXOP_F{this, "ELVMAXOP_F", 9.73f};  // basal effectors
        ModelVariable<float> ERVMAXOP_F{this, "ERVMAXOP_F", 9.73f};
        ModelVariable<float> RUBINOP_F{this, "RUBINOP_F", 4.1f};
        ModelVariable<float> RLBINOP_F{this, "RLBINOP_F", 2.36f};
        ModelVariable<float> VIVCUOP_F{this, "VIVCUOP_F", 45.68f};
        ModelVariable<float> VSVCUOP_F{this, "VSVCUOP_F", 15.23f};
        ModelVariable<float> TAUC_F{this, "TAUC_F", 2.0f};  // time constants, s
        ModelVariable<float> TAUTS_F{this, "TAUTS_F", 6.0f};
        ModelVariable<float> TAUTV_F{this, "TAUTV_F", 4.0f};
        ModelVariable<float> TAUCONT_F{this, "TAUCONT_F", 8.0f};
        ModelVariable<float> TAURES_F{this, "TAURES_F", 6.0f};
        ModelVariable<float> TAUVUV_F{this, "TAUVUV_F", 20.0f};
        ModelVariable<float> GMYO_F{this, "GMYO_F", 40.0f};  // coronary autoregulation
        ModelVariable<float> TAUMYO_F{this, "TAUMYO_F", 10.0f};
        ModelVariable<float> CMYOO2BAS_F{this, "CMYOO2BAS_F", 0.0927f};
        ModelVariable<float> RMYOINBAS_F{this, "RMYOINBAS_F", 54.0f};
        ModelVariable<float> GBR_F{this, "GBR_F", 10.0f};  // cerebral autoregulation
        ModelVariable<float> TAUBR_F{this, "TAUBR_F", 10.0f};
        ModelVariable<float> CBRO2BAS_F{this, "CBRO2BAS_F", 0.1128f};
        ModelVariable<float> RBRINBAS_F{this, "RBRINBAS_F", 18.0f};
        ModelVariable<float> VDTHR_F{this, "VDTHR_F", 50.0f};  // mmHg
        ModelVariable<float> EDTHR_F{this, "EDTHR_F", 35.0f};  // mmHg
        ModelVariable<float> EDAMP_F{this, "EDAMP_F", 0.0765f};  // s
        ModelVariable<float> BASELINEK_F{this, "BASELINEK_F", 0.03f};  // per sub-step
    };
    class InputData : public ModelDataGroup {
    public:
        static constexpr float kNotSet = std::numeric_limits<float>::quiet_NaN();
        ModelVariable<int> FETALSTATE{this, "FETALSTATE", 2};
        ModelVariable<float> EARLYDECEL{this, "EARLYDECEL", 0.0f};
        ModelVariable<float> LDAMP{this, "LDAMP", 0.0f};  // beats/min
        ModelVariable<float> VDAMP{this, "VDAMP", 0.0f};  // beats/min
        ModelVariable<int> VDSHAPE{this, "VDSHAPE", 0};
        ModelVariable<bool> VDSHOULDER{this, "VDSHOULDER", false};
        ModelVariable<int> VDRAND{this, "VDRAND", 0};
        ModelVariable<float> VDPROB{this, "VDPROB", 0.0f};
        ModelVariable<float> MPAA_F{this, "MPAA_F", 51.0f};
        ModelVariable<float> PLHO2_F{this, "PLHO2_F", 20.4f};
        ModelVariable<float> CBRO2_F{this, "CBRO2_F", 0.1128f};
        ModelVariable<float> CMYOO2_F{this, "CMYOO2_F", 0.0927f};
        ModelVariable<float> IUP_F{this, "IUP_F", 10.0f};
        ModelVariable<float> TLASP_F{this, "TLASP_F", 0.0f};   // labour clock, s
        ModelVariable<float> CSTART_F{this, "CSTART_F", 0.0f}; // minutes on that clock
        ModelVariable<float> CPEAK_F{this, "CPEAK_F", 0.0f};
        ModelVariable<float> CEND_F{this, "CEND_F", 0.0f};
        ModelVariable<float> BASECONT_F{this, "BASECONT_F", 1.0f};
        ModelVariable<float> UCCOMPFACTOR{this, "UCCOMPFACTOR", 0.0f};
        ModelVariable<bool> BABY_DELIVERED{this, "BABY_DELIVERED", false};
        ModelVariable<bool> PATIENT_IN_POSTPARTUM{this, "PATIENT_IN_POSTPARTUM", false};
        ModelVariable<int> DELIVERY_TYPE{this, "DELIVERY_TYPE", 0};
        ModelVariable<float> FHR_BASELINE{this, "FHR_BASELINE", kNotSet};
        ModelVariable<float> FHR_VARIABILITY{this, "FHR_VARIABILITY", kNotSet};
        ModelVariable<float> FHR_ACCEL_AMP{this, "FHR_ACCEL_AMP", kNotSet};
        ModelVariable<float> FHR_ACCEL_PER{this, "FHR_ACCEL_PER", kNotSet};  // min
        ModelVariable<float> FHR_ACCEL_DUR{this, "FHR_ACCEL_DUR", kNotSet};  // s
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> FC{this, "FC", 3.63f};
        ModelVariable<float> TETATS{this, "TETATS", -0.0619f};
        ModelVariable<float> TETATV{this, "TETATV", 0.1993f};
        ModelVariable<float> TETACONT{this, "TETACONT", 2.2824f};
        ModelVariable<float> TETARLBIN{this, "TETARLBIN", 1.9773f};
        ModelVariable<float> TETARUBIN{this, "TETARUBIN", 3.4314f};
        ModelVariable<float> TETAIVC{this, "TETAIVC", -15.7717f};
        ModelVariable<float> TETASVC{this, "TETASVC", -5.2647f};
        ModelVariable<float> XBR{this, "XBR", 0.0f};
        ModelVariable<float> XMYO{this, "XMYO", 0.0f};
        ModelVariable<float> MPAA_S{this, "MPAA_S", 51.0f};
        ModelVariable<float> FHPCLK_S{this, "FHPCLK_S", 0.0f};  // s since the last beat
        ModelVariable<float> FHPSUM_S{this, "FHPSUM_S", 0.0f};
        ModelVariable<float> FHPCNT_S{this, "FHPCNT_S", 0.0f};
        ModelVariable<float> ACCEL_S{this, "ACCEL_S", 0.0f};
        ModelVariable<float> ACCELCLK_S{this, "ACCELCLK_S", 0.0f};
        ModelVariable<float> ACCELAMP_S{this, "ACCELAMP_S", 0.0f};
        ModelVariable<float> ACCELDUR_S{this, "ACCELDUR_S", 0.0f};
        ModelVariable<float> ACCELPER_S{this, "ACCELPER_S", 0.0f};
        ModelVariable<float> ACCELCLK2_S{this, "ACCELCLK2_S", 0.0f};
        ModelVariable<float> ACCELAMP2_S{this, "ACCELAMP2_S", 0.0f};
        ModelVariable<float> ACCELDUR2_S{this, "ACCELDUR2_S", 0.0f};
        ModelVariable<float> ACCELPER2_S{this, "ACCELPER2_S", 0.0f};
        ModelVariable<float> EDECELCLK_S{this, "EDECELCLK_S", 0.0f};
        ModelVariable<float> EDECEL_S{this, "EDECEL_S", 0.0f};
        ModelVariable<float> EDECLW_S{this, "EDECLW_S", 0.0f};
        ModelVariable<float> LDAMP_S{this, "LDAMP_S", 0.0f};
        ModelVariable<float> LDCLK_S{this, "LDCLK_S", -1.0f};  // -1 idle
        ModelVariable<float> LDECEL_S{this, "LDECEL_S", 0.0f};
        ModelVariable<float> LDINIT_S{this, "LDINIT_S", 0.0f};
        ModelVariable<float> VDAMP_S{this, "VDAMP_S", 0.0f};
        ModelVariable<int> VDSHAPE_S{this, "VDSHAPE_S", 0};
        ModelVariable<bool> VDSHOULDER_S{this, "VDSHOULDER_S", false};
        ModelVariable<int> VDRAND_S{this, "VDRAND_S", 0};
        ModelVariable<float> VDCLK_S{this, "VDCLK_S", -1.0f};  // -1 idle
        ModelVariable<float> VDECEL_S{this, "VDECEL_S", 0.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> HR_F{this, "HR_F", 140.0f};
        ModelVariable<float> HP_F{this, "HP_F", 0.428571f};
        ModelVariable<float> HR_INSTANT_F{this, "HR_INSTANT_F", 140.0f};
        ModelVariable<float> ELVMAX_F{this, "ELVMAX_F", 12.0f};
        ModelVariable<float> ERVMAX_F{this, "ERVMAX_F", 12.0f};
        ModelVariable<float> RLBIN_F{this, "RLBIN_F", 4.32f};
        ModelVariable<float> RUBIN_F{this, "RUBIN_F", 7.5f};
        ModelVariable<float> RMYOIN_F{this, "RMYOIN_F", 54.0f};
        ModelVariable<float> RBRIN_F{this, "RBRIN_F", 18.0f};
        ModelVariable<float> VSVCU_F{this, "VSVCU_F", 10.0f};
        ModelVariable<float> VIVCU_F{this, "VIVCU_F", 30.0f};
        ModelVariable<int> HRCLK_F{this, "HRCLK_F", 0};
        ModelVariable<int> HRSYNC_F{this, "HRSYNC_F", 0};
        ModelVariable<float> FHR_BASELINE{this, "FHR_BASELINE", 160.0f};
        ModelVariable<float> FHR_VARIABILITY{this, "FHR_VARIABILITY", 0.0f};
        ModelVariable<float> FHR_ACCEL_AMP{this, "FHR_ACCEL_AMP", 0.0f};
        ModelVariable<float> FHR_ACCEL_PER{this, "FHR_ACCEL_PER", 0.0f};
        ModelVariable<float> FHR_ACCEL_DUR{this, "FHR_ACCEL_DUR", 0.0f};
    };

    // Values computed in phase A for phase B of the same sub-step, and the trackers that are
    // not patient variables.
    struct Working {
        float v = 0;     // variability in use
        float n = 0;     // this sub-step's variability noise
        float fb = 0;    // baroreceptor activity
        float fc = 0;    // chemoreceptor activity
        float fv = 0;    // vagal activity
        float fesP = 0;  // peripheral sympathetic activity
        float fesH = 0;  // cardiac sympathetic activity
        float sTS = 0, sTV = 0, sCONT = 0, sLB = 0, sUB = 0, sIVC = 0, sSVC = 0;  // effect targets
        float tBeat = 0;     // s to the next instantaneous beat
        double fhrBase = 0;  // baseline tracker, beats/min (double: its step is far below a float's)
        // Under an imposed baseline: how far the rate the trace shows lies above the steered
        // rate (beats/min, tracked as fhrBase is), and the steered rate of the last sub-step.
        double imposedExcess = 0;
        double imposedSteered = 0;
        float pkLD = -1;     // contraction peak of the last late deceleration
        float ldRate = 1;    // template seconds per second of the running late deceleration
        float ldRecoveryRate = 1;  // the same after its nadir
        float tVD = -1;      // labour-clock time of the next random variable deceleration
        float pkVD = -1;     // contraction peak of the last variable deceleration
    };

    ANSModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_ANS; }
    const char* getName() override { return "ANS"; }
    // The base initialisation, then the baseline tracker starts from the loaded FHR_BASELINE and
    // a contraction peak already passed triggers no deceleration.
    void initialize() override;
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override;

    bool fetusActive() const;
    float stepSeconds();

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;
    Working work;

private:
    void variability();
    void reflexes();
    void accelerations(float dt);
    void earlyDeceleration(float dt);
    void lateDeceleration(bool imposed, float dt);
    void variableDeceleration(bool imposed, float dt);

    FiniteStateGuard stateGuard;
    FiniteStateGuard outputGuard;
};

// True when an instructor value is imposed: finite (an unset one holds NaN).
bool ansImposed(float value);
// The imposed baseline: finite and above 0.
bool ansBaselineImposed(float value);
// Late deceleration (beats/min, <= 0) at clock c s after the contraction peak, depth a, with the
// deceleration already present at its start, negated, i0.
float ansLateDeceleration(float c, float a, float i0);
// Variable deceleration (beats/min) at clock c s, depth a, shape 0..2, with or without shoulders.
float ansVariableDeceleration(float c, float a, int shape, bool shoulder);

// Factory entry (model type 20).
BaseModel* createANSModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
