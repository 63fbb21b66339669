// CTGModel: the cardiotocograph of a maternal-fetal patient (model type 23, "CTG"; 12 ms).
// Four times a second it takes one sample: the fetal heart rate as the selected fetal probe
// records it (with signal dropouts, or the mother's pulse when the probe picks that up), the
// maternal heart rate, and, every fourth sample, the uterine activity from the catheter or the
// tocodynamometer. Every value is a small integer; 255 means no data. The last five minutes of
// fetal samples raise the low, high and no-data alarms (FHR_ALARM bits 2, 4 and 1), and at whole
// seconds the model schedules the maternal cuff and oximeter readings and the probe reports a
// CTG monitor prints beside the trace.
#pragma once

#include "BaseModel.h"
#include "Models.h"
#include "ModelVariable.h"

#include <cstdint>

namespace com_kelmo::model {

// FHR_ALARM bits.
constexpr int32_t CTG_ALARM_NO_DATA = 1;
constexpr int32_t CTG_ALARM_LOW = 2;
constexpr int32_t CTG_ALARM_HIGH = 4;

// Samples kept for the alarms: five minutes at four samples a second.
constexpr uint32_t CTG_HISTORY_SIZE = 1200;

// The model's working record: copied as a whole with the model's groups, never shared.
struct CtgWorkingRecord {
    uint8_t fhrHistory[CTG_HISTORY_SIZE] = {};  // fetal samples, oldest overwritten first
    uint32_t historyNext = 0;
    uint32_t historyCount = 0;
    float hrSum = 0.0f;  // HR_INSTANT_F summed over the ticks since the last sample
    uint32_t hrCount = 0;
    uint32_t tickCount = 0;     // ticks seen (not counting frozen ones)
    float sampleTime = 0.0f;    // s, model time of the last sample
    int32_t sampleCounter = -1;
    uint32_t uaPhase = 0;       // 0..3; the uterine value is taken at 0
    int32_t fetalSample = 0;    // the last sample's values, 0..P_CTG_MAX_DATA or no data
    int32_t maternalSample = 0;
    int32_t uterineSample = 0;
    int32_t probeReportDelay = 0;   // whole seconds left before a changed probe is reported
    int32_t lastProbeReport = -1;   // s of the last probe report, -1 before the first
    int32_t lastFhrProbe = -1;      // probes of the last probe report
    int32_t lastUaProbe = -1;
    bool fhrVisible = false;        // the once-a-second dropout decision
    int32_t lastCuffReport = -99999999;      // s
    int32_t lastOximeterReport = -99999999;  // s
};

class CTGModel : public BaseModel {
public:
    class InputData : public ModelDataGroup {
    public:
        ModelVariable<int> FHR_PROBE{this, "FHR_PROBE", 1};  // 0 none, 1 external, 2 internal
        ModelVariable<float> FHR_PROBE_SIGNAL_LOST{this, "FHR_PROBE_SIGNAL_LOST", 0.0f};  // %
        ModelVariable<float> FHR_HW_PROBE_SIGNAL_LOST{this, "FHR_HW_PROBE_SIGNAL_LOST", 0.0f};  // %
        ModelVariable<bool> MHR_FHR_COINCIDENCE{this, "MHR_FHR_COINCIDENCE", false};  // records the mother
        ModelVariable<int> MHR_PROBE{this, "MHR_PROBE", 2};  // maternal channel recorded only when 1
        ModelVariable<int> UA_PROBE{this, "UA_PROBE", 1};    // 0 none, 1 toco, 2 catheter
        ModelVariable<bool> UA_PROBE_SIGNAL_LOST{this, "UA_PROBE_SIGNAL_LOST", false};
        ModelVariable<int> TOCO_OFFSET{this, "TOCO_OFFSET", 0};  // added to the external signal
        ModelVariable<int> FHR_ALARM_HIGH{this, "FHR_ALARM_HIGH", 160};  // beats/min
        ModelVariable<int> FHR_ALARM_LOW{this, "FHR_ALARM_LOW", 120};    // beats/min
        ModelVariable<int> MSPO2_PROBE{this, "MSPO2_PROBE", 0};  // 1: maternal oximeter on
        ModelVariable<int> MNIBP_PROBE{this, "MNIBP_PROBE", 0};  // 1: maternal cuff on
        ModelVariable<int> VITAL_FREQUENCY_MNIBP{this, "VITAL_FREQUENCY_MNIBP", 0};  // interval code
        ModelVariable<int> VITAL_FREQUENCY_MSPO2{this, "VITAL_FREQUENCY_MSPO2", 0};
        ModelVariable<float> HR_INSTANT_F{this, "HR_INSTANT_F", 140.0f};  // fetal rate, beats/min
        ModelVariable<int> IUP_F{this, "IUP_F", 10};  // mmHg
        ModelVariable<int> TUA_F{this, "TUA_F", 10};
        ModelVariable<int> HRPM{this, "HRPM", 72};    // maternal rate, beats/min
        ModelVariable<float> SBP{this, "SBP", 120.0f};  // maternal pressures, mmHg
        ModelVariable<float> DBP{this, "DBP", 80.0f};
        ModelVariable<float> MAP{this, "MAP", 78.101f};
        ModelVariable<float> SPO2PM{this, "SPO2PM", 98.0f};  // %
        ModelVariable<bool> BABY_DELIVERED{this, "BABY_DELIVERED", false};
        ModelVariable<bool> PATIENT_IN_POSTPARTUM{this, "PATIENT_IN_POSTPARTUM", false};
        ModelVariable<int> DELIVERY_TYPE{this, "DELIVERY_TYPE", 0};
    };
    class StateData : public ModelDataGroup {
    public:
        ModelVariable<float> MHRPREVIOUSMHP_S{this, "MHRPREVIOUSMHP_S", 0.0f};  // maternal beat period, s
        ModelVariable<float> MHRCOINCIDENCEPREVIOUSMHP_S{this, "MHRCOINCIDENCEPREVIOUSMHP_S", 0.0f};  // s
        ModelVariable<int> CURRENTFHRSTATE_S{this, "CURRENTFHRSTATE_S", 0};  // -1 normal, 1 none, 2 maternal
        ModelVariable<float> NODATAFHRDURATION_S{this, "NODATAFHRDURATION_S", 0.0f};  // samples left
        ModelVariable<float> NODATAFHRLOSSRATIO_S{this, "NODATAFHRLOSSRATIO_S", 0.0f};  // dropout chance
    };
    class OutputData : public ModelDataGroup {
    public:
        ModelVariable<int> FHR_ALARM{this, "FHR_ALARM", 0};
        ModelVariable<int> CTG_CLK{this, "CTG_CLK", 0};  // sample counter
        ModelVariable<int> CTG_FHR{this, "CTG_FHR", 255};
        ModelVariable<int> CTG_MHR{this, "CTG_MHR", 255};
        ModelVariable<int> CTG_UA{this, "CTG_UA", 255};
        ModelVariable<int> CTG_VSCLK{this, "CTG_VSCLK", 0};  // s of the last vital-sign report
        ModelVariable<int> CTG_VSSYS{this, "CTG_VSSYS", 0};  // -1: not in the report
        ModelVariable<int> CTG_VSDIA{this, "CTG_VSDIA", 0};
        ModelVariable<int> CTG_VSMEAN{this, "CTG_VSMEAN", 0};
        ModelVariable<int> CTG_VSSPO2{this, "CTG_VSSPO2", 0};
        ModelVariable<int> CTG_VSPULSE{this, "CTG_VSPULSE", 0};
        ModelVariable<int> CTG_VSPROBE{this, "CTG_VSPROBE", 0};
    };
    class ParameterData : public ModelDataGroup {
    public:
        ModelVariable<int> P_CTG_MAX_DATA{this, "P_CTG_MAX_DATA", 255};  // highest recordable value
        ModelVariable<int> P_CTG_NO_DATA{this, "P_CTG_NO_DATA", 255};
    };

