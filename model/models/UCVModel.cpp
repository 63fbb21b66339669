// The circulation model's life cycle and the fixed order of work inside one 0.5 ms sub-step.
#include "UCVModel.h"

#include <new>

namespace com_kelmo::model {

namespace {
constexpr float DT = 0.0005f;
}

UCVModel::UCVModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
}

void UCVModel::initialize() {
    StateData& st = stateData;
    // A fluid given over a duration while the patient was opened and not yet started lives in the
    // states only (rate and steps left; the patient's values never held it). The first start loads
    // the states from those values, so what was given before it is carried across. Later
    // initialisations (after a snapshot's restore) load the states the snapshot holds, the
    // administrations under way included.
    const bool firstStart = initialBloodVolume < 0.0f;
    ModelVariable<float>* const given[6][2] = {{&st.VOLCRYSTALI, &st.DURCRYSTALI}, {&st.VOLCOLI, &st.DURCOLI},
                                               {&st.VOLBL, &st.DURBL},             {&st.VOLFL, &st.DURFL},
                                               {&st.VOLPRBCI, &st.DURPRBCI},       {&st.VOLWBI, &st.DURWBI}};
    float before[6][2] = {};
    for (int i = 0; i < 6; ++i) {
        before[i][0] = given[i][0]->value;
        before[i][1] = given[i][1]->value;
    }
    BaseModel::initialize();
    if (firstStart) {
        for (int i = 0; i < 6; ++i) {
            if (!(before[i][0] > 0.0f && before[i][1] > 0.0f)) continue;
            given[i][0]->value = before[i][0];
            given[i][1]->value = before[i][1];
        }
    }
    OutputData& out = outputData;
    // Beat trackers from the loaded outputs, so the first beat compares with the last one shown.
    st.SABP.value = out.SBP.value;
    st.DABP.value = out.DBP.value;
    st.SPABP.value = out.SPAP.value;
    st.DPABP.value = out.DPAP.value;
    artLineMax = out.SBP.value;
    artLineMin = out.DBP.value;
    paLineMax = out.SPAP.value;
    paLineMin = out.DPAP.value;
    artLineMap = st.MAP_S.value;
    out.COPM.value = out.CO.value * 60.0f / 1000.0f;
    out.EXT_ELVMINCONT.value = parameterData.ELVMIN.value;
    out.DCOPP.value = out.COPP.value;
    out.CPRCOPP.value = out.COPP.value;
    out.EXT_FVAD.value = out.FVAD.value;
    activeElastanceKnown = false;
    complianceFactorKnown = false;
    // The fluid balance counts from the first start of this model, across re-initialisations.
    if (initialBloodVolume < 0.0f) {
        initialBloodVolume = totalBloodVolume();
    }
}

void UCVModel::computePhaseA() {
    // The states are saved at the start of a tick and checked after its last sub-step: a
    // non-finite state puts the whole tick's states back, and the outputs computed from it are
    // repaired by the engine before they are published.
    if (subStep == 0) {
        stateGuard.save();
    }
    computeElastances();
    if (subStep == 0) {
        estimateLvElastance();
    }
    computePressures();
    computeFlows();
    copyPhaseAOutputs();
    if (inputData.RRCLK.value != lastBreathClock) {
        breathTime = 0.0f;
        lastBreathClock = inputData.RRCLK.value;
    }
    const float b = inputData.VBEATPERIOD.value / 1000.0f;  // s since the ventricular beat began
    const float a = inputData.ABEATPERIOD.value / 1000.0f;  // s since the atrial beat began
    arterialLine(b);
    pulmonaryLine(b);
    centralVenousLine(a);
    breathTime += DT;
    coronaryPerfusion();
    if (newBeat()) {
        handleBeat();
    }
    computeDerivedOutputs();
    assistDevice();
}

void UCVModel::computePhaseB() {
    integrateVolumes();
    updateFiltersAndHaematocrit();
    if (subStep + 1 >= static_cast<uint32_t>(getSubStepsPerTick())) {
        stateGuard.keep("ucv");
    }
}

BaseModel* createUCVModel(int32_t uid, const ModelExecutionSpec& execution) { return new (std::nothrow) UCVModel(uid, execution); }

}  // namespace com_kelmo::model
