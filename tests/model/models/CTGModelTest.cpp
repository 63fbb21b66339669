// The CTG model driven alone, one engine tick at a time, with the system's generator seeded:
// sampling cadence, the uterine channel, the fetal channel's states, gaps and dropouts, the
// alarms on synthetic histories, and the vital-sign and probe report schedule.
#include "CTGModel.h"

#include "LogCapture.h"
#include "ModelTestSupport.h"
#include "ORVATime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ctg_model_test {

using namespace com_kelmo::model;

namespace {

constexpr int kNoData = 255;
constexpr int kTicksPerSecond = 250;  // 3 s = 250 ticks of 12 ms

struct Ctg {
    CTGModel model{21, ModelExecutionSpec{1, 1}};

    Ctg() { orvaSrand(3); }
    CTGModel::InputData& in() { return model.inputData; }
    const CTGModel::OutputData& out() const { return model.outputData; }
    // One tick; true when it took a sample.
    bool tick() {
        const int before = model.work.sampleCounter;
        modeltest::runTick(model);
        return model.work.sampleCounter != before;
    }
    // Ticks until the next sample has been taken.
    void nextSample() {
        for (int i = 0; i < 100; ++i) {
            if (tick()) return;
        }
        ADD_FAILURE() << "no sample within 100 ticks";
    }
    void samples(int n) {
        for (int i = 0; i < n; ++i) nextSample();
    }
};

size_t groupSize(ModelDataGroup* group) {
    std::vector<ModelData*> vars;
    group->listData(&vars);
    return vars.size();
}

TEST(CTGModel, IdentityGroupsAndIntervalCodes) {
    CTGModel model{21, ModelExecutionSpec{1, 1}};
    EXPECT_EQ(model.getType(), 23);
    EXPECT_STREQ(model.getName(), "CTG");
    EXPECT_EQ(model.getPeriodMs(), 12);
    EXPECT_EQ(groupSize(model.getInputData()), 25u);
    EXPECT_EQ(groupSize(model.getStateData()), 5u);
    EXPECT_EQ(groupSize(model.getOutputData()), 12u);
    EXPECT_EQ(groupSize(model.getParameterData()), 2u);
    const int32_t expected[] = {-1, 60, 120, 180, 300, 600, 900, 1800, 3600, 5400, -1, -1};
    for (int32_t code = 0; code < 12; ++code) EXPECT_EQ(vitalIntervalSeconds(code), expected[code]) << code;
    EXPECT_EQ(vitalIntervalSeconds(-3), -1);
    BaseModel* made = createCTGModel(21, ModelExecutionSpec{1, 1});
    ASSERT_NE(made, nullptr);
    delete made;
}

// A sample at the first tick, the next once half a second has passed, then one every quarter
// second of model time (20 or 21 ticks); the uterine value is taken on every fourth sample.
TEST(CTGModel, SamplesFourTimesASecondAndUterineActivityOnceASecond) {
    Ctg c;
    std::vector<int> sampleTicks;
    for (int t = 1; t <= 5000; ++t) {
        if (c.tick()) sampleTicks.push_back(t);
    }
    ASSERT_GE(sampleTicks.size(), 6u);
    EXPECT_EQ(std::vector<int>(sampleTicks.begin(), sampleTicks.begin() + 6), (std::vector<int>{1, 42, 63, 84, 105, 125}));
    EXPECT_EQ(sampleTicks.size(), 240u);  // 60 s
    for (size_t i = 2; i < sampleTicks.size(); ++i) {
        const int gap = sampleTicks[i] - sampleTicks[i - 1];
        EXPECT_TRUE(gap == 20 || gap == 21) << i;
    }
    EXPECT_EQ(c.out().CTG_CLK.value, 239);

    Ctg u;
    u.nextSample();  // sample 0 takes the uterine value
    EXPECT_EQ(u.out().CTG_UA.value, 10);
    u.in().TUA_F.value = 40;
    for (int sample = 1; sample <= 8; ++sample) {
        u.nextSample();
        EXPECT_EQ(u.out().CTG_CLK.value, sample);
        EXPECT_EQ(u.out().CTG_UA.value, sample < 4 ? 10 : sample < 8 ? 40 : 55) << sample;
        if (sample == 4) u.in().TUA_F.value = 55;
    }
}

TEST(CTGModel, UterineChannelTable) {
    struct Case {
        const char* what;
        int probe, iup, tua, offset;
        bool lost, delivered, postpartum;
        int deliveryType, expected;
    };
    const Case cases[] = {
        {"toco", 1, 30, 20, 0, false, false, false, 0, 20},
        {"toco with offset", 1, 30, 20, 15, false, false, false, 0, 35},
        {"catheter", 2, 30, 20, 15, false, false, false, 0, 30},
        {"no probe", 0, 30, 20, 0, false, false, false, 0, kNoData},
        {"signal lost", 1, 30, 20, 0, true, false, false, 0, 0},
        {"baby delivered", 2, 30, 20, 0, false, true, false, 0, 0},
        {"postpartum", 1, 30, 20, 0, false, false, true, 0, kNoData},
        {"delivery type 4", 1, 30, 20, 0, false, false, false, 4, kNoData},
        {"negative offset", 1, 30, 20, -50, false, false, false, 0, 0},
        {"above the range", 1, 30, 120, 200, false, false, false, 0, 255},
        {"offset at the integer limit", 1, 30, 120, 2147483647, false, false, false, 0, 255},
        {"other probe codes read the toco", 7, 30, 20, 0, false, false, false, 0, 20},
    };
    for (const Case& k : cases) {
        Ctg c;
        c.in().UA_PROBE.value = k.probe;
        c.in().IUP_F.value = k.iup;
        c.in().TUA_F.value = k.tua;
        c.in().TOCO_OFFSET.value = k.offset;
        c.in().UA_PROBE_SIGNAL_LOST.value = k.lost;
        c.in().BABY_DELIVERED.value = k.delivered;
        c.in().PATIENT_IN_POSTPARTUM.value = k.postpartum;
        c.in().DELIVERY_TYPE.value = k.deliveryType;
        c.nextSample();
        EXPECT_EQ(c.out().CTG_UA.value, k.expected) << k.what;
    }
}

// The fetal trace: a gap at the first sample (the channel state changes), then the average of
// HR_INSTANT_F over the ticks since the last sample, at most 250; 255 when the fetus is not
// monitorable; no probe fills the history with the middle of the alarm band.
TEST(CTGModel, FetalChannelAveragesCapsAndMarksStateChangesWithAGap) {
    Ctg c;
    c.nextSample();
    EXPECT_EQ(c.out().CTG_FHR.value, kNoData);
    EXPECT_EQ(c.model.stateData.CURRENTFHRSTATE_S.value, -1);
    // Alternating 130 and 151 per tick: the sample holds the truncated average.
    for (int i = 0; i < 400; ++i) {
        c.in().HR_INSTANT_F.value = (i % 2 == 0) ? 130.0f : 151.0f;
        if (c.tick() && i > 50) {
            const int fhr = c.out().CTG_FHR.value;
            EXPECT_TRUE(fhr == 140 || fhr == 139 || fhr == 141) << fhr;
        }
    }
    c.in().HR_INSTANT_F.value = 260.0f;
    c.samples(2);
    EXPECT_EQ(c.out().CTG_FHR.value, 250);
    c.in().HR_INSTANT_F.value = 0.0f;
    c.samples(2);
    EXPECT_EQ(c.out().CTG_FHR.value, 0);

    c.in().HR_INSTANT_F.value = 140.0f;
    c.in().BABY_DELIVERED.value = true;
    c.samples(8);
    EXPECT_EQ(c.out().CTG_FHR.value, kNoData);
    EXPECT_EQ(c.out().FHR_ALARM.value, 0);

    Ctg none;
    none.in().FHR_PROBE.value = 0;
    none.in().HR_INSTANT_F.value = 80.0f;  // would be low
    none.in().FHR_ALARM_LOW.value = 110;
    none.in().FHR_ALARM_HIGH.value = 171;
    none.samples(600);
    EXPECT_EQ(none.out().CTG_FHR.value, kNoData);
    EXPECT_EQ(none.out().FHR_ALARM.value, 0);
    EXPECT_EQ(none.model.stateData.CURRENTFHRSTATE_S.value, 0);  // left as it was
    EXPECT_EQ(none.model.work.historyCount, 600u);
    for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(none.model.work.fhrHistory[i], 140) << i;
}

// With the hardware reporting the probe lost (100 %), the fetal rate is hidden from the next
// whole second on; until then the last once-a-second decision holds.
TEST(CTGModel, ALostProbeHidesTheFetalRateFromTheNextWholeSecond) {
    Ctg c;
    c.in().FHR_PROBE_SIGNAL_LOST.value = 5.0f;  // a light loss: mostly visible
    c.samples(401);  // ends at sample 400, a whole second
    int visible = 0;
    for (int i = 0; i < 400; ++i) {
        c.nextSample();
        if (c.out().CTG_FHR.value != kNoData) ++visible;
    }
    EXPECT_GT(visible, 300);
    // Sample 801 (published clock 800, a whole second) took the last light-loss decision; the
    // switch comes before sample 802.
    c.nextSample();
    ASSERT_EQ(c.out().CTG_CLK.value, 801);
    c.in().FHR_HW_PROBE_SIGNAL_LOST.value = 100.0f;
    std::vector<int> next;
    for (int i = 0; i < 3; ++i) {
        c.nextSample();
        next.push_back(c.out().CTG_FHR.value);
    }
    // Samples 802 and 803 follow the last decision; 804's published clock is 803: not yet whole.
    EXPECT_EQ(next, (std::vector<int>{140, 140, 140}));
    // From sample 805 (published clock 804) every sample is hidden.
    for (int i = 0; i < 2400; ++i) {
        c.nextSample();
        ASSERT_EQ(c.out().CTG_FHR.value, kNoData) << c.out().CTG_CLK.value;
    }
    // A 50 % loss hides roughly half the trace in episodes.
    Ctg half;
    half.in().FHR_PROBE_SIGNAL_LOST.value = 50.0f;
    int hidden = 0;
    for (int i = 0; i < 4800; ++i) {
        half.nextSample();
        if (half.out().CTG_FHR.value == kNoData) ++hidden;
    }
    EXPECT_GT(hidden, 4800 * 0.3);
    EXPECT_LT(hidden, 4800 * 0.8);
}

// The probe picking up the mother: one gap, then the mother's pulse with a wider random spread
// than the maternal channel itself (which carries the factor 0.75).
TEST(CTGModel, MaternalCoincidenceRecordsTheMothersPulseAfterOneGap) {
    Ctg c;
    c.in().MHR_PROBE.value = 1;
    c.in().HRPM.value = 90;
    c.samples(10);
    EXPECT_EQ(c.out().CTG_FHR.value, 140);
    c.in().MHR_FHR_COINCIDENCE.value = true;
    c.nextSample();
    EXPECT_EQ(c.out().CTG_FHR.value, kNoData);
    EXPECT_EQ(c.model.stateData.CURRENTFHRSTATE_S.value, 2);
    double sumF = 0, sumF2 = 0, sumM = 0, sumM2 = 0;
    const int n = 4 * 3600;
    for (int i = 0; i < n; ++i) {
        c.nextSample();
        const double f = c.out().CTG_FHR.value;
        const double m = c.out().CTG_MHR.value;
        ASSERT_GT(f, 60);
        ASSERT_LT(f, 130);
        sumF += f, sumF2 += f * f, sumM += m, sumM2 += m * m;
    }
    const double meanF = sumF / n, meanM = sumM / n;
    const double sdF = std::sqrt(sumF2 / n - meanF * meanF), sdM = std::sqrt(sumM2 / n - meanM * meanM);
    EXPECT_NEAR(meanF, 90.0, 2.0);
    EXPECT_NEAR(meanM, 90.0, 2.0);
    EXPECT_GT(sdF, sdM * 1.1);
    EXPECT_GT(sdM, 0.5);
    // Switching back: one more gap, then the fetal rate; the coincident period is cleared.
    c.in().MHR_FHR_COINCIDENCE.value = false;
    c.nextSample();
    EXPECT_EQ(c.out().CTG_FHR.value, kNoData);
    EXPECT_EQ(c.model.stateData.MHRCOINCIDENCEPREVIOUSMHP_S.value, 0.0f);
    c.nextSample();
    EXPECT_EQ(c.out().CTG_FHR.value, 140);
    // Without the maternal channel selected its trace is no data.
    c.in().MHR_PROBE.value = 2;
    c.nextSample();
    EXPECT_EQ(c.out().CTG_MHR.value, kNoData);
}

// The alarm bits of synthetic histories (high 160, low 120), newest sample last in each run.
TEST(CTGModel, AlarmClassificationOfSyntheticHistories) {
    struct Run {
        int value;
        int count;
    };
    struct Case {
        const char* what;
        std::vector<Run> runs;  // oldest first
        int expected;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"normal five minutes", {{140, 1200}}, 0},
        {"no data for 90 s", {{140, 840}, {kNoData, 360}}, CTG_ALARM_NO_DATA},
        {"no data one sample short", {{140, 841}, {kNoData, 359}}, 0},
        {"no data older than 3 minutes", {{kNoData, 480}, {140, 720}}, 0},
        {"low for 30 s", {{140, 1080}, {119, 120}}, CTG_ALARM_LOW},
        {"low one sample short", {{140, 1081}, {119, 119}}, 0},
        {"120 is not low", {{120, 1200}}, 0},
        {"low older than a minute", {{100, 960}, {140, 240}}, 0},
        {"high for 150 s", {{140, 600}, {161, 600}}, CTG_ALARM_HIGH},
        {"high one sample short", {{140, 601}, {161, 599}}, 0},
        {"160 is not high", {{160, 1200}}, 0},
        {"high with gaps", {{161, 300}, {kNoData, 300}, {161, 300}, {140, 300}}, CTG_ALARM_HIGH},
        // Missing samples older than 3 minutes are not a high rate.
        {"old gap and two minutes high", {{kNoData, 720}, {161, 480}}, 0},
        {"low and no data", {{kNoData, 360}, {100, 120}}, CTG_ALARM_NO_DATA | CTG_ALARM_LOW},
        {"low and high", {{170, 1080}, {100, 120}}, CTG_ALARM_LOW | CTG_ALARM_HIGH},
        {"a partial history", {{kNoData, 400}}, CTG_ALARM_NO_DATA},
        {"ring wrapped twice", {{100, 2400}, {140, 1200}}, 0},
    };
    for (const Case& k : cases) {
        CTGModel model{21, ModelExecutionSpec{1, 1}};
        for (const Run& r : k.runs) {
            for (int i = 0; i < r.count; ++i) model.pushFhrHistory(r.value);
        }
        EXPECT_EQ(model.classifyFhrHistory(160, 120), k.expected) << k.what;
    }
}

