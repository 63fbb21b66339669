// The circulation model's four data groups: every variable it exchanges with the patient, under
// its identifier name, with the value a resting adult starts from. The patient block's defaults
// (PatientDefaults.cpp) carry the same values; initialize() loads the patient's own values over
// the parameters, states and outputs.
//
// Units: pressure mmHg, volume ml, flow ml/s, elastance mmHg/ml, resistance mmHg*s/ml, inertance
// mmHg*s^2/ml, time s unless named ms. SART and PART arrive in mmHg*min/l.
//
// Compartments: LA, RA, LV, RV heart chambers; ITHA / ETHA intra- and extrathoracic arteries;
// ITHV / ETHV intra- and extrathoracic veins; PA / PV pulmonary arteries and veins; LLUNG,
// RLUNG, SHUNT lung capillary beds and shunt; VR, M, F vessel-rich, muscle and fat beds; CT
// pericardial sac.
#pragma once

#include "ModelData.h"
#include "ModelVariable.h"

#include <limits>

namespace com_kelmo::model {

namespace ucvdata {
inline constexpr float NOT_SET = std::numeric_limits<float>::quiet_NaN();  // no override in force
}

class UCVInputData : public ModelDataGroup {
public:
    ModelVariable<float> FCT{this, "FCT", 0.0f};  // linked, not used
    // Catheter tip positions (codes of UCVLines.cpp).
    ModelVariable<int> DACATH{this, "DACATH", 4};
    ModelVariable<int> DCVPCATH{this, "DCVPCATH", 2};
    ModelVariable<int> DPACATH{this, "DPACATH", 8};
    // Valve and venous return resistance factors.
    ModelVariable<float> FRAV{this, "FRAV", 1.0f};
    ModelVariable<float> FRMV{this, "FRMV", 1.0f};
    ModelVariable<float> FRPV{this, "FRPV", 1.0f};
    ModelVariable<float> FRVRET{this, "FRVRET", 1.0f};
    ModelVariable<int> WEDGE{this, "WEDGE", 0};  // 1: pulmonary artery balloon wedged
    // Continuous fluid rates, ml/s.
    ModelVariable<float> CRYSTALI{this, "CRYSTALI", 0.0f};
    ModelVariable<float> COLI{this, "COLI", 0.0f};
    ModelVariable<float> BL{this, "BL", 0.0f};
    ModelVariable<float> FLUIDLOSS{this, "FLUIDLOSS", 0.0f};
    ModelVariable<float> PRBCI{this, "PRBCI", 0.0f};
    ModelVariable<float> WBI{this, "WBI", 0.0f};
    ModelVariable<float> UBL{this, "UBL", 0.0f};
    ModelVariable<int> PATIENT_POSITION_DETECTED{this, "PATIENT_POSITION_DETECTED", 0};
    ModelVariable<float> SUPINE_HYPO{this, "SUPINE_HYPO", 0.0f};  // venous compression, mmHg
    ModelVariable<float> TAMPONADE{this, "TAMPONADE", 0.0f};      // pericardial fluid, ml
    ModelVariable<float> FCSYSART{this, "FCSYSART", 1.0f};        // compliance factors
    ModelVariable<float> FCPULART{this, "FCPULART", 1.0f};
    ModelVariable<float> FCONTRACTAL{this, "FCONTRACTAL", 1.0f};  // contractility factors
    ModelVariable<float> FCONTRACTAR{this, "FCONTRACTAR", 1.0f};
    ModelVariable<float> FCONTRACTVL{this, "FCONTRACTVL", 1.0f};
    ModelVariable<float> FCONTRACTVR{this, "FCONTRACTVR", 1.0f};
    ModelVariable<float> HR{this, "HR", 72.0f};     // 1/min
    ModelVariable<float> PTH{this, "PTH", -4.0f};   // intrathoracic pressure
    ModelVariable<float> SART{this, "SART", 13.3f};  // mmHg*min/l
    ModelVariable<float> PART{this, "PART", 1.47f};  // mmHg*min/l
    ModelVariable<float> VUV{this, "VUV", 2190.0f};  // total venous unstressed volume
    ModelVariable<float> HRCLK{this, "HRCLK", -1.0f};  // changes once per beat
    ModelVariable<float> CONT{this, "CONT", 13.8f};    // ventricular contractility
    // Beat source: shape types 0..55, ms since the beat began (negative: none), ms since the last
    // beat began, ventricular rate.
    ModelVariable<int> ABEAT{this, "ABEAT", 0};
    ModelVariable<int> VBEAT{this, "VBEAT", 7};
    ModelVariable<float> ABEATTIME{this, "ABEATTIME", 0.0f};
    ModelVariable<float> VBEATTIME{this, "VBEATTIME", -1.0f};
    ModelVariable<float> ABEATPERIOD{this, "ABEATPERIOD", 0.0f};
    ModelVariable<float> VBEATPERIOD{this, "VBEATPERIOD", 0.0f};
    ModelVariable<float> VBEATRATE{this, "VBEATRATE", 0.0f};
    // Instructor waveform overrides; NaN: none.
    ModelVariable<float> SBP{this, "SBP", ucvdata::NOT_SET};
    ModelVariable<float> DBP{this, "DBP", ucvdata::NOT_SET};
    ModelVariable<float> SPAP{this, "SPAP", ucvdata::NOT_SET};
    ModelVariable<float> DPAP{this, "DPAP", ucvdata::NOT_SET};
    ModelVariable<float> PATIENT_POSITION{this, "PATIENT_POSITION", ucvdata::NOT_SET};
    ModelVariable<float> CVPDBPMIN{this, "CVPDBPMIN", ucvdata::NOT_SET};
    ModelVariable<float> CVPDBPMAX{this, "CVPDBPMAX", ucvdata::NOT_SET};
    ModelVariable<float> CVPAMP{this, "CVPAMP", ucvdata::NOT_SET};
    // Breathing pattern: inspiratory and expiratory time (s), tidal volume (ml), breath clock.
    ModelVariable<float> TIN{this, "TIN", 2.099f};
    ModelVariable<float> TEN{this, "TEN", 2.901f};
    ModelVariable<float> VTN{this, "VTN", 500.0f};
    ModelVariable<int> RRCLK{this, "RRCLK", -1};
    ModelVariable<float> PATIENTWEIGHT{this, "PATIENTWEIGHT", 70.0f};  // kg
    ModelVariable<float> PATIENTHEIGHT{this, "PATIENTHEIGHT", 0.0f};   // cm
    // Ventricular assist device.
    ModelVariable<int> VAD_TYPE{this, "VAD_TYPE", 0};  // 0 none, 1..3 pump model
    ModelVariable<int> VAD_RPM{this, "VAD_RPM", 0};
    ModelVariable<int> VAD_POSITION{this, "VAD_POSITION", 0};
    ModelVariable<bool> VAD_SUCTION{this, "VAD_SUCTION", false};
    ModelVariable<float> VAD_SUCTIONDROP{this, "VAD_SUCTIONDROP", 0.4f};
    // Chamber unstressed volumes.
    ModelVariable<float> VLAU{this, "VLAU", 30.0f};
    ModelVariable<float> VRAU{this, "VRAU", 30.0f};
    ModelVariable<float> VLVU{this, "VLVU", 60.0f};
    ModelVariable<float> VRVU{this, "VRVU", 40.0f};
    ModelVariable<float> ELVMIN_K2{this, "ELVMIN_K2", 0.0f};  // exponential LV filling stiffness
    ModelVariable<float> ELVMIN_K3{this, "ELVMIN_K3", 0.0f};
    ModelVariable<bool> PEA{this, "PEA", false};  // chambers do not contract
    ModelVariable<int> RHYTHM{this, "RHYTHM", 0};  // 24: ventricular fibrillation
};

class UCVParameterData : public ModelDataGroup {
public:
    ModelVariable<float> RLAIN{this, "RLAIN", 0.003f};  // PV -> LA
    ModelVariable<float> RRAIN{this, "RRAIN", 0.003f};  // ITHV -> RA
    ModelVariable<float> RLAOUT{this, "RLAOUT", 0.003f};  // mitral
    ModelVariable<float> RRAOUT{this, "RRAOUT", 0.003f};  // tricuspid
    ModelVariable<float> RLV{this, "RLV", 0.008f};  // aortic valve
    ModelVariable<float> RRV{this, "RRV", 0.003f};  // pulmonic valve
    ModelVariable<float> CLOSEP{this, "CLOSEP", -1.0f};  // gradient closing an open aortic valve
    ModelVariable<float> VITHAU{this, "VITHAU", 140.0f};
    ModelVariable<float> VETHAU{this, "VETHAU", 370.0f};
    ModelVariable<float> VITHVU{this, "VITHVU", 1190.0f};  // venous: lower volume limit only
    ModelVariable<float> VETHVU{this, "VETHVU", 1000.0f};
    ModelVariable<float> EITHA{this, "EITHA", 1.43f};
    ModelVariable<float> EETHA{this, "EETHA", 0.556f};
    ModelVariable<float> EITHV{this, "EITHV", 0.0182f};
    ModelVariable<float> EETHV{this, "EETHV", 0.0169f};
    ModelVariable<float> RITHA{this, "RITHA", 1.0f};  // not used
    ModelVariable<float> RETHA{this, "RETHA", 0.06f};  // ITHA -> ETHA
    ModelVariable<float> RITHV{this, "RITHV", 0.003f};  // not used
    ModelVariable<float> RETHV{this, "RETHV", 0.09f};   // ETHV -> ITHV (venous return)
    ModelVariable<float> LETHA{this, "LETHA", 0.0007f};  // inertance ITHA -> ETHA
    ModelVariable<float> RAPOUT{this, "RAPOUT", 1.0f};   // not used
    ModelVariable<float> RVROUT{this, "RVROUT", 0.253f};  // bed outflows into ETHV
    ModelVariable<float> RMOUT{this, "RMOUT", 0.897f};
    ModelVariable<float> RFOUT{this, "RFOUT", 2.9f};
    ModelVariable<float> VAPU{this, "VAPU", 0.0f};  // no effect
    ModelVariable<float> VVRU{this, "VVRU", 139.0f};
    ModelVariable<float> VMU{this, "VMU", 35.0f};
    ModelVariable<float> VFU{this, "VFU", 11.0f};
    ModelVariable<float> EAP{this, "EAP", 0.0f};  // no effect
    ModelVariable<float> EVR{this, "EVR", 0.37f};
    ModelVariable<float> EM{this, "EM", 1.5f};
    ModelVariable<float> EF{this, "EF", 4.5f};
    ModelVariable<float> FRAPIN{this, "FRAPIN", 1.0f};  // not used
    // Bed inflow resistances as multiples of the systemic resistance.
    ModelVariable<float> FRVRIN{this, "FRVRIN", 1.37f};
    ModelVariable<float> FRMIN{this, "FRMIN", 4.85f};
    ModelVariable<float> FRFIN{this, "FRFIN", 15.625f};
    ModelVariable<float> FVITHAU{this, "FVITHAU", 1.0f};  // not used
    ModelVariable<float> FVETHAU{this, "FVETHAU", 1.0f};  // not used
    ModelVariable<float> FVITHVU{this, "FVITHVU", 0.54f};  // shares of VUV
    ModelVariable<float> FVETHVU{this, "FVETHVU", 0.46f};
    ModelVariable<float> VPAU{this, "VPAU", 50.0f};
    ModelVariable<float> VPVU{this, "VPVU", 350.0f};
    ModelVariable<float> VCTU{this, "VCTU", 587.0f};
    ModelVariable<float> EPA{this, "EPA", 0.233f};
    ModelVariable<float> EPV{this, "EPV", 0.0455f};
    ModelVariable<float> EVCT{this, "EVCT", 1.0f};
    ModelVariable<float> RLLUNGOUT{this, "RLLUNGOUT", 0.0449f};
    ModelVariable<float> RRLUNGOUT{this, "RRLUNGOUT", 0.0449f};
    ModelVariable<float> RSHUNTOUT{this, "RSHUNTOUT", 1.1f};
    ModelVariable<float> VLLUNGU{this, "VLLUNGU", 27.0f};
    ModelVariable<float> VRLUNGU{this, "VRLUNGU", 27.0f};
    ModelVariable<float> VSHUNTU{this, "VSHUNTU", 1.6f};
    ModelVariable<float> ELLUNG{this, "ELLUNG", 1.6f};
    ModelVariable<float> ERLUNG{this, "ERLUNG", 1.6f};
    ModelVariable<float> ESHUNT{this, "ESHUNT", 25.0f};
    // Lung bed inflow resistances as multiples of the pulmonary resistance.
    ModelVariable<float> FRLLUNGIN{this, "FRLLUNGIN", 2.04f};
    ModelVariable<float> FRRLUNGIN{this, "FRRLUNGIN", 2.04f};
    ModelVariable<float> FRSHUNTIN{this, "FRSHUNTIN", 50.0f};  // not used
    ModelVariable<float> RSHUNTIN{this, "RSHUNTIN", 4.4f};
    ModelVariable<float> SBPTHRESH{this, "SBPTHRESH", 50.0f};  // pulse detection floor
    ModelVariable<float> FABPTHRESH{this, "FABPTHRESH", 0.54f};  // not used
    // Contractility scale per chamber.
    ModelVariable<float> MLATRIUM{this, "MLATRIUM", 1.0f};
    ModelVariable<float> MRATRIUM{this, "MRATRIUM", 1.0f};
    ModelVariable<float> MLVENTRICLE{this, "MLVENTRICLE", 1.0f};
    ModelVariable<float> MRVENTRICLE{this, "MRVENTRICLE", 0.0355f};
    // End-systolic elastances (the ventricular two rewritten each beat) and diastolic ones.
    ModelVariable<float> ELAMAX{this, "ELAMAX", 0.28f};
    ModelVariable<float> ERAMAX{this, "ERAMAX", 0.15f};
    ModelVariable<float> ELVMAX{this, "ELVMAX", 4.0f};
    ModelVariable<float> ERVMAX{this, "ERVMAX", 0.49f};
    ModelVariable<float> ELAMIN{this, "ELAMIN", 0.12f};
    ModelVariable<float> ERAMIN{this, "ERAMIN", 0.05f};
    ModelVariable<float> ELVMIN{this, "ELVMIN", 0.09f};
    ModelVariable<float> ERVMIN{this, "ERVMIN", 0.057f};
    ModelVariable<float> SKEWFACTOR{this, "SKEWFACTOR", 2.0f};
    ModelVariable<float> TAU_VAF{this, "TAU_VAF", 0.0f};  // ms; 0: off
    ModelVariable<int> PULSE_COUNT_THRESH{this, "PULSE_COUNT_THRESH", 390};  // sub-steps
    ModelVariable<float> ABPSYNC_CAPTURE_THRESH{this, "ABPSYNC_CAPTURE_THRESH", 9.0f};
    ModelVariable<float> HEARTCHAN_RES_FACTOR{this, "HEARTCHAN_RES_FACTOR", 10.0f};
    // Filter time constants, s.
    ModelVariable<float> TAUMAP{this, "TAUMAP", 2.0f};
    ModelVariable<float> TAUMVP{this, "TAUMVP", 2.0f};
    ModelVariable<float> TAUCO{this, "TAUCO", 20.0f};
    ModelVariable<float> TAUMAPEXT{this, "TAUMAPEXT", 2.0f};
    ModelVariable<float> TAUMPAP{this, "TAUMPAP", 2.0f};
    ModelVariable<float> TAUMLVP{this, "TAUMLVP", 10.0f};
    ModelVariable<float> VETHV_MIN{this, "VETHV_MIN", 25.0f};  // floor that losses may reach
    ModelVariable<float> SCHANS_VTOP_ADJFCTR{this, "SCHANS_VTOP_ADJFCTR", 0.05f};
    ModelVariable<int> EXTVAR_FILTERSIZE{this, "EXTVAR_FILTERSIZE", 3};  // beats per monitor window
};

class UCVStateData : public ModelDataGroup {
public:
    ModelVariable<float> VLA{this, "VLA", 61.991f};
    ModelVariable<float> VRA{this, "VRA", 77.5226f};
    ModelVariable<float> VLV{this, "VLV", 159.7277f};
    ModelVariable<float> VRV{this, "VRV", 161.166f};
    ModelVariable<int> VOPEN{this, "VOPEN", 0};  // aortic valve open
    ModelVariable<float> VITHA{this, "VITHA", 199.5552f};
    ModelVariable<float> VETHA{this, "VETHA", 514.1115f};
    ModelVariable<float> VITHV{this, "VITHV", 1461.6279f};
    ModelVariable<float> VETHV{this, "VETHV", 1502.9026f};
    ModelVariable<float> VPA{this, "VPA", 101.7939f};
    ModelVariable<float> VPV{this, "VPV", 516.8024f};
    ModelVariable<float> VCT{this, "VCT", 0.0f};
    ModelVariable<float> VLLUNG{this, "VLLUNG", 32.2201f};
    ModelVariable<float> VRLUNG{this, "VRLUNG", 32.2201f};
    ModelVariable<float> VSHUNT{this, "VSHUNT", 1.9336f};
    ModelVariable<float> VAP_S{this, "VAP_S", 1550.0f};
    ModelVariable<float> VVR_S{this, "VVR_S", 204.0633f};
    ModelVariable<float> VM_S{this, "VM_S", 51.0463f};
    ModelVariable<float> VF_S{this, "VF_S", 16.3615f};
    ModelVariable<float> FETHA{this, "FETHA", 92.056f};  // ITHA -> ETHA, ml/s
    ModelVariable<float> MAP_S{this, "MAP_S", 78.1014f};
    ModelVariable<float> MVP_S{this, "MVP_S", 4.0f};
    ModelVariable<float> MPAP_S{this, "MPAP_S", 12.0f};
    ModelVariable<float> MPLV_S{this, "MPLV_S", 39.0f};
    ModelVariable<float> CO_S{this, "CO_S", 96.0837f};  // ml/s
    ModelVariable<int> PULSECOUNT{this, "PULSECOUNT", 0};
    ModelVariable<float> DBPLV{this, "DBPLV", 1000.0f};
    ModelVariable<float> DBPITHA{this, "DBPITHA", 1000.0f};
    ModelVariable<float> DABP{this, "DABP", 200.0f};
    ModelVariable<float> SABP{this, "SABP", 0.0f};
    ModelVariable<float> DPABP{this, "DPABP", 200.0f};
    ModelVariable<float> SPABP{this, "SPABP", 0.0f};
    ModelVariable<float> CVCLK{this, "CVCLK", -1.0f};
    ModelVariable<float> ADJUSTVL{this, "ADJUSTVL", 0.0f};  // ml/s carried at a volume floor
    ModelVariable<float> ADJUSTPL{this, "ADJUSTPL", 0.0f};
    // Fluid administrations: rate (ml/s) and remaining 0.5 ms sub-steps.
    ModelVariable<float> VOLCRYSTALI{this, "VOLCRYSTALI", 0.0f};
    ModelVariable<float> DURCRYSTALI{this, "DURCRYSTALI", 0.0f};
    ModelVariable<float> VOLCOLI{this, "VOLCOLI", 0.0f};
    ModelVariable<float> DURCOLI{this, "DURCOLI", 0.0f};
    ModelVariable<float> VOLBL{this, "VOLBL", 0.0f};
    ModelVariable<float> DURBL{this, "DURBL", 0.0f};
    ModelVariable<float> VOLFL{this, "VOLFL", 0.0f};
    ModelVariable<float> DURFL{this, "DURFL", 0.0f};
    ModelVariable<float> VOLPRBCI{this, "VOLPRBCI", 0.0f};
    ModelVariable<float> DURPRBCI{this, "DURPRBCI", 0.0f};
    ModelVariable<float> VOLWBI{this, "VOLWBI", 0.0f};
    ModelVariable<float> DURWBI{this, "DURWBI", 0.0f};
    ModelVariable<float> HCT_S{this, "HCT_S", 42.3f};  // %
    ModelVariable<float> VPLASMA{this, "VPLASMA", 2939.8413f};
    ModelVariable<float> EXTAVGPCWP_S{this, "EXTAVGPCWP_S", 0.0f};
};

class UCVOutputData : public ModelDataGroup {
public:
    ModelVariable<float> CO{this, "CO", 96.083f};  // ml/s
    ModelVariable<float> COPP{this, "COPP", 74.0495f};  // coronary perfusion pressure
    ModelVariable<float> DCOPP{this, "DCOPP", 74.0495f};
    ModelVariable<float> CPRCOPP{this, "CPRCOPP", 74.0495f};
    ModelVariable<float> MAP{this, "MAP", 78.101f};
    ModelVariable<float> FLUNG{this, "FLUNG", 83.3f};
    ModelVariable<float> FLLUNG{this, "FLLUNG", 47.04f};
    ModelVariable<float> FRLUNG{this, "FRLUNG", 47.04f};
    ModelVariable<float> FAP{this, "FAP", 83.3f};
    ModelVariable<float> FVR{this, "FVR", 62.5f};
    ModelVariable<float> FM{this, "FM", 15.8f};
    ModelVariable<float> FF{this, "FF", 5.0f};
    ModelVariable<float> FAPOUT{this, "FAPOUT", 0.0f};
    ModelVariable<float> FVROUT{this, "FVROUT", 62.5f};
    ModelVariable<float> FMOUT{this, "FMOUT", 15.8f};
    ModelVariable<float> FFOUT{this, "FFOUT", 5.0f};
    ModelVariable<float> VAP{this, "VAP", 1501.0f};
    ModelVariable<float> VVR{this, "VVR", 204.0633f};
    ModelVariable<float> VM{this, "VM", 51.0463f};
    ModelVariable<float> VF{this, "VF", 16.3615f};
    ModelVariable<float> VVP{this, "VVP", 3269.0f};
    ModelVariable<float> CVPLINE{this, "CVPLINE", 0.0f};
    ModelVariable<float> ARTLINE{this, "ARTLINE", 0.0f};
    ModelVariable<float> PLINE{this, "PLINE", 0.0f};
    ModelVariable<float> SBP{this, "SBP", 120.0f};
    ModelVariable<float> DBP{this, "DBP", 80.0f};
    ModelVariable<float> SPAP{this, "SPAP", 0.0f};
    ModelVariable<float> DPAP{this, "DPAP", 0.0f};
    ModelVariable<float> CVP{this, "CVP", 0.0f};
    ModelVariable<float> PCWP{this, "PCWP", 0.0f};
    ModelVariable<int> ABP_SYNC{this, "ABP_SYNC", 0};  // 5 while a pulse is felt
    ModelVariable<float> HCT{this, "HCT", 42.3f};  // %
    ModelVariable<float> HGB{this, "HGB", 14.93f};  // g/dl
    ModelVariable<float> MVP{this, "MVP", 4.0f};
    // The monitor's numbers (mmHg) are whole, but held as floats: a pressure's domain is applied
    // to floats only, and a beat that left the pressures' domain must not show past it here.
    ModelVariable<float> SBPPM{this, "SBPPM", 118.0f};
    ModelVariable<float> DBPPM{this, "DBPPM", 78.0f};
    ModelVariable<float> SPAPPM{this, "SPAPPM", 0.0f};
    ModelVariable<float> DPAPPM{this, "DPAPPM", 0.0f};
    ModelVariable<float> CVPPM{this, "CVPPM", 0.0f};
    ModelVariable<float> PCWPPM{this, "PCWPPM", 0.0f};
    ModelVariable<float> MAPPM{this, "MAPPM", 0.0f};
    ModelVariable<float> COPM{this, "COPM", 5.76498f};  // l/min
    ModelVariable<int> PATIENT_POSITION{this, "PATIENT_POSITION", 0};
    ModelVariable<int> PULSE_INTENSITY{this, "PULSE_INTENSITY", 2};  // 0..3
    ModelVariable<float> CVPDBPMIN{this, "CVPDBPMIN", -2.0f};
    ModelVariable<float> CVPDBPMAX{this, "CVPDBPMAX", 2.0f};
    ModelVariable<float> CVPAMP{this, "CVPAMP", 3.0f};
    ModelVariable<float> CI{this, "CI", 3.0f};   // l/min/m^2
    ModelVariable<float> CPO{this, "CPO", 1.0f};  // W
    ModelVariable<float> EXT_AOP{this, "EXT_AOP", 0.0f};
    // Eight LV pressure and volume samples per tick (every third sub-step).
    ModelVariable<float> EXT_LVP{this, "EXT_LVP", 0.0f};
    ModelVariable<float> EXT_LVP1{this, "EXT_LVP1", 0.0f};
    ModelVariable<float> EXT_LVP2{this, "EXT_LVP2", 0.0f};
    ModelVariable<float> EXT_LVP3{this, "EXT_LVP3", 0.0f};
    ModelVariable<float> EXT_LVP4{this, "EXT_LVP4", 0.0f};
    ModelVariable<float> EXT_LVP5{this, "EXT_LVP5", 0.0f};
    ModelVariable<float> EXT_LVP6{this, "EXT_LVP6", 0.0f};
    ModelVariable<float> EXT_LVP7{this, "EXT_LVP7", 0.0f};
    ModelVariable<float> EXT_LVV{this, "EXT_LVV", 0.0f};
    ModelVariable<float> EXT_LVV1{this, "EXT_LVV1", 0.0f};
    ModelVariable<float> EXT_LVV2{this, "EXT_LVV2", 0.0f};
    ModelVariable<float> EXT_LVV3{this, "EXT_LVV3", 0.0f};
    ModelVariable<float> EXT_LVV4{this, "EXT_LVV4", 0.0f};
    ModelVariable<float> EXT_LVV5{this, "EXT_LVV5", 0.0f};
    ModelVariable<float> EXT_LVV6{this, "EXT_LVV6", 0.0f};
    ModelVariable<float> EXT_LVV7{this, "EXT_LVV7", 0.0f};
    ModelVariable<int> EXT_UCVCLK{this, "EXT_UCVCLK", 0};  // 0..127
    ModelVariable<float> EXT_ELVMINCONT{this, "EXT_ELVMINCONT", -1.0f};
    ModelVariable<float> EXT_ELVMAXCONT{this, "EXT_ELVMAXCONT", -1.0f};
    ModelVariable<float> FVAD{this, "FVAD", 0.0f};  // ml/s
    ModelVariable<float> EXT_FVAD{this, "EXT_FVAD", 0.0f};
    ModelVariable<bool> VAD_LOWBLOODVOL{this, "VAD_LOWBLOODVOL", false};
    ModelVariable<int> ACCU_FLUID_BALANCE{this, "ACCU_FLUID_BALANCE", 0};  // ml since the first start
};

}  // namespace com_kelmo::model
