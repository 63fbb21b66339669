// Beat source: every 12 ms, the atrial pacemaker, the AV conduction timer, the ventricular
// escape timer and an external pacemaker with capture delay turn the rhythm code and heart rate
// of the rhythm model into individual atrial and ventricular beats, with random premature
// ventricular beats. Publishes the ECG beat shape type playing in each chamber (0..55), the time
// since each beat started (ms; exactly 0 on the step a beat starts, -1 when none), the periods,
// a beat counter per chamber (0..1023), the ventricular ECG timing and a pulse wave (0..100).
// Model type 1.
//
// Every timer advances in whole steps of 12 ms from multiples of 12, so the exact float
// comparisons of the rules hold.
#pragma once

#include "BaseModel.h"
#include "ModelVariable.h"
#include "Models.h"

#include <cstdint>
#include <limits>

namespace com_kelmo::model {

class CRBSModel : public BaseModel {
public:
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<float> PACING{this, "PACING", 0.0f};               // stimulus of a pacer on the mannequin
        ModelVariable<float> PACINGCAPCTRL{this, "PACINGCAPCTRL", 50.0f}; // capture threshold
        ModelVariable<float> PACINGCURRENT{this, "PACINGCURRENT", 0.0f}; // current of the simulated pacer
        ModelVariable<float> PACINGRATE{this, "PACINGRATE", 0.0f};       // pulses/min
        ModelVariable<int> RHYTHM{this, "RHYTHM", 0};                    // phase B list
        ModelVariable<float> HR{this, "HR", 72.0f};                      // phase B list, beats/min
        // Percent; NaN unless forced by an override.
        ModelVariable<float> PVCPROBABILITY{this, "PVCPROBABILITY", std::numeric_limits<float>::quiet_NaN()};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<int> ABEAT_S{this, "ABEAT_S", 0};
        ModelVariable<float> ABEATTIME_S{this, "ABEATTIME_S", 0.0f};
        ModelVariable<float> ABEATPERIOD_S{this, "ABEATPERIOD_S", 0.0f};
        ModelVariable<float> ABEATSEGMENT{this, "ABEATSEGMENT", 0.0f};  // atrial interval
        ModelVariable<float> AVBEATTIME{this, "AVBEATTIME", -1.0f};
        ModelVariable<float> AVBEATPERIOD{this, "AVBEATPERIOD", 0.0f};
        ModelVariable<float> AVBEATSEGMENT{this, "AVBEATSEGMENT", 0.0f};  // AV delay
        ModelVariable<int> AVBEATCOUNT{this, "AVBEATCOUNT", 0};
        ModelVariable<int> VBEAT_S{this, "VBEAT_S", 7};
        ModelVariable<float> VBEATTIME_S{this, "VBEATTIME_S", -1.0f};
        ModelVariable<float> VBEATPERIOD_S{this, "VBEATPERIOD_S", 0.0f};
        ModelVariable<float> VBEATSEGMENT{this, "VBEATSEGMENT", 0.0f};  // escape interval, -1 none
        ModelVariable<float> VBEATRATE_S{this, "VBEATRATE_S", 0.0f};
        ModelVariable<int> PACINGDELAY{this, "PACINGDELAY", -1};  // -1 armed, >= 0 counting, -2 fired
        ModelVariable<float> PACINGTIME{this, "PACINGTIME", 0.0f};
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<int> ABEAT{this, "ABEAT", 0};
        ModelVariable<int> VBEAT{this, "VBEAT", 7};
        ModelVariable<float> ABEATTIME{this, "ABEATTIME", 0.0f};
        ModelVariable<float> VBEATTIME{this, "VBEATTIME", -1.0f};
        ModelVariable<float> VBEATRATE{this, "VBEATRATE", 0.0f};
        ModelVariable<float> ABEATPERIOD{this, "ABEATPERIOD", 0.0f};
        ModelVariable<float> VBEATPERIOD{this, "VBEATPERIOD", 0.0f};
        ModelVariable<float> PLETH{this, "PLETH", 0.0f};
        ModelVariable<int> ABEATCLK{this, "ABEATCLK", 0};
        ModelVariable<int> VBEATCLK{this, "VBEATCLK", 0};
        ModelVariable<int> VIXECGTIMING{this, "VIXECGTIMING", 0};
        ModelVariable<float> PVCPROBABILITY{this, "PVCPROBABILITY", 0.0f};
    };

    CRBSModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_CRBS; }
    const char* getName() override { return "CRBS"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    void computePhaseA() override;
    void computePhaseB() override;

    InputData inputData;
    StateData stateData;
    OutputData outputData;
    float plethBase = 0.0f;  // pulse wave at the start of the current ventricular beat

private:
    void atrialStep(int rhythm, float hr);
    void avStep(int rhythm, float hr);
    void pacerStep();
    void conductionStep(int rhythm, float hr);
    void escapeStep(int rhythm, float hr);
    void prematureStep(int rhythm, float hr);
    void startVentricularBeat();
};

// 0 for a type above 55, else the duration (ms) of the beat shape of that type at that rate.
float crbsBeatDuration(int type, float rate);
// 0 for a type above 55, else the beat type's contraction factor.
float crbsBeatContractionFactor(int type);

// Factory entry (model type 1).
BaseModel* createCRBSModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
