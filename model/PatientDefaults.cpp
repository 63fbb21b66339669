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
