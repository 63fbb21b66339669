// Default values of a new patient (a healthy adult at rest), the same for every patient type.
//
// Only the values listed here are known so far; every other identifier still lacks its default
// and starts at 0 until the model that owns it lands its own (getIdentifiersWithoutDefault lists
// them). Add a model's defaults here, from its constructor's initial values.
#include "IdentifierIndex.h"
#include "Models.h"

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
};

std::array<float, IDENTIFIER_SLOT_COUNT> g_defaultBlock{};
std::atomic<const float*> g_defaultValues{nullptr};

}  // namespace

// Called once from initPhysiologyLibrary.
int buildDefaultBlock() {
    g_defaultBlock.fill(0.0f);
    for (const IdentifierDefault& pair : kDefaultValues) g_defaultBlock[pair.index] = pair.value;
    g_defaultValues.store(g_defaultBlock.data(), std::memory_order_release);
    return 0;
}

const float* getDefaultValues() { return g_defaultValues.load(std::memory_order_acquire); }

std::vector<int32_t> getIdentifiersWithoutDefault() {
    std::array<bool, IDENTIFIER_SLOT_COUNT> known{};
    for (const IdentifierDefault& pair : kDefaultValues) known[pair.index] = true;
    std::vector<int32_t> missing;
    for (const DataIdentifier& row : g_physiologyIdentifiers) {
        if (!known[row.index]) missing.push_back(row.index);
    }
    return missing;
}

}  // namespace com_kelmo::model
