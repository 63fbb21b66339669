// Default values of a new patient (a healthy adult at rest), the same for every patient type.
//
// Only the values listed here are known so far; every other identifier still lacks its default
// and starts at 0 until the model that owns it lands its own (getIdentifiersWithoutDefault lists
// them). Add a model's defaults here, from its constructor's initial values.
#include "IdentifierIndex.h"
#include "ModelWiring.h"
#include "Models.h"
#include "PatientPhysiology.h"

#include <array>
#include <atomic>
#include <iterator>

namespace com_kelmo::model {

namespace {

// {index, value}; applied in order over a zeroed block.
const IdentifierDefault kDefaultValues[] = {
    {idx::CO, 96.083f},          // ml/s
    {idx::COPM, 5.76498f},       // l/min
    {idx::MAP, 78.101f},         // mmHg
    {idx::SBP, 120.0f},          // mmHg
    {idx::DBP, 80.0f},           // mmHg
    {idx::HR, 72.0f},            // 1/min
    {idx::FN, 10.0f},            // breaths/min
    {idx::TB, 37.0f},            // deg C
    {idx::PH, 7.4f},             //
    {idx::HCT, 42.3f},           // %
    {idx::FIO2, 21.0f},          // %
    {idx::PATIENTWEIGHT, 70.0f}, // kg
    {idx::SPO2PROBE, 1.0f},      // probe attached
    {idx::PGETYPE, 0.0f},
    {idx::LCWMTYPE, 0.0f},
    {idx::PEEP, 0.0f},
    {idx::PATIENTHEIGHT, 0.0f},
    {idx::VAD_TYPE, 0.0f},
    // Breathing pattern controller
    {idx::RRATE, 6.0f},          // s
    {idx::VTN, 500.0f},          // ml
    {idx::TIN, 2.099f},          // s
    {idx::TEN, 2.901f},          // s
    {idx::PMUSN, 5.7f},          // mmHg
    {idx::APNEA, 0.0f},
    {idx::RRCLK, -1.0f},
    {idx::KPMUS, 0.0126f},       // mmHg/ml
    {idx::FRR, 1.0f},
    {idx::FVT, 1.0f},
    {idx::FVTRR, 1.0f},
    {idx::ITOE, 2.0f},
    // Respiratory muscle pressure generator
    {idx::PMUS, 5.7f},           // mmHg
    {idx::TR, 0.0f},             // s
    {idx::RRCLK_S, 0.0f},
    {idx::KE, 4.0f},
    // Lung and chest-wall mechanics
    {idx::VAL, 1150.0f},         // ml
    {idx::VAR, 1150.0f},         // ml
    {idx::PTH, -4.0f},           // mmHg
    {idx::VCWL, 0.0f},
    {idx::VCWR, 0.0f},
    {idx::FAL, 0.0f},
    {idx::FAR, 0.0f},
    {idx::PPISTONL, 0.0f},
    {idx::PPISTONR, 0.0f},
    {idx::FESBL, 0.0f},
    {idx::FESBR, 0.0f},
    {idx::RUAEFF, 0.00185f},     // mmHg*s/ml
    {idx::RBLEFF, 0.0037f},
    {idx::RBREFF, 0.0037f},
    {idx::VAL_S, 1150.0f},       // ml
    {idx::VAR_S, 1150.0f},
    {idx::VIPLL_S, 0.0f},
    {idx::VIPLR_S, 0.0f},
    {idx::VAESBL_S, 1150.0f},
    {idx::VAESBR_S, 1150.0f},
    {idx::KLCWM, 0.76f},
    {idx::IPLEE, -4.0f},         // mmHg
    {idx::CLUNGL, 100.0f},       // ml/mmHg
    {idx::CLUNGR, 100.0f},
    {idx::VSATLUNGL, 2080.0f},   // ml
    {idx::VSATLUNGR, 2080.0f},
    {idx::CSATLUNGL, 100.0f},    // ml/mmHg
    {idx::CSATLUNGR, 100.0f},
    {idx::CCW, 200.0f},
    {idx::CSATCW, 200.0f},
    {idx::RUA, 0.00185f},        // mmHg*s/ml
    {idx::RBL, 0.0037f},
    {idx::RBR, 0.0037f},
    {idx::PTHOFFSET, 2.0f},      // mmHg
    {idx::FPMUS, 1.37f},
    {idx::FCCW, 1.0f},
    {idx::FCCWD, 1.0f},
    {idx::FRC, 2300.0f},         // ml
    {idx::FCLL, 1.0f},
    {idx::FCLR, 1.0f},
    {idx::VSATCW, 3900.0f},      // ml
    {idx::SWLLTONG, 0.0f},
    {idx::AWOCCLU, 0.0f},
    {idx::BROCCLUL, 0.0f},
    {idx::BROCCLUR, 0.0f},
    {idx::LARYNSPASM, 0.0f},
    {idx::INTUBATION, 0.0f},
    {idx::FRBL, 1.0f},
    {idx::FRBR, 1.0f},
    {idx::VIPLL, 0.0f},
    {idx::VIPLR, 0.0f},
    {idx::CHEST_COMP_EFFICACY, 1.0f},
    {idx::PCC, 0.0f},
    {idx::PM, 0.0f},
    {idx::FIPLL, 0.0f},
    {idx::FIPLR, 0.0f},
    {idx::HWVAL, 0.0f},
    {idx::HWVAR, 0.0f},
    // Neuromuscular block
    {idx::VTF, 1.0f},
    {idx::BLOCKADE, 0.0f},       // %
    {idx::NMBTYPE, 0.0f},
    {idx::CE_STHD0, 0.0f},       // %
    {idx::CE_STHD_MIN, 0.0f},
    {idx::CE_STHD_MAX, 100.0f},
    // Breathing drive
    {idx::DVE, 5500.0f},         // ml/min
    {idx::TidalVolOverFreq, 45.45f},
    {idx::CV_PAPO2_MIN, 20.0f},  // mmHg
    {idx::CV_PAPCO2_MIN, 20.0f},
    {idx::CV_PAPCO2_MAX, 70.0f},
    {idx::CE_DVE0, 5500.0f},     // ml/min
    {idx::CE_VTOVRF0, 45.45f},
    {idx::D_DVE_PAPO2_0, -840.0f},
    {idx::D_DVE_PAPCO2_0, 1680.0f},
    {idx::CE_DVE_MIN, 0.0f},
    {idx::CE_DVE_MAX, 80000.0f},
    {idx::CE_VTOVRF_MIN, 0.0f},
    {idx::CE_VTOVRF_MAX, 1000.0f},
    // Intracranial pressure
    {idx::INTRACRANIALP, 8.0f},  // mmHg
    {idx::PUPIL, 0.0f},
    {idx::EYE, 0.0f},
    {idx::CEREBRALPP, 0.0f},
    {idx::PIC_S, 9.4f},          // mmHg
    {idx::PPA_S, 54.7f},
    {idx::PV_S, 13.9f},
    {idx::XAUT_S, -0.03f},
    {idx::XCO2_S, 0.0f},
    {idx::PCP_S, 0.0f},
    {idx::HBF_S, 0.0f},          // ml
    {idx::ELEV_ONSET_START_S, 0.0f},
    {idx::ELEV_DELTA_S, 0.0f},
    {idx::RF, 2380.0f},
    {idx::RPV, 0.88f},
    {idx::RLA, 0.6f},
    {idx::KR, 13100.0f},
    {idx::DCPA1, 2.87f},
    {idx::DCPA2, 0.164f},
    {idx::CPAN, 0.205f},
    {idx::KVEN, 0.155f},
    {idx::PV1, -2.5f},
    {idx::PVS, 6.0f},
    {idx::TAUT, 20.0f},          // s
    {idx::KMAP, 0.29f},
    {idx::KPVS, 0.1121f},
    {idx::QN, 12.5f},            // ml/s
    {idx::BCO2, 0.5f},
    {idx::KCO2, 15.0f},
    {idx::GAUT, 3.0f},
    {idx::GCO2, 8.0f},
    {idx::RO, 526.3f},
    {idx::ICP_KE, 0.077f},
    {idx::RVS1, 0.366f},
    {idx::TCO2, 40.0f},          // s
    {idx::GAUTfactor, 1.0f},
    {idx::GCO2factor, 1.0f},
    {idx::R0FACTOR, 1.0f},
    {idx::KEfactor, 1.0f},
    {idx::RVS1FACTOR, 1.0f},
    {idx::TCO2factor, 1.0f},
    {idx::PREGULATIONCO2, 40.0f},  // mmHg
    {idx::HEAD_ELEVATION, 0.0f},   // degrees
    {idx::HBF_VOLUME, 0.0f},       // ml
    {idx::CRANIECTOMY, 0.0f},
    {idx::ICP_CATHETER_DEPTH, 1.0f},
    // Chemoreflex gain and set points of the breathing drive and cardiovascular control
    {idx::FRESPGAIN, 1.0f},
    {idx::CO2SP, 40.0f},            // mmHg
    {idx::O2SP, 100.0f},            // mmHg
    // Blood gases
    {idx::CO2PF, 1.0f},
    {idx::DVO2, 250.0f},            // ml/min
    {idx::PHSHIFT, 0.0f},
    {idx::PTOTAL, 760.0f},          // mmHg
    {idx::PVPCO2SHIFT, 0.0f},
    {idx::RQ, 0.8f},
    {idx::SAO2, 98.0f},             // %
    {idx::SF, 0.02f},
    {idx::TA, 37.0f},               // deg C
    {idx::PAPCO2_S, 40.222f},
    {idx::PAPN2_S, 574.962f},
    {idx::PAPO2_S, 98.824f},        // mmHg
    {idx::PFCO2, 45.973f},
    {idx::PFN2, 561.519f},
    {idx::PFO2, 45.43f},
    {idx::PMCO2, 45.899f},
    {idx::PMN2, 556.693f},
    {idx::PMO2, 45.693f},
    {idx::PVPCO2SHIFT_S, 0.0f},
    {idx::PVPCO2_S, 44.959f},
    {idx::PVPN2_S, 530.028f},
    {idx::PVPO2_S, 45.0f},          // mmHg
    {idx::PVRCO2, 45.575f},
    {idx::PVRN2, 536.911f},
    {idx::PVRO2, 43.684f},
    {idx::CAPO2, 0.194f},           // ml O2/ml blood
    {idx::PAPCO2, 40.1f},
    {idx::PAPN2, 575.0f},
    {idx::PAPO2, 104.5f},           // mmHg
    {idx::PLETHLINE, 0.0f},
    {idx::PVPCO2, 44.9f},
    {idx::PVPN2, 530.0f},
    {idx::PVPO2, 42.7f},
    {idx::SPO2PM, 98.0f},           // %
    {idx::SVO2, 90.0f},             // %
    // Anaesthetic agent uptake
    {idx::FGCAPG, 1.0f},
    {idx::FGCFG, 0.06f},
    {idx::FGCMG, 0.19f},
    {idx::FGCVRG, 0.75f},
    {idx::VTAPG, 1.0f},
    {idx::VTFG, 15000.0f},
    {idx::VTMG, 37500.0f},
    {idx::VTVRG, 7500.0f},          // ml
    {idx::PAPENFLURANE_S, 0.0f},
    {idx::PAPHALOTHANE_S, 0.0f},
    {idx::PAPISOFLURANE_S, 0.0f},
    {idx::PAPN2O_S, 0.0f},          // mmHg
    {idx::PAPSEVOFLURANE_S, 0.0f},
    {idx::PFENFLURANE, 0.0f},
    {idx::PFHALOTHANE, 0.0f},
    {idx::PFISOFLURANE, 0.0f},
    {idx::PFN2O, 0.0f},
    {idx::PFSEVOFLURANE, 0.0f},
    {idx::PMENFLURANE, 0.0f},
    {idx::PMHALOTHANE, 0.0f},
    {idx::PMISOFLURANE, 0.0f},
    {idx::PMN2O, 0.0f},
    {idx::PMSEVOFLURANE, 0.0f},
    {idx::PVPENFLURANE_S, 0.0f},
    {idx::PVPHALOTHANE_S, 0.0f},
    {idx::PVPISOFLURANE_S, 0.0f},
    {idx::PVPN2O_S, 0.0f},
    {idx::PVPSEVOFLURANE_S, 0.0f},
    {idx::PVRENFLURANE, 0.0f},
    {idx::PVRHALOTHANE, 0.0f},
    {idx::PVRISOFLURANE, 0.0f},
    {idx::PVRN2O, 0.0f},
    {idx::PVRSEVOFLURANE, 0.0f},
    {idx::PAAATOTAL, 0.0f},
    {idx::PAPENFLURANE, 0.0f},
    {idx::PAPHALOTHANE, 0.0f},
    {idx::PAPISOFLURANE, 0.0f},
    {idx::PAPN2O, 0.0f},            // mmHg
    {idx::PAPSEVOFLURANE, 0.0f},
    {idx::PVPENFLURANE, 0.0f},
    {idx::PVPHALOTHANE, 0.0f},
    {idx::PVPISOFLURANE, 0.0f},
    {idx::PVPN2O, 0.0f},
    {idx::PVPSEVOFLURANE, 0.0f},
    // Pulmonary gas exchange
    {idx::CAPNOGRAM_FA_ZERO_THRESHOLD, -0.83f},// ml/s
    {idx::ETCO2_SAMPLE_MAXIMUM, 2000.0f},// samples
    {idx::ETCO2_TAU, 0.1f},         // s
    {idx::FECO2, 1.0f},
    {idx::FEO2, 1.0f},
    {idx::FPUMP, 50.0f},
    {idx::PGE_DEFAULT_FIO2, 21.0f}, // %
    {idx::PGE_PAH2O, 47.0f},        // mmHg
    {idx::PT, 760.0f},              // mmHg
    {idx::VACAPTURE_BANDPASS_ORDER, 4.0f},
    {idx::VD, 170.0f},              // ml
    {idx::ETCO2, 0.0f},
    {idx::FETCO2, 1.0f},
    {idx::FIN2O, 0.0f},
    {idx::PACO2, 39.85f},
    {idx::PACO2_H, 0.0f},
    {idx::PAENFL, 0.0f},
    {idx::PAENFL_H, 0.0f},
    {idx::PAHALO, 0.0f},
    {idx::PAHALO_H, 0.0f},
    {idx::PAISO, 0.0f},
    {idx::PAISO_H, 0.0f},
    {idx::PAN2, 569.0f},
    {idx::PAN2O, 0.0f},
    {idx::PAN2O_H, 0.0f},
    {idx::PAN2_H, 0.0f},
    {idx::PAO2, 110.62f},           // mmHg
    {idx::PAO2_H, 0.0f},
    {idx::PASEVO, 0.0f},
    {idx::PASEVO_H, 0.0f},
    {idx::PINCO2, 0.3f},
    {idx::PINN2, 597.0f},
    {idx::PINN2O, 0.0f},
    {idx::PINO2, 159.0f},           // mmHg
    {idx::PACO2L, 42.281f},
    {idx::PACO2R, 42.281f},
    {idx::PAENFLL, 0.0f},
    {idx::PAENFLR, 0.0f},
    {idx::PAHALOL, 0.0f},
    {idx::PAHALOR, 0.0f},
    {idx::PAISOL, 0.0f},
    {idx::PAISOR, 0.0f},
    {idx::PAN2L, 607.813f},
    {idx::PAN2OL, 0.0f},
    {idx::PAN2OR, 0.0f},
    {idx::PAN2R, 607.8137f},
    {idx::PAO2L, 106.113f},         // mmHg
    {idx::PAO2R, 106.113f},         // mmHg
    {idx::PASEVOL, 0.0f},
    {idx::PASEVOR, 0.0f},
    {idx::PDCO2, 38.718f},
    {idx::PDENFL, 0.0f},
    {idx::PDHALO, 0.0f},
    {idx::PDISO, 0.0f},
    {idx::PDN2, 606.7719f},
    {idx::PDN2O, 0.0f},
    {idx::PDO2, 110.725f},          // mmHg
    {idx::PDSEVO, 0.0f},
    {idx::PMOUTHCO2_S, 0.0f},       // mmHg
    {idx::EXCHGLUNGL, 0.417f},      // ml/s
    {idx::EXCHGLUNGR, 0.417f},
    {idx::MFCCO2, 0.0f},
    {idx::MFCENFL, 0.0f},
    {idx::MFCHALO, 0.0f},
    {idx::MFCISO, 0.0f},
    {idx::MFCN2, 0.0f},
    {idx::MFCN2O, 0.0f},
    {idx::MFCO2, 0.0f},
    {idx::MFCSEVO, 0.0f},
    {idx::PMOUTHCO2, 0.0f},
    {idx::RRPM, 0.0f},
    {idx::SPRAA, 0.0f},
    // Neurological eye signs
    {idx::EYENMB, 30.0f},           // %
    {idx::EYESPO2, 75.0f},          // %
    {idx::EYEVT, 1500.0f},          // ml/min
    {idx::PUPILDIAMODEL, 0.0f},
    {idx::PUPILDIAMODER, 0.0f},
    {idx::EYESBML, 1.0f},
    {idx::EYESBMR, 1.0f},
    {idx::EYESPDL, 4.7f},           // mm
    {idx::EYESPDR, 4.7f},           // mm
    {idx::FIISOFLURANE, 0.0f},          // inspired agents, %
    {idx::FISEVOFLURANE, 0.0f},
    {idx::FIENFLURANE, 0.0f},
    {idx::FIHALOTHANE, 0.0f},
    {idx::PINISOFLURANE, 0.0f},         // mmHg
    {idx::PINSEVOFLURANE, 0.0f},
    {idx::PINENFLURANE, 0.0f},
    {idx::PINHALOTHANE, 0.0f},
    // Cardiac rhythm (CRRHY): thresholds, counters, rhythm and period.
    {idx::VTACHTHRESHOLD, 151.0f},
    {idx::VFIBTHRESHOLD, 151.0f},
    {idx::TMVTACH, 0.0f},
    {idx::TMVFIB, 0.0f},
    {idx::RHYTHM, 0.0f},
    {idx::MITRALREGURGE, 0.0f},
    {idx::HP, 0.8333333f},       // s
    // Beat source (CRBS): timers in ms, -1 = no beat in progress; pacer inputs.
    {idx::ABEAT_S, 0.0f},
    {idx::ABEATTIME_S, 0.0f},
    {idx::ABEATPERIOD_S, 0.0f},
    {idx::ABEATSEGMENT, 0.0f},
    {idx::AVBEATTIME, -1.0f},
    {idx::AVBEATPERIOD, 0.0f},
    {idx::AVBEATSEGMENT, 0.0f},
    {idx::AVBEATCOUNT, 0.0f},
    {idx::VBEAT_S, 7.0f},
    {idx::VBEATTIME_S, -1.0f},
    {idx::VBEATPERIOD_S, 0.0f},
    {idx::VBEATSEGMENT, 0.0f},
    {idx::VBEATRATE_S, 0.0f},
    {idx::PACINGDELAY, -1.0f},
    {idx::PACINGTIME, 0.0f},
    {idx::ABEAT, 0.0f},
    {idx::VBEAT, 7.0f},
    {idx::ABEATTIME, 0.0f},
    {idx::VBEATTIME, -1.0f},
    {idx::VBEATRATE, 0.0f},
    {idx::ABEATPERIOD, 0.0f},
    {idx::VBEATPERIOD, 0.0f},
    {idx::PLETH, 0.0f},
    {idx::ABEATCLK, 0.0f},
    {idx::VBEATCLK, 0.0f},
    {idx::VIXECGTIMING, 0.0f},
    {idx::PVCPROBABILITY, 0.0f},  // %
    {idx::PACING, 0.0f},
    {idx::PACINGCAPCTRL, 50.0f},
    {idx::PACINGCURRENT, 0.0f},
    {idx::PACINGRATE, 80.0f},     // pulses/min
    // 12-lead ECG (CRECG): shock artefact, fibrillation noise, electrodes and leads.
    {idx::MAX_DEFIB_LEAD_POT, 166.0f},
    {idx::V_FFLEADLL_EFF_A, 1.7372f},
    {idx::V_FFLEADLL_EFF_B, -0.81f},
    {idx::V_FFLEADLL_EFF_C, 0.5f},
    {idx::V_CFLEADLL_EFF_A, 1.6464f},
    {idx::V_CFLEADLL_EFF_B, -0.8102f},
    {idx::V_CFLEADLL_EFF_C, 4.25f},
    {idx::DEFIB_CNT_THRESHOLD, 166.0f},
    {idx::DEFIB, 0.0f},
    {idx::LPF0, 0.0f},
    {idx::LPF1, 0.0f},
    {idx::DEFIBCOUNT, 0.0f},
    {idx::ECGLA, 0.0f},
    {idx::ECGRA, 0.0f},
    {idx::ECGLL, 0.0f},
    {idx::ECGC, 0.0f},
    {idx::ECGI, 0.0f},
    {idx::ECGII, 0.0f},
    {idx::ECGIII, 0.0f},
    {idx::ECGV1, 0.0f},
    {idx::ECGV2, 0.0f},
    {idx::ECGV3, 0.0f},
    {idx::ECGV4, 0.0f},
    {idx::ECGV5, 0.0f},
    {idx::ECGV6, 0.0f},
    {idx::ECGAVL, 0.0f},
    {idx::ECGAVR, 0.0f},
    {idx::ECGAVF, 0.0f},
    {idx::PATIENTTIME, 0.0f},     // ms
    {idx::HRPM, 72.0f},           // 1/min
    // Circulation
    {idx::FCT, 0.0f},
    {idx::DACATH, 4.0f},
    {idx::DCVPCATH, 2.0f},
    {idx::DPACATH, 8.0f},
    {idx::FRAV, 1.0f},
    {idx::FRMV, 1.0f},
    {idx::FRPV, 1.0f},
    {idx::FRVRET, 1.0f},
    {idx::WEDGE, 0.0f},
    {idx::BL, 0.0f},
    {idx::FLUIDLOSS, 0.0f},
    {idx::PRBCI, 0.0f},
    {idx::WBI, 0.0f},
    {idx::UBL, 0.0f},
    {idx::PATIENT_POSITION_DETECTED, 0.0f},
    {idx::SUPINE_HYPO, 0.0f},
    {idx::FCSYSART, 1.0f},
    {idx::FCPULART, 1.0f},
    {idx::FCONTRACTAL, 1.0f},
    {idx::FCONTRACTAR, 1.0f},
    {idx::FCONTRACTVL, 1.0f},
    {idx::FCONTRACTVR, 1.0f},
    {idx::VAD_RPM, 0.0f},
    {idx::VAD_POSITION, 0.0f},
    {idx::VAD_SUCTION, 0.0f},
    {idx::VAD_SUCTIONDROP, 0.4f},
    {idx::VLAU, 30.0f},
    {idx::VRAU, 30.0f},
    {idx::VLVU, 60.0f},
    {idx::VRVU, 40.0f},
    {idx::ELVMIN_K2, 0.0f},
    {idx::ELVMIN_K3, 0.0f},
    {idx::PEA, 0.0f},
    {idx::RLAIN, 0.003f},
    {idx::RRAIN, 0.003f},
    {idx::RLAOUT, 0.003f},
    {idx::RRAOUT, 0.003f},
    {idx::RLV, 0.008f},
    {idx::RRV, 0.003f},
    {idx::CLOSEP, -1.0f},
    {idx::VITHAU, 140.0f},
    {idx::VETHAU, 370.0f},
    {idx::VITHVU, 1190.0f},
    {idx::VETHVU, 1000.0f},
    {idx::EITHA, 1.43f},
    {idx::EETHA, 0.556f},
    {idx::EITHV, 0.0182f},
    {idx::EETHV, 0.0169f},
    {idx::RITHA, 1.0f},
    {idx::RETHA, 0.06f},
    {idx::RITHV, 0.003f},
    {idx::RETHV, 0.09f},
    {idx::LETHA, 0.0007f},
    {idx::RAPOUT, 1.0f},
    {idx::RVROUT, 0.253f},
    {idx::RMOUT, 0.897f},
    {idx::RFOUT, 2.9f},
    {idx::VAPU, 0.0f},
    {idx::VVRU, 139.0f},
    {idx::VMU, 35.0f},
    {idx::VFU, 11.0f},
    {idx::EAP, 0.0f},
    {idx::EVR, 0.37f},
    {idx::EM, 1.5f},
    {idx::EF, 4.5f},
    {idx::FRAPIN, 1.0f},
    {idx::FRVRIN, 1.37f},
    {idx::FRMIN, 4.85f},
    {idx::FRFIN, 15.625f},
    {idx::FVITHAU, 1.0f},
    {idx::FVETHAU, 1.0f},
    {idx::FVITHVU, 0.54f},
    {idx::FVETHVU, 0.46f},
    {idx::VPAU, 50.0f},
    {idx::VPVU, 350.0f},
    {idx::VCTU, 587.0f},
    {idx::EPA, 0.233f},
    {idx::EPV, 0.0455f},
    {idx::EVCT, 1.0f},
    {idx::RLLUNGOUT, 0.0449f},
    {idx::RRLUNGOUT, 0.0449f},
    {idx::RSHUNTOUT, 1.1f},
    {idx::VLLUNGU, 27.0f},
    {idx::VRLUNGU, 27.0f},
    {idx::VSHUNTU, 1.6f},
    {idx::ELLUNG, 1.6f},
    {idx::ERLUNG, 1.6f},
    {idx::ESHUNT, 25.0f},
    {idx::FRLLUNGIN, 2.04f},
    {idx::FRRLUNGIN, 2.04f},
    {idx::FRSHUNTIN, 50.0f},
    {idx::RSHUNTIN, 4.4f},
    {idx::SBPTHRESH, 50.0f},
    {idx::FABPTHRESH, 0.54f},
    {idx::MLATRIUM, 1.0f},
    {idx::MRATRIUM, 1.0f},
    {idx::MLVENTRICLE, 1.0f},
    {idx::MRVENTRICLE, 0.0355f},
    {idx::ELAMAX, 0.28f},
    {idx::ERAMAX, 0.15f},
    {idx::ELVMAX, 4.0f},
    {idx::ERVMAX, 0.49f},
    {idx::ELAMIN, 0.12f},
    {idx::ERAMIN, 0.05f},
    {idx::ELVMIN, 0.09f},
    {idx::ERVMIN, 0.057f},
    {idx::SKEWFACTOR, 2.0f},
    {idx::TAU_VAF, 0.0f},
    {idx::PULSE_COUNT_THRESH, 390.0f},
    {idx::ABPSYNC_CAPTURE_THRESH, 9.0f},
    {idx::HEARTCHAN_RES_FACTOR, 10.0f},
    {idx::TAUMAP, 2.0f},
    {idx::TAUMVP, 2.0f},
    {idx::TAUCO, 20.0f},
    {idx::TAUMAPEXT, 2.0f},
    {idx::TAUMPAP, 2.0f},
    {idx::TAUMLVP, 10.0f},
    {idx::VETHV_MIN, 25.0f},
    {idx::SCHANS_VTOP_ADJFCTR, 0.05f},
    {idx::EXTVAR_FILTERSIZE, 3.0f},
    {idx::VLA, 61.991f},
    {idx::VRA, 77.5226f},
    {idx::VLV, 159.7277f},
    {idx::VRV, 161.166f},
    {idx::VOPEN, 0.0f},
    {idx::VITHA, 199.5552f},
    {idx::VETHA, 514.1115f},
    {idx::VITHV, 1461.6279f},
    {idx::VETHV, 1502.9026f},
    {idx::VPA, 101.7939f},
    {idx::VPV, 516.8024f},
    {idx::VCT, 0.0f},
    {idx::VLLUNG, 32.2201f},
    {idx::VRLUNG, 32.2201f},
    {idx::VSHUNT, 1.9336f},
    {idx::VAP_S, 1550.0f},
    {idx::VVR_S, 204.0633f},
    {idx::VM_S, 51.0463f},
    {idx::VF_S, 16.3615f},
    {idx::FETHA, 92.056f},
    {idx::MAP_S, 78.1014f},
    {idx::MVP_S, 4.0f},
    {idx::MPAP_S, 12.0f},
    {idx::MPLV_S, 39.0f},
    {idx::CO_S, 96.0837f},
    {idx::PULSECOUNT, 0.0f},
    {idx::DBPLV, 1000.0f},
    {idx::DBPITHA, 1000.0f},
    {idx::DABP, 200.0f},
    {idx::SABP, 0.0f},
    {idx::DPABP, 200.0f},
    {idx::SPABP, 0.0f},
    {idx::CVCLK, -1.0f},
    {idx::ADJUSTVL, 0.0f},
    {idx::ADJUSTPL, 0.0f},
    {idx::VOLCRYSTALI, 0.0f},
    {idx::DURCRYSTALI, 0.0f},
    {idx::VOLCOLI, 0.0f},
    {idx::DURCOLI, 0.0f},
    {idx::VOLBL, 0.0f},
    {idx::DURBL, 0.0f},
    {idx::VOLFL, 0.0f},
    {idx::DURFL, 0.0f},
    {idx::VOLPRBCI, 0.0f},
    {idx::DURPRBCI, 0.0f},
    {idx::VOLWBI, 0.0f},
    {idx::DURWBI, 0.0f},
    {idx::HCT_S, 42.3f},
    {idx::VPLASMA, 2939.8413f},
    {idx::EXTAVGPCWP_S, 0.0f},
    {idx::COPP, 74.0495f},
    {idx::DCOPP, 74.0495f},
    {idx::CPRCOPP, 74.0495f},
    {idx::FLUNG, 83.3f},
    {idx::FLLUNG, 47.04f},
    {idx::FRLUNG, 47.04f},
    {idx::FAP, 83.3f},
    {idx::FVR, 62.5f},
    {idx::FM, 15.8f},
    {idx::FF, 5.0f},
    {idx::FAPOUT, 0.0f},
    {idx::FVROUT, 62.5f},
    {idx::FMOUT, 15.8f},
    {idx::FFOUT, 5.0f},
    {idx::VAP, 1501.0f},
    {idx::VVR, 204.0633f},
    {idx::VM, 51.0463f},
    {idx::VF, 16.3615f},
    {idx::VVP, 3269.0f},
    {idx::CVPLINE, 0.0f},
    {idx::ARTLINE, 0.0f},
    {idx::PLINE, 0.0f},
    {idx::SPAP, 0.0f},
    {idx::DPAP, 0.0f},
    {idx::CVP, 0.0f},
    {idx::PCWP, 0.0f},
    {idx::ABP_SYNC, 0.0f},
    {idx::HGB, 14.93f},
    {idx::MVP, 4.0f},
    {idx::SBPPM, 118.0f},
    {idx::DBPPM, 78.0f},
    {idx::SPAPPM, 0.0f},
    {idx::DPAPPM, 0.0f},
    {idx::CVPPM, 0.0f},
    {idx::PCWPPM, 0.0f},
    {idx::MAPPM, 0.0f},
    {idx::PATIENT_POSITION, 0.0f},
    {idx::PULSE_INTENSITY, 2.0f},
    {idx::CVPDBPMIN, -2.0f},
    {idx::CVPDBPMAX, 2.0f},
    {idx::CVPAMP, 3.0f},
    {idx::CI, 3.0f},
    {idx::CPO, 1.0f},
    {idx::EXT_AOP, 0.0f},
    {idx::EXT_LVP, 0.0f},
    {idx::EXT_LVP1, 0.0f},
    {idx::EXT_LVP2, 0.0f},
    {idx::EXT_LVP3, 0.0f},
    {idx::EXT_LVP4, 0.0f},
    {idx::EXT_LVP5, 0.0f},
    {idx::EXT_LVP6, 0.0f},
    {idx::EXT_LVP7, 0.0f},
    {idx::EXT_LVV, 0.0f},
    {idx::EXT_LVV1, 0.0f},
    {idx::EXT_LVV2, 0.0f},
    {idx::EXT_LVV3, 0.0f},
    {idx::EXT_LVV4, 0.0f},
    {idx::EXT_LVV5, 0.0f},
    {idx::EXT_LVV6, 0.0f},
    {idx::EXT_LVV7, 0.0f},
    {idx::EXT_UCVCLK, 0.0f},
    {idx::EXT_ELVMINCONT, -1.0f},
    {idx::EXT_ELVMAXCONT, -1.0f},
    {idx::FVAD, 0.0f},
    {idx::EXT_FVAD, 0.0f},
    {idx::VAD_LOWBLOODVOL, 0.0f},
    {idx::ACCU_FLUID_BALANCE, 0.0f},
    // Cardiovascular control
    {idx::CE_HR0, 72.0f},
    {idx::CE_CONT0, 13.8f},
    {idx::CE_SART0, 12.3f},
    {idx::CE_VUV0, 2190.0f},
    {idx::CE_PART0, 1.47f},
    {idx::D_HR_MAP_0, -1.9f},
    {idx::D_HR_PAPO2_0, -0.5f},
    {idx::D_HR_PAPCO2_0, 0.0f},
    {idx::D_CONT_MAP_0, -0.038f},
    {idx::D_CONT_PAPO2_0, 0.0f},
    {idx::D_CONT_PAPCO2_0, 0.0f},
    {idx::D_SART_MAP_0, -0.15f},
    {idx::D_SART_PAPO2_0, 0.0f},
    {idx::D_SART_PAPCO2_0, 0.0f},
    {idx::D_VUV_MAP_0, 28.0f},
    {idx::D_VUV_PAPO2_0, 0.0f},
    {idx::D_VUV_PAPCO2_0, 0.0f},
    {idx::D_PART_MAP_0, 0.0f},
    {idx::D_PART_PAPO2_0, 0.0f},
    {idx::D_PART_PAPCO2_0, 0.0f},
    {idx::CV_MAP0, 92.15f},
    {idx::CV_PAPO20, 100.0f},
    {idx::CV_PAPCO20, 40.0f},
    {idx::CV_MAP_MIN, 72.15f},
    {idx::CV_MAP_MAX, 112.15f},
    {idx::CV_PAPO2_MAX, 100.0f},
    {idx::CE_HR_MIN, 20.0f},
    {idx::CE_CONT_MIN, 0.0f},
    {idx::CE_SART_MIN, 1.0f},
    {idx::CE_VUV_MIN, 500.0f},
    {idx::CE_PART_MIN, 0.4f},
    {idx::CE_HR_MAX, 180.0f},
    {idx::CE_CONT_MAX, 20.0f},
    {idx::CE_SART_MAX, 40.0f},
    {idx::CE_VUV_MAX, 5000.0f},
    {idx::CE_PART_MAX, 5.0f},
    {idx::FBARGAINALL, 1.0f},
    {idx::FBARGAINCARDIAC, 1.0f},
    {idx::FBARGAINPERIPHERAL, 1.0f},
    {idx::FHR, 1.0f},
    {idx::FCONT, 1.0f},
    {idx::FSVR, 1.0f},
    {idx::FUV, 1.0f},
    {idx::FPVR, 1.0f},
    {idx::PBRMIN, 72.0f},
    {idx::PBRMAX, 112.0f},
    {idx::THR, 72.0f},
    {idx::CONT, 13.8f},
    {idx::SART, 13.3f},
    {idx::VUV, 2190.0f},
    {idx::PART, 1.47f},
    {idx::HRCLK, -1.0f},
    // Myocardial oxygen balance
    {idx::HPMIN, 0.5f},
    {idx::HPMAX, 1.5f},
    {idx::TVSMIN, 0.285f},
    {idx::TVSMAX, 0.47f},
    {idx::DO2MIN, 2500.0f},
    {idx::MAPMIN, 70.0f},
    {idx::MAPMAX, 140.0f},
    {idx::FPS, 0.1f},
    {idx::NI, 3194.0f},
    {idx::P_MOB_CII_MIN, 0.1f},
    {idx::CIISENS, 0.45f},
    {idx::CIIAVG, 0.99f},
    {idx::CII_S, 1.81f},
    {idx::CII, 1.81f},
    // Thermodilution
    {idx::F1, 1.8f},
    {idx::F2, 0.45f},
    {idx::TI, 20.0f},
    {idx::VRACONST, 180.0f},
    {idx::VPACONST, 180.0f},
    {idx::FTH, 0.0f},
    {idx::CODETERMINE, 0.0f},
    {idx::TRA, 37.0f},
    {idx::TPA, 37.0f},
    // Drug effects (PK outputs): no drug at rest.
    {idx::BASELINE_HR, 0.0f}, {idx::BASELINE_CONT, 0.0f}, {idx::BASELINE_SART, 0.0f}, {idx::BASELINE_VUV, 0.0f},
    {idx::BASELINE_PART, 0.0f}, {idx::BASELINE_DVE, 0.0f}, {idx::BASELINE_VTOVRF, 0.0f}, {idx::BASELINE_STHD, 0.0f},
    {idx::POTENCY_CR_HR, 0.0f}, {idx::POTENCY_CR_CONT, 0.0f}, {idx::POTENCY_CR_SART, 0.0f},
    {idx::POTENCY_CR_VUV, 0.0f}, {idx::POTENCY_CR_PART, 0.0f}, {idx::POTENCY_CR_DVE, 0.0f},
    {idx::POTENCY_CR_VTOVRF, 0.0f}, {idx::POTENCY_CR_STHD, 0.0f},
    {idx::POTENCY_RESP_HR, 0.0f}, {idx::POTENCY_RESP_CONT, 0.0f}, {idx::POTENCY_RESP_SART, 0.0f},
    {idx::POTENCY_RESP_VUV, 0.0f}, {idx::POTENCY_RESP_PART, 0.0f}, {idx::POTENCY_RESP_DVE, 0.0f},
    {idx::POTENCY_RESP_VTOVRF, 0.0f}, {idx::POTENCY_RESP_STHD, 0.0f},
    // Circulation identifiers nothing computes or reads (ABP, DEBUGPLV, TAMPONADE) and the
    // continuous fluid rates (ml/s): none at rest.
    {idx::ABP, 0.0f}, {idx::DEBUGPLV, 0.0f}, {idx::PFA, 0.0f}, {idx::CRYSTALLOIDS, 0.0f}, {idx::COLLOIDS, 0.0f},
    // Agent uptake: external agent partial pressures (mmHg), none.
    {idx::PAN2O_E, 0.0f}, {idx::PAISO_E, 0.0f}, {idx::PASEVO_E, 0.0f}, {idx::PAENFL_E, 0.0f}, {idx::PAHALO_E, 0.0f},
    // Reflex gains of the shared parameter range that no model reads.
    {idx::D_DVE_MAP_0, 0.0f}, {idx::D_VTOVRF_MAP_0, 0.0f}, {idx::D_VTOVRF_PAPO2_0, 0.0f},
    {idx::D_VTOVRF_PAPCO2_0, 0.0f}, {idx::D_STHD_MAP_0, 0.0f}, {idx::D_STHD_PAPO2_0, 0.0f},
    {idx::D_STHD_PAPCO2_0, 0.0f},
    // Intracranial pressure: no craniectomy.
    {idx::CRANIECTOMY_S, 0.0f},
    // Global values of the maternal-fetal patient: no cord compression, not delivered, not in
    // the postpartum, delivery type 0, not pushing; no creator recorded.
    {idx::UCCOMPFACTOR, 0.0f}, {idx::BABY_DELIVERED, 0.0f}, {idx::PATIENT_IN_POSTPARTUM, 0.0f},
    {idx::DELIVERY_TYPE, 0.0f}, {idx::CONTRACTION_PUSH, 0.0f}, {idx::PATIENT_CREATOR, 0.0f},
    // Fetal autonomic control: the baseline fetal heart rate (beats/min).
    {idx::FHR_BASELINE, 160.0f},
};

// The finished defaults, one float per identifier slot, addressed directly by an idx:: number: the
// slot idx::HR holds 72 unless a later table replaces it. The array has static storage, so it is
// all zeros before any code runs and keeps one address until the program ends. That is why
// getDefaultValues can hand out a bare pointer which nobody frees. All readers share this single
// copy, so a value meant for one patient belongs in that patient's own array, never in here.
std::array<float, IDENTIFIER_SLOT_COUNT> g_defaultBlock{};
// Doubles as the ready flag of g_defaultBlock: it is null until buildDefaultBlock has written its
// last value and points at the block from then on. Readers go through this pointer rather than
// naming the array, because the array alone cannot tell them whether its zeros are real defaults
// or just not filled in yet. It is atomic so that a thread creating a patient may test it while
// another thread is still initialising the library.
std::atomic<const float*> g_defaultValues{nullptr};

}  // namespace

// Called once from initPhysiologyLibrary.
int buildDefaultBlock() {
    // Gives every slot a defined start, so an identifier that neither table lists ends up as 0.
    // The two loops below write only the slots they name and rely on this. It must stay in front
    // of them, since after them it would wipe their values. It is also a reason to build just
    // once: on a second run, readers that already hold the pointer would see zeros until the loops
    // had passed their slots again.
    g_defaultBlock.fill(0.0f);
    // Each pair is a plain store at its own index, so the order of the rows matters only when an
    // index occurs twice; then the lower row wins. For example {idx::TB, 37.0f} puts 37 in slot TB
    // and touches nothing else. The subscript of std::array is not range checked, so an index must
    // lie from 0 to IDENTIFIER_SLOT_COUNT - 1; a larger one would write past the block.
    for (const IdentifierDefault& pair : kDefaultValues) g_defaultBlock[pair.index] = pair.value;
    // Runs second on purpose or not, but with effect: where both tables name an identifier, the
    // maternal-fetal value is the one that stays. If that table held a pair for idx::HR with 80,
    // say, the 72 written above would be replaced, and for all patient types, because this block
    // is not split by type. Values that should apply to the pregnant patient alone go into
    // getTermPregnancyDefaults, which copyPatientTypeDefaults lays over one patient's copy.
    for (const IdentifierDefault& pair : getMaternalFetalDefaults()) g_defaultBlock[pair.index] = pair.value;
    // Publishes the block. The release store pairs with the acquire load in getDefaultValues: a
    // thread that sees the non-null pointer also sees every float written before this line. It has
    // to remain the last write; a value stored into the block after it could be missed by a thread
    // that has already fetched the pointer, or be read while it is being written.
    g_defaultValues.store(g_defaultBlock.data(), std::memory_order_release);
    // The result is 0 on every path, as no step above reports a failure: the block is a fixed
    // array, so nothing is allocated for it, and a missing default is not an error but a slot left
    // at 0. To find such slots use getIdentifiersWithoutDefault, not this result.
    return 0;
}

// Returns null before buildDefaultBlock has run, so callers have to test the result, as
// copyPatientTypeDefaults does. Afterwards it returns the same address each time, indexed by
// identifier and IDENTIFIER_SLOT_COUNT floats long. The pointer is read-only and shared; it may be
// kept for the life of the program and must not be freed. The acquire order is what makes the
// floats behind the pointer visible, so a relaxed load would not do here.
const float* getDefaultValues() { return g_defaultValues.load(std::memory_order_acquire); }

// Fills a patient's value array in two layers: first the shared defaults, then, for
// MATERNAL_FETAL_PATIENT_TYPE alone, the term pregnancy values over them. The caller provides room
// for PATIENT_VALUE_COUNT floats at values, which is not checked for null. Whatever the array held
// before is overwritten, so this suits a new patient or a full reset, not one whose current values
// should survive.
void copyPatientTypeDefaults(int32_t type, float* values) {
    // Fetched once, ahead of the loop, so that the whole copy rests on one answer. If the load
    // stood inside the loop and the block were published midway, the first part of the array would
    // be zeros and the rest defaults.
    const float* defaults = getDefaultValues();
    // Writes every one of the PATIENT_VALUE_COUNT values, with 0 for each when the defaults are
    // not built yet, so the caller never keeps uninitialised floats. The bound is the size of the
    // patient's array, not of the block: slots from PATIENT_VALUE_COUNT upwards, if the block has
    // such, are not copied. PATIENT_VALUE_COUNT must therefore not exceed IDENTIFIER_SLOT_COUNT,
    // or the loop would read past the end of the block.
    for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i) values[i] = defaults != nullptr ? defaults[i] : 0.0f;
    // All other types are finished here and get identical values; the type number is used for
    // nothing else and an unknown one is not refused. A new type with defaults of its own would
    // need its branch before this return, but after the loop above, which would otherwise
    // overwrite it.
    if (type != MATERNAL_FETAL_PATIENT_TYPE) return;
    // Laid over the copy, so only the identifiers named in this list differ from the shared
    // defaults: a pair {idx::HCT, 35}, for instance, would turn the copied 42.3 into 35 for this
    // patient and leave the block at 42.3. Each index must be below PATIENT_VALUE_COUNT, since
    // values has no more room than that and the store is unchecked. The list is applied even when
    // the defaults are not built, in which case it stands among zeros.
    for (const IdentifierDefault& pair : getTermPregnancyDefaults()) values[pair.index] = pair.value;
}

