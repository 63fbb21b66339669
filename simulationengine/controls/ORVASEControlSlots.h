// Slot helpers of the clinical control components (event notification, pulses, sounds). Their
// callbacks find an item by its fixed position in the component's input or output set, so a
// slot must never go missing: when the patient refuses the subscription or publication of an
// item, the slot still holds the engine's own item (which then only changes from the engine or
// the hardware), and a list entry that cannot be given all its slots takes its slots out again.
#pragma once

#include "ORVASEControlComponent.h"
#include "ORVASimulationEngineDataIdentifier.h"

#include <cstddef>
#include <cstdint>
#include <limits>

// Adds an input (direction 0) or an output (1) by alias; 0 when a slot was added, -1 when none
// could be (the alias is unknown or the set is full).
inline int addSEControlSlotByAlias(SEControlComponent* c, const char* alias, int32_t direction) {
    const int32_t added =
        direction == 0 ? addSEControlComponentInputByAlias(c, alias) : addSEControlComponentOutputByAlias(c, alias);
    if (added != -1) return 0;
    const SEDataItem* row = findSEDataItemByAlias(alias);
    if (c == nullptr || row == nullptr || row->binding == nullptr || c->io.sep == nullptr) return -1;
    const SEPatientDataInfo* item = findSEPatientItem(c->io.sep, row->binding->name);
    if (item == nullptr) return -1;
    float value = 0.0f;
    getSEPatientItemValue(c->io.sep, &value, item->sepId, nullptr);
    return addSEControlComponentIOItem(&c->io, item->sepId, value, direction) == -1 ? -1 : 0;
}

// Cuts a set back to `count` items (the slots a refused list entry had already taken).
inline void truncateSEControlSet(SEControlComponentSet* set, size_t count) {
    if (set->sepIds.size() > count) set->sepIds.resize(count);
    if (set->values.size() > count) set->values.resize(count);
    if (set->flags.size() > count) set->flags.resize(count);
}

// Float to int32 with saturation; NaN gives 0.
inline int32_t saturateToInt32(double x) {
    if (x != x) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}
