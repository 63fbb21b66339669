/*
 * Simulates drug levels with a three-compartment model plus an effect site, one model slot per
 * drug. Creating a slot picks its step function: ordinary drugs integrate their own state, while
 * inhaled agents copy a level from the shared input buffer. That function pointer is also how the
 * dose and restore code tells the two kinds apart. Doses only change the state; the results reach
 * the output entry on later steps.
 */
#include "pk.h"

#include "BaseModel.h"
#include "CSLog.h"
#include "PatientDrugs.h"

#include <cmath>
#include <cstring>
#include <new>

namespace com_kelmo::model {

namespace {

const char* const kPkSource = "pk";

// The position in this table is the agent number: it is kept in the slot's c1 and selects the
// input buffer cell, so reordering the names would make agents read each other's values.
const char INHALED_AGENTS[INHALED_AGENT_COUNT][32] = {"N2O", "ISOFLURANE", "SEVOFLURANE", "ENFLURANE",
                                                       "HALOTHANE"};

bool isInhaledEntry(ModelSlot* entry) { return entry->step == inhaledAgentStep; }

// Plasma level of the compartments.
float plasmaOf(const DrugRecord* r, const PKState* s) {
    // The third weight is derived so that the three add up to 1. With weights 0.5, 0.3 and 0.2,
    // volume 5 and 10 in every compartment, the level is 10 / 5 = 2.
    float a3 = 1.0f - r->a1 - r->a2;
    return (r->a2 * s->c2 + r->a1 * s->c1 + a3 * s->c3) * (1.0f / r->volume);
}

}  // namespace

// A slot's generic float pointers really hold typed structs, hence the casts here and in the next
// two functions. Null passes through, so a caller's check of the result also covers a null slot.
PKState* pkStateOf(ModelSlot* entry) {
    return entry == nullptr ? nullptr : reinterpret_cast<PKState*>(entry->states);
}
DrugStateEntry* pkOutputOf(ModelSlot* entry) {
    return entry == nullptr ? nullptr : reinterpret_cast<DrugStateEntry*>(entry->outputs);
}
DrugRecord* pkRecordOf(ModelSlot* entry) {
    return entry == nullptr ? nullptr : reinterpret_cast<DrugRecord*>(entry->parameters);
}

float firstOrderStep(float x, float k, float u, float dt) {
    // Avoids dividing by a zero k, and keeps an empty state without input at exactly 0.
    if (k == 0.0f || (x <= 0.0f && u <= 0.0f)) return 0.0f;
    float f = std::exp(-k * dt);
    // Exact solution of dx/dt = u - k*x for constant u, so accuracy does not depend on dt. With x
    // = 10, k = 0.1, u = 2 and dt = 1 it gives 9.05 + 1.90 = 10.95, heading for u / k = 20.
    return x * f + u * (1.0f - f) / k;
}

int advancePKState(const DrugRecord* r, PKState* s, float dt) {
    if (r == nullptr || s == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    float a3 = 1.0f - r->a1 - r->a2;
    s->c1 = firstOrderStep(s->c1, r->k1, s->rate, dt);
    // A compartment of weight 0 adds nothing to the plasma level, so its step is skipped.
    if (r->a2 > 0.0f) s->c2 = firstOrderStep(s->c2, r->k2, s->rate, dt);
    if (a3 > 0.0f) s->c3 = firstOrderStep(s->c3, r->k3, s->rate, dt);
    s->plasma = plasmaOf(r, s);
    // Needs the plasma level just computed. Passing ke0 x plasma as input makes the effect site
    // settle at the plasma level; a ke0 of 0 means it follows plasma without delay.
    s->effect = r->ke0 != 0.0f ? firstOrderStep(s->effect, r->ke0, r->ke0 * s->plasma, dt) : s->plasma;
    return 0;
}

int pkDrugStep(ModelSlot* entry) {
    PKState* s = pkStateOf(entry);
    DrugStateEntry* out = pkOutputOf(entry);
    if (s == nullptr || out == nullptr || entry->patient == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    if (static_cast<DrugId>(out->id) != static_cast<DrugId>(s->drugId)) {
        s->drugId = out->id;  // the drug index re-pointed the drug
    }
    // Looked up on every step: a set's records move when the set grows.
    DrugRecord* r = getPatientDrugRecord(entry->patient, static_cast<DrugId>(s->drugId));
    // Refreshes the cached pointer for setPKState, which reads the record through the slot.
    entry->parameters = reinterpret_cast<float*>(r);
    if (r == nullptr) return 0;
    // Period in ms divided by sub-steps, then converted to minutes: 1000 ms in 10 sub-steps gives
    // about 0.00167 min.
    const float dt = static_cast<float>(getModelPeriodMs(11)) / static_cast<float>(getModelSubSteps(11)) / 60000.0f;
    const float unit = static_cast<float>(r->unitScale);
    // Outputs are written before the state advances, so they show the state as it stood at the
    // start of this step.
    out->value[1] = s->plasma * unit;
    out->value[0] = unit * s->effect;
    out->value[3] = r->effectScale * s->effect;
    out->value[2] = r->effectScale * s->effect * unit;
    return advancePKState(r, s, dt);
}

int inhaledAgentStep(ModelSlot* entry) {
    PKState* s = pkStateOf(entry);
    DrugStateEntry* out = pkOutputOf(entry);
    if (s == nullptr || out == nullptr || entry->workBuffer == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    // For an inhaled slot c1 holds the agent number set at creation. Agent 2 reads cell 3 of the
    // buffer, as cell 0 is not an agent's.
    int32_t agent = static_cast<int32_t>(s->c1);
    if (agent < 0 || agent >= INHALED_AGENT_COUNT) return -1;
    out->value[0] = 0.0f;
    out->value[1] = 0.0f;
    out->value[2] = 0.0f;
    out->value[3] = entry->workBuffer[agent + 1] / 7.6f;
    return 0;
}

int givePKDose(ModelSlot* entry, int32_t kind, float dose) {
    // Written as a negated comparison so that a NaN dose is rejected along with negative ones.
    if (entry == nullptr || !(dose >= 0.0f) || kind < DRUG_BOLUS || kind > DRUG_BOLUS_PER_KG) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    PKState* s = pkStateOf(entry);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    if (isInhaledEntry(entry)) return 0;
    // An infusion replaces the running rate, so a dose of 0 stops it. The per-kg kinds are not
    // scaled by weight here; the dose is used as given.
    if (kind == DRUG_INFUSION_PER_KG || kind == DRUG_INFUSION) {
        s->rate = dose;
    } else {
        // The full dose goes into each compartment because the weights are applied when plasma is
        // computed. As they add up to 1, plasma rises by dose / volume, not three times that.
        s->c1 += dose;
        s->c2 += dose;
        s->c3 += dose;
    }
    return 0;
}

int setPKState(ModelSlot* entry, const PKDrugState* saved, int32_t clearRate) {
    PKState* s = pkStateOf(entry);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    const bool inhaled = isInhaledEntry(entry);
    // Saved values take precedence, and clearRate is then ignored. Without them the drug is
    // emptied, but an infusion keeps running unless clearRate is 1.
    if (saved != nullptr) {
        // An inhaled agent's c1 is its agent number, not an amount: it stays.
        if (!inhaled) s->c1 = saved->compartment1;
        s->c2 = saved->compartment2;
        s->c3 = saved->compartment3;
        s->effect = saved->effect;
        s->rate = saved->rate;
        const DrugRecord* r = pkRecordOf(entry);
        if (r != nullptr && !inhaled) s->plasma = plasmaOf(r, s);
        return 0;
    }
    if (!inhaled) s->c1 = 0.0f;
    s->c2 = 0.0f;
    s->c3 = 0.0f;
    s->effect = 0.0f;
    if (clearRate == 1) s->rate = 0.0f;
    return 0;
}

int getPKState(ModelSlot* entry, PKDrugState* out) {
    PKState* s = pkStateOf(entry);
    if (s == nullptr || out == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    // Returns 0 with the output untouched when the effect is too small to save, or NaN; 1 means a
    // state was written.
    if (!(s->effect > PK_SAVED_EFFECT_MIN)) return 0;
    std::memset(out->name, 0, sizeof out->name);
    std::memcpy(out->name, entry->name, strnlen(entry->name, sizeof out->name - 1));
    out->compartment1 = s->c1;
    out->compartment2 = s->c2;
    out->compartment3 = s->c3;
    out->effect = s->effect;
    out->rate = s->rate;
    return 1;
}

int normalizeDrugEffect(DrugRecord* record) {
    if (record == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    // Simulates a unit bolus on a scratch state with no infusion, so no patient's state is
    // involved.
    PKState s{};
    s.c1 = s.c2 = s.c3 = 1.0f;
    float best = 0.0f;
    for (int32_t k = 1; k <= PK_NORMALIZE_MAX_STEPS; ++k) {
        advancePKState(record, &s, PK_NORMALIZE_STEP_MIN);
        // The first fall in effect marks the peak as passed; NaN also ends the search, keeping the
        // best value so far.
        if (best > s.effect || std::isnan(s.effect)) break;
        best = s.effect;
        record->timeToPeak = static_cast<float>(k) * PK_NORMALIZE_STEP_MIN;
    }
    // Scales the peak of a unit bolus to 1: a peak of 0.25 gives a scale of 4. Without a positive
    // peak the scale is 0.
    record->effectScale = best > 0.0f ? 1.0f / best : 0.0f;
    // One byte longer than the field, so the name is terminated even when it fills the field.
    char name2[sizeof record->name2 + 1] = {};
    std::memcpy(name2, record->name2, sizeof record->name2);
    if (findInhaledAgent(name2) >= 0) record->effectScale = 1.0f;
    return 0;
}

int findInhaledAgent(const char* name) {
    if (name == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return -1;
    }
    for (int32_t i = 0; i < INHALED_AGENT_COUNT; ++i) {
        // The comparison includes the terminator, so only a full, case-sensitive match counts:
        // "ISO" does not find ISOFLURANE.
        if (std::strncmp(INHALED_AGENTS[i], name, sizeof INHALED_AGENTS[i]) == 0) return i;
    }
    return -1;
}

int initInhaledAgents(PatientPhysiology* patient) {
    int r = 0;
    for (const auto& agent : INHALED_AGENTS) {
        // Every agent is attempted even after a failure; the result is 0 only if all calls
        // returned 0.
        r |= administerDrugByName(patient, agent, DRUG_INFUSION_PER_KG, 0.0f);
    }
    return r;
}

ModelSlot* createPKDrugEntry(PatientPhysiology* patient, DrugId drugId, float* inputBuffer,
                             DrugStateEntry* stateEntry) {
    if (patient == nullptr || stateEntry == nullptr) {
        CS_ARGCHECK_TRACE(kPkSource);
        return nullptr;
    }
    DrugRecord* r = getPatientDrugRecord(patient, drugId);
    if (r == nullptr) return nullptr;
    ModelSlot* entry = createModelSlot();
    auto* s = new (std::nothrow) PKState{};
    // Either allocation may have failed alone, so both are released together.
    if (entry == nullptr || s == nullptr) {
        delete s;
        freeModelSlot(entry);
        return nullptr;
    }
    entry->type = 11;
    std::memcpy(entry->name, r->name, strnlen(r->name, sizeof r->name));
    entry->patient = patient;
    entry->workBuffer = inputBuffer;
    entry->parameters = reinterpret_cast<float*>(r);
    entry->states = reinterpret_cast<float*>(s);
    int32_t agent = findInhaledAgent(entry->name);
    if (agent < 0) {
        s->drugId = static_cast<int32_t>(drugId);
        // The slot's outputs pointer is not assigned here, and both step functions return -1 while
        // it is null.
        entry->step = pkDrugStep;
    } else {
        s->c1 = static_cast<float>(agent);
        entry->step = inhaledAgentStep;
    }
    std::memset(stateEntry->name, 0, sizeof stateEntry->name);
    std::memcpy(stateEntry->name, r->name, sizeof stateEntry->name);
    stateEntry->name[sizeof stateEntry->name - 1] = '\0';
    stateEntry->id = static_cast<int32_t>(drugId);
    return entry;
}

void freePKDrugEntry(ModelSlot* entry) {
    if (entry == nullptr) return;
    // The state was allocated by createPKDrugEntry and belongs to the slot, so it is deleted as a
    // PKState before the slot itself goes.
    delete pkStateOf(entry);
    entry->states = nullptr;
    entry->workBuffer = nullptr;  // the PK model's, shared by all entries
    freeModelSlot(entry);
}

}  // namespace com_kelmo::model