std::string alarmLine(const char* low, const char* high, const char* noData) {
    return std::string("FHR ALARM: Low ") + low + ". High " + high + ". No Data " + noData;
}

// Alarms follow the running trace, are re-evaluated once a second and announce every change.
TEST(CTGModel, AlarmsFollowTheTraceWithAnInfoLinePerChange) {
    LogCapture log;
    Ctg c;
    c.samples(40);
    EXPECT_EQ(c.out().FHR_ALARM.value, 0);
    c.in().HR_INSTANT_F.value = 100.0f;
    c.samples(119);  // 119 low samples: not yet
    EXPECT_EQ(c.out().FHR_ALARM.value, 0);
    c.samples(4);
    EXPECT_EQ(c.out().FHR_ALARM.value, CTG_ALARM_LOW);
    EXPECT_EQ(log.count(alarmLine("ON", "OFF", "OFF")), 1);
    c.in().HR_INSTANT_F.value = 140.0f;
    c.samples(240);
    EXPECT_EQ(c.out().FHR_ALARM.value, 0);
    EXPECT_EQ(log.count(alarmLine("OFF", "OFF", "OFF")), 1);
    c.in().FHR_HW_PROBE_SIGNAL_LOST.value = 100.0f;
    c.samples(370);
    EXPECT_EQ(c.out().FHR_ALARM.value, CTG_ALARM_NO_DATA);
    EXPECT_EQ(log.count(alarmLine("OFF", "OFF", "ON")), 1);
    // Not monitorable: no alarm.
    c.in().DELIVERY_TYPE.value = 4;
    c.samples(4);
    EXPECT_EQ(c.out().FHR_ALARM.value, 0);
    EXPECT_EQ(log.count(alarmLine("OFF", "OFF", "OFF")), 2);
    // The alarm value is only recomputed on whole seconds.
    int changesOffSecond = 0;
    Ctg d;
    d.in().HR_INSTANT_F.value = 100.0f;
    int last = 0;
    for (int i = 0; i < 400; ++i) {
        d.nextSample();
        if (d.out().FHR_ALARM.value != last && d.out().CTG_CLK.value % 4 != 0) ++changesOffSecond;
        last = d.out().FHR_ALARM.value;
    }
    EXPECT_EQ(last, CTG_ALARM_LOW);
    EXPECT_EQ(changesOffSecond, 0);
}

