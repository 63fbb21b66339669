/*
 * Advances the partial pressures of five anaesthetic agents through five compartments and
 * publishes the arterial and venous ones. Both phases reach the states through agentStates, so one
 * loop body serves every agent. computePhaseA copies states to outputs and integrates nothing;
 * computePhaseB takes one explicit Euler step on the states, which the outputs show only after the
 * next computePhaseA.
 */
#include "DAGModel.h"

#include <new>

namespace com_kelmo::model {

// The pointers lead straight into stateData, so writing through them changes the model. Their
// order must follow the fields of AgentStates: all are float*, so a swapped pair would still
// compile. Index 4 and any out-of-range index select halothane.
DAGModel::AgentStates DAGModel::agentStates(int32_t agent) {
    StateData& s = stateData;
    switch (agent) {
        case 0:
            return {&s.PAPN2O_S.value, &s.PVRN2O.value, &s.PMN2O.value, &s.PFN2O.value, &s.PVPN2O_S.value};
        case 1:
            return {&s.PAPISOFLURANE_S.value, &s.PVRISOFLURANE.value, &s.PMISOFLURANE.value, &s.PFISOFLURANE.value,
                    &s.PVPISOFLURANE_S.value};
        case 2:
            return {&s.PAPSEVOFLURANE_S.value, &s.PVRSEVOFLURANE.value, &s.PMSEVOFLURANE.value,
                    &s.PFSEVOFLURANE.value, &s.PVPSEVOFLURANE_S.value};
        case 3:
            return {&s.PAPENFLURANE_S.value, &s.PVRENFLURANE.value, &s.PMENFLURANE.value, &s.PFENFLURANE.value,
                    &s.PVPENFLURANE_S.value};
        default:
            return {&s.PAPHALOTHANE_S.value, &s.PVRHALOTHANE.value, &s.PMHALOTHANE.value, &s.PFHALOTHANE.value,
                    &s.PVPHALOTHANE_S.value};
    }
}

void DAGModel::computePhaseA() {
    OutputData& o = outputData;
    const InputData& in = inputData;
    float* const arterial[AGENT_COUNT] = {&o.PAPN2O.value, &o.PAPISOFLURANE.value, &o.PAPSEVOFLURANE.value,
                                          &o.PAPENFLURANE.value, &o.PAPHALOTHANE.value};
    float* const venous[AGENT_COUNT] = {&o.PVPN2O.value, &o.PVPISOFLURANE.value, &o.PVPSEVOFLURANE.value,
                                        &o.PVPENFLURANE.value, &o.PVPHALOTHANE.value};
    const float alveolar[AGENT_COUNT] = {in.PAN2O.value, in.PAISO.value, in.PASEVO.value, in.PAENFL.value,
                                         in.PAHALO.value};
    // Cleared on each call because the loop adds to it; otherwise the total would grow from tick
    // to tick.
    o.PAAATOTAL.value = 0.0f;
    for (int32_t k = 0; k < AGENT_COUNT; ++k) {
        const AgentStates st = agentStates(k);
        *arterial[k] = *st.arterial;
        o.PAAATOTAL.value += alveolar[k];
        *venous[k] = *st.venous;
    }
}

void DAGModel::computePhaseB() {
    InputData& in = inputData;
    const ParameterData& p = parameterData;
    // Seconds per sub-step: a 12 ms period with one sub-step gives 0.012.
    const float dt = static_cast<float>(getPeriodMs()) / (static_cast<float>(getSubStepsPerTick()) * 1000.0f);
    // The limited value is written back to the input, and the shunt fraction below is computed
    // from it.
    in.PEEP.value = clampRespiratoryPeep(in.PEEP.value);
    const float s = effectiveShuntFraction(in.SF.value, in.PEEP.value);
    const float alveolar[AGENT_COUNT] = {in.PAN2O.value, in.PAISO.value, in.PASEVO.value, in.PAENFL.value,
                                         in.PAHALO.value};

    // k must mean the same agent in alveolar, agentStates and the rows of kAgentPartition.
    for (int32_t k = 0; k < AGENT_COUNT; ++k) {
        const AgentStates st = agentStates(k);
        // The old pressures are copied first, so the updates below don't depend on their order.
        // Example for the arterial pool: alveolar 10, venous 0 and s = 0.02 mix to 9.8 mmHg; from
        // 0, with flow 83.3, volume 1501 and dt 0.012, it rises by about 0.0065 mmHg.
        const float pap = *st.arterial;
        const float pvr = *st.vesselRich;
        const float pm = *st.muscle;
        const float pf = *st.fat;
        const float pvp = *st.venous;
        // Venous return of agent, as pressure x flow: the outflows minus what the pool holds.
        const float ret = (pap - pvp) * in.FAPOUT.value + (pvr - pvp) * in.FVROUT.value +
                          (pm - pvp) * in.FMOUT.value + (pf - pvp) * in.FFOUT.value;
        // Lung capillary outflow: alveolar pressure mixed with the shunted venous blood.
        const float pmix = alveolar[k] * (1.0f - s) + pvp * s;
        *st.arterial += (pmix - pap) * in.FAP.value * dt / in.VAP.value;
        // Tissue capacity = partition * tissue volume + blood volume, ml.
        *st.vesselRich += (pap - pvr) * in.FVR.value * dt / (kAgentPartition[k][1] * p.VTVRG.value + in.VVR.value);
        *st.muscle += (pap - pm) * in.FM.value * dt / (kAgentPartition[k][2] * p.VTMG.value + in.VM.value);
        *st.fat += (pap - pf) * in.FF.value * dt / (kAgentPartition[k][3] * p.VTFG.value + in.VF.value);
        *st.venous += ret * dt / in.VVP.value;
    }
}

// Returns null when the allocation fails, instead of throwing.
BaseModel* createDAGModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) DAGModel(uid, execution);
}

}  // namespace com_kelmo::model
