/*
 * Turns a packed drug id into a pointer into the matching set's records, or null when it resolves
 * to none.
 */
#include "DrugTypes.h"

namespace com_kelmo::model {

DrugRecord* getDrugRecordById(DrugSet* const* drugSets, DrugId id) {
    if (drugSets == nullptr) {
        return nullptr;
    }
    // For example, 0x40000002 splits into set 4 and index 2; the mask keeps the index
    // non-negative.
    uint32_t set = id >> 28;
    int32_t index = static_cast<int32_t>(id & 0x0FFFFFFFu);
    if (set >= static_cast<uint32_t>(DRUG_SET_COUNT) || drugSets[set] == nullptr) {
        return nullptr;
    }
    DrugSet* s = drugSets[set];
    if (index >= s->count) {
        return nullptr;
    }
    return orvaArrayAt<DrugRecord>(&s->records, index);
}

}  // namespace com_kelmo::model