struct Report {
    int clock, sys, dia, mean, spo2, pulse, probe;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{s " << r.clock << ", " << r.sys << "/" << r.dia << " (" << r.mean << "), spo2 " << r.spo2
              << ", pulse " << r.pulse << ", probe " << r.probe << "}";
}

// Runs whole seconds 0..lastSecond and collects every vital-sign report; `atSecond` may change
// inputs before a second's sample.
template <typename F>
std::vector<Report> reports(Ctg& c, int lastSecond, F atSecond) {
    constexpr int kUnwritten = -7;  // the model never writes it, nothing reads it
    std::vector<Report> out;
    for (int sample = 0; sample <= lastSecond * 4; ++sample) {
        if (sample % 4 == 0) {
            atSecond(sample / 4);
            c.model.outputData.CTG_VSCLK.value = kUnwritten;
        }
        c.nextSample();
        const CTGModel::OutputData& o = c.out();
        if (sample % 4 == 0 && o.CTG_VSCLK.value != kUnwritten) {
            out.push_back(Report{o.CTG_VSCLK.value, o.CTG_VSSYS.value, o.CTG_VSDIA.value, o.CTG_VSMEAN.value,
                                 o.CTG_VSSPO2.value, o.CTG_VSPULSE.value, o.CTG_VSPROBE.value});
        }
    }
    return out;
}

TEST(CTGModel, CuffAndOximeterReadingsAtWholeMinutesOfTheirInterval) {
    Ctg c;
    c.in().SBP.value = 118.5f;  // half away from zero
    c.in().DBP.value = 76.4f;
    c.in().MAP.value = 90.5f;
    c.in().SPO2PM.value = 97.6f;
    c.in().HRPM.value = 84;
    c.in().VITAL_FREQUENCY_MNIBP.value = 1;  // every minute
    c.in().MNIBP_PROBE.value = 1;
    c.in().VITAL_FREQUENCY_MSPO2.value = 2;  // every two minutes
    c.in().MSPO2_PROBE.value = 1;
    c.in().FHR_PROBE.value = 0;  // a probe report at 10 s, kept apart from the minutes
    const std::vector<Report> got = reports(c, 240, [](int) {});
    const std::vector<Report> expected = {
        {0, 119, 76, 91, 98, 84, -1},   {10, -1, -1, -1, -1, -1, 8},   {60, 119, 76, 91, -1, 84, -1},
        {120, 119, 76, 91, 98, 84, -1}, {180, 119, 76, 91, -1, 84, -1}, {240, 119, 76, 91, 98, 84, -1},
    };
    EXPECT_EQ(got, expected);

    // Due at 0 s while the cuff is off: no reading, and the 180 s interval still counts from
    // there, so the cuff put on at 100 s reads first at 180 s. Codes of 10 and more read every
    // whole minute.
    Ctg off;
    off.in().VITAL_FREQUENCY_MNIBP.value = 3;
    off.in().VITAL_FREQUENCY_MSPO2.value = 12;
    off.in().MSPO2_PROBE.value = 1;
    std::vector<int> cuffSeconds, oximeterSeconds;
    for (const Report& r : reports(off, 250, [&](int s) {
             if (s == 100) off.in().MNIBP_PROBE.value = 1;
         })) {
        if (r.sys != -1) cuffSeconds.push_back(r.clock);
        if (r.spo2 != -1) oximeterSeconds.push_back(r.clock);
    }
    EXPECT_EQ(cuffSeconds, (std::vector<int>{180}));
    EXPECT_EQ(oximeterSeconds, (std::vector<int>{0, 60, 120, 180, 240}));
}

// Probe reports: once at start-up ten seconds in, then at second 10 of every ten minutes; a probe
// change is reported ten seconds later, but never within 30 s of the previous report.
TEST(CTGModel, ProbeReportsAtStartAfterChangesAndEveryTenMinutes) {
    Ctg c;
    std::vector<Report> got = reports(c, 1900, [&](int s) {
        if (s == 100) c.in().UA_PROBE.value = 2;         // reported at 110
        if (s == 615) c.in().FHR_PROBE.value = 2;        // due 625, too close to 610: retried
        if (s == 1500) c.in().FHR_PROBE.value = 0;       // reported at 1510
    });
    std::vector<std::pair<int, int>> probeReports;
    for (const Report& r : got) {
        EXPECT_EQ(r.sys, -1);
        EXPECT_EQ(r.pulse, -1);
        probeReports.push_back({r.clock, r.probe});
    }
    const std::vector<std::pair<int, int>> expected = {
        {10, 2 | 8}, {110, 2 | 4}, {610, 2 | 4}, {647, 1 | 4}, {1210, 1 | 4}, {1510, 0 | 4}, {1810, 0 | 4},
    };
    EXPECT_EQ(probeReports, expected);
}

TEST(CTGModel, DeliveryTypeFiveFreezesEveryOutput) {
    Ctg c;
    c.in().MHR_PROBE.value = 1;
    c.in().VITAL_FREQUENCY_MNIBP.value = 1;
    c.in().MNIBP_PROBE.value = 1;
    c.samples(300);
    std::vector<ModelData*> outputs;
    c.model.getOutputData()->listData(&outputs);
    std::vector<float> before;
    for (ModelData* v : outputs) {
        float x = 0;
        v->getAsFloat(&x);
        before.push_back(x);
    }
    const CtgWorkingRecord work = c.model.work;
    c.in().DELIVERY_TYPE.value = 5;
    c.in().HR_INSTANT_F.value = 90.0f;
    c.in().TUA_F.value = 70;
    for (int i = 0; i < 60 * kTicksPerSecond; ++i) c.tick();
    for (size_t i = 0; i < outputs.size(); ++i) {
        float x = 0;
        outputs[i]->getAsFloat(&x);
        EXPECT_EQ(x, before[i]) << outputs[i]->getName();
    }
    EXPECT_EQ(c.model.work.tickCount, work.tickCount);
    EXPECT_EQ(c.model.work.sampleCounter, work.sampleCounter);
}

}  // namespace

}  // namespace ctg_model_test
