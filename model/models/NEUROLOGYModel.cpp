/*
 * Phase A derives both pupils from one morphine level and both eyelids from one blink decision, so
 * left and right differ only through their pupil modes. Everything is recomputed from the current
 * inputs on each run.
 */
#include "NEUROLOGYModel.h"

#include <cmath>
#include <new>

namespace com_kelmo::model {

namespace {

constexpr float kMorphineHalfEffect = 0.06666667f;  // level of half the narrowing

}  // namespace

float morphinePupilDiameter(float m) {
    float b = 0.0f;
    // Keeps zero out of the division and negative levels out of the fractional power, which would
    // give NaN.
    if (m > 0.0f) {
        // b = -0.19 / ((m50 / m)^4.5 + 1), each step rounded to single precision
        const float q = kMorphineHalfEffect / m;
        // At m = 0.06666667 x is 1, so b is -0.095 and the diameter 3.75 mm.
        const float x = static_cast<float>(std::pow(static_cast<double>(q), 4.5));
        b = -0.19f / (x + 1.0f);
    }
    return (b + 0.47f) * 10.0f;
}

void NEUROLOGYModel::computePhaseA() {
    const InputData& in = inputData;
    const ParameterData& p = parameterData;
    OutputData& o = outputData;
    const float d = morphinePupilDiameter(in.MORPHINEC.value);
    // Any mode but 2 writes 0, not the resting diameter.
    o.EYESPDL.value = in.PUPILDIAMODEL.value == 2 ? d : 0.0f;
    o.EYESPDR.value = in.PUPILDIAMODER.value == 2 ? d : 0.0f;
    // The limits are inclusive: 3 breaths of 500 ml make exactly 1500 and still allow blinking.
    const bool blink = in.FN.value * in.VTN.value >= p.EYEVT.value && in.BLOCKADE.value <= p.EYENMB.value &&
                       in.SAO2.value >= p.EYESPO2.value;
    o.EYESBML.value = blink ? 1 : 0;
    o.EYESBMR.value = blink ? 1 : 0;
}

BaseModel* createNEUROLOGYModel(int32_t uid, const ModelExecutionSpec& execution) {
    return new (std::nothrow) NEUROLOGYModel(uid, execution);
}

}  // namespace com_kelmo::model
