// Gas contents of blood and tissue (module "drg" for O2, CO2 and N2, module "dag" for the five
// inhaled agents): the amount of gas, in ml of gas per ml of blood or tissue, that a compartment
// holds at a partial pressure, and the slope of that relation. The O2 curve shifts with the CO2
// pressure, the pH and the temperature. The gas exchange, blood gas and agent uptake models move
// gas with these functions; they hold no state and take no lock.
//
// Indexes: gas 0 O2, 1 CO2, 2 N2 (3 reads as N2); compartment 0 blood, 1 vessel-rich tissue,
// 2 muscle, 3 fat; agent 0 N2O, 1 isoflurane, 2 sevoflurane, 3 enflurane, 4 halothane.
#pragma once

#include <cstdint>

namespace com_kelmo::model {

enum BloodGas : int32_t { GAS_O2 = 0, GAS_CO2 = 1, GAS_N2 = 2 };
enum GasCompartment : int32_t { COMPARTMENT_BLOOD = 0, COMPARTMENT_VESSEL_RICH = 1, COMPARTMENT_MUSCLE = 2,
                                COMPARTMENT_FAT = 3 };
constexpr int32_t AGENT_COUNT = 5;

// Conditions of one content call; read only. The caller sets PCO2 before each call as its
// equations say.
struct GasContentRecord {
    float totalPressure;  // mmHg (barometric or hardware-lung pressure)
    float temperature;    // blood temperature, deg C
    float haemoglobin;    // g/dl
    float pH;
    float spare;          // not read
    float PCO2;           // CO2 pressure that shifts the O2 curve, mmHg
};

// The total pressure a solubility divides by: a zero, negative or non-finite pressure is taken
// as one standard atmosphere (760 mmHg) so that no content becomes infinite.
float gasContentTotalPressure(float totalPressure);

// O2 saturation, %, 0..100: 100 / (23400 / (x (x^2 + 150)) + 1) with the virtual PO2
// x = PO2 * 10^((ln refPCO2 - ln PCO2) 0.06 + (pH - refPH) 0.4 + (37 - T) 0.024).
// 0 for PCO2 <= 0 or x <= 0.
float drgOxygenSaturation(float PO2, float PCO2, float temperature, float pH, float refPCO2, float refPH);
// O2 content, ml O2 / ml blood: S/100 * Hb * 0.0134 + PO2 * 0.000031, PCO2 held to 30..50 for
// the curve; never negative.
float drgOxygenContent(float PO2, float PCO2, float temperature, float pH, float haemoglobin, float refPCO2,
                       float refPH);
// 0 and the content in out; -1 (argument trace, source "drg") for a null out or, where the gas
// needs it, a null record; -1 for a gas above 3 (out then 0).
int drgGasContent(int32_t gas, int32_t compartment, float pressure, const GasContentRecord* record, float* out);
// d content / d pressure, ml/(ml*mmHg); same refusals, but a refused call leaves out untouched.
// The O2 slope is never below 0.000031 (the dissolved O2).
int drgGasContentSlope(int32_t gas, int32_t compartment, float pressure, const GasContentRecord* record,
                       float* out);
// Agent content: P * (tissue/blood partition, 1 in blood) * (blood/gas solubility) / total
// pressure. -1 (argument trace, source "dag") for a null out or record, or an agent or
// compartment outside the tables.
int dagAgentContent(int32_t agent, int32_t compartment, float pressure, const GasContentRecord* record, float* out);

// Inputs the three gas models share. A PEEP, shunt fraction or total pressure that is not a
// finite number (NaN is "not set" at the patient boundary) takes the model default.
constexpr float DEFAULT_PEEP = 0.0f;              // mmHg
constexpr float DEFAULT_SHUNT_FRACTION = 0.02f;
constexpr float DEFAULT_TOTAL_PRESSURE = 760.0f;  // mmHg
float finiteOrDefault(float value, float fallback);
// PEEP as the gas models use it: 0..25 mmHg.
float clampRespiratoryPeep(float peep);
// Effective shunt fraction: max(0.02, SF - PEEP / 100).
float effectiveShuntFraction(float shuntFraction, float peep);

// Tables of the agents, by agent index: blood/gas solubility, and tissue/blood partition by
// compartment 1..3 (column 0 is blood, 1).
extern const float kAgentSolubility[AGENT_COUNT];
extern const float kAgentPartition[AGENT_COUNT][4];
// Tissue/blood partition of N2 by compartment (blood 1).
extern const float kNitrogenPartition[4];

}  // namespace com_kelmo::model
