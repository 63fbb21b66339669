/*
 * Holds the model tables, input links and drug links of the two patient kinds and replays them
 * into a WiringTarget. wire() registers the models first, then connects links and drugs, then adds
 * the execution groups; EngineTarget passes each of these calls to a ModelEngine. Links name model
 * types, and uidOf() turns a type into the uid it has in the chosen table. The query functions
 * work on the same tables without an engine: they tell which model outputs are also fed in from
 * outside and which exchange values a model's run overwrites.
 */
#include "ModelWiring.h"

#include "ModelEngine.h"
#include "ModelExecutionGroup.h"
#include "PatientPhysiology.h"
#include "DataIdentifier.h"
#include "IdentifierIndex.h"

#include <algorithm>

namespace com_kelmo::model {

namespace {

// Each row gives uid, type, sub-steps per tick and execution group, in the order the engine
// registers and computes the models. MODEL_UCV, for example, is uid 13 with 24 sub-steps in group
// 1. A uid must be unique, since registerModel() rejects a second use, and must not be 0, which
// uidOf() returns for a missing type. The group must be one of the four that wire() adds, or the
// model never runs.
constexpr WiredModel STANDARD_MODELS[] = {
    {1, MODEL_CRBS, 1, 1},     {2, MODEL_CRECG, 1, 1}, {3, MODEL_DRG, 1, 1},   {4, MODEL_DAG, 1, 1},
    {5, MODEL_PK, 1, 2},       {6, MODEL_PDCC, 1, 4},  {7, MODEL_PDCB, 1, 3},  {8, MODEL_PDNMB, 1, 3},
    {9, MODEL_CRRHY, 1, 4},    {10, MODEL_RRWPC, 1, 3}, {11, MODEL_RRMPG, 1, 1}, {12, MODEL_LCWM, 1, 1},
    {13, MODEL_UCV, 24, 1},    {14, MODEL_MOB, 1, 4},  {15, MODEL_PGE, 1, 1},  {16, MODEL_ICP, 40, 2},
    {17, MODEL_NEUROLOGY, 1, 2}, {18, MODEL_TCO, 1, 2},
};

// The first fifteen rows repeat the standard table with the same uids. The six models found only
// here take uids 16 to 21, which moves MODEL_ICP, MODEL_NEUROLOGY and MODEL_TCO from 16, 17 and 18
// to 22, 23 and 24. A uid therefore identifies a model only together with its table: 16 is
// MODEL_ICP for a standard patient and MODEL_LA here. Uids 9 and 10 must stay in both tables
// because wire() names them as plain numbers.
constexpr WiredModel MATERNAL_FETAL_MODELS[] = {
    {1, MODEL_CRBS, 1, 1},     {2, MODEL_CRECG, 1, 1},  {3, MODEL_DRG, 1, 1},     {4, MODEL_DAG, 1, 1},
    {5, MODEL_PK, 1, 2},       {6, MODEL_PDCC, 1, 4},   {7, MODEL_PDCB, 1, 3},    {8, MODEL_PDNMB, 1, 3},
    {9, MODEL_CRRHY, 1, 4},    {10, MODEL_RRWPC, 1, 3}, {11, MODEL_RRMPG, 1, 1},  {12, MODEL_LCWM, 1, 1},
    {13, MODEL_UCV, 24, 1},    {14, MODEL_MOB, 1, 4},   {15, MODEL_PGE, 1, 1},    {16, MODEL_LA, 1, 1},
    {17, MODEL_HEMODYN, 12, 1}, {18, MODEL_RGT, 1, 1},  {19, MODEL_ANS, 12, 1},   {20, MODEL_MI, 1, 1},
    {21, MODEL_CTG, 1, 1},     {22, MODEL_ICP, 40, 2},  {23, MODEL_NEUROLOGY, 1, 2}, {24, MODEL_TCO, 1, 2},
};

// By target model, as each model lists its inputs: external links, then the links before
// phase A, then those before phase B. The maternal-fetal rows follow the standard ones.
// clang-format off
constexpr WiringLink LINKS[] = {
    {false, MODEL_CRBS, "PACING", MODEL_NONE, "PACING", 0},
    {false, MODEL_CRBS, "PACINGCAPCTRL", MODEL_NONE, "PACING_CAPTURE_CONTROL", 0},
    {false, MODEL_CRBS, "PACINGCURRENT", MODEL_NONE, "PACING_CURRENT", 0},
    {false, MODEL_CRBS, "PACINGRATE", MODEL_NONE, "PACING_RATE", 0},
    {false, MODEL_CRBS, "PVCPROBABILITY", MODEL_NONE, "PVCPROBABILITY", 0},
    {false, MODEL_CRBS, "RHYTHM", MODEL_CRRHY, "RHYTHM", 1},
    {false, MODEL_CRBS, "HR", MODEL_CRRHY, "HR", 1},
    {false, MODEL_CRECG, "DEFIB", MODEL_NONE, "DEFIB", 0},
    {false, MODEL_CRECG, "ABEAT", MODEL_CRBS, "ABEAT", 0},
    {false, MODEL_CRECG, "VBEAT", MODEL_CRBS, "VBEAT", 0},
    {false, MODEL_CRECG, "ABEATTIME", MODEL_CRBS, "ABEATTIME", 0},
    {false, MODEL_CRECG, "VBEATTIME", MODEL_CRBS, "VBEATTIME", 0},
    {false, MODEL_CRECG, "HR", MODEL_CRBS, "HR", 0},
    {false, MODEL_DRG, "PHSHIFT", MODEL_NONE, "PHSHIFT", 0},
    {false, MODEL_DRG, "RQ", MODEL_NONE, "RQ", 0},
    {false, MODEL_DRG, "DVO2", MODEL_NONE, "CONSO2", 0},
    {false, MODEL_DRG, "CO2PF", MODEL_NONE, "CO2_PRODUCTION_FACTOR", 0},
    {false, MODEL_DRG, "PVPCO2SHIFT", MODEL_NONE, "VENOUS_CO2_SHIFT", 0},
    {false, MODEL_DRG, "TA", MODEL_NONE, "ART_TEMP", 0},
    {false, MODEL_DRG, "SPO2PROBE", MODEL_NONE, "SPO2_PROBE", 0},
    {false, MODEL_DRG, "SAO2", MODEL_NONE, "SAO2", 0},
    {false, MODEL_DRG, "PLETH", MODEL_CRBS, "PLETH", 0},
    {false, MODEL_DRG, "PEEP", MODEL_DAG, "PEEP", 1},
    {false, MODEL_DRG, "SF", MODEL_DAG, "SF", 1},
    {false, MODEL_DRG, "PTOTAL", MODEL_DAG, "PTOTAL", 1},
    {false, MODEL_DRG, "FAP", MODEL_UCV, "FAP", 1},
    {false, MODEL_DRG, "FVR", MODEL_UCV, "FVR", 1},
    {false, MODEL_DRG, "FM", MODEL_UCV, "FM", 1},
    {false, MODEL_DRG, "FF", MODEL_UCV, "FF", 1},
    {false, MODEL_DRG, "FAPOUT", MODEL_UCV, "FAPOUT", 1},
    {false, MODEL_DRG, "FVROUT", MODEL_UCV, "FVROUT", 1},
    {false, MODEL_DRG, "FMOUT", MODEL_UCV, "FMOUT", 1},
    {false, MODEL_DRG, "FFOUT", MODEL_UCV, "FFOUT", 1},
    {false, MODEL_DRG, "VAP", MODEL_UCV, "VAP", 1},
    {false, MODEL_DRG, "VVR", MODEL_UCV, "VVR", 1},
    {false, MODEL_DRG, "VM", MODEL_UCV, "VM", 1},
    {false, MODEL_DRG, "VF", MODEL_UCV, "VF", 1},
    {false, MODEL_DRG, "VVP", MODEL_UCV, "VVP", 1},
    {false, MODEL_DRG, "SBP", MODEL_UCV, "SBP", 1},
    {false, MODEL_DRG, "HGB", MODEL_UCV, "HGB", 1},
    {false, MODEL_DRG, "PAO2", MODEL_PGE, "PAO2", 1},
    {false, MODEL_DRG, "PACO2", MODEL_PGE, "PACO2", 1},
    {false, MODEL_DRG, "PAN2", MODEL_PGE, "PAN2", 1},
    {false, MODEL_DAG, "PEEP", MODEL_NONE, "PEEP", 0},
    {false, MODEL_DAG, "SF", MODEL_NONE, "SF", 0},
    {false, MODEL_DAG, "PTOTAL", MODEL_NONE, "PTOTAL", 0},
    {false, MODEL_DAG, "FAP", MODEL_UCV, "FAP", 1},
    {false, MODEL_DAG, "FVR", MODEL_UCV, "FVR", 1},
    {false, MODEL_DAG, "FM", MODEL_UCV, "FM", 1},
    {false, MODEL_DAG, "FF", MODEL_UCV, "FF", 1},
    {false, MODEL_DAG, "FAPOUT", MODEL_UCV, "FAPOUT", 1},
    {false, MODEL_DAG, "FVROUT", MODEL_UCV, "FVROUT", 1},
    {false, MODEL_DAG, "FMOUT", MODEL_UCV, "FMOUT", 1},
    {false, MODEL_DAG, "FFOUT", MODEL_UCV, "FFOUT", 1},
    {false, MODEL_DAG, "VAP", MODEL_UCV, "VAP", 1},
    {false, MODEL_DAG, "VVR", MODEL_UCV, "VVR", 1},
    {false, MODEL_DAG, "VM", MODEL_UCV, "VM", 1},
    {false, MODEL_DAG, "VF", MODEL_UCV, "VF", 1},
    {false, MODEL_DAG, "VVP", MODEL_UCV, "VVP", 1},
    {false, MODEL_DAG, "PAN2O", MODEL_PGE, "PAN2O", 1},
    {false, MODEL_DAG, "PAISO", MODEL_PGE, "PAISO", 1},
    {false, MODEL_DAG, "PASEVO", MODEL_PGE, "PASEVO", 1},
    {false, MODEL_DAG, "PAENFL", MODEL_PGE, "PAENFL", 1},
    {false, MODEL_DAG, "PAHALO", MODEL_PGE, "PAHALO", 1},
    {false, MODEL_PDCC, "FBARGAINALL", MODEL_NONE, "BR_GAIN_FACTOR", 0},
    {false, MODEL_PDCC, "FBARGAINCARDIAC", MODEL_NONE, "BR_GAIN_CARDIAC_FACTOR", 0},
    {false, MODEL_PDCC, "FBARGAINPERIPHERAL", MODEL_NONE, "BR_GAIN_PERIPHERAL_FACTOR", 0},
    {false, MODEL_PDCC, "FHR", MODEL_NONE, "HR_FACTOR", 0},
    {false, MODEL_PDCC, "FCONT", MODEL_NONE, "FCONT", 0},
    {false, MODEL_PDCC, "FSVR", MODEL_NONE, "SVR_FACTOR", 0},
    {false, MODEL_PDCC, "FUV", MODEL_NONE, "UV_FACTOR", 0},
    {false, MODEL_PDCC, "FPVR", MODEL_NONE, "PVR_FACTOR", 0},
    {false, MODEL_PDCC, "PBRMIN", MODEL_NONE, "BR_MIN_PRESSURE", 0},
    {false, MODEL_PDCC, "PBRMAX", MODEL_NONE, "BR_MAX_PRESSURE", 0},
    {false, MODEL_PDCC, "FRESPGAIN", MODEL_NONE, "RESP_GAIN_FACTOR", 0},
    {false, MODEL_PDCC, "CO2SP", MODEL_NONE, "CO2_SETPOINT", 0},
    {false, MODEL_PDCC, "O2SP", MODEL_NONE, "O2_SETPOINT", 0},
    {false, MODEL_PDCC, "MAP", MODEL_UCV, "MAP", 0},
    {false, MODEL_PDCC, "PAPO2", MODEL_DRG, "PAPO2", 0},
    {false, MODEL_PDCC, "PAPCO2", MODEL_DRG, "PAPCO2", 0},
    {false, MODEL_PDCC, "BASELINE_HR", MODEL_PK, "BASELINE_HR", 0},
    {false, MODEL_PDCC, "BASELINE_CONT", MODEL_PK, "BASELINE_CONT", 0},
    {false, MODEL_PDCC, "BASELINE_SART", MODEL_PK, "BASELINE_SART", 0},
    {false, MODEL_PDCC, "BASELINE_VUV", MODEL_PK, "BASELINE_VUV", 0},
    {false, MODEL_PDCC, "BASELINE_PART", MODEL_PK, "BASELINE_PART", 0},
    {false, MODEL_PDCC, "POTENCY_CR_HR", MODEL_PK, "POTENCY_CR_HR", 0},
    {false, MODEL_PDCC, "POTENCY_CR_CONT", MODEL_PK, "POTENCY_CR_CONT", 0},
    {false, MODEL_PDCC, "POTENCY_CR_SART", MODEL_PK, "POTENCY_CR_SART", 0},
    {false, MODEL_PDCC, "POTENCY_CR_VUV", MODEL_PK, "POTENCY_CR_VUV", 0},
    {false, MODEL_PDCC, "POTENCY_CR_PART", MODEL_PK, "POTENCY_CR_PART", 0},
    {false, MODEL_PDCC, "POTENCY_RESP_HR", MODEL_PK, "POTENCY_RESP_HR", 0},
    {false, MODEL_PDCC, "POTENCY_RESP_CONT", MODEL_PK, "POTENCY_RESP_CONT", 0},
    {false, MODEL_PDCC, "POTENCY_RESP_SART", MODEL_PK, "POTENCY_RESP_SART", 0},
    {false, MODEL_PDCC, "POTENCY_RESP_VUV", MODEL_PK, "POTENCY_RESP_VUV", 0},
    {false, MODEL_PDCC, "POTENCY_RESP_PART", MODEL_PK, "POTENCY_RESP_PART", 0},
    {false, MODEL_PDCB, "FRESPGAIN", MODEL_NONE, "RESP_GAIN_FACTOR", 0},
    {false, MODEL_PDCB, "CO2SP", MODEL_NONE, "CO2_SETPOINT", 0},
    {false, MODEL_PDCB, "O2SP", MODEL_NONE, "O2_SETPOINT", 0},
    {false, MODEL_PDCB, "PAPO2", MODEL_DRG, "PAPO2", 0},
    {false, MODEL_PDCB, "PAPCO2", MODEL_DRG, "PAPCO2", 0},
    {false, MODEL_PDCB, "BASELINE_DVE", MODEL_PK, "BASELINE_DVE", 0},
    {false, MODEL_PDCB, "BASELINE_VTOVRF", MODEL_PK, "BASELINE_VTOVRF", 0},
    {false, MODEL_PDCB, "POTENCY_RESP_DVE", MODEL_PK, "POTENCY_RESP_DVE", 0},
    {false, MODEL_PDNMB, "BLOCKADE", MODEL_NONE, "BLOCKADE", 0},
    {false, MODEL_PDNMB, "BASELINE_STHD", MODEL_PK, "BASELINE_STHD", 0},
    {false, MODEL_CRRHY, "RHYTHM", MODEL_NONE, "RHYTHM_OVERRIDE", 0},
    {false, MODEL_CRRHY, "HR", MODEL_NONE, "HR", 0},
    {false, MODEL_CRRHY, "CII", MODEL_MOB, "CII", 0},
    {false, MODEL_CRRHY, "PAPCO2", MODEL_DRG, "PAPCO2", 0},
    {false, MODEL_CRRHY, "THR", MODEL_PDCC, "THR", 0},
    {false, MODEL_RRWPC, "FRR", MODEL_NONE, "RR_FACTOR", 0},
    {false, MODEL_RRWPC, "FVT", MODEL_NONE, "VT_FACTOR", 0},
    {false, MODEL_RRWPC, "FVTRR", MODEL_NONE, "VTRR_FACTOR", 0},
    {false, MODEL_RRWPC, "ITOE", MODEL_NONE, "ItoE_RATIO", 0},
    {false, MODEL_RRWPC, "FN", MODEL_NONE, "RR", 0},
    {false, MODEL_RRWPC, "VTN", MODEL_NONE, "vt", 0},
    {false, MODEL_RRWPC, "PEA", MODEL_NONE, "PEA", 0},
    {false, MODEL_RRWPC, "RHYTHM", MODEL_CRRHY, "RHYTHM", 0},
    {false, MODEL_RRWPC, "VTF", MODEL_PDNMB, "VTF", 0},
    {false, MODEL_RRWPC, "DVE", MODEL_PDCB, "DVE", 0},
    {false, MODEL_RRWPC, "TidalVolOverFreq", MODEL_PDCB, "TidalVolOverFreq", 0},
    {false, MODEL_RRMPG, "TIN", MODEL_RRWPC, "TIN", 0},
    {false, MODEL_RRMPG, "TEN", MODEL_RRWPC, "TEN", 0},
    {false, MODEL_RRMPG, "PMUSN", MODEL_RRWPC, "PMUSN", 0},
    {false, MODEL_RRMPG, "RRCLK", MODEL_RRWPC, "RRCLK", 0},
    {false, MODEL_LCWM, "FCCW", MODEL_NONE, "CHESTWALL_COM_FACTOR", 0},
    {false, MODEL_LCWM, "FCCWD", MODEL_NONE, "CHESTWALL_SAT_COM_FACTOR", 0},
    {false, MODEL_LCWM, "FRC", MODEL_NONE, "FRC", 0},
    {false, MODEL_LCWM, "FCLL", MODEL_NONE, "LEFT_LUNG_COM_FACTOR", 0},
    {false, MODEL_LCWM, "FCLR", MODEL_NONE, "RIGHT_LUNG_COM_FACTOR", 0},
    {false, MODEL_LCWM, "VSATCW", MODEL_NONE, "CHESTWALL_SAT_VOL", 0},
    {false, MODEL_LCWM, "SWLLTONG", MODEL_NONE, "SWOLLEN_TONGUE", 0},
    {false, MODEL_LCWM, "AWOCCLU", MODEL_NONE, "OCC_PHAR", 0},
    {false, MODEL_LCWM, "BROCCLUL", MODEL_NONE, "LEFT_BR_CLOSED", 0},
    {false, MODEL_LCWM, "BROCCLUR", MODEL_NONE, "RIGHT_BR_CLOSED", 0},
    {false, MODEL_LCWM, "LARYNSPASM", MODEL_NONE, "LARYN", 0},
    {false, MODEL_LCWM, "INTUBATION", MODEL_NONE, "INTUBATION", 0},
    {false, MODEL_LCWM, "FRBL", MODEL_NONE, "LEFT_BR_RES_FACTOR", 0},
    {false, MODEL_LCWM, "FRBR", MODEL_NONE, "RIGHT_BR_RES_FACTOR", 0},
    {false, MODEL_LCWM, "VIPLL", MODEL_NONE, "LEFT_IPL_VOL", 0},
    {false, MODEL_LCWM, "VIPLR", MODEL_NONE, "RIGHT_IPL_VOL", 0},
    {false, MODEL_LCWM, "CHEST_COMP_EFFICACY", MODEL_NONE, "CHEST_COMP_EFFICACY", 0},
    {false, MODEL_LCWM, "PCC", MODEL_NONE, "PCC", 0},
    {false, MODEL_LCWM, "PM", MODEL_NONE, "PM", 0},
    {false, MODEL_LCWM, "FIPLL", MODEL_NONE, "FIPLL", 0},
    {false, MODEL_LCWM, "FIPLR", MODEL_NONE, "FIPLR", 0},
    {false, MODEL_LCWM, "HWVAL", MODEL_NONE, "L_LUNG_VOL_H", 0},
    {false, MODEL_LCWM, "HWVAR", MODEL_NONE, "R_LUNG_VOL_H", 0},
    {false, MODEL_LCWM, "LCWMTYPE", MODEL_NONE, "LCWMTYPE", 0},
    {false, MODEL_LCWM, "PEEP", MODEL_NONE, "PEEP", 0},
    {false, MODEL_LCWM, "PMUS", MODEL_RRMPG, "PMUS", 0},
    {false, MODEL_UCV, "FCT", MODEL_NONE, "FCT", 0},
    {false, MODEL_UCV, "DACATH", MODEL_NONE, "ARTERIAL_CATHETER_DEPTH", 0},
    {false, MODEL_UCV, "DCVPCATH", MODEL_NONE, "CVP_CATHETER_DEPTH", 0},
    {false, MODEL_UCV, "DPACATH", MODEL_NONE, "PA_CATHETER_DEPTH", 0},
    {false, MODEL_UCV, "FRAV", MODEL_NONE, "AORTIC_VALVE_RES_FACTOR", 0},
    {false, MODEL_UCV, "FRMV", MODEL_NONE, "MITRAL_VALVE_RES_FACTOR", 0},
    {false, MODEL_UCV, "FRPV", MODEL_NONE, "PULMONIC_VALVE_RES_FACTOR", 0},
    {false, MODEL_UCV, "FRVRET", MODEL_NONE, "VENOUS_RETURN_FACTOR", 0},
    {false, MODEL_UCV, "WEDGE", MODEL_NONE, "WEDGE", 0},
    {false, MODEL_UCV, "CRYSTALI", MODEL_NONE, "user_cryi", 0},
    {false, MODEL_UCV, "COLI", MODEL_NONE, "user_coli", 0},
    {false, MODEL_UCV, "BL", MODEL_NONE, "user_vethv", 0},
    {false, MODEL_UCV, "FLUIDLOSS", MODEL_NONE, "user_fl", 0},
    {false, MODEL_UCV, "PRBCI", MODEL_NONE, "user_prbci", 0},
    {false, MODEL_UCV, "WBI", MODEL_NONE, "user_wbi", 0},
    {false, MODEL_UCV, "PATIENT_POSITION_DETECTED", MODEL_NONE, "PATIENT_POSITION_DETECTED", 0},
    {false, MODEL_UCV, "SUPINE_HYPO", MODEL_NONE, "SUPINE_HYPO", 0},
    {false, MODEL_UCV, "TAMPONADE", MODEL_NONE, "TAMPONADE", 0},
    {false, MODEL_UCV, "FCSYSART", MODEL_NONE, "SACOMPLIANCE_FACTOR", 0},
    {false, MODEL_UCV, "FCPULART", MODEL_NONE, "PACOMPLIANCE_FACTOR", 0},
    {false, MODEL_UCV, "FCONTRACTAL", MODEL_NONE, "FCONTRACTAL", 0},
    {false, MODEL_UCV, "FCONTRACTAR", MODEL_NONE, "FCONTRACTAR", 0},
    {false, MODEL_UCV, "FCONTRACTVL", MODEL_NONE, "LV_CONTRACTILITY_FACTOR", 0},
    {false, MODEL_UCV, "FCONTRACTVR", MODEL_NONE, "RV_CONTRACTILITY_FACTOR", 0},
    {false, MODEL_UCV, "PATIENT_POSITION", MODEL_NONE, "PATIENT_POSITION", 0},
    {false, MODEL_UCV, "VAD_RPM", MODEL_NONE, "VAD_RPM", 0},
    {false, MODEL_UCV, "VAD_TYPE", MODEL_NONE, "VAD_TYPE", 0},
    {false, MODEL_UCV, "VAD_POSITION", MODEL_NONE, "VAD_POSITION", 0},
    {false, MODEL_UCV, "VAD_SUCTION", MODEL_NONE, "VAD_SUCTION", 0},
    {false, MODEL_UCV, "VAD_SUCTIONDROP", MODEL_NONE, "VAD_SUCTIONDROP", 0},
    {false, MODEL_UCV, "VLAU", MODEL_NONE, "VLAU", 0},
    {false, MODEL_UCV, "VRAU", MODEL_NONE, "VRAU", 0},
    {false, MODEL_UCV, "VLVU", MODEL_NONE, "VLVU", 0},
    {false, MODEL_UCV, "VRVU", MODEL_NONE, "VRVU", 0},
    {false, MODEL_UCV, "ELVMIN_K2", MODEL_NONE, "ELVMIN_K2", 0},
    {false, MODEL_UCV, "ELVMIN_K3", MODEL_NONE, "ELVMIN_K3", 0},
    {false, MODEL_UCV, "SBP", MODEL_NONE, "BP_SYS", 0},
    {false, MODEL_UCV, "DBP", MODEL_NONE, "BP_DIA", 0},
    {false, MODEL_UCV, "SPAP", MODEL_NONE, "SPA", 0},
    {false, MODEL_UCV, "DPAP", MODEL_NONE, "DPA", 0},
    {false, MODEL_UCV, "CVPDBPMIN", MODEL_NONE, "CVPDBPMIN", 0},
    {false, MODEL_UCV, "CVPDBPMAX", MODEL_NONE, "CVPDBPMAX", 0},
    {false, MODEL_UCV, "CVPAMP", MODEL_NONE, "CVPAMP", 0},
    {false, MODEL_UCV, "PATIENTWEIGHT", MODEL_NONE, "PATIENT_WEIGHT", 0},
    {false, MODEL_UCV, "PATIENTHEIGHT", MODEL_NONE, "PATIENT_HEIGHT", 0},
    {false, MODEL_UCV, "PEA", MODEL_NONE, "PEA", 0},
    {false, MODEL_UCV, "TIN", MODEL_RRWPC, "TIN", 0},
    {false, MODEL_UCV, "TEN", MODEL_RRWPC, "TEN", 0},
    {false, MODEL_UCV, "VTN", MODEL_RRWPC, "VTN", 0},
    {false, MODEL_UCV, "RRCLK", MODEL_RRWPC, "RRCLK", 0},
    {false, MODEL_UCV, "HR", MODEL_CRRHY, "HR", 0},
    {false, MODEL_UCV, "RHYTHM", MODEL_CRRHY, "RHYTHM", 0},
    {false, MODEL_UCV, "PTH", MODEL_LCWM, "PTH", 0},
    {false, MODEL_UCV, "SART", MODEL_PDCC, "SART", 0},
    {false, MODEL_UCV, "PART", MODEL_PDCC, "PART", 0},
    {false, MODEL_UCV, "VUV", MODEL_PDCC, "VUV", 0},
    {false, MODEL_UCV, "HRCLK", MODEL_PDCC, "HRCLK", 0},
    {false, MODEL_UCV, "CONT", MODEL_PDCC, "CONT", 0},
    {false, MODEL_UCV, "ABEAT", MODEL_CRBS, "ABEAT", 0},
    {false, MODEL_UCV, "VBEAT", MODEL_CRBS, "VBEAT", 0},
    {false, MODEL_UCV, "ABEATTIME", MODEL_CRBS, "ABEATTIME", 0},
    {false, MODEL_UCV, "VBEATTIME", MODEL_CRBS, "VBEATTIME", 0},
    {false, MODEL_UCV, "ABEATPERIOD", MODEL_CRBS, "ABEATPERIOD", 0},
    {false, MODEL_UCV, "VBEATPERIOD", MODEL_CRBS, "VBEATPERIOD", 0},
    {false, MODEL_UCV, "VBEATRATE", MODEL_CRBS, "VBEATRATE", 0},
    {false, MODEL_MOB, "CIISENS", MODEL_NONE, "ISCHEMIC_INDEX_SENS", 0},
    {false, MODEL_MOB, "CIIAVG", MODEL_NONE, "ISCHEMIC_INDEX_AVER", 0},
    {false, MODEL_MOB, "DCOPP", MODEL_UCV, "DCOPP", 1},
    {false, MODEL_MOB, "CO", MODEL_UCV, "CO", 1},
    {false, MODEL_MOB, "MAP", MODEL_UCV, "MAP", 1},
    {false, MODEL_MOB, "CAPO2", MODEL_DRG, "CAPO2", 1},
    {false, MODEL_MOB, "HR", MODEL_CRRHY, "HR", 1},
    {false, MODEL_PGE, "FIO2", MODEL_NONE, "FIO2", 0},
    {false, MODEL_PGE, "FETCO2", MODEL_NONE, "PetCO2_PaCO2_FACTOR", 0},
    {false, MODEL_PGE, "FIN2O", MODEL_NONE, "FIN2O", 0},
    {false, MODEL_PGE, "FIISO", MODEL_NONE, "FIISO", 0},
    {false, MODEL_PGE, "FISEVO", MODEL_NONE, "FISEVO", 0},
    {false, MODEL_PGE, "FIENFL", MODEL_NONE, "FIENFL", 0},
    {false, MODEL_PGE, "FIHALO", MODEL_NONE, "FIHALO", 0},
    {false, MODEL_PGE, "PINO2", MODEL_NONE, "PINO2", 0},
    {false, MODEL_PGE, "PINCO2", MODEL_NONE, "PINCO2", 0},
    {false, MODEL_PGE, "PINN2", MODEL_NONE, "PINN2", 0},
    {false, MODEL_PGE, "PINN2O", MODEL_NONE, "PINN2O", 0},
    {false, MODEL_PGE, "PINISO", MODEL_NONE, "PINISO", 0},
    {false, MODEL_PGE, "PINSEVO", MODEL_NONE, "PINSEVO", 0},
    {false, MODEL_PGE, "PINENFL", MODEL_NONE, "PINENFL", 0},
    {false, MODEL_PGE, "PINHALO", MODEL_NONE, "PINHALO", 0},
    {false, MODEL_PGE, "PAO2_H", MODEL_NONE, "GASAN_O2", 0},
    {false, MODEL_PGE, "PACO2_H", MODEL_NONE, "GASAN_CO2", 0},
    {false, MODEL_PGE, "PAN2_H", MODEL_NONE, "GASAN_N2", 0},
    {false, MODEL_PGE, "PAN2O_H", MODEL_NONE, "GASAN_N2O", 0},
    {false, MODEL_PGE, "PAISO_H", MODEL_NONE, "GASAN_ISO", 0},
    {false, MODEL_PGE, "PASEVO_H", MODEL_NONE, "GASAN_SEVO", 0},
    {false, MODEL_PGE, "PAENFL_H", MODEL_NONE, "GASAN_ENF", 0},
    {false, MODEL_PGE, "PAHALO_H", MODEL_NONE, "GASAN_HALO", 0},
    {false, MODEL_PGE, "PGETYPE", MODEL_NONE, "PGE_TYPE", 0},
    {false, MODEL_PGE, "PEEP", MODEL_NONE, "PEEP", 0},
    {false, MODEL_PGE, "SF", MODEL_NONE, "SF", 0},
    {false, MODEL_PGE, "PTOTAL", MODEL_NONE, "PTOTAL", 0},
    {false, MODEL_PGE, "TA", MODEL_NONE, "ART_TEMP", 0},
    {false, MODEL_PGE, "PAO2", MODEL_NONE, "ppO2lung", 0},
    {false, MODEL_PGE, "PACO2", MODEL_NONE, "ppCO2lung", 0},
    {false, MODEL_PGE, "PAN2", MODEL_NONE, "ppN2lung", 0},
    {false, MODEL_PGE, "PAN2O", MODEL_NONE, "ppN2Olung", 0},
    {false, MODEL_PGE, "PAISO", MODEL_NONE, "ppISOlung", 0},
    {false, MODEL_PGE, "PASEVO", MODEL_NONE, "ppSEVlung", 0},
    {false, MODEL_PGE, "PAENFL", MODEL_NONE, "ppENFlung", 0},
    {false, MODEL_PGE, "PAHALO", MODEL_NONE, "ppHALlung", 0},
    {false, MODEL_PGE, "ETCO2", MODEL_NONE, "ETCO2", 0},
    {false, MODEL_PGE, "PH", MODEL_DRG, "PH", 0},
    {false, MODEL_PGE, "PVPO2", MODEL_DRG, "PVPO2", 0},
    {false, MODEL_PGE, "PVPCO2", MODEL_DRG, "PVPCO2", 0},
    {false, MODEL_PGE, "PVPN2", MODEL_DRG, "PVPN2", 0},
    {false, MODEL_PGE, "PVPN2O", MODEL_DAG, "PVPN2O", 0},
    {false, MODEL_PGE, "PVPISOFLURANE", MODEL_DAG, "PVPISOFLURANE", 0},
    {false, MODEL_PGE, "PVPSEVOFLURANE", MODEL_DAG, "PVPSEVOFLURANE", 0},
    {false, MODEL_PGE, "PVPENFLURANE", MODEL_DAG, "PVPENFLURANE", 0},
    {false, MODEL_PGE, "PVPHALOTHANE", MODEL_DAG, "PVPHALOTHANE", 0},
    {false, MODEL_PGE, "PAAATOTAL", MODEL_DAG, "PAAATOTAL", 0},
    {false, MODEL_PGE, "FLLUNG", MODEL_UCV, "FLLUNG", 0},
    {false, MODEL_PGE, "FRLUNG", MODEL_UCV, "FRLUNG", 0},
    {false, MODEL_PGE, "FLUNG", MODEL_UCV, "FLUNG", 0},
    {false, MODEL_PGE, "HGB", MODEL_UCV, "HGB", 0},
    {false, MODEL_PGE, "TIN", MODEL_RRWPC, "TIN", 0},
    {false, MODEL_PGE, "TEN", MODEL_RRWPC, "TEN", 0},
    {false, MODEL_PGE, "RRCLK", MODEL_RRWPC, "RRCLK", 0},
    {false, MODEL_PGE, "VTN", MODEL_RRWPC, "VTN", 0},
    {false, MODEL_PGE, "FAL", MODEL_LCWM, "FAL", 1},
    {false, MODEL_PGE, "FAR", MODEL_LCWM, "FAR", 1},
    {false, MODEL_PGE, "VAL", MODEL_LCWM, "VAL", 1},
    {false, MODEL_PGE, "VAR", MODEL_LCWM, "VAR", 1},
    {false, MODEL_ICP, "GAUT_FACTOR", MODEL_NONE, "GAUTfactor", 0},
    {false, MODEL_ICP, "GCO2_FACTOR", MODEL_NONE, "GCO2factor", 0},
    {false, MODEL_ICP, "RO_FACTOR", MODEL_NONE, "R0FACTOR", 0},
    {false, MODEL_ICP, "KE_FACTOR", MODEL_NONE, "KEfactor", 0},
    {false, MODEL_ICP, "RVS1_FACTOR", MODEL_NONE, "RVS1FACTOR", 0},
    {false, MODEL_ICP, "TCO2_FACTOR", MODEL_NONE, "TCO2factor", 0},
    {false, MODEL_ICP, "PREGULATIONCO2", MODEL_NONE, "PACO2N", 0},
    {false, MODEL_ICP, "DEGELEVATIONHEAD", MODEL_NONE, "HEAD_ELEVATION", 0},
    {false, MODEL_ICP, "HBF", MODEL_NONE, "HBF_VOLUME", 0},
    {false, MODEL_ICP, "CRANIECTOMY", MODEL_NONE, "CRANIECTOMY", 0},
    {false, MODEL_ICP, "ICPCATH", MODEL_NONE, "ICP_CATHETER_DEPTH", 0},
    {false, MODEL_ICP, "MAP", MODEL_UCV, "MAP", 0},
    {false, MODEL_ICP, "PAPCO2", MODEL_DRG, "PAPCO2", 0},
    {false, MODEL_NEUROLOGY, "PUPILDIAMODEL", MODEL_NONE, "LEFT_PUPIL_DIAMETER_MODE", 0},
    {false, MODEL_NEUROLOGY, "PUPILDIAMODER", MODEL_NONE, "RIGHT_PUPIL_DIAMETER_MODE", 0},
    {false, MODEL_NEUROLOGY, "FN", MODEL_RRWPC, "FN", 1},
    {false, MODEL_NEUROLOGY, "VTN", MODEL_RRWPC, "VTN", 1},
    {false, MODEL_NEUROLOGY, "SAO2", MODEL_DRG, "SAO2", 1},
    {false, MODEL_NEUROLOGY, "BLOCKADE", MODEL_PDNMB, "BLOCKADE", 1},
    {false, MODEL_TCO, "FTH", MODEL_NONE, "thermoflow", 0},
    {false, MODEL_TCO, "CODETERMINE", MODEL_NONE, "CO_DETERMINE", 0},
    {false, MODEL_TCO, "TA", MODEL_NONE, "ART_TEMP", 0},
    {false, MODEL_TCO, "CO", MODEL_UCV, "CO", 1},
    {true, MODEL_UCV, "UBL", MODEL_HEMODYN, "UBLM", 0},
    {true, MODEL_LA, "CONTRACTION_FREQ", MODEL_NONE, "CONTRACTION_FREQ", 0},
    {true, MODEL_LA, "CONTRACTION_DUR", MODEL_NONE, "CONTRACTION_DUR", 0},
    {true, MODEL_LA, "CONTRACTION_REST", MODEL_NONE, "CONTRACTION_REST", 0},
    {true, MODEL_LA, "CONTRACTION_AMP", MODEL_NONE, "CONTRACTION_AMP", 0},
    {true, MODEL_LA, "UA_NOISE_FACTOR_TIMING", MODEL_NONE, "UA_NOISE_FACTOR_TIMING", 0},
    {true, MODEL_LA, "UA_NOISE_FACTOR_HEIGHT", MODEL_NONE, "UA_NOISE_FACTOR_HEIGHT", 0},
    {true, MODEL_LA, "UA_NOISE_FACTOR_SIGNAL", MODEL_NONE, "UA_NOISE_FACTOR_SIGNAL", 0},
    {true, MODEL_LA, "UA_TUA_AMPLITUDE_FACTOR", MODEL_NONE, "UA_TUA_AMPLITUDE_FACTOR", 0},
    {true, MODEL_LA, "PATIENTWEIGHT", MODEL_NONE, "PATIENT_WEIGHT", 0},
    {true, MODEL_LA, "BABY_DELIVERED", MODEL_NONE, "BABY_DELIVERED", 0},
    {true, MODEL_LA, "PATIENT_IN_POSTPARTUM", MODEL_NONE, "PATIENT_IN_POSTPARTUM", 0},
    {true, MODEL_LA, "DELIVERY_TYPE", MODEL_NONE, "DELIVERY_TYPE", 0},
    {true, MODEL_LA, "CONTRACTION_PUSH", MODEL_NONE, "CONTRACTION_PUSH", 0},
    {true, MODEL_LA, "CII", MODEL_MOB, "CII", 0},
    {true, MODEL_HEMODYN, "UCFACTOR", MODEL_NONE, "UCFACTOR", 0},
    {true, MODEL_HEMODYN, "UCCFACTOR", MODEL_NONE, "UCCFACTOR", 0},
    {true, MODEL_HEMODYN, "UBLFACTOR", MODEL_NONE, "UBLFACTOR", 0},
    {true, MODEL_HEMODYN, "UCCOMPFACTOR", MODEL_NONE, "UCCOMPFACTOR", 0},
    {true, MODEL_HEMODYN, "BABY_DELIVERED", MODEL_NONE, "BABY_DELIVERED", 0},
    {true, MODEL_HEMODYN, "PATIENT_IN_POSTPARTUM", MODEL_NONE, "PATIENT_IN_POSTPARTUM", 0},
    {true, MODEL_HEMODYN, "DELIVERY_TYPE", MODEL_NONE, "DELIVERY_TYPE", 0},
    {true, MODEL_HEMODYN, "HP_F", MODEL_ANS, "HP_F", 0},
    {true, MODEL_HEMODYN, "ELVMAX_F", MODEL_ANS, "ELVMAX_F", 0},
    {true, MODEL_HEMODYN, "ERVMAX_F", MODEL_ANS, "ERVMAX_F", 0},
    {true, MODEL_HEMODYN, "RLBIN_F", MODEL_ANS, "RLBIN_F", 0},
    {true, MODEL_HEMODYN, "RUBIN_F", MODEL_ANS, "RUBIN_F", 0},
    {true, MODEL_HEMODYN, "RMYOIN_F", MODEL_ANS, "RMYOIN_F", 0},
    {true, MODEL_HEMODYN, "RBRIN_F", MODEL_ANS, "RBRIN_F", 0},
    {true, MODEL_HEMODYN, "VSVCU_F", MODEL_ANS, "VSVCU_F", 0},
    {true, MODEL_HEMODYN, "VIVCU_F", MODEL_ANS, "VIVCU_F", 0},
    {true, MODEL_HEMODYN, "HRSYNC_F", MODEL_ANS, "HRSYNC_F", 0},
    {true, MODEL_HEMODYN, "IUP_F", MODEL_LA, "IUP_F", 0},
    {true, MODEL_HEMODYN, "MAP", MODEL_UCV, "MAP", 0},
    {true, MODEL_HEMODYN, "MVP", MODEL_UCV, "MVP", 0},
    {true, MODEL_RGT, "ODFACTOR_F", MODEL_NONE, "ODFACTOR_F", 0},
    {true, MODEL_RGT, "BABY_DELIVERED", MODEL_NONE, "BABY_DELIVERED", 0},
    {true, MODEL_RGT, "PATIENT_IN_POSTPARTUM", MODEL_NONE, "PATIENT_IN_POSTPARTUM", 0},
    {true, MODEL_RGT, "DELIVERY_TYPE", MODEL_NONE, "DELIVERY_TYPE", 0},
    {true, MODEL_RGT, "VPLM", MODEL_HEMODYN, "VPLM", 0},
    {true, MODEL_RGT, "FPLMIN_F", MODEL_HEMODYN, "FPLMIN_F", 0},
    {true, MODEL_RGT, "FPLMOUT_F", MODEL_HEMODYN, "FPLMOUT_F", 0},
    {true, MODEL_RGT, "FMYOIN_F", MODEL_HEMODYN, "FMYOIN_F", 0},
    {true, MODEL_RGT, "VLA_F", MODEL_HEMODYN, "VLA_F", 0},
    {true, MODEL_RGT, "VLV_F", MODEL_HEMODYN, "VLV_F", 0},
    {true, MODEL_RGT, "VAA_F", MODEL_HEMODYN, "VAA_F", 0},
    {true, MODEL_RGT, "VAD_F", MODEL_HEMODYN, "VAD_F", 0},
    {true, MODEL_RGT, "VMYO_F", MODEL_HEMODYN, "VMYO_F", 0},
    {true, MODEL_RGT, "VBR_F", MODEL_HEMODYN, "VBR_F", 0},
    {true, MODEL_RGT, "VUB_F", MODEL_HEMODYN, "VUB_F", 0},
    {true, MODEL_RGT, "VLB_F", MODEL_HEMODYN, "VLB_F", 0},
    {true, MODEL_RGT, "VPL_F", MODEL_HEMODYN, "VPL_F", 0},
    {true, MODEL_RGT, "VSVC_F", MODEL_HEMODYN, "VSVC_F", 0},
    {true, MODEL_RGT, "VIVC_F", MODEL_HEMODYN, "VIVC_F", 0},
    {true, MODEL_RGT, "VRA_F", MODEL_HEMODYN, "VRA_F", 0},
    {true, MODEL_RGT, "VRV_F", MODEL_HEMODYN, "VRV_F", 0},
    {true, MODEL_RGT, "VPA_F", MODEL_HEMODYN, "VPA_F", 0},
    {true, MODEL_RGT, "VLUNG_F", MODEL_HEMODYN, "VLUNG_F", 0},
    {true, MODEL_RGT, "VPV_F", MODEL_HEMODYN, "VPV_F", 0},
    {true, MODEL_RGT, "FPV_F", MODEL_HEMODYN, "FPV_F", 0},
    {true, MODEL_RGT, "FMYOOUT_F", MODEL_HEMODYN, "FMYOOUT_F", 0},
    {true, MODEL_RGT, "FBRIN_F", MODEL_HEMODYN, "FBRIN_F", 0},
    {true, MODEL_RGT, "FBROUT_F", MODEL_HEMODYN, "FBROUT_F", 0},
    {true, MODEL_RGT, "FUBIN_F", MODEL_HEMODYN, "FUBIN_F", 0},
    {true, MODEL_RGT, "FUBOUT_F", MODEL_HEMODYN, "FUBOUT_F", 0},
    {true, MODEL_RGT, "FLBIN_F", MODEL_HEMODYN, "FLBIN_F", 0},
    {true, MODEL_RGT, "FLBOUT_F", MODEL_HEMODYN, "FLBOUT_F", 0},
    {true, MODEL_RGT, "FPLIN", MODEL_HEMODYN, "FPLIN", 0},
    {true, MODEL_RGT, "FPLOUT", MODEL_HEMODYN, "FPLOUT", 0},
    {true, MODEL_RGT, "FAD_F", MODEL_HEMODYN, "FAD_F", 0},
    {true, MODEL_RGT, "FRA1_F", MODEL_HEMODYN, "FRA1_F", 0},
    {true, MODEL_RGT, "FLUNG_F", MODEL_HEMODYN, "FLUNG_F", 0},
    {true, MODEL_RGT, "FFO_F", MODEL_HEMODYN, "FFO_F", 0},
    {true, MODEL_RGT, "FDA_F", MODEL_HEMODYN, "FDA_F", 0},
    {true, MODEL_RGT, "PAPO2", MODEL_DRG, "PAPO2", 0},
    {true, MODEL_RGT, "PAPCO2", MODEL_DRG, "PAPCO2", 0},
    {true, MODEL_RGT, "PVPO2", MODEL_DRG, "PVPO2", 0},
    {true, MODEL_RGT, "PVPCO2", MODEL_DRG, "PVPCO2", 0},
    {true, MODEL_RGT, "BASECONT_F", MODEL_MI, "BASECONT_F", 1},
    {true, MODEL_ANS, "FETALSTATE", MODEL_NONE, "FETALSTATE", 0},
    {true, MODEL_ANS, "EARLYDECEL", MODEL_NONE, "EARLYDECEL", 0},
    {true, MODEL_ANS, "LDAMP", MODEL_NONE, "LDAMP", 0},
    {true, MODEL_ANS, "VDAMP", MODEL_NONE, "VDAMP", 0},
    {true, MODEL_ANS, "VDSHAPE", MODEL_NONE, "VDSHAPE", 0},
    {true, MODEL_ANS, "VDSHOULDER", MODEL_NONE, "VDSHOULDER", 0},
    {true, MODEL_ANS, "VDRAND", MODEL_NONE, "VDRAND", 0},
    {true, MODEL_ANS, "VDPROB", MODEL_NONE, "VDPROB", 0},
    {true, MODEL_ANS, "UCCOMPFACTOR", MODEL_NONE, "UCCOMPFACTOR", 0},
    {true, MODEL_ANS, "BABY_DELIVERED", MODEL_NONE, "BABY_DELIVERED", 0},
    {true, MODEL_ANS, "PATIENT_IN_POSTPARTUM", MODEL_NONE, "PATIENT_IN_POSTPARTUM", 0},
    {true, MODEL_ANS, "DELIVERY_TYPE", MODEL_NONE, "DELIVERY_TYPE", 0},
    {true, MODEL_ANS, "FHR_BASELINE", MODEL_NONE, "FHR_BASELINE", 0},
    {true, MODEL_ANS, "FHR_VARIABILITY", MODEL_NONE, "FHR_VARIABILITY", 0},
    {true, MODEL_ANS, "FHR_ACCEL_AMP", MODEL_NONE, "FHR_ACCEL_AMP", 0},
    {true, MODEL_ANS, "FHR_ACCEL_PER", MODEL_NONE, "FHR_ACCEL_PER", 0},
    {true, MODEL_ANS, "FHR_ACCEL_DUR", MODEL_NONE, "FHR_ACCEL_DUR", 0},
    {true, MODEL_ANS, "MPAA_F", MODEL_HEMODYN, "MPAA_F", 0},
    {true, MODEL_ANS, "PLHO2_F", MODEL_RGT, "PLHO2_F", 0},
    {true, MODEL_ANS, "CBRO2_F", MODEL_RGT, "CBRO2_F", 0},
    {true, MODEL_ANS, "CMYOO2_F", MODEL_RGT, "CMYOO2_F", 0},
    {true, MODEL_ANS, "IUP_F", MODEL_LA, "IUP_F", 0},
    {true, MODEL_ANS, "TLASP_F", MODEL_LA, "TLASP_F", 0},
    {true, MODEL_ANS, "CSTART_F", MODEL_LA, "CSTART_F", 0},
    {true, MODEL_ANS, "CPEAK_F", MODEL_LA, "CPEAK_F", 0},
    {true, MODEL_ANS, "CEND_F", MODEL_LA, "CEND_F", 0},
    {true, MODEL_ANS, "BASECONT_F", MODEL_MI, "BASECONT_F", 0},
    {true, MODEL_ANS, "MPAA_F", MODEL_HEMODYN, "MPAA_F", 1},
    {true, MODEL_MI, "BABY_DELIVERED", MODEL_NONE, "BABY_DELIVERED", 0},
    {true, MODEL_MI, "PATIENT_IN_POSTPARTUM", MODEL_NONE, "PATIENT_IN_POSTPARTUM", 0},
    {true, MODEL_MI, "DELIVERY_TYPE", MODEL_NONE, "DELIVERY_TYPE", 0},
    {true, MODEL_MI, "VLVES_F", MODEL_HEMODYN, "VLVES_F", 0},
    {true, MODEL_MI, "VLVED_F", MODEL_HEMODYN, "VLVED_F", 0},
    {true, MODEL_MI, "MFMYOIN_F", MODEL_HEMODYN, "MFMYOIN_F", 0},
    {true, MODEL_MI, "CLHO2_F", MODEL_RGT, "CLHO2_F", 0},
    {true, MODEL_MI, "HR_F", MODEL_ANS, "HR_F", 1},
    {true, MODEL_MI, "ELVMAX_F", MODEL_ANS, "ELVMAX_F", 1},
    {true, MODEL_MI, "HRSYNC_F", MODEL_ANS, "HRSYNC_F", 1},
    {true, MODEL_CTG, "FHR_PROBE", MODEL_NONE, "FHR_PROBE", 0},
    {true, MODEL_CTG, "FHR_PROBE_SIGNAL_LOST", MODEL_NONE, "FHR_PROBE_SIGNAL_LOST", 0},
    {true, MODEL_CTG, "FHR_HW_PROBE_SIGNAL_LOST", MODEL_NONE, "FHR_HW_PROBE_SIGNAL_LOST", 0},
    {true, MODEL_CTG, "MHR_FHR_COINCIDENCE", MODEL_NONE, "MHR_FHR_COINCIDENCE", 0},
    {true, MODEL_CTG, "MHR_PROBE", MODEL_NONE, "MHR_PROBE", 0},
    {true, MODEL_CTG, "UA_PROBE", MODEL_NONE, "UA_PROBE", 0},
    {true, MODEL_CTG, "UA_PROBE_SIGNAL_LOST", MODEL_NONE, "UA_PROBE_SIGNAL_LOST", 0},
    {true, MODEL_CTG, "TOCO_OFFSET", MODEL_NONE, "TOCO_OFFSET", 0},
    {true, MODEL_CTG, "FHR_ALARM_HIGH", MODEL_NONE, "FHR_ALARM_HIGH", 0},
    {true, MODEL_CTG, "FHR_ALARM_LOW", MODEL_NONE, "FHR_ALARM_LOW", 0},
    {true, MODEL_CTG, "MSPO2_PROBE", MODEL_NONE, "MSPO2_PROBE", 0},
    {true, MODEL_CTG, "MNIBP_PROBE", MODEL_NONE, "MNIBP_PROBE", 0},
    {true, MODEL_CTG, "VITAL_FREQUENCY_MNIBP", MODEL_NONE, "VITAL_FREQUENCY_MNIBP", 0},
    {true, MODEL_CTG, "VITAL_FREQUENCY_MSPO2", MODEL_NONE, "VITAL_FREQUENCY_MSPO2", 0},
    {true, MODEL_CTG, "BABY_DELIVERED", MODEL_NONE, "BABY_DELIVERED", 0},
    {true, MODEL_CTG, "PATIENT_IN_POSTPARTUM", MODEL_NONE, "PATIENT_IN_POSTPARTUM", 0},
    {true, MODEL_CTG, "DELIVERY_TYPE", MODEL_NONE, "DELIVERY_TYPE", 0},
    {true, MODEL_CTG, "HR_INSTANT_F", MODEL_ANS, "HR_INSTANT_F", 0},
    {true, MODEL_CTG, "IUP_F", MODEL_LA, "IUP_F", 0},
    {true, MODEL_CTG, "TUA_F", MODEL_LA, "TUA_F", 0},
    {true, MODEL_CTG, "HRPM", MODEL_CRECG, "HRPM", 0},
    {true, MODEL_CTG, "SBP", MODEL_UCV, "SBP", 0},
    {true, MODEL_CTG, "DBP", MODEL_UCV, "DBP", 0},
    {true, MODEL_CTG, "MAP", MODEL_UCV, "MAP", 0},
    {true, MODEL_CTG, "SPO2PM", MODEL_DRG, "SPO2PM", 0},
};

// Each row gives the patient restriction, target model, input, drug name and the kind handed to
// DrugDataAccessor. A standard patient gets the last three rows, a maternal-fetal patient all six.
// The restriction follows the target: MODEL_LA exists only in the maternal-fetal table, so an
// unrestricted row for it would resolve to uid 0 and fail to connect for a standard patient.
constexpr WiringDrugLink DRUG_LINKS[] = {
    {true, MODEL_LA, "CPL_OT", "oxytocin", 1},
    {true, MODEL_LA, "CE_ST", "salbutamol", 0},
    {true, MODEL_LA, "CE_AT", "atosiban", 0},
    {false, MODEL_NEUROLOGY, "MORPHINEC", "morphine", 3},
    {false, MODEL_PDNMB, "EDROPHONIUM", "edrophonium", 3},
    {false, MODEL_PDNMB, "NEOSTIGMINE", "neostigmine", 3},
};
// clang-format on

constexpr int32_t NO_UID = 0;

// Linear search for the uid a type has in one table, for example 16 for MODEL_ICP in the standard
// table and 22 in the maternal-fetal one. The first match wins, so a type must appear once per
// table, as it does now; a second row of the same type would be registered, but no link would
// reach it.
int32_t uidOf(std::span<const WiredModel> models, ModelType type) {
    for (const WiredModel& m : models) {
        if (m.type == type) {
            return m.uid;
        }
    }
    // No row uses uid 0, so for a link's target the engine finds no model and logs the link as
    // unresolved instead of connecting it to a wrong one.
    return NO_UID;
}

// Lets wire() drive a ModelEngine through the WiringTarget interface, so the same walk over the
// tables can also feed another target through applyWiring(). It holds the engine without owning
// it. The wiring functions create it on the stack for one pass, which is enough because the engine
// is never given a reference to it.
class EngineTarget : public WiringTarget {
public:
    explicit EngineTarget(ModelEngine* engine_) : engine(engine_) {}
    void registerModel(int32_t type, int32_t uid, const ModelExecutionSpec& execution) override {
        engine->registerModel(type, uid, execution);
    }
    // The engine looks this name up as an alias, whereas connectModelData() looks its source name
    // up as an identifier name, so the two kinds of link are not interchangeable even where the
    // text is the same.
    void connectExternalData(int32_t modelUid, const char* input, const char* externalName, int list) override {
        engine->connectExternalData(modelUid, input, externalName, list);
    }
    void connectModelData(int32_t modelUid, const char* input, int32_t sourceUid, const char* sourceName,
                          int list) override {
        engine->connectModelData(modelUid, input, sourceUid, sourceName, list);
    }
    // The engine has no method of its own for drugs, so the accessor is built here and goes
    // through the general connectModelInput(). That call takes the accessor over in every outcome:
    // the model owns it on success and it is deleted otherwise, so nothing is left to free here.
    // The list is fixed at 0, unlike the rows of LINKS, which carry their own.
    void connectDrugInput(int32_t modelUid, const char* input, const char* drug, int32_t kind) override {
        engine->connectModelInput(modelUid, input, new DrugDataAccessor(engine->getPatient(), drug, kind), 0);
    }
    void registerFixedExecutionGroup(int32_t groupUid, uint32_t periodMs) override {
        engine->registerExecutionGroup(new FixedExecutionGroup(groupUid, periodMs));
    }
    // The engine creates the group only if the model is registered and the identifier is known.
    // Otherwise nothing is logged at this point, and buildModels() later reports the missing group
    // if a model refers to it.
    void addVariableExecutionGroup(int32_t groupUid, int32_t modelUid, const char* identifierName) override {
        engine->addVariableExecutionGroup(groupUid, modelUid, identifierName);
    }

private:
    ModelEngine* engine;
};

// Replays the tables into the target in an order the engine depends on. connectModelInput() looks
// the target model up at once, so a link sent before its model would be logged as unresolved and
// its accessor destroyed. addVariableExecutionGroup() likewise needs its model registered. The
// groups can come last, because a model carries only its group's uid and the engine matches the
// two afterwards, in buildModels() and at the first tick.
void wire(WiringTarget* target, bool maternalFetal) {
    std::span<const WiredModel> models = getWiredModels(maternalFetal);
    for (const WiredModel& m : models) {
        // Registration order becomes the order of computation within each phase, so moving a table
        // row changes which model runs first. The arguments are type then uid, the reverse of the
        // row.
        target->registerModel(m.type, m.uid, ModelExecutionSpec{m.subStepsPerTick, m.executionGroup});
    }
    for (const WiringLink& link : LINKS) {
        // Such rows name, as target or source, a model that only the maternal-fetal table has. The
        // row giving MODEL_UCV its UBL from MODEL_HEMODYN shows why the flag sits on the link and
        // not on the model: MODEL_UCV exists for both kinds of patient, but that source does not.
        if (link.maternalFetalOnly && !maternalFetal) {
            continue;
        }
        int32_t uid = uidOf(models, link.model);
        // A link without a source model takes an external value. The MODEL_CRBS row for
        // PACINGCAPCTRL becomes connectExternalData(1, PACINGCAPCTRL, PACING_CAPTURE_CONTROL, 0),
        // while its RHYTHM row with source MODEL_CRRHY becomes connectModelData(1, RHYTHM, 9,
        // RHYTHM, 1). The last number picks the input list, 0 for the inputs taken before phase A
        // and 1 for those before phase B. An input needed in both, such as MPAA_F of MODEL_ANS,
        // has a row for each.
        if (link.source == MODEL_NONE) {
            target->connectExternalData(uid, link.input, link.name, link.list);
        } else {
            target->connectModelData(uid, link.input, uidOf(models, link.source), link.name, link.list);
        }
    }
    for (const WiringDrugLink& link : DRUG_LINKS) {
        if (!link.maternalFetalOnly || maternalFetal) {
            target->connectDrugInput(uidOf(models, link.model), link.input, link.drug, link.kind);
        }
    }
    // Group 1 has a period of one 12 ms tick, so it is due on every tick. Group 2 loads its
    // countdown with 120 / 12 - 1 = 9 after a due tick and is due again on the tenth tick after
    // it.
    target->registerFixedExecutionGroup(1, 12);
    target->registerFixedExecutionGroup(2, 120);
    // Groups 3 and 4 take their period, in seconds, from a patient value. With HP at 0.8 the group
    // adds 800 ms after a due tick and counts down 12 ms per tick, so it is due again 67 ticks
    // (804 ms) later and carries the 4 ms overrun into the next period. Uids 10 and 9 are
    // MODEL_RRWPC and MODEL_CRRHY in both tables. If either uid were no longer registered, its
    // group would not be created and the models of that group would never run.
    target->addVariableExecutionGroup(3, 10, "RRATE");
    target->addVariableExecutionGroup(4, 9, "HP");
}

}  // namespace

// The spans point at constexpr arrays with static storage, so callers can keep them and nothing is
// copied. The flag is the only selector: there is no result for an unknown kind of patient, so
// callers that start from a patient type check its range themselves, as applyWiring() and
// computedEveryTickKind() do.
std::span<const WiredModel> getWiredModels(bool maternalFetal) {
    if (maternalFetal) {
        return MATERNAL_FETAL_MODELS;
    }
    return STANDARD_MODELS;
}

// Returns the rows of both patient kinds. A caller interested in a standard patient has to skip
// those with maternalFetalOnly set, as wire() and getInstructorInputsOfOutputs() do.
std::span<const WiringLink> getWiringLinks() { return LINKS; }

std::span<const WiringDrugLink> getWiringDrugLinks() { return DRUG_LINKS; }

// Collects the external inputs whose identifier lies in a model's block: values that a model
// publishes and that are also fed in from outside. It walks LINKS in order and keeps one entry per
// identifier index, so the result is in table order. A patient type other than
// MATERNAL_FETAL_PATIENT_TYPE, even one out of range, is treated as standard.
std::vector<InstructorInputOfOutput> getInstructorInputsOfOutputs(int32_t patientType) {
    std::vector<InstructorInputOfOutput> members;
    for (const WiringLink& link : LINKS) {
        if (link.source != MODEL_NONE || (link.maternalFetalOnly && patientType != MATERNAL_FETAL_PATIENT_TYPE)) continue;
        const IdentifierCode code = getIdentifierModelInfo(link.name, nullptr);
        // A name the identifier lookup does not know is skipped silently, whereas the engine logs
        // an error when it cannot resolve a name during wiring.
        if (code == NO_IDENTIFIER_CODE) continue;
        // The code packs two numbers, the block from bit 16 up and the index in the low 16 bits.
        // For example 0x00050012 gives block 5 and index 18. Only a block within the range of
        // model types is accepted below, and index 0 is refused.
        const auto block = static_cast<int32_t>(code >> 16);
        const auto index = static_cast<int32_t>(code & 0xFFFFu);
        if (block < 0 || block >= MODEL_TYPE_COUNT || index < 1) continue;  // not a model's output
        // Several models can take the same external name; the first row wins and sets both the
        // model and the flag of the entry. PEEP, for instance, is external for MODEL_DAG,
        // MODEL_LCWM and MODEL_PGE, so if it passes the tests above its entry names MODEL_DAG.
        // PATIENT_WEIGHT comes first under MODEL_UCV, so its entry would not be marked
        // maternal-fetal although MODEL_LA takes it too. Reordering LINKS can therefore change
        // these results.
        const bool seen = std::any_of(members.begin(), members.end(),
                                      [index](const InstructorInputOfOutput& m) { return m.index == index; });
        if (seen) continue;
        members.push_back({index, link.name, link.model, link.maternalFetalOnly});
    }
    return members;
}

// Builds the whole list again on each call and searches it, so a caller with many indexes to test
// does better to fetch the list once. out can be null when only the answer matters, and it is left
// untouched when nothing matches.
bool findInstructorInputOfOutput(int32_t patientType, int32_t index, InstructorInputOfOutput* out) {
    for (const InstructorInputOfOutput& m : getInstructorInputsOfOutputs(patientType)) {
        if (m.index != index) continue;
        if (out != nullptr) *out = m;
        return true;
    }
    return false;
}

// Tells whether, and how, a model's run overwrites an identifier's exchange value for this patient
// type. It finds the model that owns the index, checks that the patient has that model, then sees
// whether the index lies in the model's output or state block. NONE covers bad arguments, an index
// without an owner, an owner without blocks or not wired for this patient, an index in neither
// block, and an output that is also an instructor input.
ComputedKind computedEveryTickKind(int32_t patientType, int32_t index) {
    // Patient types run from 0 to MATERNAL_FETAL_PATIENT_TYPE inclusive and indexes from 1 to
    // IDENTIFIER_SLOT_COUNT - 1. Index 0 is refused, as in getInstructorInputsOfOutputs().
    if (patientType < 0 || patientType > MATERNAL_FETAL_PATIENT_TYPE || index < 1 || index >= IDENTIFIER_SLOT_COUNT) {
        return ComputedKind::NONE;
    }
    const int32_t owner = getIdentifierOwnerModel(index);
    const ModelBlocks* blocks = owner != MODEL_NONE ? getModelBlocks(owner) : nullptr;
    if (blocks == nullptr) return ComputedKind::NONE;
    // An index can belong to a model this patient does not have. One owned by MODEL_LA gives NONE
    // for a standard patient, because only the maternal-fetal table lists that model. The test
    // uses the table and not a built engine, so a model the catalog cannot build still counts as
    // running.
    const std::span<const WiredModel> models = getWiredModels(patientType == MATERNAL_FETAL_PATIENT_TYPE);
    const bool runs = std::any_of(models.begin(), models.end(), [owner](const WiredModel& m) { return m.type == owner; });
    if (!runs) return ComputedKind::NONE;
    // Half-open range test on a data block: first 40 and count 3 accept 40, 41 and 42 but not 43.
    // A null row accepts nothing, so the results of getDataBlock() can be passed straight in.
    auto within = [index](const DataBlockRow* row) {
        return row != nullptr && index >= row->first && index < row->first + row->count;
    };
    // The output block is published over the exchange copy each time its model runs, unless the
    // value was written meanwhile (that write shows once); the state block is copied over it at
    // every run, written or not.
    if (within(getDataBlock(blocks->outputs))) {
        // An output that is also an instructor input is left out: an external link carries the
        // written value into a model, so it does more than show until the next run. The null
        // argument asks for the yes or no only.
        return findInstructorInputOfOutput(patientType, index, nullptr) ? ComputedKind::NONE : ComputedKind::OUTPUT;
    }
    // Reached only when the index is not in the output block, so an index covered by both blocks
    // would be classed by the output rule.
    if (within(getDataBlock(blocks->states))) {
        // The model never reads its states back: a forced value stays only between two runs, so it
        // holds what is shown where the model runs less often than every tick.
        if (index == idx::VETHV) return ComputedKind::FLUID_VOLUME;
        // The comparison is strict: a model whose period equals FAST_UPDATE_PERIOD_US gives
        // STATE_EVERY_TICK and a longer period gives STATE. VETHV has returned already, so its
        // kind does not depend on how often its model runs.
        return getModelPeriodUs(owner, nullptr) > FAST_UPDATE_PERIOD_US ? ComputedKind::STATE
                                                                        : ComputedKind::STATE_EVERY_TICK;
    }
    return ComputedKind::NONE;
}

// True for each kind but NONE. That includes STATE, whose model runs less often than the fast
// update period, so the name is narrower than the answer; callers that need the difference use
// computedEveryTickKind().
bool isComputedEveryTick(int32_t patientType, int32_t index) {
    return computedEveryTickKind(patientType, index) != ComputedKind::NONE;
}

// Asks about each slot in turn and returns the matches in rising order. Index 0 never appears and
// an invalid patient type gives an empty list, both because computedEveryTickKind() answers NONE.
// Each index in the output block of a wired model rebuilds the instructor input list on the way,
// so the call costs more than its length suggests and its result is better kept than asked for
// again.
std::vector<int32_t> getComputedEveryTick(int32_t patientType) {
    std::vector<int32_t> members;
    for (int32_t index = 0; index < IDENTIFIER_SLOT_COUNT; ++index) {
        if (isComputedEveryTick(patientType, index)) members.push_back(index);
    }
    return members;
}

// Replays the wiring into whatever target the caller supplies. MATERNAL_FETAL_PATIENT_TYPE selects
// the larger wiring and each lower type from 0 up the standard one. With a null target or a type
// out of range no call is made at all, and since nothing is returned, a target can tell this only
// from having received no models.
void applyWiring(WiringTarget* target, int32_t patientType) {
    if (target == nullptr || patientType < 0 || patientType > MATERNAL_FETAL_PATIENT_TYPE) {
        return;
    }
    wire(target, patientType == MATERNAL_FETAL_PATIENT_TYPE);
}

// Chooses the wiring directly, without a patient type, so the caller has to make sure it fits the
// engine's patient: the engine resolves names with patient->type, and a mismatch could leave links
// unresolved.
void wireStandardPatient(ModelEngine* engine) {
    if (engine != nullptr) {
        EngineTarget target(engine);
        wire(&target, false);
    }
}

// Same as wireStandardPatient(), but with the table of 24 models and the rows marked
// maternalFetalOnly.
void wireMaternalFetalPatient(ModelEngine* engine) {
    if (engine != nullptr) {
        EngineTarget target(engine);
        wire(&target, true);
    }
}

// Takes the arguments buildModels() passes to the catalog's wireModels entry, so it fits that
// role. A type out of range registers nothing, which leaves the engine with the models and groups
// it had before.
void wireModels(ModelEngine* engine, int32_t patientType) {
    if (engine != nullptr) {
        EngineTarget target(engine);
        applyWiring(&target, patientType);
    }
}

}  // namespace com_kelmo::model
