// Plausible ranges of the physiology's identifiers, kept beside the default values.
//
// Every value that enters a patient from outside (an instructor's write or override, a profile,
// a snapshot or bookmark, the reflex parameters, scenario statements, hardware values) must lie
// within its identifier's range, else it is refused: a finite 1e30 wrecks a patient as surely
// as a NaN. A computed value's range contains the types' clamp limits (a value between a clamp
// limit and the range's edge is clamped); a parameter's range lies within its clamp limits, so a
// value written is the value read back and saved, and one the clamp would move is refused.
//
// Ranges marked physical are also the identifier's physical domain (volumes, gas tensions,
// saturations, pH, heart rates): a model whose output or state leaves it is brought back to its
// edge, so a patient pushed off its domain recovers once the cause is gone. No value of a
// resting patient comes near these edges.
//
// An identifier without a row of its own gets a generic envelope from its block and default:
// wide enough for everything the models and the instructors' screens use, narrow enough to
// refuse the typing errors (an extra three zeros, a lost sign) that would wreck the models.
#include "PhysiologyRanges.h"

#include "IdentifierIndex.h"
#include "Models.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace com_kelmo::model {

namespace {

// The airways' effective resistances' largest (mmHg s/ml): a closed bronchus is 1e8 times its
// resistance, whose largest is 0.037 (3.7e6), with room for the float's rounding of the product.
constexpr float AIRWAY_RESISTANCE_MAX = 4.0e6f;
// The cardiac power (W) is COPM x MAP / 451: the largest output (60 l/min) at the arterial
// pressures' domain (-100..400 mmHg) gives -13.3..53.2 W. Below 0 only while the aorta sits at
// the pleural pressure after a released thoracic pressure or compression (a few mmHg below 0).
constexpr float kLargestOutput = 60.0f;  // l/min, COPM's
constexpr float CARDIAC_POWER_MIN = kLargestOutput * -100.0f / 451.0f;
constexpr float CARDIAC_POWER_MAX = kLargestOutput * 400.0f / 451.0f;

struct RangeRow {
    int32_t index;
    float min;
    float max;
    bool physical;
};

constexpr bool PHYS = true;
constexpr bool ENTRY = false;

// clang-format off
const RangeRow kRanges[] = {
    // Circulation (ml, mmHg, ml/s, l/min, %, g/dl).
    {idx::CO, 0.0f, 1000.0f, PHYS},        {idx::COPM, 0.0f, 60.0f, PHYS},
    {idx::MAP, 0.0f, 400.0f, PHYS},        {idx::SBP, 0.0f, 400.0f, PHYS},
    {idx::DBP, 0.0f, 400.0f, PHYS},        {idx::HCT, 0.0f, 100.0f, PHYS},
    {idx::HGB, 0.0f, 35.0f, PHYS},         {idx::HCT_S, 0.0f, 100.0f, PHYS},
    {idx::VPLASMA, 0.0f, 20000.0f, PHYS},
    {idx::VLA, 0.0f, 20000.0f, PHYS},      {idx::VRA, 0.0f, 20000.0f, PHYS},
    {idx::VLV, 0.0f, 20000.0f, PHYS},      {idx::VRV, 0.0f, 20000.0f, PHYS},
    {idx::VITHA, 0.0f, 20000.0f, PHYS},    {idx::VETHA, 0.0f, 20000.0f, PHYS},
    {idx::VITHV, 0.0f, 20000.0f, PHYS},    {idx::VETHV, 0.0f, 20000.0f, PHYS},
    {idx::VPA, 0.0f, 20000.0f, PHYS},      {idx::VPV, 0.0f, 20000.0f, PHYS},
    {idx::VLLUNG, 0.0f, 20000.0f, PHYS},   {idx::VRLUNG, 0.0f, 20000.0f, PHYS},
    {idx::VSHUNT, 0.0f, 20000.0f, PHYS},   {idx::VAP_S, 0.0f, 20000.0f, PHYS},
    {idx::VVR_S, 0.0f, 20000.0f, PHYS},    {idx::VM_S, 0.0f, 20000.0f, PHYS},
    {idx::VF_S, 0.0f, 20000.0f, PHYS},
    {idx::SPAP, -50.0f, 300.0f, ENTRY},    {idx::DPAP, -50.0f, 300.0f, ENTRY},
    {idx::CVP, -50.0f, 300.0f, ENTRY},     {idx::PCWP, -50.0f, 300.0f, ENTRY},
    // Heart and breathing rates (1/min); the clamp limits of the types lie within.
    {idx::HR, 0.0f, 400.0f, PHYS},         {idx::HRPM, 0.0f, 400.0f, PHYS},
    {idx::FN, 0.0f, 120.0f, PHYS},         {idx::RRPM, 0.0f, 120.0f, PHYS},
    {idx::TB, 15.0f, 45.0f, PHYS},         {idx::TA, 15.0f, 45.0f, ENTRY},
    // Lung volumes (ml).
    {idx::VAL, 0.0f, 12000.0f, PHYS},      {idx::VAR, 0.0f, 12000.0f, PHYS},
    {idx::VAL_S, 0.0f, 12000.0f, PHYS},    {idx::VAR_S, 0.0f, 12000.0f, PHYS},
    {idx::VAESBL_S, 0.0f, 12000.0f, PHYS}, {idx::VAESBR_S, 0.0f, 12000.0f, PHYS},
    {idx::FRC, 500.0f, 8000.0f, ENTRY},    {idx::VSATCW, 500.0f, 12000.0f, ENTRY},
    // Blood gases: saturations (%), pH.
    {idx::SAO2, 0.0f, 100.0f, PHYS},       {idx::SVO2, 0.0f, 100.0f, PHYS},
    // The pulse oximeter's reading: a saturation, or its "no signal" marker (see kMarkers), so
    // not a physical quantity; its domain is the saturation's (a domain class below).
    {idx::SPO2PM, 0.0f, 100.0f, ENTRY},    {idx::PH, 6.3f, 8.0f, PHYS},
    {idx::PHAD_F, 6.3f, 8.0f, PHYS},       {idx::PHPL_F, 6.3f, 8.0f, PHYS},
    {idx::PHIVC_F, 6.3f, 8.0f, PHYS},
    // Fetal heart (1/min, s).
    {idx::HR_F, 0.0f, 400.0f, PHYS},       {idx::FHR_BASELINE, 50.0f, 240.0f, PHYS},
    {idx::FHR_VARIABILITY, 0.0f, 60.0f, PHYS}, {idx::FHR_ACCEL_AMP, 0.0f, 100.0f, PHYS},
    {idx::FHR_ACCEL_PER, 0.0f, 3600.0f, PHYS}, {idx::FHR_ACCEL_DUR, 0.0f, 600.0f, PHYS},
    // Labour (per 10 min, s, mmHg).
    {idx::CONTRACTION_FREQ, 0.0f, 10.0f, ENTRY}, {idx::CONTRACTION_DUR, 0.0f, 300.0f, ENTRY},
    {idx::CONTRACTION_REST, 0.0f, 60.0f, ENTRY}, {idx::CONTRACTION_AMP, 0.0f, 150.0f, ENTRY},
    // Inspired gas and ventilation (%, mmHg, cmH2O, fractions).
    {idx::FIO2, 0.0f, 100.0f, ENTRY},      {idx::FIN2O, 0.0f, 100.0f, ENTRY},
    {idx::PINO2, 0.0f, 1000.0f, ENTRY},    {idx::PINCO2, 0.0f, 200.0f, ENTRY},
    {idx::PINN2, 0.0f, 1000.0f, ENTRY},    {idx::PEEP, 0.0f, 50.0f, ENTRY},
    {idx::SF, 0.0f, 1.0f, ENTRY},          {idx::PTOTAL, 400.0f, 1200.0f, ENTRY},
    {idx::FRESPGAIN, 0.0f, 10.0f, ENTRY},  {idx::CO2SP, 10.0f, 120.0f, ENTRY},
    {idx::O2SP, 20.0f, 700.0f, ENTRY},     {idx::PREGULATIONCO2, 10.0f, 120.0f, ENTRY},
    {idx::FETCO2, 0.0f, 2.0f, ENTRY},      {idx::VTN, 0.0f, 3000.0f, ENTRY},
    {idx::DVO2, 0.0f, 2500.0f, ENTRY},     {idx::RQ, 0.5f, 1.5f, ENTRY},
    {idx::PHSHIFT, -1.0f, 1.0f, ENTRY},
    // Body (kg, cm) and probes.
    {idx::PATIENTWEIGHT, 0.3f, 400.0f, ENTRY}, {idx::PATIENTHEIGHT, 0.0f, 260.0f, ENTRY},
    {idx::SPO2PROBE, 0.0f, 1.0f, ENTRY},
    // Fluids given or lost as continuous rates (ml/s), up to about 0.25 l/min either way (a
    // pressure infusion, a massive haemorrhage): a minute at the edge is a volume a body holds or
    // loses and recovers from; more is the rate kept for longer.
    {idx::CRYSTALLOIDS, 0.0f, 4.0f, ENTRY}, {idx::COLLOIDS, 0.0f, 4.0f, ENTRY},
    {idx::PRBCI, 0.0f, 4.0f, ENTRY},       {idx::WBI, 0.0f, 4.0f, ENTRY},
    {idx::BL, 0.0f, 4.0f, ENTRY},          {idx::FLUIDLOSS, 0.0f, 4.0f, ENTRY},
    {idx::UBL, 0.0f, 4.0f, ENTRY},         {idx::UBLM, 0.0f, 4.0f, ENTRY},
    // Flows into the venous pool (ml/s) and the chest compression pressure (mmHg) are not
    // negative.
    {idx::FAPOUT, 0.0f, 1000.0f, ENTRY},   {idx::PCC, 0.0f, 100.0f, ENTRY},
    // Factors and averaging weights: at 10 (the baroreflex gains) or beyond 1 (the ischaemic
    // index's running average) the patient stayed off once the value was back. The unstressed
    // volumes (ml) the circulation's control sets, and the left ventricle's input.
    {idx::FBARGAINALL, 0.1f, 3.0f, ENTRY}, {idx::FBARGAINCARDIAC, 0.1f, 3.0f, ENTRY},
    {idx::FBARGAINPERIPHERAL, 0.1f, 3.0f, ENTRY}, {idx::CIIAVG, 0.0f, 1.0f, ENTRY},
    {idx::VUV, 438.0f, 3285.0f, ENTRY},    {idx::VLVU, 0.0f, 180.0f, ENTRY},
    // The fetal myocardium's O2 content (ml/ml): above about 1.5 times its resting value the
    // autonomic model's myocardial resistance term passes its pole and the heart never recovers.
    {idx::CMYOO2_F, 0.0185f, 0.139f, ENTRY},
    // The drugs' potency on the unstressed volume: at 10 the circulation stayed off.
    {idx::POTENCY_CR_VUV, -1.0f, 1.0f, ENTRY},
    // The fetal baseline tracker's weight per 1 ms sub-step: the term fetus's 1/120,000 (a time
    // constant of 2 min) up to the models' own 0.03 and beyond; 0 would freeze the baseline.
    {idx::BASELINEK_F, 1.0e-7f, 0.3f, ENTRY},
    // Cord compression strength: 0 none, 1 full.
    {idx::UCCOMPFACTOR, 0.0f, 1.0f, ENTRY},
    // Intracranial and cerebral perfusion pressures (mmHg): outputs and states.
    {idx::INTRACRANIALP, -50.0f, 200.0f, PHYS}, {idx::PIC_S, -50.0f, 200.0f, PHYS},
    {idx::CEREBRALPP, -250.0f, 400.0f, PHYS},   {idx::PCP_S, -250.0f, 400.0f, PHYS},
    // Baroreflex set points (mmHg).
    {idx::PBRMIN, 20.0f, 200.0f, ENTRY},   {idx::PBRMAX, 40.0f, 250.0f, ENTRY},
    // The pupils' diameters an instructor sets (mm), as the mannequin's pupil diameter: 0 while
    // the neurology model does not set them (their mode is not 2), which is what they read then.
    {idx::EYESPDL, 0.0f, 10.0f, ENTRY},    {idx::EYESPDR, 0.0f, 10.0f, ENTRY},
    // The eyes' blink modes: 0 the lid closed, 1 blinking, 2 the automatic blink.
    {idx::EYESBML, 0.0f, 2.0f, ENTRY},     {idx::EYESBMR, 0.0f, 2.0f, ENTRY},
    // Pacing (1/min, mA).
    {idx::PACINGRATE, 0.0f, 250.0f, ENTRY}, {idx::PACINGCURRENT, 0.0f, 250.0f, ENTRY},
    // Values the models compute whose starting value is no resting size, so that the envelope
    // drawn from it (a fifth to three times) missed what a resting patient reads. The beat's
    // extremes so far (mmHg, ml): a minimum starts high (1000 mmHg, 9999 ml; 800 mmHg at each
    // beat) and falls to the beat's lowest pressure or volume, a few mmHg or ml.
    {idx::DBPLV, -100.0f, 1000.0f, ENTRY}, {idx::DBPITHA, -100.0f, 1000.0f, ENTRY},
    {idx::DPABP, -100.0f, 1000.0f, ENTRY}, {idx::DABP, -100.0f, 1000.0f, ENTRY},
    {idx::VLVMIN_S, 0.0f, 10000.0f, ENTRY}, {idx::VRVMIN_S, 0.0f, 10000.0f, ENTRY},
    // Pulsatile flows and pressures (ml/s, mmHg) swing through the beat or breath from about 0 (a
    // little backflow as a valve closes) to a peak several times their mean: the extrathoracic
    // arterial inflow (up to the largest cardiac output, as CO's), the fetal descending aorta and
    // right atrial outflow, the respiratory muscles' pressure (0 relaxed), the coronary perfusion
    // pressure (aortic less left ventricular, below 0 in systole).
    {idx::FETHA, 0.0f, 1000.0f, ENTRY},    {idx::FAD_F, -10.0f, 40.0f, ENTRY},
    {idx::FRA1_F, -20.0f, 120.0f, ENTRY},  {idx::PMUS, 0.0f, 20.0f, ENTRY},
    {idx::COPP, -100.0f, 300.0f, ENTRY},
    // The lungs' and pleura's volume of each chest-wall half (ml), as the lung volumes.
    {idx::VCWL, 0.0f, 12000.0f, ENTRY},    {idx::VCWR, 0.0f, 12000.0f, ENTRY},
    // Each lung's net gas exchange (ml/s): the O2 taken up less the CO2 given off and the other
    // gases, so either way; a body at rest exchanges a few ml/s.
    {idx::EXCHGLUNGL, -10.0f, 10.0f, ENTRY}, {idx::EXCHGLUNGR, -10.0f, 10.0f, ENTRY},
    // The myocardial ischaemia index: supply over work, below 0.7 ischaemic; a resting heart's
    // supply is several times its work (about 6). From a fifth of the built-in 1.81 up.
    {idx::CII, 0.36f, 20.0f, ENTRY},       {idx::CII_S, 0.36f, 20.0f, ENTRY},
    // The intracranial autoregulation's activation, a fraction either way.
    {idx::XAUT_S, -1.0f, 1.0f, ENTRY},
    // Labour: the contraction's drug-adjusted and drawn durations are in minutes once computed (80,
    // their start, is the seconds the instructor's input gives); the intra-uterine and external
    // uterine pressures (mmHg) are the resting tone and a contraction's amplitude above it, up to
    // a pushing contraction's peak of about 100 (a minute at 200 squeezed the fetal circulation
    // past its domains); the CTG's uterine sample is one byte.
    {idx::LA_IDUR, 0.0f, 240.0f, ENTRY},   {idx::DURT_S, 0.0f, 240.0f, ENTRY},
    {idx::DURN_S, 0.0f, 240.0f, ENTRY},    {idx::CTG_UA, 0.0f, 255.0f, ENTRY},
    {idx::IUP_F, 0.0f, 100.0f, ENTRY},     {idx::IUP_S, 0.0f, 100.0f, ENTRY},
    {idx::TUA_F, 0.0f, 100.0f, ENTRY},     {idx::TUA_S, 0.0f, 100.0f, ENTRY},
    // Anaesthetic agents in the inspired gas (% of the total pressure, as FIO2): the gas model
    // takes FI * PTOTAL / 100 as the inspired tension.
    {idx::FIISOFLURANE, 0.0f, 100.0f, ENTRY}, {idx::FISEVOFLURANE, 0.0f, 100.0f, ENTRY},
    {idx::FIENFLURANE, 0.0f, 100.0f, ENTRY},  {idx::FIHALOTHANE, 0.0f, 100.0f, ENTRY},
    // The hardware gas analyser's alveolar tensions (mmHg): at most the largest total pressure.
    {idx::PAO2_H, 0.0f, 1200.0f, ENTRY},   {idx::PACO2_H, 0.0f, 1200.0f, ENTRY},
    {idx::PAN2O_H, 0.0f, 1200.0f, ENTRY},  {idx::PAISO_H, 0.0f, 1200.0f, ENTRY},
    {idx::PASEVO_H, 0.0f, 1200.0f, ENTRY}, {idx::PAENFL_H, 0.0f, 1200.0f, ENTRY},
    {idx::PAHALO_H, 0.0f, 1200.0f, ENTRY},
    // A shock's energy (J) while it is delivered; the mannequin's pacer stimulus and the capture
    // threshold it is compared with (mA), as the simulated pacer's current.
    {idx::DEFIB, 0.0f, 1000.0f, ENTRY},    {idx::PACING, 0.0f, 250.0f, ENTRY},
    {idx::PACINGCAPCTRL, 0.0f, 250.0f, ENTRY},
    // The chance of a premature ventricular beat at each chance (%).
    {idx::PVCPROBABILITY, 0.0f, 100.0f, ENTRY},
    // The ventricular assist device's pump speed (1/min).
    {idx::VAD_RPM, 0.0f, 20000.0f, ENTRY},
    // The head's elevation (degrees from the horizontal, either way) and a volume given to
    // (above 0) or taken from (below 0) the skull (ml).
    {idx::HEAD_ELEVATION, -90.0f, 90.0f, ENTRY}, {idx::HBF_VOLUME, -100.0f, 100.0f, ENTRY},
    // The newborn's Apgar scores: -1 before birth, 0..10 after.
    {idx::APGAR_1, -1.0f, 10.0f, ENTRY},   {idx::APGAR_5, -1.0f, 10.0f, ENTRY},
    // Blood temperatures (deg C) of the right atrium and pulmonary artery, as TB.
    {idx::TRA, 15.0f, 45.0f, ENTRY},       {idx::TPA, 15.0f, 45.0f, ENTRY},
    // Variable decelerations: the chance per draw (a probability 0..1).
    {idx::VDPROB, 0.0f, 1.0f, ENTRY},
    // The CTG's fetal heart rate alarm limits (1/min, 0 off) as the monitor's rate alarms, and the
    // fetal heart trace's signal loss (% of the samples).
    {idx::FHR_ALARM_HIGH, 0.0f, 400.0f, ENTRY}, {idx::FHR_ALARM_LOW, 0.0f, 400.0f, ENTRY},
    {idx::FHR_PROBE_SIGNAL_LOST, 0.0f, 100.0f, ENTRY}, {idx::FHR_HW_PROBE_SIGNAL_LOST, 0.0f, 100.0f, ENTRY},
    // The intrapleural volumes (a pneumothorax, ml) and the mannequin's measured lung volumes
    // (ml), as the chest-wall halves' and the lungs' volumes.
    {idx::VIPLL, 0.0f, 12000.0f, ENTRY},   {idx::VIPLR, 0.0f, 12000.0f, ENTRY},
    {idx::HWVAL, 0.0f, 12000.0f, ENTRY},   {idx::HWVAR, 0.0f, 12000.0f, ENTRY},
    // The arterial saturation (%) below which the eyes close.
    {idx::EYESPO2, 0.0f, 100.0f, ENTRY},
    // Pressures the monitor shows and the assist device's hardware reads (mmHg): the lines'
    // samples, the monitor's numbers, the aortic pressure. The "pressure" class's span: no vessel
    // holds more than about 400 for a beat. (The left ventricle's pressures keep the envelope: a
    // ventricle beating against a closed valve goes past 400.)
    {idx::CVPLINE, -100.0f, 400.0f, ENTRY}, {idx::ARTLINE, -100.0f, 400.0f, ENTRY},
    {idx::PLINE, -100.0f, 400.0f, ENTRY},  {idx::SBPPM, -100.0f, 400.0f, ENTRY},
    {idx::DBPPM, -100.0f, 400.0f, ENTRY},  {idx::MAPPM, -100.0f, 400.0f, ENTRY},
    {idx::SPAPPM, -100.0f, 400.0f, ENTRY}, {idx::DPAPPM, -100.0f, 400.0f, ENTRY},
    {idx::CVPPM, -100.0f, 400.0f, ENTRY},  {idx::PCWPPM, -100.0f, 400.0f, ENTRY},
    {idx::EXT_AOP, -100.0f, 400.0f, ENTRY},
    // The left ventricle's volumes the assist device's hardware reads (ml), as the "volume"
    // class's.
    {idx::EXT_LVV, 0.0f, 20000.0f, ENTRY}, {idx::EXT_LVV1, 0.0f, 20000.0f, ENTRY},
    {idx::EXT_LVV2, 0.0f, 20000.0f, ENTRY}, {idx::EXT_LVV3, 0.0f, 20000.0f, ENTRY},
    {idx::EXT_LVV4, 0.0f, 20000.0f, ENTRY}, {idx::EXT_LVV5, 0.0f, 20000.0f, ENTRY},
    {idx::EXT_LVV6, 0.0f, 20000.0f, ENTRY}, {idx::EXT_LVV7, 0.0f, 20000.0f, ENTRY},
    // Enumerations, from their first member to their last (whole numbers: kWholeIdentifiers).
    // The rhythm codes 0..69: the beat source's table has a row for each, and the beat source
    // takes any other code for 0.
    {idx::RHYTHM, 0.0f, 69.0f, ENTRY},
    // The patient's position, set or detected by the mannequin: codes 0..4 (2 lifts the supine
    // venous compression; a detected code past 4 is read as 0).
    {idx::PATIENT_POSITION, 0.0f, 4.0f, ENTRY}, {idx::PATIENT_POSITION_DETECTED, 0.0f, 4.0f, ENTRY},
    // The pupils' diameter modes: 0 and 1 the instructor's diameter, 2 the neurology model's.
    {idx::PUPILDIAMODEL, 0.0f, 2.0f, ENTRY}, {idx::PUPILDIAMODER, 0.0f, 2.0f, ENTRY},
    // The neuromuscular blocker's kind: 0 none, 1 depolarising, 2 non-depolarising.
    {idx::NMBTYPE, 0.0f, 2.0f, ENTRY},
    // The assist device's pump model (0 none, 1..3) and cannulation (codes 1..8; 0, the
    // default, draws from the left ventricle as 4 does).
    {idx::VAD_TYPE, 0.0f, 3.0f, ENTRY},   {idx::VAD_POSITION, 0.0f, 8.0f, ENTRY},
    // The catheters' tip positions: codes 1 (extrathoracic veins) to 8 (pulmonary artery), a
    // code a line has no signal from (0 among them) showing 0.
    {idx::DACATH, 0.0f, 8.0f, ENTRY},     {idx::DCVPCATH, 0.0f, 8.0f, ENTRY},
    {idx::DPACATH, 0.0f, 8.0f, ENTRY},
    // The CTG's fetal and uterine probes (0 none, 1 external, 2 internal) and its maternal heart
    // rate channel (recorded at 1; 2 its default, not recorded).
    {idx::FHR_PROBE, 0.0f, 2.0f, ENTRY},  {idx::UA_PROBE, 0.0f, 2.0f, ENTRY},
    {idx::MHR_PROBE, 0.0f, 2.0f, ENTRY},
    // The maternal cuff's and oximeter's report intervals: 0 none, codes 1..9 (1 min to 90 min).
    {idx::VITAL_FREQUENCY_MNIBP, 0.0f, 9.0f, ENTRY}, {idx::VITAL_FREQUENCY_MSPO2, 0.0f, 9.0f, ENTRY},
    // The delivery's type 0..5 (below 4 the fetus lives on; 4 stops it, 5 freezes the CTG).
    {idx::DELIVERY_TYPE, 0.0f, 5.0f, ENTRY},
    // The newborn's sound class: 0 before the first fetal step, 1..3 from the 1-minute Apgar.
    {idx::NEONATE_SOUNDS, 0.0f, 3.0f, ENTRY},
    // The fetal state (2, 1, or 0 for any other) and the variable decelerations' shape 0..2.
    {idx::FETALSTATE, 0.0f, 2.0f, ENTRY}, {idx::VDSHAPE, 0.0f, 2.0f, ENTRY},
    // The pericardial fluid (ml): 0 none; 100 fills what the resting sac leaves beside the
    // chambers (its unstressed 587 ml less about 460), a tamponade that stops the circulation.
    {idx::PFA, 0.0f, 100.0f, ENTRY},
    // The supine venous compression (mmHg): 0 none; above the venous pressure (a few mmHg) it
    // holds back the venous return, at 100 all of it.
    {idx::SUPINE_HYPO, 0.0f, 100.0f, ENTRY},
    // Factors and gains on a model's resistances, compliances, contractility, rates, volumes and
    // outputs (1 at rest): a tenth to ten times, a change an instructor can see and the body comes
    // back from. The compliance, contractility and bronchial factors are cut further to the
    // clamp limits of the types (withClampLimits). The chest compressions' efficacy may fall to 0
    // (compressions that move nothing); the ischaemia index's sensitivity (0.45) to 0 as well.
    {idx::FRAV, 0.1f, 10.0f, ENTRY},      {idx::FRMV, 0.1f, 10.0f, ENTRY},
    {idx::FRPV, 0.1f, 10.0f, ENTRY},      {idx::FRVRET, 0.1f, 10.0f, ENTRY},
    {idx::FCONTRACTVL, 0.1f, 10.0f, ENTRY}, {idx::FCONTRACTVR, 0.1f, 10.0f, ENTRY},
    {idx::FCPULART, 0.1f, 10.0f, ENTRY},  {idx::FCSYSART, 0.1f, 10.0f, ENTRY},
    {idx::FHR, 0.1f, 10.0f, ENTRY},       {idx::FPVR, 0.1f, 10.0f, ENTRY},
    {idx::FSVR, 0.1f, 10.0f, ENTRY},      {idx::FUV, 0.1f, 10.0f, ENTRY},
    {idx::FRR, 0.1f, 10.0f, ENTRY},       {idx::FVT, 0.1f, 10.0f, ENTRY},
    {idx::FVTRR, 0.1f, 10.0f, ENTRY},     {idx::CO2PF, 0.1f, 10.0f, ENTRY},
    {idx::FCCW, 0.1f, 10.0f, ENTRY},      {idx::FCCWD, 0.1f, 10.0f, ENTRY},
    {idx::FCLL, 0.1f, 10.0f, ENTRY},      {idx::FCLR, 0.1f, 10.0f, ENTRY},
    {idx::FRBL, 0.1f, 10.0f, ENTRY},      {idx::FRBR, 0.1f, 10.0f, ENTRY},
    {idx::ODFACTOR_F, 0.1f, 10.0f, ENTRY}, {idx::UCCFACTOR, 0.1f, 10.0f, ENTRY},
    {idx::UCFACTOR, 0.1f, 10.0f, ENTRY},  {idx::GAUTfactor, 0.1f, 10.0f, ENTRY},
    {idx::GCO2factor, 0.1f, 10.0f, ENTRY}, {idx::KEfactor, 0.1f, 10.0f, ENTRY},
    {idx::R0FACTOR, 0.1f, 10.0f, ENTRY},  {idx::RVS1FACTOR, 0.1f, 10.0f, ENTRY},
    {idx::TCO2factor, 0.1f, 10.0f, ENTRY},
    {idx::CHEST_COMP_EFFICACY, 0.0f, 10.0f, ENTRY}, {idx::CIISENS, 0.0f, 10.0f, ENTRY},
    // The same factors written in percent (100 at rest): the tocograph's noise and the uterine
    // tone's amplitude, a tenth to ten times.
    {idx::UA_NOISE_FACTOR_HEIGHT, 10.0f, 1000.0f, ENTRY}, {idx::UA_NOISE_FACTOR_SIGNAL, 10.0f, 1000.0f, ENTRY},
    {idx::UA_NOISE_FACTOR_TIMING, 10.0f, 1000.0f, ENTRY}, {idx::UA_TUA_AMPLITUDE_FACTOR, 10.0f, 1000.0f, ENTRY},
    // The oxygen balance model's normalising constant (3194): a tenth to ten times; it divides.
    {idx::NI, 319.4f, 31940.0f, ENTRY},
    // The tidal volume the neuromuscular block leaves, a fraction (1 none blocked, 0 all), and
    // the block itself (%): what the block's model computes, its clamps.
    {idx::VTF, 0.0f, 1.0f, ENTRY},        {idx::BLOCKADE, 0.0f, 100.0f, ENTRY},
    // Model constants: the thoracic arteries' and the pulmonary artery's elastances (mmHg/ml), a
    // tenth to ten times their 0.556, 1.43 and 0.233 (they never reach 0: a vessel without
    // elastance holds any volume at no pressure); the left ventricle's minimum elastance curve's
    // terms (0 at rest, either way); the bronchi's resistances (mmHg s/ml), a tenth to ten times
    // their 0.0037.
    {idx::EETHA, 0.0556f, 5.56f, ENTRY},  {idx::EITHA, 0.143f, 14.3f, ENTRY},
    {idx::EPA, 0.0233f, 2.33f, ENTRY},
    {idx::ELVMIN_K2, -100.0f, 100.0f, ENTRY}, {idx::ELVMIN_K3, -100.0f, 100.0f, ENTRY},
    {idx::RBL, 0.00037f, 0.037f, ENTRY},  {idx::RBR, 0.00037f, 0.037f, ENTRY},
    // The airways' effective resistances (mmHg s/ml) the lung model computes: the bronchus's
    // resistance times its factor, up to a closed bronchus's (a tube in the right main bronchus
    // closes the left one): 1e8 times the bronchus's resistance, 370,000 at rest and 3.7e6 at
    // the largest 0.037. The upper airway's is at most 70 times its own. Never below a tenth of
    // the resting airway's, since flows divide by them.
    {idx::RBLEFF, 0.00037f, AIRWAY_RESISTANCE_MAX, ENTRY}, {idx::RBREFF, 0.00037f, AIRWAY_RESISTANCE_MAX, ENTRY},
    {idx::RUAEFF, 0.000185f, 20000.0f, ENTRY},
    // The unstressed volumes of the left and right atria and the right ventricle (ml): as the
    // left ventricle's (VLVU), 0 up to ten times their 30, 30 and 40.
    {idx::VLAU, 0.0f, 300.0f, ENTRY},     {idx::VRAU, 0.0f, 300.0f, ENTRY},
    {idx::VRVU, 0.0f, 400.0f, ENTRY},
    // The anatomical dead space (ml): from a newborn's few ml to a litre with a long tube.
    {idx::VD, 5.0f, 1000.0f, ENTRY},
    // The ventilator's ratio of expiration to inspiration: a tenth to ten (it divides the breath).
    {idx::ITOE, 0.1f, 10.0f, ENTRY},
    // The assist device's flow drop on suction, a fraction of its flow.
    {idx::VAD_SUCTIONDROP, 0.0f, 1.0f, ENTRY},
    // The venous pressure wave's shape (mmHg): its amplitude, its diastolic extremes.
    {idx::CVPAMP, 0.0f, 20.0f, ENTRY},    {idx::CVPDBPMAX, -20.0f, 20.0f, ENTRY},
    {idx::CVPDBPMIN, -20.0f, 20.0f, ENTRY},
    // The pulse's strength class the mannequin's pulses read: 0 none, 1..3 from the pulse pressure.
    {idx::PULSE_INTENSITY, 0.0f, 3.0f, ENTRY},
    // The mouth's pressure and the mixed venous CO2's shift (mmHg), either way.
    {idx::PM, -100.0f, 100.0f, ENTRY},    {idx::PVPCO2SHIFT, -100.0f, 100.0f, ENTRY},
    // The thermodilution's injectate flow (ml/s, a 10 ml bolus in a few seconds), and its request
    // to determine the cardiac output (a switch).
    {idx::FTH, 0.0f, 50.0f, ENTRY},       {idx::CODETERMINE, 0.0f, 1.0f, ENTRY},
    // Signals the models compute. The ECG leads and electrodes, in the ECG model's units (a
    // resting lead II's R wave reads about 70, the largest resting lead about 85): fourteen times
    // a resting R wave either way, beyond any surface ECG. The pleth wave (% of its
    // full scale; -500, no signal, is its marker). The arterial line's pulse sync (0, or 5 for a
    // few sub-steps after an upstroke). The imaging's ECG timing (ms since the R wave, up to a
    // minute's beat).
    {idx::ECGAVF, -1000.0f, 1000.0f, ENTRY}, {idx::ECGAVL, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGAVR, -1000.0f, 1000.0f, ENTRY}, {idx::ECGC, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGI, -1000.0f, 1000.0f, ENTRY},   {idx::ECGII, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGIII, -1000.0f, 1000.0f, ENTRY}, {idx::ECGLA, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGLL, -1000.0f, 1000.0f, ENTRY},  {idx::ECGRA, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGV1, -1000.0f, 1000.0f, ENTRY},  {idx::ECGV2, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGV3, -1000.0f, 1000.0f, ENTRY},  {idx::ECGV4, -1000.0f, 1000.0f, ENTRY},
    {idx::ECGV5, -1000.0f, 1000.0f, ENTRY},  {idx::ECGV6, -1000.0f, 1000.0f, ENTRY},
    {idx::PLETHLINE, 0.0f, 100.0f, ENTRY},   {idx::ABP_SYNC, 0.0f, 5.0f, ENTRY},
    {idx::VIXECGTIMING, 0.0f, 60000.0f, ENTRY},
    // The CTG: its heart rate samples, one byte each (255: no signal); its alarm bits (low, high,
    // no data); the vital signs it shows (mmHg, %, 1/min; -1 none); its probes' code (bits, -1 none).
    {idx::CTG_FHR, 0.0f, 255.0f, ENTRY},     {idx::CTG_MHR, 0.0f, 255.0f, ENTRY},
    {idx::FHR_ALARM, 0.0f, 255.0f, ENTRY},
    {idx::CTG_VSSYS, -1.0f, 400.0f, ENTRY},  {idx::CTG_VSDIA, -1.0f, 400.0f, ENTRY},
    {idx::CTG_VSMEAN, -1.0f, 400.0f, ENTRY}, {idx::CTG_VSSPO2, -1.0f, 100.0f, ENTRY},
    {idx::CTG_VSPULSE, -1.0f, 400.0f, ENTRY}, {idx::CTG_VSPROBE, -1.0f, 255.0f, ENTRY},
    // Gas flows (ml/s) either way: each lung's airway flow and the breath's flows of the
    // hardware lung (a cough's peak is about 10 l/s), the hardware lung's mass flow set points;
    // the liquid agent the vaporiser is given (not negative).
    {idx::FAL, -20000.0f, 20000.0f, ENTRY},  {idx::FAR, -20000.0f, 20000.0f, ENTRY},
    {idx::FESBL, -20000.0f, 20000.0f, ENTRY}, {idx::FESBR, -20000.0f, 20000.0f, ENTRY},
    {idx::MFCO2, -20000.0f, 20000.0f, ENTRY}, {idx::MFCCO2, -20000.0f, 20000.0f, ENTRY},
    {idx::MFCN2, -20000.0f, 20000.0f, ENTRY}, {idx::MFCN2O, -20000.0f, 20000.0f, ENTRY},
    {idx::SPRAA, 0.0f, 1000.0f, ENTRY},
    // The hardware lung's piston pressures (mmHg): the chest's pressure with a compression's
    // 100 mmHg at up to ten times its efficacy, either way.
    {idx::PPISTONL, -1000.0f, 1000.0f, ENTRY}, {idx::PPISTONR, -1000.0f, 1000.0f, ENTRY},
    // The intrathoracic pressure (mmHg): -4 at rest, far below in a forced inspiration, up to a
    // Valsalva's 40. A compression pushes it higher for a moment (the "pressure" domain holds
    // that); held at 100 for a minute it stops the venous return and the heart had not come back
    // ten minutes later.
    {idx::PTH, -50.0f, 40.0f, ENTRY},
    // The fetal blood's base excess (mmol/l) and O2 contents (ml O2 per ml blood): their domains.
    {idx::CADBE_F, -50.0f, 50.0f, ENTRY},    {idx::CPLBE_F, -50.0f, 50.0f, ENTRY},
    {idx::CADO2_F, 0.0f, 1.0f, ENTRY},       {idx::CPLO2_F, 0.0f, 1.0f, ENTRY},
    // Labour's drawn contraction: its amplitude (mmHg) and its start and end (min, as the drawn
    // durations), and the instructor's starting values of amplitude (mmHg), frequency (per 10
    // min) and resting tone (mmHg), as the contraction's entry ranges.
    {idx::CAMPL_F, 0.0f, 150.0f, ENTRY},     {idx::CSTART_F, 0.0f, 240.0f, ENTRY},
    {idx::CEND_F, 0.0f, 240.0f, ENTRY},
    {idx::LA_IAMP, 0.0f, 150.0f, ENTRY},     {idx::LA_IFRE, 0.0f, 10.0f, ENTRY},
    {idx::LA_IRT, 0.0f, 60.0f, ENTRY},
    // The fetal heart's decelerations (1/min below the baseline): early, late and variable, and
    // the variable ones' random share (%); the tocograph's offset (mmHg) either way.
    {idx::EARLYDECEL, 0.0f, 100.0f, ENTRY},  {idx::LDAMP, 0.0f, 100.0f, ENTRY},
    {idx::VDAMP, 0.0f, 100.0f, ENTRY},       {idx::VDRAND, 0.0f, 100.0f, ENTRY},
    {idx::TOCO_OFFSET, -100.0f, 100.0f, ENTRY},
    // Derived circulation values: the cardiac index (l/min/m2; a newborn's body surface of 0.2
    // m2 and the largest output; -999 without a body size is its marker), the cardiac power
    // (W), the coronary perfusion pressures (mmHg, as COPP: a beat's systole against a closed
    // valve takes them further below, to the "pressure difference" domain, where a bookmark may
    // put them back but an instructor may not), the mean venous pressure (mmHg, as CVP), the
    // inspiration's time (s, a period).
    {idx::CI, 0.0f, 300.0f, ENTRY},          {idx::CPO, 0.0f, 20.0f, ENTRY},
    {idx::DCOPP, -100.0f, 300.0f, ENTRY},    {idx::CPRCOPP, -100.0f, 300.0f, ENTRY},
    {idx::MVP, -50.0f, 300.0f, ENTRY},       {idx::TIN, 0.0f, 60.0f, ENTRY},
    // The assist device's flow (ml/s, the "flow" domain), and the left ventricle's pressures the
    // device's hardware reads (mmHg): a ventricle beating against a closed valve goes past the
    // 400 of the other pressures (494 with its unstressed volume at its edge).
    {idx::FVAD, -2000.0f, 2000.0f, ENTRY},   {idx::EXT_FVAD, -2000.0f, 2000.0f, ENTRY},
    {idx::EXT_LVP, -100.0f, 1000.0f, ENTRY}, {idx::EXT_LVP1, -100.0f, 1000.0f, ENTRY},
    {idx::EXT_LVP2, -100.0f, 1000.0f, ENTRY}, {idx::EXT_LVP3, -100.0f, 1000.0f, ENTRY},
    {idx::EXT_LVP4, -100.0f, 1000.0f, ENTRY}, {idx::EXT_LVP5, -100.0f, 1000.0f, ENTRY},
    {idx::EXT_LVP6, -100.0f, 1000.0f, ENTRY}, {idx::EXT_LVP7, -100.0f, 1000.0f, ENTRY},
    // The left ventricle's elastances the device's hardware reads (mmHg/ml; -1 before the first
    // beat): the largest contractility factor times a resting 4.
    {idx::EXT_ELVMAXCONT, -1.0f, 100.0f, ENTRY}, {idx::EXT_ELVMINCONT, -1.0f, 100.0f, ENTRY},
    // The eyes close when the block (%) passes its threshold or the minute ventilation (ml/min)
    // falls below its own.
    {idx::EYENMB, 0.0f, 100.0f, ENTRY},      {idx::EYEVT, 0.0f, 100000.0f, ENTRY},
    // The uterine bleeding's level: 1..4 bleed a quarter to all of the placental inflow (the
    // haemodynamics read its whole part, so 2.9 bleeds half and 0.5 nothing); 0 none. Above 4 is
    // no level. Level 4 (about 15 ml/s at term) is a haemorrhage an instructor starts on purpose:
    // the mother does not come back from it untreated, only once the volume is given back.
    {idx::UBLFACTOR, 0.0f, 4.0f, ENTRY},
    // Who created the patient: a user's id (a whole number, below 2^24, the whole numbers a float holds exactly).
    {idx::PATIENT_CREATOR, 0.0f, 16777215.0f, ENTRY},
};
// clang-format on

// Gas tensions (mmHg) of the lungs, the blood and the tissues: their physical domain.
constexpr float GAS_TENSION_MAX = 1000.0f;
// CO2 (mmHg): a minute at 1000 left an acidosis the patient did not recover from; the longest
// apnoea stays far below 250.
constexpr float CO2_TENSION_MAX = 250.0f;
// The domains of computed tensions (mmHg): the largest total pressure, CO2 of a tissue left
// without blood.
constexpr float TOTAL_PRESSURE_MAX = 1200.0f;
constexpr float CO2_TENSION_DOMAIN_MAX = 500.0f;
const std::array<std::pair<int32_t, int32_t>, 7> kGasTensionRanges = {{
    {idx::PAO2, idx::PMOUTHCO2},       // alveolar tensions, end-tidal and mouth CO2
    {idx::PAPO2, idx::PVPN2},          // arterial and venous pool tensions
    {idx::PAPN2O, idx::PVPHALOTHANE},  // anaesthetic agents in the pools
    {idx::PDO2, idx::PVPN2_S},         // the gas models' states (not the venous CO2 shift)
    {idx::PAPN2O_S, idx::PVPHALOTHANE_S},
    {idx::PLUNGO2, idx::PRHCO2},       // the fetal circulation's tissue gases
    {idx::PADCO2_F, idx::PPLO2_F},
}};

// Physical domains of the values the models compute that have no physical range of their own:
// what the body's pressures, flows, volumes, rates and contents can be. The others (signals,
// phases, gains, working values) are bounded in magnitude only.
struct DomainClass {
    const char* what;
    float min;
    float max;
    std::initializer_list<int32_t> members;
};
// clang-format off
const DomainClass kDomainClasses[] = {
    // Blood, airway and uterine pressures (mmHg): no chamber or vessel holds more than about
    // 400 for a beat; the chest and the lines go somewhat below 0.
    {"pressure", -100.0f, 400.0f, {
        idx::CVPLINE, idx::ARTLINE, idx::PLINE, idx::SPAP,
        idx::DPAP, idx::CVP, idx::PCWP, idx::MVP, idx::SBPPM, idx::DBPPM, idx::SPAPPM, idx::DPAPPM,
        idx::CVPPM, idx::PCWPPM, idx::MAPPM, idx::EXT_AOP, idx::EXT_LVP, idx::EXT_LVP1, idx::EXT_LVP2,
        idx::EXT_LVP3, idx::EXT_LVP4, idx::EXT_LVP5, idx::EXT_LVP6, idx::EXT_LVP7, idx::PTH, idx::PMUSN,
        idx::PMUS, idx::MAP_S, idx::MVP_S, idx::MPAP_S, idx::MPLV_S, idx::ABP, idx::PPA_S, idx::PV_S,
        idx::EXTAVGPCWP_S, idx::MPAA_F, idx::MPAA_S, idx::IUP_F, idx::TUA_F, idx::IUP_S, idx::TUA_S,
        // The venous wave's shape, the beat's arterial, pulmonary and left ventricular extremes
        // so far (a minimum starts at 800 or 1000, its range's), the hardware lung's pistons
        // (their range's +-1000), the contractions' amplitudes and resting tones labour computes.
        idx::CVPDBPMIN, idx::CVPDBPMAX, idx::CVPAMP, idx::DBPLV, idx::DBPITHA, idx::DABP, idx::SABP,
        idx::DPABP, idx::SPABP, idx::PPISTONL, idx::PPISTONR, idx::AMPT_S, idx::AMPIUPN_S, idx::AMPTUAN_S,
        idx::RTT_S, idx::RTIUPT_S, idx::RTIUPN_S, idx::RTTUAT_S, idx::RTTUAN_S}},
    // Differences of two such pressures (mmHg): the coronary perfusion pressure is the aortic
    // less the left ventricular pressure, which in a systole against a closed valve is far below
    // -100; it lies anywhere between -400 and 400.
    {"pressure difference", -400.0f, 400.0f, {idx::COPP, idx::DCOPP, idx::CPRCOPP}},
    // Blood flows (ml/s), either way: ten times the largest cardiac output.
    {"flow", -2000.0f, 2000.0f, {
        idx::FLUNG, idx::FLLUNG, idx::FRLUNG, idx::FAP, idx::FVR, idx::FM, idx::FF, idx::FAPOUT,
        idx::FVROUT, idx::FMOUT, idx::FFOUT, idx::FVAD, idx::EXT_FVAD, idx::FETHA, idx::CO_S,
        idx::FPLMIN_F, idx::FPLMOUT_F, idx::FMYOIN_F, idx::FPV_F, idx::FMYOOUT_F, idx::FBRIN_F,
        idx::FBROUT_F, idx::FUBIN_F, idx::FUBOUT_F, idx::FLBIN_F, idx::FLBOUT_F, idx::FPLIN, idx::FPLOUT,
        idx::FAD_F, idx::FRA1_F, idx::FLUNG_F, idx::FFO_F, idx::FDA_F, idx::MFMYOIN_F, idx::FDA_S,
        idx::FPLMOUT_S,
        // The uterine bleeding the haemodynamics compute, and each lung's net gas exchange.
        idx::UBLM, idx::EXCHGLUNGL, idx::EXCHGLUNGR}},
    // Blood volumes (ml): as the circulation's physical volumes.
    {"volume", 0.0f, 20000.0f, {
        idx::VAP, idx::VVR, idx::VM, idx::VF, idx::VVP, idx::EXT_LVV, idx::EXT_LVV1, idx::EXT_LVV2,
        idx::EXT_LVV3, idx::EXT_LVV4, idx::EXT_LVV5, idx::EXT_LVV6, idx::EXT_LVV7, idx::VTN, idx::VPLM,
        idx::VLVES_F, idx::VLVED_F, idx::VRVES_F, idx::VRVED_F, idx::VLA_F, idx::VLV_F, idx::VAA_F,
        idx::VAD_F, idx::VMYO_F, idx::VBR_F, idx::VUB_F, idx::VLB_F, idx::VPL_F, idx::VSVC_F,
        idx::VIVC_F, idx::VRA_F, idx::VRV_F, idx::VPA_F, idx::VLUNG_F, idx::VPV_F,
        // The chest-wall halves' and pleural volumes, the ventricles' volume extremes of the beat
        // (a minimum starts at 9999), the unstressed volumes the fetal heart's and the body's
        // control set, the pericardium's contents.
        idx::VCWL, idx::VCWR, idx::VIPLL_S, idx::VIPLR_S, idx::VLVMIN_S, idx::VLVMAX_S, idx::VRVMIN_S,
        idx::VRVMAX_S, idx::VSVCU_F, idx::VIVCU_F, idx::VUV, idx::VCT}},
    // Heart rates (1/min), as HR, and the ventricular beat's rate.
    {"rate", 0.0f, 400.0f, {idx::THR, idx::HR_INSTANT_F, idx::VBEATRATE, idx::VBEATRATE_S}},
    // Periods (s): a heart or breath period of a minute is none.
    {"period", 0.0f, 60.0f, {idx::HP, idx::HP_F, idx::TIN, idx::TEN}},
    // Blood temperatures (deg C), as TB.
    {"temperature", 15.0f, 45.0f, {idx::TRA, idx::TPA}},
    // O2 contents (ml O2 per ml blood): a litre of blood holds far less than a litre of O2.
    {"content", 0.0f, 1.0f, {idx::CAPO2, idx::CADO2_F, idx::CPLO2_F, idx::CBRO2_F, idx::CMYOO2_F, idx::CLHO2_F}},
    // Base excess (mmol/l).
    {"base excess", -50.0f, 50.0f, {idx::CADBE_F, idx::CPLBE_F}},
    // A saturation reading (%) that may also be "no reading" (its marker).
    {"saturation reading", 0.0f, 100.0f, {idx::SPO2PM}},
    // A gas tension (mmHg) the fetal model copies.
    {"gas tension", 0.0f, 1000.0f, {idx::PLHO2_F}},
    // The cardiac power (W): the largest output at the arterial pressures' domain.
    {"power", CARDIAC_POWER_MIN, CARDIAC_POWER_MAX, {idx::CPO}},
    // The cardiac index (l/min/m2): never below 0 (a tiny negative is a flow's rounding, which
    // the output itself is brought back from); up to the largest output over a newborn's 0.2
    // m2, its range's. Its "no body size" -999 passes (a marker).
    {"cardiac index", 0.0f, 300.0f, {idx::CI}},
    // The airways' effective resistances (mmHg s/ml): a bronchus's up to a closed one's; the
    // upper airway's (at most 70 times its own, about 1.3) up to its range's.
    {"bronchial resistance", 0.0f, AIRWAY_RESISTANCE_MAX, {idx::RBLEFF, idx::RBREFF}},
    {"airway resistance", 0.0f, 20000.0f, {idx::RUAEFF}},
    // The myocardial ischaemia index, supply over work: never below 0 (the model's floor is
    // P_MOB_CII_MIN, 0.1 at rest, below the 0.36 an instructor may set); no ceiling of its own
    // (its readers compare it with thresholds about 1, and a sensitivity near 0 divides it), so
    // the magnitude bound above.
    {"ischaemia index", 0.0f, 1.0e6f, {idx::CII, idx::CII_S}},
};
// clang-format on
// The models' own "no value" markers: the pulse oximeter's saturation without signal (-99999)
// and its wave (-500), the cardiac index without a body size (-999). They pass the domain
// unchanged.
struct MarkerRow {
    int32_t index;
    float marker;
};
const MarkerRow kMarkers[] = {
    {idx::SPO2PM, -99999.0f},
    {idx::PLETHLINE, -500.0f},
    {idx::CI, -999.0f},
};
// The magnitude bound of any other value a model computes: far beyond every signal, phase and
// working value, far below the absurd (1e27) that a divisor near 0 makes.
constexpr float COMPUTED_MAGNITUDE_MAX = 1.0e6f;
// The lowest computed arterial pressure (mmHg): the "pressure" class's.
constexpr float kArterialPressureDomainMin = -100.0f;

// Fetal circulation volumes (ml): the states from VLA_S to VPLM_S, except the ductus flow.
bool isFetalVolumeState(int32_t index) {
    return index >= idx::VLA_S && index <= idx::VPLM_S && index != idx::FDA_S;
}

bool containsAny(const char* name, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
        if (std::strstr(name, part) != nullptr) return true;
    }
    return false;
}

