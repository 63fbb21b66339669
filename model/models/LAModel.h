// LAModel: uterine activity of a labouring mother (model type 22, "LA"; maternal-fetal patients
// only, 12 ms). Once every 80 ticks (0.96 s) it plans contractions on its own labour clock: the
// instructor's frequency, duration, amplitude and resting tone, raised by oxytocin and lowered by
// the tocolytics salbutamol and atosiban, varied by Gaussian draws per contraction. Each
// contraction is a Gaussian bell centred in the middle of its cycle, lasting at most the cycle
// less half a minute so that the uterus relaxes between contractions. It produces the
// intra-uterine pressure IUP_F (catheter) and the external tocodynamometer signal TUA_F, both
// in mmHg within [0, 127], and the timing of the current contraction (labour-clock minutes).
// While labour is over (baby delivered, postpartum, delivery type 4 or above) the outputs read
// TLASP_F = -1 and 0; the labour clock TLASP_S keeps running.
#pragma once

#include "BaseModel.h"
#include "FiniteStateGuard.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

class LAModel : public BaseModel {
public:
    class ParameterData : public ModelDataGroup {
    public:
        // Drug kinetics of the three drugs; the drug levels arrive as inputs, so these are kept
        // with the patient but not used by the equations.
        ModelVariable<float> ER_OT_F{this, "ER_OT_F", 0.139f};
        ModelVariable<float> V_OT_F{this, "V_OT_F", 9.0f};
        ModelVariable<float> ER1_ST_F{this, "ER1_ST_F", 0.137f};
        ModelVariable<float> ER2_ST_F{this, "ER2_ST_F", 0.0032f};
        ModelVariable<float> AMP1_ST_F{this, "AMP1_ST_F", 0.919f};
        ModelVariable<float> V_ST_F{this, "V_ST_F", 14.7f};
        ModelVariable<float> KE0_ST_F{this, "KE0_ST_F", 0.75f};
        ModelVariable<float> ER1_AT_F{this, "ER1_AT_F", 0.0599f};
        ModelVariable<float> ER2_AT_F{this, "ER2_AT_F", 0.0075f};
        ModelVariable<float> AMP1_AT_F{this, "AMP1_AT_F", 0.993f};
        ModelVariable<float> V_AT_F{this, "V_AT_F", 11.7f};
        ModelVariable<float> KE0_AT_F{this, "KE0_AT_F", 0.75f};
        // Oxytocin: maximum, half-effect level and steepness per target.
        ModelVariable<float> RTMAX_F{this, "RTMAX_F", 15.0f};  // resting tone, mmHg
        ModelVariable<float> RTC50_OT_F{this, "RTC50_OT_F", 25.0f};
        ModelVariable<float> RTSTEEP_OT_F{this, "RTSTEEP_OT_F", 0.76f};
        ModelVariable<float> AMPMAX_F{this, "AMPMAX_F", 80.0f};  // amplitude, mmHg
        ModelVariable<float> AMPC50_OT_F{this, "AMPC50_OT_F", 5.34f};
        ModelVariable<float> AMPSTEEP_OT_F{this, "AMPSTEEP_OT_F", 0.76f};
        ModelVariable<float> FREMAX_F{this, "FREMAX_F", 7.0f};  // contractions per 10 min
        ModelVariable<float> FREC50_OT_F{this, "FREC50_OT_F", 18.5f};
        ModelVariable<float> FRESTEEP_OT_F{this, "FRESTEEP_OT_F", 0.76f};
        ModelVariable<float> DURMAX_F{this, "DURMAX_F", 1.5f};  // minutes
        ModelVariable<float> DURC50_OT_F{this, "DURC50_OT_F", 5.54f};
        ModelVariable<float> DURSTEEP_OT_F{this, "DURSTEEP_OT_F", 0.76f};
        // Tocolysis (atosiban, salbutamol): half-effect levels and steepness per target.
        ModelVariable<float> RTC50_AT_F{this, "RTC50_AT_F", 100.0f};
        ModelVariable<float> RTC50_ST_F{this, "RTC50_ST_F", 4.0f};
        ModelVariable<float> RTSTEEP_AT_F{this, "RTSTEEP_AT_F", 1.0f};
        ModelVariable<float> RTSTEEP_ST_F{this, "RTSTEEP_ST_F", 1.29f};
        ModelVariable<float> AMPC50_AT_F{this, "AMPC50_AT_F", 166.0f};
        ModelVariable<float> AMPC50_ST_F{this, "AMPC50_ST_F", 2.4f};
        ModelVariable<float> AMPSTEEP_AT_F{this, "AMPSTEEP_AT_F", 1.5f};
        ModelVariable<float> AMPSTEEP_ST_F{this, "AMPSTEEP_ST_F", 1.04f};
        ModelVariable<float> FREC50_AT_F{this, "FREC50_AT_F", 100.0f};
        ModelVariable<float> FREC50_ST_F{this, "FREC50_ST_F", 4.0f};
        ModelVariable<float> FRESTEEP_AT_F{this, "FRESTEEP_AT_F", 1.61f};
        ModelVariable<float> FRESTEEP_ST_F{this, "FRESTEEP_ST_F", 1.29f};
        ModelVariable<float> FREMIN_F{this, "FREMIN_F", 1.0f};  // lowest frequency
        ModelVariable<float> DURC50_AT_F{this, "DURC50_AT_F", 139.0f};
        ModelVariable<float> DURC50_ST_F{this, "DURC50_ST_F", 2.4f};
        ModelVariable<float> DURSTEEP_AT_F{this, "DURSTEEP_AT_F", 4.54f};
        ModelVariable<float> DURSTEEP_ST_F{this, "DURSTEEP_ST_F", 3.63f};
        ModelVariable<float> DURMIN_F{this, "DURMIN_F", 0.5f};  // shortest duration, minutes
        // Random spreads and floors of each contraction's draws.
        ModelVariable<float> RTSD_IUP_F{this, "RTSD_IUP_F", 3.92f};
        ModelVariable<float> RTMIN_F{this, "RTMIN_F", 0.0f};
        ModelVariable<float> AMPSD_IUP_F{this, "AMPSD_IUP_F", 9.65f};
        ModelVariable<float> AMPMIN_F{this, "AMPMIN_F", 0.0f};
        ModelVariable<float> FRESD_F{this, "FRESD_F", 0.96f};
        ModelVariable<float> DURSD_F{this, "DURSD_F", 0.197f};
        // Intra-uterine shape and noise: width = duration / DURNF, rest drift divisor, spreads.
        ModelVariable<float> DURNF_IUP_F{this, "DURNF_IUP_F", 6.0f};
        ModelVariable<float> RPNF_IUP_F{this, "RPNF_IUP_F", 5.0f};
        ModelVariable<float> RPSD_IUP_F{this, "RPSD_IUP_F", 0.194f};
        ModelVariable<float> UCSD_IUP_F{this, "UCSD_IUP_F", 0.701f};
        // Intra-uterine to external resting tone (degree 4 to 0) and amplitude (degree 3 to 0).
        ModelVariable<float> RTP4_TUA_F{this, "RTP4_TUA_F", -0.0000356f};
        ModelVariable<float> RTP3_TUA_F{this, "RTP3_TUA_F", 0.0028f};
        ModelVariable<float> RTP2_TUA_F{this, "RTP2_TUA_F", -0.06f};
        ModelVariable<float> RTP1_TUA_F{this, "RTP1_TUA_F", 1.65f};
        ModelVariable<float> RTP0_TUA_F{this, "RTP0_TUA_F", 3.29f};
        ModelVariable<float> AMPP3_TUA_F{this, "AMPP3_TUA_F", -0.0002f};
        ModelVariable<float> AMPP2_TUA_F{this, "AMPP2_TUA_F", 0.04f};
        ModelVariable<float> AMPP1_TUA_F{this, "AMPP1_TUA_F", -0.976f};
        ModelVariable<float> AMPP0_TUA_F{this, "AMPP0_TUA_F", 38.3f};
        ModelVariable<float> RTSD_TUA_F{this, "RTSD_TUA_F", 7.65f};
        ModelVariable<float> AMPSD_TUA_F{this, "AMPSD_TUA_F", 10.5f};
        // External shape and noise, as for the intra-uterine signal.
        ModelVariable<float> DURNF_TUA_F{this, "DURNF_TUA_F", 5.0f};
        ModelVariable<float> RPNF_TUA_F{this, "RPNF_TUA_F", 1.0f};
        ModelVariable<float> RPSD_TUA_F{this, "RPSD_TUA_F", 0.946f};
        ModelVariable<float> UCSD_TUA_F{this, "UCSD_TUA_F", 1.85f};
    };
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<int> CONTRACTION_FREQ{this, "CONTRACTION_FREQ", 3};  // per 10 min
        ModelVariable<int> CONTRACTION_DUR{this, "CONTRACTION_DUR", 80};   // s
        ModelVariable<int> CONTRACTION_REST{this, "CONTRACTION_REST", 10};  // resting tone, mmHg
        ModelVariable<int> CONTRACTION_AMP{this, "CONTRACTION_AMP", 50};    // mmHg
        ModelVariable<int> UA_NOISE_FACTOR_TIMING{this, "UA_NOISE_FACTOR_TIMING", 100};  // %
        ModelVariable<int> UA_NOISE_FACTOR_HEIGHT{this, "UA_NOISE_FACTOR_HEIGHT", 100};  // %
        ModelVariable<int> UA_NOISE_FACTOR_SIGNAL{this, "UA_NOISE_FACTOR_SIGNAL", 100};  // %
        ModelVariable<int> UA_TUA_AMPLITUDE_FACTOR{this, "UA_TUA_AMPLITUDE_FACTOR", 100};  // %
        ModelVariable<float> CII{this, "CII", 1.81f};  // maternal ischaemia index
        ModelVariable<float> PATIENTWEIGHT{this, "PATIENTWEIGHT", 70.0f};  // kg
        ModelVariable<bool> BABY_DELIVERED{this, "BABY_DELIVERED", false};
        ModelVariable<bool> PATIENT_IN_POSTPARTUM{this, "PATIENT_IN_POSTPARTUM", false};
        ModelVariable<int> DELIVERY_TYPE{this, "DELIVERY_TYPE", 0};
        ModelVariable<bool> CONTRACTION_PUSH{this, "CONTRACTION_PUSH", false};  // the mother pushes
        ModelVariable<float> CPL_OT{this, "CPL_OT", 0.0f};  // oxytocin plasma level
        ModelVariable<float> CE_ST{this, "CE_ST", 0.0f};    // salbutamol effect-site level
        ModelVariable<float> CE_AT{this, "CE_AT", 0.0f};    // atosiban effect-site level
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> TLASP_S{this, "TLASP_S", 0.0f};  // labour clock, s
        ModelVariable<float> SUMNOISEIUP_S{this, "SUMNOISEIUP_S", 0.0f};  // drifting rest noise
        ModelVariable<float> SUMNOISETUA_S{this, "SUMNOISETUA_S", 0.0f};
        // Drug-adjusted targets: per 10 min, minutes (once computed), mmHg, mmHg.
        ModelVariable<float> FRET_S{this, "FRET_S", 3.0f};
        ModelVariable<float> DURT_S{this, "DURT_S", 80.0f};
        ModelVariable<float> AMPT_S{this, "AMPT_S", 50.0f};
        ModelVariable<float> RTT_S{this, "RTT_S", 10.0f};
        ModelVariable<float> FRETN_S{this, "FRETN_S", 3.0f};  // FRET_S when this cycle was planned
        ModelVariable<float> TAUN_S{this, "TAUN_S", 0.0f};    // minute at which the next cycle begins
        ModelVariable<float> FREN_S{this, "FREN_S", 3.0f};    // frequency drawn for this cycle
        ModelVariable<float> DURN_S{this, "DURN_S", 80.0f};   // duration drawn for this cycle, min
        ModelVariable<float> RTIUPT_S{this, "RTIUPT_S", 10.0f};  // intra-uterine resting tone now
        ModelVariable<float> RTIUPN_S{this, "RTIUPN_S", 10.0f};  // ... its target for this cycle
        ModelVariable<float> AMPIUPN_S{this, "AMPIUPN_S", 50.0f};  // amplitude of this cycle
        ModelVariable<float> RTTUAT_S{this, "RTTUAT_S", 10.0f};  // the same for the external signal
        ModelVariable<float> RTTUAN_S{this, "RTTUAN_S", 10.0f};
        ModelVariable<float> AMPTUAN_S{this, "AMPTUAN_S", 50.0f};
        ModelVariable<float> T1_S{this, "T1_S", 0.0f};  // contraction start, peak, end; minutes
        ModelVariable<float> T2_S{this, "T2_S", 0.0f};
        ModelVariable<float> T3_S{this, "T3_S", 0.0f};
        ModelVariable<float> IUP_S{this, "IUP_S", 10.0f};  // last signal values, mmHg
        ModelVariable<float> TUA_S{this, "TUA_S", 10.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<float> IUP_F{this, "IUP_F", 10.0f};
        ModelVariable<float> TUA_F{this, "TUA_F", 10.0f};
        ModelVariable<float> TLASP_F{this, "TLASP_F", 0.0f};  // s; -1 when labour is over
        ModelVariable<float> CSTART_F{this, "CSTART_F", 0.0f};  // minutes
        ModelVariable<float> CPEAK_F{this, "CPEAK_F", 0.0f};
        ModelVariable<float> CEND_F{this, "CEND_F", 0.0f};
        ModelVariable<float> CAMPL_F{this, "CAMPL_F", 0.0f};
        ModelVariable<float> LA_IRT{this, "LA_IRT", 10.0f};  // the drug-adjusted targets
        ModelVariable<float> LA_IAMP{this, "LA_IAMP", 50.0f};
        ModelVariable<float> LA_IFRE{this, "LA_IFRE", 3.0f};
        ModelVariable<float> LA_IDUR{this, "LA_IDUR", 80.0f};
    };

