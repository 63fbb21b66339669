#include "BloodGasContent.h"

#include "CSLog.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace com_kelmo::model {

const float kAgentSolubility[AGENT_COUNT] = {0.47f, 1.5f, 0.68f, 1.9f, 2.3f};
const float kAgentPartition[AGENT_COUNT][4] = {
    {1.0f, 1.0f, 1.2f, 2.3f},     // N2O
    {1.0f, 1.94f, 1.5f, 63.0f},   // isoflurane
    {1.0f, 1.74f, 3.13f, 47.5f},  // sevoflurane
    {1.0f, 1.8f, 1.7f, 36.0f},    // enflurane
    {1.0f, 2.8f, 3.5f, 60.0f},    // halothane
};
const float kNitrogenPartition[4] = {1.0f, 1.0f, 1.0f, 5.7f};

namespace {

constexpr float kStandardPressure = 760.0f;   // mmHg
constexpr float kDissolvedO2 = 0.000031f;     // ml O2 / (ml blood * mmHg)
constexpr float kHbO2Capacity = 0.0134f;      // ml O2 / g Hb, as ml/ml per g/dl
constexpr float kCO2Slope = 0.0066f;          // ml / (ml * mmHg)
constexpr float kCO2Offset = 0.23f;           // ml / ml
constexpr float kCO2TissueFactor = 0.77f;
constexpr float kN2Solubility = 0.015f;
constexpr float kRefPCO2 = 40.0f;
constexpr float kRefPH = 7.4f;

int refuse(const char* source) {
    CS_ARGCHECK_TRACE(source);
    return -1;
}

bool tissue(int32_t compartment) { return compartment != COMPARTMENT_BLOOD; }

float nitrogenPartition(int32_t compartment) {
    return compartment >= 1 && compartment <= 3 ? kNitrogenPartition[compartment] : 1.0f;
}

float oxygenAt(float pressure, const GasContentRecord* r) {
    return drgOxygenContent(pressure, r->PCO2, r->temperature, r->pH, r->haemoglobin, kRefPCO2, kRefPH);
}

// The shift of the dissociation curve, 10^e with
// e = (ln refPCO2 - ln PCO2) * 0.06 + (pH - refPH) * 0.4 + (37 - T) * 0.024.
// It does not depend on PO2, and the blood gas model asks for it many times a tick with the same
// CO2, pH and temperature (a content, then its slope at +/- 0.5 mmHg), so the last one computed
// on this thread is kept, keyed by the exact bits of its five arguments: a hit returns exactly
// what the computation would.
float oxygenCurveShift(float PCO2, float temperature, float pH, float refPCO2, float refPH) {
    struct LastShift {
        uint32_t key[5];
        float shift;
        bool valid;
    };
    thread_local LastShift last{};
    const uint32_t key[5] = {std::bit_cast<uint32_t>(PCO2), std::bit_cast<uint32_t>(temperature),
                             std::bit_cast<uint32_t>(pH), std::bit_cast<uint32_t>(refPCO2),
                             std::bit_cast<uint32_t>(refPH)};
    if (last.valid && key[0] == last.key[0] && key[1] == last.key[1] && key[2] == last.key[2] &&
        key[3] == last.key[3] && key[4] == last.key[4]) {
        return last.shift;
    }
    const double e = (std::log(static_cast<double>(refPCO2)) - std::log(static_cast<double>(PCO2))) * 0.06 +
                     static_cast<double>(pH - refPH) * 0.4 + static_cast<double>(37.0f - temperature) * 0.024;
    const float shift = static_cast<float>(std::pow(10.0, e));
    for (int k = 0; k < 5; ++k) last.key[k] = key[k];
    last.shift = shift;
    last.valid = true;
    return shift;
}

}  // namespace