// Whether `name` holds `part` in any case (the ICP model's factors are written "GAUTfactor").
bool containsAnyCase(const char* name, const char* part) {
    const size_t n = std::strlen(part);
    for (const char* p = name; *p != '\0'; ++p) {
        if (strncasecmp(p, part, n) == 0) return true;
    }
    return false;
}

struct RangeTable {
    std::array<IdentifierRange, IDENTIFIER_SLOT_COUNT> rows{};
};

RangeTable g_ranges;
std::atomic<const RangeTable*> g_rangesReady{nullptr};
std::mutex g_rangesMutex;

// The models' clocks, counters and running sums (see genericRange): outputs and states named as
// one, the fluid administrations' sub-step counts (DURCRYSTALI...), and the fetal heart's count
// of the beat's sub-steps so far with its sums of pressure and flow (the beat's means are taken
// from them at its end), and the labour clock (TLASP_S, seconds since labour started, with its
// output TLASP_F).
bool isClockOrCounter(const char* name, bool computed) {
    if (!computed) return false;
    for (const char* sum : {"CCYCLE_S", "TPAA_S", "TFMYOIN_S", "TLASP_S", "TLASP_F"}) {
        if (std::strcmp(name, sum) == 0) return true;
    }
    return containsAny(name, {"CLK", "TIME", "COUNT", "CNT", "SUM", "ACCU"}) ||
           (std::strncmp(name, "DUR", 3) == 0 && name[3] != '\0' && std::strchr(name, '_') == nullptr);
}

