// Default values of the maternal-fetal models' identifiers, a table of its own applied over the
// common defaults (PatientDefaults.cpp) when the default block is built. Each value is the
// model's constructor value. DELIVERY_TYPE has no row: a new patient starts at type 0.
#include "IdentifierIndex.h"
#include "Models.h"

#include <iterator>

namespace com_kelmo::model {

namespace {

const IdentifierDefault kMaternalFetalDefaults[] = {
    // Labour model: parameters
    {idx::ER_OT_F, 0.139f},
    {idx::V_OT_F, 9.0f},
    {idx::ER1_ST_F, 0.137f},
    {idx::ER2_ST_F, 0.0032f},
    {idx::AMP1_ST_F, 0.919f},
    {idx::V_ST_F, 14.7f},
    {idx::KE0_ST_F, 0.75f},
    {idx::ER1_AT_F, 0.0599f},
    {idx::ER2_AT_F, 0.0075f},
    {idx::AMP1_AT_F, 0.993f},
    {idx::V_AT_F, 11.7f},
    {idx::KE0_AT_F, 0.75f},
    {idx::RTMAX_F, 15.0f},          // mmHg
    {idx::RTC50_OT_F, 25.0f},
    {idx::RTSTEEP_OT_F, 0.76f},
    {idx::AMPMAX_F, 80.0f},         // mmHg
    {idx::AMPC50_OT_F, 5.34f},
    {idx::AMPSTEEP_OT_F, 0.76f},
    {idx::FREMAX_F, 7.0f},          // per 10 min
    {idx::FREC50_OT_F, 18.5f},
    {idx::FRESTEEP_OT_F, 0.76f},
    {idx::DURMAX_F, 1.5f},          // min
    {idx::DURC50_OT_F, 5.54f},
    {idx::DURSTEEP_OT_F, 0.76f},
    {idx::RTC50_AT_F, 100.0f},
    {idx::RTC50_ST_F, 4.0f},
    {idx::RTSTEEP_AT_F, 1.0f},
    {idx::RTSTEEP_ST_F, 1.29f},
    {idx::AMPC50_AT_F, 166.0f},
    {idx::AMPC50_ST_F, 2.4f},
    {idx::AMPSTEEP_AT_F, 1.5f},
    {idx::AMPSTEEP_ST_F, 1.04f},
    {idx::FREC50_AT_F, 100.0f},
    {idx::FREC50_ST_F, 4.0f},
    {idx::FRESTEEP_AT_F, 1.61f},
    {idx::FRESTEEP_ST_F, 1.29f},
    {idx::FREMIN_F, 1.0f},
    {idx::DURC50_AT_F, 139.0f},
    {idx::DURC50_ST_F, 2.4f},
    {idx::DURSTEEP_AT_F, 4.54f},
    {idx::DURSTEEP_ST_F, 3.63f},
    {idx::DURMIN_F, 0.5f},          // min
    {idx::RTSD_IUP_F, 3.92f},
    {idx::RTMIN_F, 0.0f},
    {idx::AMPSD_IUP_F, 9.65f},
    {idx::AMPMIN_F, 0.0f},
    {idx::FRESD_F, 0.96f},
    {idx::DURSD_F, 0.197f},
    {idx::DURNF_IUP_F, 6.0f},
    {idx::RPNF_IUP_F, 5.0f},
    {idx::RPSD_IUP_F, 0.194f},
    {idx::UCSD_IUP_F, 0.701f},
    {idx::RTP4_TUA_F, -0.0000356f},
    {idx::RTP3_TUA_F, 0.0028f},
    {idx::RTP2_TUA_F, -0.06f},
    {idx::RTP1_TUA_F, 1.65f},
    {idx::RTP0_TUA_F, 3.29f},
    {idx::AMPP3_TUA_F, -0.0002f},
    {idx::AMPP2_TUA_F, 0.04f},
    {idx::AMPP1_TUA_F, -0.976f},
    {idx::AMPP0_TUA_F, 38.3f},
    {idx::RTSD_TUA_F, 7.65f},
    {idx::AMPSD_TUA_F, 10.5f},
    {idx::DURNF_TUA_F, 5.0f},
    {idx::RPNF_TUA_F, 1.0f},
    {idx::RPSD_TUA_F, 0.946f},
    {idx::UCSD_TUA_F, 1.85f},
    // Labour model: inputs (CII and PATIENTWEIGHT are common defaults)
    {idx::CONTRACTION_FREQ, 3.0f},  // per 10 min
    {idx::CONTRACTION_DUR, 80.0f},  // s
    {idx::CONTRACTION_REST, 10.0f}, // mmHg
    {idx::CONTRACTION_AMP, 50.0f},  // mmHg
    {idx::UA_NOISE_FACTOR_TIMING, 100.0f},
    {idx::UA_NOISE_FACTOR_HEIGHT, 100.0f},
    {idx::UA_NOISE_FACTOR_SIGNAL, 100.0f},
    {idx::UA_TUA_AMPLITUDE_FACTOR, 100.0f},
    {idx::BABY_DELIVERED, 0.0f},
    {idx::PATIENT_IN_POSTPARTUM, 0.0f},
    {idx::CONTRACTION_PUSH, 0.0f},
    // Labour model: states
    {idx::TLASP_S, 0.0f},           // s
    {idx::SUMNOISEIUP_S, 0.0f},
    {idx::SUMNOISETUA_S, 0.0f},
    {idx::FRET_S, 3.0f},
    {idx::DURT_S, 80.0f},
    {idx::AMPT_S, 50.0f},
    {idx::RTT_S, 10.0f},
    {idx::FRETN_S, 3.0f},
    {idx::TAUN_S, 0.0f},            // min
    {idx::FREN_S, 3.0f},
    {idx::DURN_S, 80.0f},
    {idx::RTIUPT_S, 10.0f},
    {idx::RTIUPN_S, 10.0f},
    {idx::AMPIUPN_S, 50.0f},
    {idx::RTTUAT_S, 10.0f},
    {idx::RTTUAN_S, 10.0f},
    {idx::AMPTUAN_S, 50.0f},
    {idx::T1_S, 0.0f},
    {idx::T2_S, 0.0f},
    {idx::T3_S, 0.0f},
    {idx::IUP_S, 10.0f},            // mmHg
    {idx::TUA_S, 10.0f},
    // Labour model: outputs
    {idx::IUP_F, 10.0f},
    {idx::TUA_F, 10.0f},
    {idx::TLASP_F, 0.0f},
    {idx::CSTART_F, 0.0f},
    {idx::CPEAK_F, 0.0f},
    {idx::CEND_F, 0.0f},
    {idx::CAMPL_F, 0.0f},
    {idx::LA_IRT, 10.0f},
    {idx::LA_IAMP, 50.0f},
    {idx::LA_IFRE, 3.0f},
    {idx::LA_IDUR, 80.0f},
    // Fetal myocardial oxygen model's threshold, held in the labour block: the index at or below
    // which the fetal heart stops.
    {idx::P_MI_CII_MIN, 0.1f},
    // CTG model: inputs (HRPM, SBP, DBP, MAP, SPO2PM are common defaults; HR_INSTANT_F is the
    // fetal autonomic model's output, 140 beats/min)
    {idx::FHR_PROBE, 1.0f},
    {idx::FHR_PROBE_SIGNAL_LOST, 0.0f},
    {idx::FHR_HW_PROBE_SIGNAL_LOST, 0.0f},
    {idx::MHR_FHR_COINCIDENCE, 0.0f},
    {idx::MHR_PROBE, 2.0f},
    {idx::UA_PROBE, 1.0f},
    {idx::UA_PROBE_SIGNAL_LOST, 0.0f},
    {idx::TOCO_OFFSET, 0.0f},
    {idx::FHR_ALARM_HIGH, 160.0f},  // beats/min
    {idx::FHR_ALARM_LOW, 120.0f},   // beats/min
    {idx::MSPO2_PROBE, 0.0f},
    {idx::MNIBP_PROBE, 0.0f},
    {idx::VITAL_FREQUENCY_MNIBP, 0.0f},
    {idx::VITAL_FREQUENCY_MSPO2, 0.0f},
    {idx::HR_INSTANT_F, 140.0f},
    // CTG model: states
    {idx::MHRPREVIOUSMHP_S, 0.0f},
    {idx::MHRCOINCIDENCEPREVIOUSMHP_S, 0.0f},
    {idx::CURRENTFHRSTATE_S, 0.0f},
    {idx::NODATAFHRDURATION_S, 0.0f},
    {idx::NODATAFHRLOSSRATIO_S, 0.0f},
    // CTG model: outputs (255: no data)
    {idx::FHR_ALARM, 0.0f},
    {idx::CTG_CLK, 0.0f},
    {idx::CTG_FHR, 255.0f},
    {idx::CTG_MHR, 255.0f},
    {idx::CTG_UA, 255.0f},
    {idx::CTG_VSCLK, 0.0f},
    {idx::CTG_VSSYS, 0.0f},
    {idx::CTG_VSDIA, 0.0f},
    {idx::CTG_VSMEAN, 0.0f},
    {idx::CTG_VSSPO2, 0.0f},
    {idx::CTG_VSPULSE, 0.0f},
    {idx::CTG_VSPROBE, 0.0f},
    // CTG model: parameters
    {idx::P_CTG_MAX_DATA, 255.0f},
    {idx::P_CTG_NO_DATA, 255.0f},
};

}  // namespace

std::span<const IdentifierDefault> getMaternalFetalDefaults() {
    return {kMaternalFetalDefaults, std::size(kMaternalFetalDefaults)};
}

}  // namespace com_kelmo::model