float finiteOrDefault(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

float clampRespiratoryPeep(float peep) {
    peep = finiteOrDefault(peep, DEFAULT_PEEP);
    if (peep < 0.0f) peep = 0.0f;
    if (peep > 25.0f) peep = 25.0f;
    return peep;
}

float effectiveShuntFraction(float shuntFraction, float peep) {
    const float s = finiteOrDefault(shuntFraction, DEFAULT_SHUNT_FRACTION) - peep / 100.0f;
    return s < 0.02f ? 0.02f : s;
}

float gasContentTotalPressure(float totalPressure) {
    return std::isfinite(totalPressure) && totalPressure > 0.0f ? totalPressure : kStandardPressure;
}

float drgOxygenSaturation(float PO2, float PCO2, float temperature, float pH, float refPCO2, float refPH) {
    if (PCO2 <= 0.0f) return 0.0f;
    const float x = PO2 * oxygenCurveShift(PCO2, temperature, pH, refPCO2, refPH);
    if (x <= 0.0f) return 0.0f;
    float s = 100.0f / (23400.0f / (x * (x * x + 150.0f)) + 1.0f);
    if (s < 0.0f) s = 0.0f;
    if (s > 100.0f) s = 100.0f;
    return s;
}

float drgOxygenContent(float PO2, float PCO2, float temperature, float pH, float haemoglobin, float refPCO2,
                       float refPH) {
    if (PCO2 < 30.0f) PCO2 = 30.0f;
    if (PCO2 > 50.0f) PCO2 = 50.0f;
    const float s = drgOxygenSaturation(PO2, PCO2, temperature, pH, refPCO2, refPH);
    // bound O2 + dissolved O2, ml/ml
    const float c = s / 100.0f * (haemoglobin * kHbO2Capacity) + PO2 * kDissolvedO2;
    return c < 0.0f ? 0.0f : c;
}

int drgGasContent(int32_t gas, int32_t compartment, float pressure, const GasContentRecord* record, float* out) {
    if (out == nullptr) return refuse("drg");
    *out = 0.0f;
    if (gas < 0 || gas > 3) return -1;
    if (gas == GAS_O2) {
        if (tissue(compartment)) return 0;  // tissue O2 stores only its blood
        if (record == nullptr) return refuse("drg");
        *out = oxygenAt(pressure, record);
        return 0;
    }
    if (gas == GAS_CO2) {
        const float c = kCO2Slope * pressure + kCO2Offset;
        *out = tissue(compartment) ? c * kCO2TissueFactor : c;
        return 0;
    }
    if (record == nullptr) return refuse("drg");
    // N2: P * solubility / total pressure, times the tissue partition
    const float c = pressure * kN2Solubility / gasContentTotalPressure(record->totalPressure);
    *out = tissue(compartment) ? c * nitrogenPartition(compartment) : c;
    return 0;
}

int drgGasContentSlope(int32_t gas, int32_t compartment, float pressure, const GasContentRecord* record,
                       float* out) {
    if (out == nullptr) return refuse("drg");
    if (gas < 0 || gas > 3) return -1;
    if (gas == GAS_O2) {
        if (tissue(compartment)) {
            *out = 0.0f;
            return 0;
        }
        if (record == nullptr) return refuse("drg");
        // central difference over 1 mmHg, never below the dissolved O2
        const float k = oxygenAt(pressure + 0.5f, record) - oxygenAt(pressure - 0.5f, record);
        *out = k < kDissolvedO2 ? kDissolvedO2 : k;
        return 0;
    }
    if (gas == GAS_CO2) {
        *out = tissue(compartment) ? kCO2TissueFactor * kCO2Slope : kCO2Slope;
        return 0;
    }
    if (record == nullptr) return refuse("drg");
    const float k = kN2Solubility / gasContentTotalPressure(record->totalPressure);
    *out = tissue(compartment) ? k * nitrogenPartition(compartment) : k;
    return 0;
}

int dagAgentContent(int32_t agent, int32_t compartment, float pressure, const GasContentRecord* record, float* out) {
    if (out == nullptr || record == nullptr || agent < 0 || agent >= AGENT_COUNT || compartment < 0 ||
        compartment > 3) {
        return refuse("dag");
    }
    *out = pressure * kAgentPartition[agent][compartment] * kAgentSolubility[agent] /
           gasContentTotalPressure(record->totalPressure);
    return 0;
}

}  // namespace com_kelmo::model