// The identifiers whose values are whole numbers: the models hold them as integers or switches.
// A flag takes 0 or 1 (its range); an enumeration's members (rhythms, positions, probe kinds,
// modes) and the scores keep their ranges and take only whole numbers of them.
enum WholeKind : uint8_t { WHOLE_FLAG, WHOLE_NUMBER, WHOLE_STEPS };
struct WholeRow {
    int32_t index;
    WholeKind kind;
};
// clang-format off
const WholeRow kWholeIdentifiers[] = {
    // Switches: a craniectomy done, pulseless electrical activity, apnoea, the VAD's suction and
    // low-volume alarm, delivery and the post-partum state, the mother pushing, the CTG's
    // coincidence and signal loss, the vaginal delivery's shoulder, the pupils' and eyes'
    // reactions of the ICP model, and the lungs' two kinds (0 the model's, 1 the hardware's).
    {idx::CRANIECTOMY, WHOLE_FLAG},        {idx::PEA, WHOLE_FLAG},
    {idx::APNEA, WHOLE_FLAG},              {idx::VAD_SUCTION, WHOLE_FLAG},
    {idx::VAD_LOWBLOODVOL, WHOLE_FLAG},    {idx::BABY_DELIVERED, WHOLE_FLAG},
    {idx::PATIENT_IN_POSTPARTUM, WHOLE_FLAG}, {idx::CONTRACTION_PUSH, WHOLE_FLAG},
    {idx::MHR_FHR_COINCIDENCE, WHOLE_FLAG}, {idx::UA_PROBE_SIGNAL_LOST, WHOLE_FLAG},
    {idx::VDSHOULDER, WHOLE_FLAG},         {idx::PUPIL, WHOLE_FLAG},
    {idx::EYE, WHOLE_FLAG},                {idx::PGETYPE, WHOLE_FLAG},
    {idx::LCWMTYPE, WHOLE_FLAG},
    // Two-member settings: the pulmonary artery balloon wedged, the maternal oximeter and cuff
    // on, an intracranial pressure catheter in place (0 none, 1 its default).
    {idx::WEDGE, WHOLE_FLAG},              {idx::MSPO2_PROBE, WHOLE_FLAG},
    {idx::MNIBP_PROBE, WHOLE_FLAG},        {idx::ICP_CATHETER_DEPTH, WHOLE_FLAG},
    // The airway's switches: the tube in the right main bronchus, laryngospasm, a closed left or
    // right bronchus, a pharyngeal occlusion, a swollen tongue (0 off, 1 on).
    {idx::INTUBATION, WHOLE_FLAG},         {idx::LARYNSPASM, WHOLE_FLAG},
    {idx::BROCCLUL, WHOLE_FLAG},           {idx::BROCCLUR, WHOLE_FLAG},
    {idx::AWOCCLU, WHOLE_FLAG},            {idx::SWLLTONG, WHOLE_FLAG},
    // Enumerations (their members are their ranges, kRanges): the rhythm, the patient's
    // position, the neuromuscular blocker's kind, the pupils' modes and the eyes' blink modes, the
    // VAD's type and position, the CTG's probes and report intervals, the delivery's type, the
    // neonate's sounds, the fetal state and deceleration shape, the catheters' tip positions. A
    // scenario's ONSET names the blink modes and the position (its
    // override rules): those, and the position the mannequin detects, step through their members.
    {idx::RHYTHM, WHOLE_NUMBER},           {idx::PATIENT_POSITION, WHOLE_STEPS},
    {idx::PATIENT_POSITION_DETECTED, WHOLE_STEPS}, {idx::NMBTYPE, WHOLE_NUMBER},
    {idx::PUPILDIAMODEL, WHOLE_NUMBER},    {idx::PUPILDIAMODER, WHOLE_NUMBER},
    {idx::EYESBML, WHOLE_STEPS},           {idx::EYESBMR, WHOLE_STEPS},
    {idx::VAD_TYPE, WHOLE_NUMBER},
    {idx::VAD_POSITION, WHOLE_NUMBER},     {idx::FHR_PROBE, WHOLE_NUMBER},
    {idx::MHR_PROBE, WHOLE_NUMBER},        {idx::UA_PROBE, WHOLE_NUMBER},
    {idx::DACATH, WHOLE_NUMBER},           {idx::DCVPCATH, WHOLE_NUMBER},
    {idx::DPACATH, WHOLE_NUMBER},
    {idx::VITAL_FREQUENCY_MNIBP, WHOLE_NUMBER}, {idx::VITAL_FREQUENCY_MSPO2, WHOLE_NUMBER},
    {idx::DELIVERY_TYPE, WHOLE_NUMBER},    {idx::NEONATE_SOUNDS, WHOLE_NUMBER},
    {idx::FETALSTATE, WHOLE_NUMBER},       {idx::VDSHAPE, WHOLE_NUMBER},
    // Scores: the newborn's Apgar scores at 1 and 5 minutes (-1 before birth).
    {idx::APGAR_1, WHOLE_NUMBER},          {idx::APGAR_5, WHOLE_NUMBER},
    // The pulse's strength class, the CTG's samples, alarm bits and probe code, the output
    // determination's request, who created the patient.
    {idx::PULSE_INTENSITY, WHOLE_NUMBER},
    {idx::CTG_FHR, WHOLE_NUMBER},          {idx::CTG_MHR, WHOLE_NUMBER},
    {idx::FHR_ALARM, WHOLE_NUMBER},        {idx::CTG_VSPROBE, WHOLE_NUMBER},
    {idx::CODETERMINE, WHOLE_FLAG},        {idx::PATIENT_CREATOR, WHOLE_NUMBER},
};
// clang-format on

