#include "MOBModel.h"

#include "PatientPhysiology.h"

#include <new>

namespace com_kelmo::model {

namespace {
constexpr int32_t EFFECT_SITE_LEVEL = 3;  // value kind of a drug's live state
}

const MobDrugRow MOB_DRUG_TABLE[5] = {
    {"lidocaine", 0.75f}, {"procainamide", 0.75f}, {"verapamil", 0.07f}, {"bretylium", 2.5f}, {"amiodarone", 5.0f},
};

MOBModel::MOBModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {
    stateGuard.watch(&stateData);
}

void MOBModel::computePhaseB() {
    const ParameterData& p = parameterData;
    const InputData& in = inputData;
    // A sensitivity of 0 or below would divide by zero or turn the index over: no update.
    if (!(in.CIISENS.value > 0.0f)) {
        return;
    }
    stateGuard.save();
    // Heart period P = 60 / HR (s); systolic time S from TVSMIN at HPMIN to TVSMAX at HPMAX.
    const float period = 60.0f / in.HR.value;
    float systole = 0.0f;
    if (period <= p.HPMIN.value) {
        systole = p.TVSMIN.value;
    } else if (period >= p.HPMAX.value) {
        systole = p.TVSMAX.value;
    } else {
        systole = p.TVSMIN.value +
                  (p.TVSMAX.value - p.TVSMIN.value) / (p.HPMAX.value - p.HPMIN.value) * (period - p.HPMIN.value);
    }
    // Supply = CaO2 x DCOPP x diastolic time; work = CO x MAP, at least DO2MIN.
    const float supply = in.CAPO2.value * in.DCOPP.value * (period - systole);
    float work = in.CO.value * in.MAP.value;
    if (work < p.DO2MIN.value) {
        work = p.DO2MIN.value;
    }
    // Pressure factor B >= 1 outside MAPMIN..MAPMAX.
    float b = 1.0f;
    if (in.MAP.value <= p.MAPMIN.value) {
        b = 1.0f - p.FPS.value * (in.MAP.value - p.MAPMIN.value);
    } else if (in.MAP.value >= p.MAPMAX.value) {
        b = (in.MAP.value - p.MAPMAX.value) * p.FPS.value + 1.0f;
    }
    // Raw index T = NI / B x supply / work / CIISENS, at least P_MOB_CII_MIN.
    float raw = p.NI.value / b * (supply / work) / in.CIISENS.value;
    if (raw < p.P_MOB_CII_MIN.value) {
        raw = p.P_MOB_CII_MIN.value;
    }
    float drugs = 0.0f;
    for (const MobDrugRow& row : MOB_DRUG_TABLE) {
        if (row.divisor == 0.0f) {
            continue;
        }
        float level = 0.0f;
        if (readPatientDrugState(patient, row.name, EFFECT_SITE_LEVEL, &level) != 0) {
            level = 0.0f;
        }
        drugs += level / row.divisor;
    }
    const float u = (drugs + 1.0f) * raw;
    stateData.CII_S.value = (1.0f - in.CIIAVG.value) * u + in.CIIAVG.value * stateData.CII_S.value;
    stateGuard.keep("MOB");
}

BaseModel* createMOBModel(int32_t uid, const ModelExecutionSpec& execution) { return new (std::nothrow) MOBModel(uid, execution); }

}  // namespace com_kelmo::model