// Works from the tables themselves and not from g_defaultBlock, because in the block a default of
// 0 looks the same as no default. For the same reason the explicit zeros in kDefaultValues matter:
// {idx::PEEP, 0.0f} changes nothing in the block, yet it keeps PEEP out of this list. It also
// means the function can be called before buildDefaultBlock. An empty result means that every row
// of the identifier table has a default.
std::vector<int32_t> getIdentifiersWithoutDefault() {
    // One flag per identifier slot, all false through the empty braces; without them the array
    // would start with random contents and slots could pass as known. It has the size of the
    // block, so an index valid for buildDefaultBlock is valid here too.
    std::array<bool, IDENTIFIER_SLOT_COUNT> known{};
    // Only the index is looked at, never the value, and a repeated index merely sets its flag
    // again. With the pair {idx::VAD_TYPE, 0.0f} the flag of VAD_TYPE becomes true although the
    // value is 0.
    for (const IdentifierDefault& pair : kDefaultValues) known[pair.index] = true;
    // These two loops must name the same tables as buildDefaultBlock; a third table added there
    // and not here would have its identifiers reported as missing. The term pregnancy values are
    // left out because they reach one patient type only: an identifier found just in that list
    // still has no default for the others, so it is reported.
    for (const IdentifierDefault& pair : getMaternalFetalDefaults()) known[pair.index] = true;
    // Collects identifier indices, not positions in g_physiologyIdentifiers, so a result can be
    // used directly as a subscript of the default block or compared with an idx:: constant.
    std::vector<int32_t> missing;
    // Goes by the rows of the identifier table instead of counting through the slots, so a slot
    // number that no identifier uses is not reported as lacking a default. The result follows the
    // order of the rows; a caller that needs rising indices has to sort it.
    for (const DataIdentifier& row : g_physiologyIdentifiers) {
        // The index of a row is used unchecked as a subscript, so each row must lie below
        // IDENTIFIER_SLOT_COUNT just as the pairs must. An identifier is added when neither table
        // above has named it, which is the case in which its slot in the block keeps the 0 from
        // the initial fill.
        if (!known[row.index]) missing.push_back(row.index);
    }
    // Handed over by value, so the caller owns the list and may change it; later calls work the
    // answer out afresh from the tables.
    return missing;
}

}  // namespace com_kelmo::model