// The generic envelope: from the identifier's block (computed, parameter, input) and default `d`.
IdentifierRange genericEnvelope(const DataIdentifier* row, bool computed, bool parameter, float d) {
    const char* name = row != nullptr ? row->name : "";
    const float m = std::fabs(d);
    if (computed) {
        // What an instructor may force an output or state to: from a fifth to three times its
        // resting size. Other models read it (resistances divide, volumes fill the heart): at 0
        // or at ten times its size the patient did not come back once it was released.
        if (d > 0.0f) return {0.2f * d, 3.0f * d, false};
        if (d < 0.0f) return {10.0f * d, 10.0f * m, false};
        return {-1000.0f, 1000.0f, false};
    }
    if (d > 0.0f) {
        // A model constant keeps its sign and never falls to 0 (it divides), and so does a
        // factor: both from a tenth to ten times their resting size. Any other input may fall to
        // 0 and rise to ten times its size.
        const DataIdentifierEntry* bound = row != nullptr ? row->binding : nullptr;
        char external[DATA_IDENTIFIER_NAME_LENGTH + 1] = {};
        if (bound != nullptr) std::memcpy(external, bound->name, strnlen(bound->name, DATA_IDENTIFIER_NAME_LENGTH));
        const bool factor = containsAnyCase(name, "FACTOR") || containsAnyCase(external, "FACTOR");
        if (parameter || factor) return {0.1f * d, 10.0f * d, false};
        return {0.0f, std::max(10.0f * d, 10.0f), false};
    }
    if (d < 0.0f) {
        return {100.0f * d, 100.0f * m, false};
    }
    return {-100.0f, 100.0f, false};
}