    LAModel(int32_t uid, const ModelExecutionSpec& execution);

    int getType() override { return MODEL_LA; }
    const char* getName() override { return "LA"; }
    // The base initialisation, then the labour clock continues from the stored TLASP_S.
    void initialize() override;
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    bool inLabour() const;

    ParameterData parameterData;
    InputData inputData;
    StateData stateData;
    OutputData outputData;
    float updateCountdown = 0.0f;    // ticks to the next update; the update runs at 0 or below
    float labourClockOrigin = 0.0f;  // TLASP_S = completed ticks x dt + origin, s

private:
    void update(float dt);
    void publishOutputs();

    FiniteStateGuard stateGuard;
};

// Oxytocin rise of a target: X0 + (MAX - X0) x^g / (x^g + C50^g) with x = weight/1000 x level,
// applied only when MAX > X0 (else X0).
float laOxytocinRise(float x0, float max, float c50, float steep, float x);
// Tocolysis divisor D = U^g + 1 with a = weight x atosiban level, b = weight x salbutamol level,
// U = a/C50_AT + b/C50_ST, g = (STEEP_AT - STEEP_ST) theta + STEEP_ST and theta the atosiban
// share of U (0 without either drug). D = 1 without tocolysis.
float laTocolysisDivisor(float a, float b, float c50At, float c50St, float steepAt, float steepSt);

// Factory entry (model type 22).
BaseModel* createLAModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