    CTGModel(int32_t uid, const ModelExecutionSpec& execution) : BaseModel(uid, execution) {}

    int getType() override { return MODEL_CTG; }
    const char* getName() override { return "CTG"; }
    ModelDataGroup* getInputData() override { return &inputData; }
    ModelDataGroup* getOutputData() override { return &outputData; }
    ModelDataGroup* getStateData() override { return &stateData; }
    ModelDataGroup* getParameterData() override { return &parameterData; }
    void computePhaseA() override;
    void computePhaseB() override {}

    // Alarm bits of the stored history, walked from the newest sample (age 0): a no-data sample
    // younger than 720 counts as missing; any other sample below `low` and younger than 240
    // counts as low, above `high` and younger than 1200 as high. Bit 1: missing >= 360 (half of
    // 3 minutes), bit 2: low >= 120 (half of 1 minute), bit 4: high >= 600 (half of 5 minutes).
    int32_t classifyFhrHistory(int32_t high, int32_t low) const;
    // Appends one sample to the history (values outside 0..255 saturate).
    void pushFhrHistory(int32_t value);

    InputData inputData;
    StateData stateData;
    OutputData outputData;
    ParameterData parameterData;
    CtgWorkingRecord work;

private:
    bool monitorable() const;
    int32_t clampSample(int64_t v) const;
    int32_t walkPulse(float* period, float spread);
    void reportVitalSigns(int32_t s);
};

// Seconds between maternal readings for an interval code: 1..9 give 60, 120, 180, 300, 600, 900,
// 1800, 3600 and 5400; any other code -1 (a reading at every whole minute).
int32_t vitalIntervalSeconds(int32_t code);

// Factory entry (model type 23).
BaseModel* createCTGModel(int32_t uid, const ModelExecutionSpec& execution);

}  // namespace com_kelmo::model