// The range of an identifier that has no row of its own: a clock's, a class's by its name, or
// the generic envelope.
IdentifierRange genericRange(int32_t index, float defaultValue) {
    const DataIdentifier* row = getPatientIdentifier(0, index);
    const char* name = row != nullptr ? row->name : "";
    IdentifierCode code = getIdentifierBlockCode(index);
    int32_t block = code == NO_IDENTIFIER_CODE ? GLOBAL_DATA_BLOCK : static_cast<int32_t>(code >> 16);
    const bool computed = block < 48;  // outputs and states: what the models compute
    const bool parameter = block >= 48 && block < 72;
    const float d = std::isfinite(defaultValue) ? defaultValue : 0.0f;
    // Clocks, counters and running sums grow with the patient's time, and the fluid
    // administrations count their sub-steps down from up to 2 x 2147483647: no domain cuts them
    // (1e15 is more than any of them reaches; patient time in ms reaches it after 31,000 years).
    // Only what a model computes is one: a parameter named after a count (a pulse's or a
    // defibrillation's count threshold) is a setting with a range like any other.
    if (isClockOrCounter(name, computed)) {
        IdentifierRange clock{-1.0e15f, 1.0e15f, false};
        clock.clock = true;
        return clock;
    }
    // The drug-effect models' reflex parameters: a profile's own effector levels (0 up to the
    // largest, the ejected volume in ml), gains and controlled-variable set points (mmHg).
    if (index >= idx::CE_HR0 && index <= idx::CE_STHD_MAX) {
        if (std::strncmp(name, "D_", 2) == 0) return {-1.0e4f, 1.0e4f, false};
        if (std::strncmp(name, "CV_", 3) == 0) return {0.0f, 1000.0f, false};
        return {0.0f, 1.0e6f, false};
    }
    // The drugs' potencies on the circulation and breathing.
    if (std::strncmp(name, "POTENCY_", 8) == 0) return {-10.0f, 10.0f, false};
    IdentifierRange envelope = genericEnvelope(row, computed, parameter, d);
    envelope.envelope = true;
    return envelope;
}

// A computed value's range is widened to hold the clamp limits of every type. A parameter (no
// model computes it: an instructor, a profile or a scenario writes it) is cut to them instead,
// with the widest limits of the types that clamp it, so no value it takes is clamped afterwards;
// the range that held the clamp limits is kept as the stored profiles' (storedMin/storedMax).
IdentifierRange withClampLimits(int32_t index, IdentifierRange r, bool computed) {
    float lowest = FLT_MAX, highest = -FLT_MAX;
    for (int32_t type = 0; type < PATIENT_TYPE_COUNT; ++type) {
        const DataIdentifier* row = getPatientIdentifier(type, index);
        if (row == nullptr) continue;
        if ((row->clampFlags & IDENTIFIER_CLAMP_MIN) != 0) lowest = std::min(lowest, row->min);
        if ((row->clampFlags & IDENTIFIER_CLAMP_MAX) != 0) highest = std::max(highest, row->max);
    }
    // The range held by the clamp limits: a computed value's, and what a stored profile could hold.
    r.storedMin = lowest != FLT_MAX ? std::min(r.min, lowest) : r.min;
    r.storedMax = highest != -FLT_MAX ? std::max(r.max, highest) : r.max;
    if (computed) {
        r.min = r.storedMin;
        r.max = r.storedMax;
        return r;
    }
    const float min = lowest != FLT_MAX ? std::max(r.min, lowest) : r.min;
    const float max = highest != -FLT_MAX ? std::min(r.max, highest) : r.max;
    if (min <= max) {
        r.min = min;
        r.max = max;
    }
    return r;
}

}  // namespace

int buildIdentifierRanges() {
    std::lock_guard<std::mutex> lock(g_rangesMutex);
    const float* defaults = getDefaultValues();
    if (defaults == nullptr) return -1;
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) {
        g_ranges.rows[i] = genericRange(i, defaults[i]);
    }
    for (const auto& [first, last] : kGasTensionRanges) {
        for (int32_t i = first; i <= last; ++i) {
            const DataIdentifier* row = getPatientIdentifier(0, i);
            const bool co2 = row != nullptr && std::strstr(row->name, "CO2") != nullptr;
            g_ranges.rows[i] = {0.0f, co2 ? CO2_TENSION_MAX : GAS_TENSION_MAX, true};
        }
    }
    for (int32_t i = idx::VLA_S; i <= idx::VPLM_S; ++i) {
        if (isFetalVolumeState(i)) g_ranges.rows[i] = {0.0f, 5000.0f, true};
    }
    for (const RangeRow& row : kRanges) {
        g_ranges.rows[row.index] = {row.min, row.max, row.physical};
    }
    for (const WholeRow& w : kWholeIdentifiers) {
        IdentifierRange& r = g_ranges.rows[w.index];
        if (w.kind == WHOLE_FLAG) {
            r.min = 0.0f;
            r.max = 1.0f;
            r.envelope = false;
        }
        r.whole = true;
        r.steps = w.kind == WHOLE_STEPS;
    }
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) {
        const IdentifierCode code = getIdentifierBlockCode(i);
        const bool computed = code != NO_IDENTIFIER_CODE && static_cast<int32_t>(code >> 16) < 48;
        g_ranges.rows[i] = withClampLimits(i, g_ranges.rows[i], computed);
    }
    // Domains: a physical range's own; a computed value's from its class or its magnitude.
    std::array<bool, IDENTIFIER_SLOT_COUNT> classified{};
    for (const DomainClass& c : kDomainClasses) {
        for (int32_t i : c.members) {
            g_ranges.rows[i].domainMin = c.min;
            g_ranges.rows[i].domainMax = c.max;
            classified[i] = true;
        }
    }
    for (int32_t i = 0; i < IDENTIFIER_SLOT_COUNT; ++i) {
        IdentifierRange& r = g_ranges.rows[i];
        IdentifierCode code = getIdentifierBlockCode(i);
        const bool computed = code != NO_IDENTIFIER_CODE && static_cast<int32_t>(code >> 16) < 48;
        if (r.physical) {
            r.domainMin = r.min;
            r.domainMax = r.max;
        } else if (computed && !classified[i]) {
            r.domainMin = -COMPUTED_MAGNITUDE_MAX;
            r.domainMax = COMPUTED_MAGNITUDE_MAX;
        }
        // What an instructor may set the model may also reach.
        if (computed || classified[i]) {
            r.domainMin = std::min(r.domainMin, r.min);
            r.domainMax = std::max(r.domainMax, r.max);
        }
    }
    // The gas tensions the models compute reach beyond what an instructor may set: N2 fills what
    // the other gases leave of the total pressure (up to its 1200 mmHg), and a tissue without O2
    // delivery keeps its CO2 (ischaemic tissue reaches several hundred mmHg).
    for (const auto& [first, last] : kGasTensionRanges) {
        for (int32_t i = first; i <= last; ++i) {
            IdentifierRange& r = g_ranges.rows[i];
            const bool co2 = r.max == CO2_TENSION_MAX;
            r.domainMax = std::max(r.domainMax, co2 ? CO2_TENSION_DOMAIN_MAX : TOTAL_PRESSURE_MAX);
        }
    }
    // The arterial pressures the circulation computes (SBP, DBP, MAP: the beat's extremes and
    // mean of the intrathoracic aortic pressure, PTH + transmural, absolute) reach below the 0 an
    // instructor may set, as the arterial line's samples do (the "pressure" class): an aorta that a
    // stopped circulation left at its unstressed volume (transmural 0) sits at the pleural
    // pressure, -4 mmHg at rest and -17 in the recoil after a chest compression, until the
    // arteries beyond the chest have refilled it.
    for (int32_t i : {idx::SBP, idx::DBP, idx::MAP}) {
        g_ranges.rows[i].domainMin = std::min(g_ranges.rows[i].domainMin, kArterialPressureDomainMin);
    }
    for (const MarkerRow& m : kMarkers) g_ranges.rows[m.index].marker = m.marker;
    g_rangesReady.store(&g_ranges, std::memory_order_release);
    return 0;
}

const IdentifierRange* getIdentifierRange(int32_t index) {
    const RangeTable* table = g_rangesReady.load(std::memory_order_acquire);
    if (table == nullptr || index < 0 || index >= IDENTIFIER_SLOT_COUNT) return nullptr;
    return &table->rows[index];
}

bool isIdentifierValueInRange(int32_t index, float value) {
    const IdentifierRange* r = getIdentifierRange(index);
    return r == nullptr || (value >= r->min && value <= r->max && (!r->whole || value == std::trunc(value)));
}

bool isStoredValueBroughtIntoRange(int32_t index, float value) {
    const IdentifierRange* r = getIdentifierRange(index);
    return r != nullptr && !r->whole && !isIdentifierValueInRange(index, value) && value >= r->storedMin &&
           value <= r->storedMax;
}

// ---- the variables no model computes ------------------------------------------------------------
//
// Every built-in data identifier that no physiology identifier binds: what the mannequin shows or
// plays (sounds, eyes, pulses, secretions, hemorrhages), what its hardware reports (batteries,
// probes, the CPR manikin's measurements), labour and delivery, the monitor's alarm limits, the
// patient's description. Each has a class from what its value means, and so a range; the class
// rules are in classRange below.
namespace {

using VC = VariableClass;
constexpr VC FLAG = VC::FLAG, CHOICE = VC::CHOICE, SOUND_ID = VC::SOUND_ID, SOUND_VOLUME = VC::SOUND_VOLUME,
             PERCENT = VC::PERCENT, FRACTION = VC::FRACTION, HEMORRHAGE_GRADE = VC::HEMORRHAGE_GRADE,
             HEMORRHAGE_LOCATION = VC::HEMORRHAGE_LOCATION, PULSE_THRESHOLD = VC::PULSE_THRESHOLD,
             REFILL_TIME = VC::REFILL_TIME, ANGLE = VC::ANGLE, PUPIL_DIAMETER = VC::PUPIL_DIAMETER,
             STATION = VC::STATION, DESCENT = VC::DESCENT, DILATION = VC::DILATION,
             DESCENT_RATE = VC::DESCENT_RATE, FORCE = VC::FORCE, SATURATION_ALARM = VC::SATURATION_ALARM,
             TEMPERATURE_ALARM = VC::TEMPERATURE_ALARM, RATE_ALARM = VC::RATE_ALARM,
             PRESSURE_ALARM = VC::PRESSURE_ALARM, RATIO = VC::RATIO, COMPRESSION_DEPTH = VC::COMPRESSION_DEPTH,
             TIDAL_VOLUME = VC::TIDAL_VOLUME, DRAIN_FLOW = VC::DRAIN_FLOW, O2_CONSUMPTION = VC::O2_CONSUMPTION,
             TEMPERATURE = VC::TEMPERATURE, AGE = VC::AGE, CLOCK = VC::CLOCK, CUFF_PRESSURE = VC::CUFF_PRESSURE;

// clang-format off
const VariableRangeRow kVariableRows[] = {
    {"AL_STATION", STATION},
    {"AL_TRACTION_EFF", PERCENT},
    {"AL_TRACTION_VALUE", FORCE},
    {"ANALSPHINCTER", FLAG},
    {"ARRESTED_LABOR", FLAG},
    {"ARRESTED_LABOR_STATE", CHOICE},
    {"AUTOINJECTION_THIGH_LEFT_RIGHT", CHOICE},
    {"AUTOINJ_THIGH_LEFTRIGHT_ENABLE", FLAG},
    {"BABY_RELEASED", FLAG},
    {"BATTERY", PERCENT},
    {"BATTERY_B", PERCENT},
    {"BATTERY_FETUS", PERCENT},
    {"BLCN1", CHOICE},
    {"BLCN2", CHOICE},
    {"BLINK_SPEED", CHOICE},
    {"BODY_TEMP", TEMPERATURE},
    {"BOGGY_UTERUS_RESOLVED", FLAG},
    {"BOWEL_SOUND", SOUND_ID},
    {"BOWEL_SOUND_LLQ", SOUND_ID},
    {"BOWEL_SOUND_LLQ_VOL", SOUND_VOLUME},
    {"BOWEL_SOUND_LUQ", SOUND_ID},
    {"BOWEL_SOUND_LUQ_VOL", SOUND_VOLUME},
    {"BOWEL_SOUND_RLQ", SOUND_ID},
    {"BOWEL_SOUND_RLQ_VOL", SOUND_VOLUME},
    {"BOWEL_SOUND_RUQ", SOUND_ID},
    {"BOWEL_SOUND_RUQ_VOL", SOUND_VOLUME},
    {"BOWEL_SOUND_VOL", SOUND_VOLUME},
    {"BRACHIAL_THRESH", PULSE_THRESHOLD},
    {"BREATH_LEFT_LOWER", SOUND_ID},
    {"BREATH_LEFT_LOWER_VOL", SOUND_VOLUME},
    {"BREATH_LEFT_UPPER", SOUND_ID},
    {"BREATH_LEFT_UPPER_VOL", SOUND_VOLUME},
    {"BREATH_RIGHT_LOWER", SOUND_ID},
    {"BREATH_RIGHT_LOWER_VOL", SOUND_VOLUME},
    {"BREATH_RIGHT_UPPER", SOUND_ID},
    {"BREATH_RIGHT_UPPER_VOL", SOUND_VOLUME},
    {"BREATH_SOUND", SOUND_ID},
    {"BREATH_SOUND_VOL", SOUND_VOLUME},
    {"BR_ANT_LL_SND", SOUND_ID},
    {"BR_ANT_LL_SND_VOL", SOUND_VOLUME},
    {"BR_ANT_LR_SND", SOUND_ID},
    {"BR_ANT_LR_SND_VOL", SOUND_VOLUME},
    {"BR_ANT_UL_SND", SOUND_ID},
    {"BR_ANT_UL_SND_VOL", SOUND_VOLUME},
    {"BR_ANT_UR_SND", SOUND_ID},
    {"BR_ANT_UR_SND_VOL", SOUND_VOLUME},
    {"BR_LEFT_BRONC_SND", SOUND_ID},
    {"BR_LEFT_BRONC_SND_VOL", SOUND_VOLUME},
    {"BR_POS_LL_SND", SOUND_ID},
    {"BR_POS_LL_SND_VOL", SOUND_VOLUME},
    {"BR_POS_LR_SND", SOUND_ID},
    {"BR_POS_LR_SND_VOL", SOUND_VOLUME},
    {"BR_POS_UL_SND", SOUND_ID},
    {"BR_POS_UL_SND_VOL", SOUND_VOLUME},
    {"BR_POS_UR_SND", SOUND_ID},
    {"BR_POS_UR_SND_VOL", SOUND_VOLUME},
    {"BR_RIGHT_BRONC_SND", SOUND_ID},
    {"BR_RIGHT_BRONC_SND_VOL", SOUND_VOLUME},
    {"BR_SOUND", SOUND_ID},
    {"BR_SOUND_VOL", SOUND_VOLUME},
    {"CAP_REFILL_BIGTOE_LEFT", REFILL_TIME},
    {"CAP_REFILL_BIGTOE_RIGHT", REFILL_TIME},
    {"CAP_REFILL_THUMB_LEFT", REFILL_TIME},
    {"CAP_REFILL_THUMB_RIGHT", REFILL_TIME},
    {"CAROTID", PERCENT},
    {"CAROTID_INTENSITY", PERCENT},
    {"CAROTID_THRESH", PULSE_THRESHOLD},
    {"CCDEPTH_M", COMPRESSION_DEPTH},
    {"CCRECOIL_M", COMPRESSION_DEPTH},
    {"CERVIX_DILATION", DILATION},
    {"CERVIX_TYPE", CHOICE},
    {"CH1_HEMORRHAGE_ENABLE", FLAG},
    {"CH1_HEMORRHAGE_SIZE", HEMORRHAGE_GRADE},
    {"CH1_HEMORRHAGE_TYPE", HEMORRHAGE_GRADE},
    {"CH2_HEMORRHAGE_ENABLE", FLAG},
    {"CH2_HEMORRHAGE_SIZE", HEMORRHAGE_GRADE},
    {"CH2_HEMORRHAGE_TYPE", HEMORRHAGE_GRADE},
    {"CH3_HEMORRHAGE_ENABLE", FLAG},
    {"CH3_HEMORRHAGE_SIZE", HEMORRHAGE_GRADE},
    {"CH3_HEMORRHAGE_TYPE", HEMORRHAGE_GRADE},
    {"CH4_HEMORRHAGE_ENABLE", FLAG},
    {"CH4_HEMORRHAGE_SIZE", HEMORRHAGE_GRADE},
    {"CH4_HEMORRHAGE_TYPE", HEMORRHAGE_GRADE},
    {"CH5_HEMORRHAGE_ENABLE", FLAG},
    {"CH5_HEMORRHAGE_SIZE", HEMORRHAGE_GRADE},
    {"CH5_HEMORRHAGE_TYPE", HEMORRHAGE_GRADE},
    {"CH6_HEMORRHAGE_ENABLE", FLAG},
    {"CH6_HEMORRHAGE_SIZE", HEMORRHAGE_GRADE},
    {"CH6_HEMORRHAGE_TYPE", HEMORRHAGE_GRADE},
    {"CHESTTUBEL", CHOICE},
    {"CHESTTUBER", CHOICE},
    {"CHEST_TUBE_AIRLEAK", CHOICE},
    {"CHEST_TUBE_AIR_FLOW_RATE", DRAIN_FLOW},
    {"CHEST_TUBE_ENABLE", FLAG},
    {"CHEST_TUBE_FLOW_RATE", DRAIN_FLOW},
    {"CO2EN", FLAG},
    {"CONSO1", O2_CONSUMPTION},
    {"CONVULSIONS", FLAG},
    {"CORD_PROLAPSE", FLAG},
    {"CPR_HANDPOS_M", CHOICE},
    {"CPR_SESSION", FLAG},
    {"CP_COMPRESSION", FLAG},
    {"CSPINE_ANGLE_X", ANGLE},
    {"CSPINE_ANGLE_Y", ANGLE},
    {"CUFFL", CUFF_PRESSURE},
    {"CUFFR", CUFF_PRESSURE},
    {"DELIVERY_WARNING", FLAG},
    {"DROOPY_EYE_LID_LEFT", PERCENT},
    {"DROOPY_EYE_LID_RIGHT", PERCENT},
    {"EAR_SECRETE", PERCENT},
    {"EPISIOTOMY_PERFORMED", FLAG},
    {"EXTRACT_POSTERIOR_ARM", FLAG},
    {"EXTRACT_POST_ARM_MANEUVER", FLAG},
    {"EYE_BRIGHTNESS", PERCENT},
    {"EYE_SECRETE", PERCENT},
    {"FEMORAL_THRESH", PULSE_THRESHOLD},
    {"FETAL_DESCENT", DESCENT},
    {"FETAL_HEART_SND", SOUND_ID},
    {"FETAL_HEART_SND_VOL", SOUND_VOLUME},
    {"FETAL_POSITION", CHOICE},
    {"FETAL_PRESENTATION", CHOICE},
    {"FETAL_ROTATION", ANGLE},
    {"FETAL_STATION", STATION},
    {"FLAIL_CHEST", FLAG},
    {"FLUID_FLUSHALL", FLAG},
    {"FONTANEL", CHOICE},
    {"HEART_SOUND", SOUND_ID},
    {"HEART_SOUND_VOL", SOUND_VOLUME},
    {"HEMCTRL_CH1", FRACTION},
    {"HEMCTRL_CH2", FRACTION},
    {"HEMORRHAGE_CH_1_LOC", HEMORRHAGE_LOCATION},
    {"HEMORRHAGE_CH_1_WOUND", HEMORRHAGE_GRADE},
    {"HEMORRHAGE_CH_2_LOC", HEMORRHAGE_LOCATION},
    {"HEMORRHAGE_CH_2_WOUND", HEMORRHAGE_GRADE},
    {"HEMSIZE_CH1", HEMORRHAGE_GRADE},
    {"HEMSIZE_CH2", HEMORRHAGE_GRADE},
    {"HR_AORTIC_SND", SOUND_ID},
    {"HR_AORTIC_SND_VOL", SOUND_VOLUME},
    {"HR_MITRAL_SND", SOUND_ID},
    {"HR_MITRAL_SND_VOL", SOUND_VOLUME},
    {"HR_PULMONIC_SND", SOUND_ID},
    {"HR_PULMONIC_SND_VOL", SOUND_VOLUME},
    {"HR_TRICUSPID_SND", SOUND_ID},
    {"HR_TRICUSPID_SND_VOL", SOUND_VOLUME},
    {"IP_PARTUM", FLAG},
    {"ItoE_RATIO_M", RATIO},
    {"JAW_THRUST", FLAG},
    {"JVD", CHOICE},
    {"LABOR_PAUSED", FLAG},
    {"LAB_RESULT", CHOICE},
    {"LB_BREECH_POSITION", CHOICE},
    {"LB_DESCENT_RATE", DESCENT_RATE},
    {"LB_DESCENT_TIME", CLOCK},
    {"LB_INITIAL_STATION", STATION},
    {"LB_ROTATION_TYPE", ANGLE},
    {"LCWM_TYPE", CHOICE},
    {"LEFT_BRACHIAL", PERCENT},
    {"LEFT_BRACHIAL_INTENSITY", PERCENT},
    {"LEFT_BRACHIAL_THRESH", PULSE_THRESHOLD},
    {"LEFT_CAROTID_THRESH", PULSE_THRESHOLD},
    {"LEFT_CHEST_TUBE_AIRLEAK", CHOICE},
    {"LEFT_CHEST_TUBE_AIR_FLOW_RATE", DRAIN_FLOW},
    {"LEFT_CHEST_TUBE_ENABLE", FLAG},
    {"LEFT_CHEST_TUBE_FLOW_RATE", DRAIN_FLOW},
    {"LEFT_FEMORAL", PERCENT},
    {"LEFT_FEMORAL_THRESH", PULSE_THRESHOLD},
    {"LEFT_PEDAL", PERCENT},
    {"LEFT_PEDAL_INTENSITY", PERCENT},
    {"LEFT_PEDAL_THRESH", PULSE_THRESHOLD},
    {"LEFT_PNEUMO_ENABLE", FLAG},
    {"LEFT_POPLITEAL", PERCENT},
    {"LEFT_POPLITEAL_THRESH", PULSE_THRESHOLD},
    {"LEFT_RADIAL", PERCENT},
    {"LEFT_RADIAL_INTENSITY", PERCENT},
    {"LEFT_RADIAL_THRESH", PULSE_THRESHOLD},
    {"LEFT_TIBIAL", PERCENT},
    {"LEFT_TIBIAL_THRESH", PULSE_THRESHOLD},
    {"LIGHT_REACTIVITY_SPEED_LEFT", CHOICE},
    {"LIGHT_REACTIVITY_SPEED_RIGHT", CHOICE},
    {"LIGHT_RESPONSE_LEFT", CHOICE},
    {"LIGHT_RESPONSE_RIGHT", CHOICE},
    {"MANUAL_RELEASE_BABY", FLAG},
    {"MCROBERT_MANEUVER", FLAG},
    {"MEDICS", CHOICE},
    {"MHR_ALARM_HIGH", RATE_ALARM},
    {"MHR_ALARM_LOW", RATE_ALARM},
    {"MHR_GRAPH", FLAG},
    {"MICROPHONE_VOLUME", SOUND_VOLUME},
    {"MNIBP_ALARM_DIA_HIGH", PRESSURE_ALARM},
    {"MNIBP_ALARM_DIA_LOW", PRESSURE_ALARM},
    {"MNIBP_ALARM_MAP_HIGH", PRESSURE_ALARM},
    {"MNIBP_ALARM_MAP_LOW", PRESSURE_ALARM},
    {"MNIBP_ALARM_SYS_HIGH", PRESSURE_ALARM},
    {"MNIBP_ALARM_SYS_LOW", PRESSURE_ALARM},
    {"MOUTH_SECRETE", PERCENT},
    {"MSEIZURES", CHOICE},
    {"MSPO2_ALARM_HIGH", SATURATION_ALARM},
    {"MSPO2_ALARM_LOW", SATURATION_ALARM},
    {"MT_ALARM_HIGH", TEMPERATURE_ALARM},
    {"MT_ALARM_LOW", TEMPERATURE_ALARM},
    {"MT_PROBE", FLAG},
    {"NECKT_AVERAGE", FORCE},
    {"NECKT_CLOCK", CLOCK},
    {"NECKT_FORCE", FORCE},
    {"NECKT_THRESHOLD", FORCE},
    {"NEEDLESTATEL", CHOICE},
    {"NEEDLESTATER", CHOICE},
    {"NEONATE_SOUNDS_ENABLED", FLAG},
    {"NEONATE_SOUNDS_VOL", SOUND_VOLUME},
    {"NOSE_SECRETE", PERCENT},
    {"PATIENT_AGE", AGE},
    {"PATIENT_GENDER", CHOICE},
    {"PATIENT_SYSTEMTIME", CLOCK},
    {"PEDAL_THRESH", PULSE_THRESHOLD},
    {"PERFUSION_FOOT_LEFT", PERCENT},
    {"PERFUSION_FOOT_RIGHT", PERCENT},
    {"PERFUSION_HAND_LEFT", PERCENT},
    {"PERFUSION_HAND_RIGHT", PERCENT},
    {"PERFUSION_INTENSITY", PERCENT},
    {"PERICARD_ENABLE", FLAG},
    {"PLACENTA_CONDITION", CHOICE},
    {"PNEUMO_ENABLE", FLAG},
    {"PNEUMO_RELEASE_RATE", DRAIN_FLOW},
    {"POPLITEAL_THRESH", PULSE_THRESHOLD},
    {"POWERSTATE", CHOICE},
    {"POWERSTATE_FETUS", CHOICE},
    {"PULSE_SENSED_CAROTID", FLAG},
    {"PULSE_SENSED_LEFT_BRACHIAL", FLAG},
    {"PULSE_SENSED_LEFT_FEMORAL", FLAG},
    {"PULSE_SENSED_LEFT_PEDAL", FLAG},
    {"PULSE_SENSED_LEFT_POPLITEAL", FLAG},
    {"PULSE_SENSED_LEFT_RADIAL", FLAG},
    {"PULSE_SENSED_LEFT_TIBIAL", FLAG},
    {"PULSE_SENSED_RIGHT_BRACHIAL", FLAG},
    {"PULSE_SENSED_RIGHT_FEMORAL", FLAG},
    {"PULSE_SENSED_RIGHT_PEDAL", FLAG},
    {"PULSE_SENSED_RIGHT_POPLITEAL", FLAG},
    {"PULSE_SENSED_RIGHT_RADIAL", FLAG},
    {"PULSE_SENSED_RIGHT_TIBIAL", FLAG},
    {"PUPIL_DIAMETER_LEFT", PUPIL_DIAMETER},
    {"PUPIL_DIAMETER_RIGHT", PUPIL_DIAMETER},
    {"RADIAL", PERCENT},
    {"RADIAL_THRESH", PULSE_THRESHOLD},
    {"REACTIVE_PUPILS_LEFT", CHOICE},
    {"REACTIVE_PUPILS_RIGHT", CHOICE},
    {"REQUEST_PVLOOP", FLAG},
    {"REQUEST_SNAPSHOT", FLAG},
    {"RESOLVE_BOGGY_UT", FLAG},
    {"REVERTABLE_UT", FLAG},
    {"RIGHT_BRACHIAL", PERCENT},
    {"RIGHT_BRACHIAL_INTENSITY", PERCENT},
    {"RIGHT_BRACHIAL_THRESH", PULSE_THRESHOLD},
    {"RIGHT_CAROTID_THRESH", PULSE_THRESHOLD},
    {"RIGHT_CHEST_TUBE_AIRLEAK", CHOICE},
    {"RIGHT_CHEST_TUBE_AIR_FLOW_RATE", DRAIN_FLOW},
    {"RIGHT_CHEST_TUBE_ENABLE", FLAG},
    {"RIGHT_CHEST_TUBE_FLOW_RATE", DRAIN_FLOW},
    {"RIGHT_FEMORAL", PERCENT},
    {"RIGHT_FEMORAL_THRESH", PULSE_THRESHOLD},
    {"RIGHT_PEDAL", PERCENT},
    {"RIGHT_PEDAL_INTENSITY", PERCENT},
    {"RIGHT_PEDAL_THRESH", PULSE_THRESHOLD},
    {"RIGHT_PNEUMO_ENABLE", FLAG},
    {"RIGHT_POPLITEAL", PERCENT},
    {"RIGHT_POPLITEAL_THRESH", PULSE_THRESHOLD},
    {"RIGHT_RADIAL", PERCENT},
    {"RIGHT_RADIAL_INTENSITY", PERCENT},
    {"RIGHT_RADIAL_THRESH", PULSE_THRESHOLD},
    {"RIGHT_TIBIAL", PERCENT},
    {"RIGHT_TIBIAL_THRESH", PULSE_THRESHOLD},
    {"SCRIPT_SOUND", SOUND_ID},
    {"SD_RESOLUTION_TYPE", CHOICE},
    {"SD_TURTLESIGN", FLAG},
    {"SECRETION_EARS", PERCENT},
    {"SECRETION_MOUTH", PERCENT},
    {"SECRETION_NOSE", PERCENT},
    {"SEESAW_ENABLE", FLAG},
    {"SHOULDER_DYSTOCIA", FLAG},
    {"SHOULDER_DYSTOCIA_STATE", CHOICE},
    {"SHOULDER_ROTATION_MANEUVER", FLAG},
    {"SPEECH", SOUND_ID},
    {"SPEECHVOICE_VOL", SOUND_VOLUME},
    {"SUPRAPUBIC_MANEUVER", FLAG},
    {"SWEATING", PERCENT},
    {"SYSTEM_SHUTDOWN", FLAG},
    {"TEAR_ENABLE", FLAG},
    {"TEETH_BRK_THRESHOLD", PERCENT},
    {"TEETH_BROKEN", FLAG},
    {"THROAT_SOUND", SOUND_ID},
    {"THROAT_SOUND_VOL", SOUND_VOLUME},
    {"TIBIAL_THRESH", PULSE_THRESHOLD},
    {"TIME_IN_LABOR", CLOCK},
    {"TOURNIQUET_BELLY", FLAG},
    {"TOURNIQUET_LEFT_ARM", FLAG},
    {"TOURNIQUET_LEFT_LEG", FLAG},
    {"TOURNIQUET_RIGHT_ARM", FLAG},
    {"TOURNIQUET_RIGHT_LEG", FLAG},
    {"TRACTION_MANEUVER", FLAG},
    {"TRISMUS", FLAG},
    {"UAOBSTRUCT", CHOICE},
    {"UA_SCRIPT_SOUND", SOUND_ID},
    {"UR_PUMP", PERCENT},
    {"UTERINE_COMPRESSION_MANEUVER", FLAG},
    {"UTERINE_STATE", CHOICE},
    {"UT_MASSAGE_EFF", PERCENT},
    {"VAD_REQUESTPOSITION", FLAG},
    {"VAD_REQUESTSUCTION", FLAG},
    {"VENT_VOL_M", TIDAL_VOLUME},
    {"VIXCONNECTIONSTATUS", CHOICE},
    {"VIXDEFAULTUSVIEW", CHOICE},
    {"VIXDISPLAYCONFIG", CHOICE},
    {"VIXIMAGINGMODE", CHOICE},
    {"VIXREQUESTFACILITATOR", FLAG},
    {"VIXTARGETVADPOSITION", CHOICE},
    {"ZAVANELLI_MANEUVER", FLAG},
    {"vtUI", TIDAL_VOLUME},
};
// clang-format on

struct ClassRange {
    VariableClass what;
    const char* name;
    float min;
    float max;
    const char* unit;
    bool whole = false;  // only whole numbers of the range mean anything
};
constexpr bool WHOLE = true;
// clang-format off
const ClassRange kClassRanges[] = {
    // A switch: off 0, on 1 (enables, maneuvers done, requests, pulses felt, labour events).
    {VC::FLAG, "flag", 0.0f, 1.0f, "", WHOLE},
    // A choice among a few numbered states or kinds (needle and chest tube states, cuffs, pupil
    // reactions, labour types, imaging modes): the mannequin reads it as one byte.
    {VC::CHOICE, "choice", 0.0f, 255.0f, "", WHOLE},
    // The number of a sound of the mannequin's sound library (0: none).
    {VC::SOUND_ID, "sound number", 0.0f, 1000.0f, "", WHOLE},
    // A sound's volume: 0 silent to 100 loudest.
    {VC::SOUND_VOLUME, "sound volume", 0.0f, 100.0f, "%"},
    // A strength in percent: pulse strengths, perfusion, secretions, eyelid droop, brightness,
    // battery charge, the effect of a maneuver.
    {VC::PERCENT, "strength", 0.0f, 100.0f, "%"},
    // A fraction 0..1 (a bleeding's control applied).
    {VC::FRACTION, "fraction", 0.0f, 1.0f, ""},
    // A hemorrhage's type or size: 0 none to 3 the largest of the bleed-rate table.
    {VC::HEMORRHAGE_GRADE, "hemorrhage grade", 0.0f, 3.0f, "", WHOLE},
    // A hemorrhage's location: 0..3 the limbs, other numbers not a limb, 127 none.
    {VC::HEMORRHAGE_LOCATION, "hemorrhage location", 0.0f, 127.0f, "", WHOLE},
    // The pressure below which a pulse is not felt (mmHg), at most the largest arterial pressure.
    {VC::PULSE_THRESHOLD, "pulse threshold", 0.0f, 400.0f, "mmHg"},
    // A capillary refill time (s).
    {VC::REFILL_TIME, "refill time", 0.0f, 60.0f, "s"},
    // An angle (degrees) either way: the cervical spine, the fetal head's rotation.
    {VC::ANGLE, "angle", -360.0f, 360.0f, "deg"},
    // A pupil's diameter (mm): a human pupil lies between about 1 and 9.
    {VC::PUPIL_DIAMETER, "pupil diameter", 0.0f, 10.0f, "mm"},
    // A fetal station (cm above -, below + the ischial spines).
    {VC::STATION, "fetal station", -10.0f, 10.0f, "cm"},
    // The fetal head's descent, either way.
    {VC::DESCENT, "fetal descent", -100.0f, 100.0f, ""},
    // The cervix's dilation (cm): closed 0 to fully dilated 10.
    {VC::DILATION, "cervix dilation", 0.0f, 10.0f, "cm"},
    // The rate at which the fetal head descends in labour.
    {VC::DESCENT_RATE, "descent rate", 0.0f, 1000.0f, ""},
    // A force on the fetal neck or in traction (N), either way.
    {VC::FORCE, "force", -1000.0f, 1000.0f, "N"},
    // The monitor's alarm limits: a saturation (%), a temperature (deg C), a heart rate (1/min), a
    // blood pressure (mmHg); 0 is an alarm turned off.
    {VC::SATURATION_ALARM, "saturation alarm limit", 0.0f, 100.0f, "%"},
    {VC::TEMPERATURE_ALARM, "temperature alarm limit", 0.0f, 45.0f, "deg C"},
    {VC::RATE_ALARM, "heart rate alarm limit", 0.0f, 400.0f, "1/min"},
    {VC::PRESSURE_ALARM, "blood pressure alarm limit", 0.0f, 400.0f, "mmHg"},
    // The CPR manikin's inspiration-to-expiration ratio.
    {VC::RATIO, "ratio", 0.0f, 10.0f, ""},
    // A chest compression's depth or recoil (mm).
    {VC::COMPRESSION_DEPTH, "compression depth", 0.0f, 200.0f, "mm"},
    // A tidal volume (ml), as VTN's.
    {VC::TIDAL_VOLUME, "tidal volume", 0.0f, 3000.0f, "ml"},
    // A chest drain's fluid or air flow, a pneumothorax's release rate (ml/min).
    {VC::DRAIN_FLOW, "drain flow", 0.0f, 10000.0f, "ml/min"},
    // An O2 consumption (ml/min), as DVO2's.
    {VC::O2_CONSUMPTION, "O2 consumption", 0.0f, 2500.0f, "ml/min"},
    // The body temperature (deg C), as the blood's TB.
    {VC::TEMPERATURE, "temperature", 15.0f, 45.0f, "deg C"},
    // The patient's age (years): a newborn's fraction of a year up to the oldest.
    {VC::AGE, "age", 0.0f, 150.0f, "years"},
    // A clock or a time in labour: counts up with the session; as the models' clocks.
    {VC::CLOCK, "clock", -1.0e9f, 1.0e9f, ""},
    // A blood pressure cuff's pressure (mmHg), as the mannequin's cuff reports it: compared with
    // the arterial pressures, so up to their largest.
    {VC::CUFF_PRESSURE, "cuff pressure", 0.0f, 400.0f, "mmHg"},
};
// clang-format on
// The labour positions' "no value yet": their default before labour (the built-in table's).
constexpr float kLabourNoValue = -99999.0f;
// The other variables whose built-in default is their own "no value", outside their range: the
// body temperature's 0 is "none yet", until the temperature probe or an instructor gives one.
const NoValueMarker kNoValueMarkers[] = {
    {"BODY_TEMP", 0.0f},
};

const ClassRange* classRange(VariableClass what) {
    for (const ClassRange& c : kClassRanges) {
        if (c.what == what) return &c;
    }
    return nullptr;
}

const VariableRangeRow* findVariableRow(const char* name) {
    const auto* end = std::end(kVariableRows);
    const auto* it = std::lower_bound(std::begin(kVariableRows), end, name,
                                      [](const VariableRangeRow& r, const char* n) { return std::strcmp(r.name, n) < 0; });
    return it != end && std::strcmp(it->name, name) == 0 ? it : nullptr;
}

}  // namespace

std::span<const VariableRangeRow> variableRangeRows() { return kVariableRows; }

const char* variableClassName(VariableClass what) {
    if (what == VariableClass::IDENTIFIER) return "physiology";
    const ClassRange* c = classRange(what);
    return c != nullptr ? c->name : "?";
}

bool findVariableRange(const char* externalName, VariableRange* out) {
    if (externalName == nullptr || out == nullptr) return false;
    if (const VariableRangeRow* row = findVariableRow(externalName); row != nullptr) {
        const ClassRange* c = classRange(row->what);
        if (c == nullptr) return false;
        *out = VariableRange{c->min, c->max, std::numeric_limits<float>::quiet_NaN(), row->what, c->unit};
        out->whole = c->whole;
        out->clock = row->what == VariableClass::CLOCK;
        out->ramps = !out->whole && !out->clock;
        const DataIdentifierEntry* builtIn = dataIdentifierFindByName(externalName);
        if (builtIn != nullptr && builtIn->defaultValue == kLabourNoValue) out->marker = kLabourNoValue;
        for (const NoValueMarker& m : kNoValueMarkers) {
            if (std::strcmp(m.name, externalName) == 0) out->marker = m.marker;
        }
        return true;
    }
    // A physiology identifier by its external name (the look-up traces nothing when absent); a
    // built-in name that is also an identifier's model name (PCWPPM, whose external name is
    // another) is that identifier's.
    const DataIdentifier* identifier = findPatientIdentifierByAlias(0, externalName);
    if (identifier == nullptr) identifier = findPatientIdentifierByName(0, externalName);
    const IdentifierRange* r = identifier == nullptr ? nullptr : getIdentifierRange(identifier->index);
    if (r == nullptr) return false;
    // An identifier's marker is the model's own output: an instructor's value is never one.
    *out = VariableRange{r->min, r->max, std::numeric_limits<float>::quiet_NaN(), VariableClass::IDENTIFIER, ""};
    out->whole = r->whole;
    out->clock = r->clock;
    out->ramps = !r->clock && (!r->whole || r->steps);
    return true;
}

std::span<const NoValueMarker> variableNoValueMarkers() { return kNoValueMarkers; }

bool isVariableValueInRange(const VariableRange& range, float value) {
    if (!std::isfinite(value)) return false;
    if (value == range.marker) return true;
    return value >= range.min && value <= range.max && (!range.whole || value == std::trunc(value));
}

}  // namespace com_kelmo::model
