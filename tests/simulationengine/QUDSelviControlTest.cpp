// The QUD active control (connection status, demonstration mode, VAD alarm events, low blood
// volume, beat statistics) and the Selvi controls (the passive relay, HW_DELIVERY_MODE, the breath
// sound at the head and its hold-off), on an attached engine with injected clocks.
#include "CSLog.h"
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASEQUDSelviControls.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qud_selvi_control_test {

using namespace setest;

namespace {

// Wall time in microseconds that testClock returns. It is shared by the whole file, so the Bench
// constructor puts it back to 1000 s before each test's component is created.
int64_t g_wallUs = 0;
int64_t testClock() { return g_wallUs; }

// Turns an alias into the name of the item it is bound to, which is what the fixture's read and
// write calls take. An unknown alias fails the test and gives an empty name, so the null item is
// not dereferenced and the test runs on.
std::string bound(const char* alias) {
    const SEDataItem* item = findSEDataItemByAlias(alias);
    EXPECT_NE(item, nullptr) << alias;
    return item == nullptr ? std::string() : std::string(item->binding->name);
}

// A component of the test's own making on an attached engine (no module): set up directly,
// driven by its step functions. Wall clock 1000 s + t, patient time 500 ms + t.
struct Bench {
    EngineFixture f;
    SEControlComponent* c = nullptr;
    int64_t t = 0;  // ms
    // The order matters: the patient accepts all items before attach, and the engine is attached
    // before setup runs on it. PATIENT_TIME is written last, once setup is done.
    Bench(SEControlComponent* (*create)(), int (*setup)(SEControlComponent*, ORVASimulationEngine*)) {
        f.patient.acceptAll = true;
        EXPECT_EQ(f.attach(), 0);
        f.sep->speed.store(1.0f);  // as a started patient (event 274) leaves it
        g_wallUs = 1000000000LL;
        c = create();
        EXPECT_EQ(setup(c, f.engine), 0);
        set("PATIENT_TIME", 500.0f);
    }
    void set(const char* alias, float v) { f.write(bound(alias).c_str(), v, SEP_ORIGIN_CORE); }
    float output(const char* alias) { return f.item(bound(alias).c_str()); }
    // Moves both clocks to ms and hands the component the inputs written since the last call. For
    // ms = 2 the wall clock is 1000002000 us and PATIENT_TIME is 502. With advancePatient false
    // PATIENT_TIME is not written, so the patient's time stands still while the wall clock moves
    // on.
    void at(int64_t ms, bool advancePatient = true) {
        t = ms;
        g_wallUs = 1000000000LL + t * 1000;
        if (advancePatient) set("PATIENT_TIME", 500.0f + float(t));
        processSEControlComponentInputs(&c->io);
    }
    // The VAD alarm events received so far, as {first, second}.
    std::vector<std::pair<int32_t, int32_t>> alarms() {
        // The sent list is read under the patient's lock. Messages with other codes are skipped;
        // for an alarm, the sender and patient words are checked and the pair is taken from the
        // third word and from byte 24.
        std::vector<std::pair<int32_t, int32_t>> out;
        std::lock_guard<std::mutex> g(f.patient.lock);
        for (const SentMessage& m : f.patient.sent) {
            if (m.code != EVT_VADALARM_SIMULATOR) continue;
            EXPECT_EQ(m.word[0], uint32_t(kCoreServiceId));
            EXPECT_EQ(m.word[1], uint32_t(kPatient));
            out.push_back({int32_t(m.word[2]), int32_t(beWord(&m.bytes[24]))});
        }
        return out;
    }
};

struct QUDBench : Bench {
    QUDBench() : Bench(createQUDActiveControl, setupQUDActiveControl) {
        // The test clock goes in before begin, so the control already has it when it starts.
        EXPECT_EQ(setSEQUDControlClock(c, testClock), 0);
        EXPECT_EQ(beginSEQUDControl(c), 0);
    }
    void step(int64_t ms, bool advancePatient = true) {
        // Inputs are processed before the cycle, so a value set just before step() is seen by that
        // same cycle.
        at(ms, advancePatient);
        cycleSEQUDControl(c);
    }
};

}  // namespace

TEST(QUDActiveControl, KeepAliveGivesTheConnectionStatusForThirtySeconds) {
    QUDBench b;
    b.set("HW_VAD_POSITION", 3.0f);
    b.set("HW_VAD_LVAV", 1.0f);
    // HW_KEEPALIVE has not been written yet, so the status stays 0 and the position passes through
    // as 3 although LVAV is set.
    b.step(2);
    EXPECT_EQ(b.output("ROQCONNECTIONSTATUS"), 0.0f) << "no keep-alive change yet";
    EXPECT_EQ(b.output("VAD_POSITION"), 3.0f);
    // Each row gives the two inputs and the two expected outputs. Position 8 is forced while the
    // status is 1; in demonstration mode (2) and without a connection (0) the hardware's 3 comes
    // through. The last row is 30.002 s after the change at 40000, so demonstration mode alone
    // does not keep the status up.
    const struct {
        int64_t t;
        float keepAlive, demo;
        float status, position;
    } steps[] = {
        {1000, 1.0f, 0.0f, 1.0f, 8.0f},    // connected: LVAV forces position 8
        {20000, 1.0f, 1.0f, 2.0f, 3.0f},   // demonstration mode
        {31000, 1.0f, 0.0f, 1.0f, 8.0f},   // exactly 30 s: still connected
        {31002, 1.0f, 0.0f, 0.0f, 3.0f},   // silence over 30 s
        {40000, 2.0f, 0.0f, 1.0f, 8.0f},   // the counter moves again
        {70002, 2.0f, 1.0f, 0.0f, 3.0f},
    };
    for (const auto& s : steps) {
        // Writing the same count again is no sign of life: the rows at 20000 and 31000 repeat 1,
        // yet the 30 s still run from the change at 1000.
        b.set("HW_KEEPALIVE", s.keepAlive);
        b.set("HW_ROQDEMOMODE", s.demo);
        b.step(s.t);
        EXPECT_EQ(b.output("ROQCONNECTIONSTATUS"), s.status) << s.t;
        EXPECT_EQ(b.output("VAD_POSITION"), s.position) << s.t;
    }
    // While the patient is paused (speed 0) the relays do not run: the status is not refreshed.
    b.set("HW_KEEPALIVE", 3.0f);
    // The last row left demonstration mode on; with it off, a refreshed status reads 1 and not 2.
    b.set("HW_ROQDEMOMODE", 0.0f);
    b.f.sep->speed.store(0.0f);
    b.step(70100, false);
    EXPECT_EQ(b.output("ROQCONNECTIONSTATUS"), 0.0f);
    // Running again, in a cycle that saw no tick of the patient's clock (late): they run.
    b.f.sep->speed.store(1.0f);
    // No new count is written here. The change to 3 made during the pause is still pending, and
    // the first cycle at speed 1 picks it up.
    b.step(70200, false);
    EXPECT_EQ(b.output("ROQCONNECTIONSTATUS"), 1.0f);
    // Ending the control clears the status at once, although the last keep-alive change is well
    // inside its 30 s.
    EXPECT_EQ(endSEQUDControl(b.c), 0);
    EXPECT_EQ(b.output("ROQCONNECTIONSTATUS"), 0.0f);
}

TEST(QUDActiveControl, AlarmLinesGiveEventPairs) {
    QUDBench b;
    LogCapture log;
    // The lines differ in how they read a value: suction gives 1 just for a whole part of 1,
    // position gives 1 for a 3, the offset alarm needs a whole part other than 0, and suction
    // failed already fires at 0.5. The move alarm at 42000 is 31 s after the suppressed edge and
    // 41 s after the sent one, so the row holds whichever of the two the window runs from.
    const struct {
        int64_t t;
        const char* line;
        float value;
        bool advance;
    } steps[] = {
        {1000, "HW_VAD_MOVE_ALARM", 1.0f, true},       // rising: sent
        {2000, "HW_VAD_MOVE_ALARM", 0.0f, true},
        {11000, "HW_VAD_MOVE_ALARM", 1.0f, true},      // 10 s later: inside the window
        {12000, "HW_VAD_MOVE_ALARM", 0.0f, true},
        {42000, "HW_VAD_MOVE_ALARM", 1.0f, true},      // 31 s after the last rising edge: sent
        {43000, "HW_VAD_SUCTION", 1.0f, true},         // {2, 1}
        {44000, "HW_VAD_SUCTION", 2.0f, true},         // {2, 0}: the whole part is not 1
        {45000, "HW_VAD_SUCTION", 0.0f, true},         // {2, 0}
        {46000, "HW_VAD_POSITION_ALARM", 3.0f, false}, // {3, 1}, also while the time stands still
        {47000, "HW_VAD_POSITION_ALARM", 0.0f, true},  // {3, 0}
        {48000, "HW_VAD_OFFSET_ALARM", 1.0f, true},    // {4, -1}
        {49000, "HW_VAD_OFFSET_ALARM", 0.0f, true},    // none
        {50000, "HW_VAD_OFFSET_ALARM", 0.5f, true},    // whole part 0: none
        {51000, "HW_VAD_SUCTION_FAILED", 0.5f, true},  // {5, -1}
        {52000, "HW_VAD_SUCTION_FAILED", 0.0f, true},  // none
    };
    for (const auto& s : steps) {
        // One line changes per row and the others keep their values, so an alarm that fired again
        // on an unchanged line would add pairs to the list.
        b.set(s.line, s.value);
        b.step(s.t, s.advance);
    }
    // The pairs in the order of the rows. A second value of -1 belongs to the alarms that report
    // no on or off state.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{1, -1}, {1, -1}, {2, 1}, {2, 0}, {2, 0},
                                                               {3, 1},  {3, 0},  {4, -1}, {5, -1}};
    // Waits until the messages have arrived before the list is compared; a missing one ends the
    // test here.
    ASSERT_TRUE(b.f.patient.waitSent(int(expected.size())));
    EXPECT_EQ(b.alarms(), expected);
    // alarms() filters by code, while this counts all messages, so it also shows that the control
    // sent nothing else.
    EXPECT_EQ(b.f.patient.sentCount(), int(expected.size()));
    // Two lines for three rising edges: the one inside the window is not logged either.
    EXPECT_EQ(log.count("QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmMove]"), 2);
    EXPECT_EQ(log.count("QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmSuction] [1]"), 1);
    EXPECT_EQ(log.count("QUD control triggers a EVT_VADALARM_SIMULATOR [VADAlarmPosition] [0]"), 1);
    EXPECT_EQ(b.output("VAD_SUCTION"), 0.0f);
}

TEST(QUDActiveControl, LowBloodVolumeMustLastFourSeconds) {
    QUDBench b;
    LogCapture log;
    int64_t t = 0;
    // Writes the value once and then runs a cycle every 100 ms, carrying t on from call to call.
    // holdFor(1, 3000) from t = 0 gives 30 cycles, at 100 to 3000.
    auto holdFor = [&](float value, int64_t ms) {
        b.set("VAD_LOWBLOODVOL", value);
        for (int64_t end = t + ms; t < end;) b.step(t += 100);
    };
    holdFor(1.0f, 3000);  // 3 s: never reaches the hardware
    holdFor(0.0f, 1000);
    EXPECT_EQ(b.output("HW_VAD_LOWBLOODVOL"), 0.0f);
    // The value is written at t = 4000 and first seen by the cycle at 4100. The cycle at 8000 must
    // still give 0 and the one at 8100 must give 1.
    holdFor(1.0f, 4000);  // exactly 4 s: not yet
    EXPECT_EQ(b.output("HW_VAD_LOWBLOODVOL"), 0.0f);
    // This writes 1 over 1, which must not start the wait again.
    holdFor(1.0f, 100);
    EXPECT_EQ(b.output("HW_VAD_LOWBLOODVOL"), 1.0f);
    // One line in total, so the 3 s spell that never reached the hardware was not logged as a
    // change.
    EXPECT_EQ(log.count("QUD control detected a Low blood volume condition change to: 1"), 1);
}

TEST(QUDActiveControl, BeatMinimumMaximumAndMean) {
    QUDBench b;
    // A beat-clock change in the first cycle closes a beat without samples.
    b.set("ABEATCLK", 1.0f);
    b.set("EXT_AOP", 80.0f);
    b.set("EXT_LVP", 10.0f);
    b.set("FVAD", 50.0f);
    b.step(2);
    // The beat closes before this cycle's samples are added, so it shows the starting values of
    // the minimum and maximum, and a mean of 0 where there is nothing to divide by. The 80 goes
    // into the next beat.
    EXPECT_NEAR(b.output("HW_AOP_MIN"), 999.9f, 1e-3f);
    EXPECT_EQ(b.output("HW_AOP_MAX"), 0.0f);
    EXPECT_EQ(b.output("HW_AOP_AVG"), 0.0f);
    EXPECT_EQ(b.output("HW_AOP"), 80.0f);
    EXPECT_NEAR(b.output("HW_FVAD"), 3.0f, 1e-5f);  // x 0.06
    const float aop[] = {90.0f, 120.0f, 100.0f};
    const float lvp[] = {5.0f, 100.0f, 30.0f};
    // The beat clock stays at 1 through these cycles, so each adds one sample to the open beat.
    for (int i = 0; i < 3; ++i) {
        b.set("EXT_AOP", aop[i]);
        b.set("EXT_LVP", lvp[i]);
        b.set("FVAD", 60.0f + float(i) * 10.0f);
        b.step(4 + 2 * i);
    }
    b.set("ABEATCLK", 2.0f);
    b.step(20);
    // The beat held the samples 80, 90, 120, 100 (AOP), 10, 5, 100, 30 (LVP), 50..80 l/min x 0.06.
    EXPECT_EQ(b.output("HW_AOP_MIN"), 80.0f);
    EXPECT_EQ(b.output("HW_AOP_MAX"), 120.0f);
    // (80 + 90 + 120 + 100) / 4 = 97.5. EXT_AOP is still 100 in the closing cycle; counting that
    // sample as well would give 98.
    EXPECT_NEAR(b.output("HW_AOP_AVG"), 97.5f, 1e-4f);
    EXPECT_EQ(b.output("HW_LVP_MIN"), 5.0f);
    EXPECT_EQ(b.output("HW_LVP_MAX"), 100.0f);
    EXPECT_NEAR(b.output("HW_LVP_AVG"), 36.25f, 1e-4f);
    EXPECT_NEAR(b.output("HW_FVAD_MIN"), 3.0f, 1e-5f);
    EXPECT_NEAR(b.output("HW_FVAD_MAX"), 4.8f, 1e-5f);
    // The samples 50, 60, 70 and 80 have the mean 65, and 65 x 0.06 = 3.9.
    EXPECT_NEAR(b.output("HW_FVAD_AVG"), 3.9f, 1e-5f);
    EXPECT_EQ(b.output("HW_ABEATCLK"), 2.0f);
}

TEST(QUDActiveControl, SettingsAndVadValuesAreRelayed) {
    QUDBench b;
    // Source first, target second; the last two pairs run from the hardware to the patient.
    const char* pairs[][2] = {{"ROQECGTIMING", "HW_ROQECGTIMING"},
                              {"ROQIMAGINGMODE", "HW_ROQIMAGINGMODE"},
                              {"ROQDISPLAYCONFIG", "HW_ROQDISPLAYCONFIG"},
                              {"ROQDEFAULTUSVIEW", "HW_ROQDEFAULTUSVIEW"},
                              {"ROQTARGETVADPOSITION", "HW_ROQTARGETVADPOSITION"},
                              {"ROQREQUESTFACILITATOR", "HW_ROQREQUESTFACILITATOR"},
                              {"VAD_REQUESTSUCTION", "HW_VAD_REQUESTSUCTION"},
                              {"VAD_REQUESTPOSITION", "HW_VAD_REQUESTPOSITION"},
                              {"HW_VAD_RPM", "VAD_RPM"},
                              {"HW_VAD_TYPE", "VAD_TYPE"}};
    float v = 2.0f;
    // Each source gets its own value, 2 to 11, so two relays swapped with each other would show.
    for (auto& p : pairs) b.set(p[0], v++);
    b.step(2);
    v = 2.0f;
    for (auto& p : pairs) EXPECT_EQ(b.output(p[1]), v++) << p[0];
    // A value from the hardware that is not finite is not passed on.
    b.set("HW_VAD_RPM", std::numeric_limits<float>::quiet_NaN());
    b.step(4);
    // HW_VAD_RPM is the ninth pair and got 2 + 8 = 10; the output keeps that last finite value.
    EXPECT_EQ(b.output("VAD_RPM"), 10.0f);
}

TEST(SelviActiveControl, BreathSoundIsHeldOffTenSecondsOfPatientTime) {
    Bench b(createSelviActiveControl, setupSelviActiveControl);
    b.set("SNDID_BREATH_HEAD", 7.0f);
    b.set("VTN", 500.0f);
    b.set("TIN", 1.2f);
    ASSERT_EQ(beginSESelviActiveControl(b.c), 0);
    // Runs one cycle at the given time and returns the sound that reaches the head, so each check
    // below is one cycle.
    auto step = [&](int64_t ms, bool advance = true) {
        b.at(ms, advance);
        cycleSESelviActiveControl(b.c);
        return b.output("HW_SNDID_BREATH_HEAD");
    };
    EXPECT_EQ(step(10), 7.0f);
    // Mutes: tidal volume 1 or less, no inspiration time, intubation, seizures.
    const struct {
        const char* alias;
        float mute, normal;
    } mutes[] = {{"VTN", 1.0f, 500.0f}, {"TIN", 0.0f, 1.2f}, {"INTUBATION", 1.0f, 0.0f}, {"MSEIZURES", 2.0f, 0.0f}};
    // Each cause is set alone and then taken back. The sound returns in the very next cycle, 10 ms
    // later, so these mutes do not start the hold-off.
    int64_t t = 10;
    for (const auto& m : mutes) {
        b.set(m.alias, m.mute);
        EXPECT_EQ(step(t += 10), 0.0f) << m.alias;
        b.set(m.alias, m.normal);
        EXPECT_EQ(step(t += 10), 7.0f) << m.alias;
    }
    // An airway pressure of 3 starts the hold-off; it runs on patient time only.
    b.set("PM", 3.0f);
    EXPECT_EQ(step(1000), 0.0f);
    b.set("PM", 0.0f);
    EXPECT_EQ(step(1010), 0.0f);
    // The wall clock runs from 1010 to 5910 while the patient's time stays put.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(step(1010 + 100 * int64_t(i), false), 0.0f) << "paused";
    // Only the 10 ms of patient time from 1000 to 1010 have been used up: 10 - 0.01 = 9.99 s, in
    // spite of the 50 paused cycles.
    EXPECT_NEAR(getSESelviBreathHoldOff(b.c), 9.99f, 1e-4f);
    // The last cycle of this loop is at 10890, 9.89 s after the pressure at 1000.
    for (int64_t ms = 1100; ms <= 10990; ms += 110) EXPECT_EQ(step(ms), 0.0f) << ms;
    EXPECT_EQ(step(11010), 7.0f) << "10.01 s of patient time after the last pressure";
    // Another breath from the bag restarts the full 10 s.
    b.set("PM", 12.0f);
    EXPECT_EQ(step(12000), 0.0f);
    // A pressure of 2 stays below the threshold. Were it to count, the cycle at 21000 would
    // restart the hold-off and the sound would still be 0 at 22010.
    b.set("PM", 2.0f);
    EXPECT_EQ(step(21000), 0.0f);
    EXPECT_EQ(step(22010), 7.0f);
    EXPECT_EQ(endSESelviActiveControl(b.c), 0);
}

TEST(SelviPassiveControl, RelaysItsItemsAndSetsTheDeliveryMode) {
    EngineFixture f(0, false, 1279);
    f.patient.acceptAll = true;
    LogCapture log;
    ASSERT_EQ(f.attach(), 0);
    SEControlComponentArray* array = &f.engine->componentArray;
    // Kind code, place in the array, and the number of inputs and outputs of each component. The
    // passive relay has one output more than it has inputs, so its last output has no input of the
    // same index.
    const struct {
        const char* name;
        int32_t code, id;
        size_t inputs, outputs;
    } kinds[] = {{"Counter Active Controls", 1281, 0, 13, 0},
                 {"CPR Controls", 517, 1, 19, 6},
                 {"Selvi Passive Controls", 1026, 2, 94, 95},
                 {"Selvi Active Controls", 1025, 3, 7, 1}};
    for (const auto& k : kinds) {
        SEControlComponent* c = findSEControlComponent(array, k.name);
        ASSERT_NE(c, nullptr) << k.name;
        EXPECT_EQ(c->kind.code, k.code);
        EXPECT_EQ(c->id, k.id) << k.name;
        EXPECT_EQ(c->io.inputs.sepIds.size(), k.inputs) << k.name;
        EXPECT_EQ(c->io.outputs.sepIds.size(), k.outputs) << k.name;
    }
    // The mode is already 6 after attach, before this test runs an array pass of its own.
    EXPECT_EQ(f.item(bound("HW_DELIVERY_MODE").c_str()), 6.0f);

    SEControlComponent* passive = findSEControlComponent(array, "Selvi Passive Controls");
    ASSERT_NE(passive, nullptr);
    // Every input, then one array pass: output i carries input i.
    const size_t n = passive->io.inputs.sepIds.size();
    for (size_t i = 0; i < n; ++i) {
        // The values run from 10 to 103, one per input, so an output wired to the wrong input
        // cannot match.
        const float v = 10.0f + float(i);
        writeSEPatientItems(f.sep, 1, &passive->io.inputs.sepIds[i], &v, SEP_ORIGIN_CORE);
    }
    runSEControlComponentArrayPass(array);
    for (size_t i = 0; i < n; ++i) {
        // -1 is outside the written range, so a read that left v untouched would fail the check.
        float v = -1.0f;
        getSEPatientItemValue(f.sep, &v, passive->io.outputs.sepIds[i], nullptr, nullptr);
        EXPECT_EQ(v, 10.0f + float(i)) << i;
    }
    // The loop above proves the order of the lists; these pairs prove by name that the intended
    // items face each other, in both directions.
    const char* pairs[][2] = {{"HW_BATTERY_A", "BATTERY"},
                              {"SNDVOL_SPEECHVOICE", "HW_SNDVOL_THROAT"},
                              {"HW_PULDETECT_BRACHIAL_R", "PULDETECT_BRACHIAL_R"},
                              {"PULSE_INTENSITY", "HW_PULSE_INTENSITY"},
                              {"MSEIZURES", "HW_MSEIZURES"}};
    // Starts above the 103 reached before, so a value left over from the first pass cannot satisfy
    // the check.
    float v = 200.0f;
    for (auto& p : pairs) {
        f.write(bound(p[0]).c_str(), v, SEP_ORIGIN_CORE);
        runSEControlComponentArrayPass(array);
        EXPECT_EQ(f.item(bound(p[1]).c_str()), v) << p[0];
        v += 1.0f;
    }
    ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    // Detaching takes the mode back to 0 and also clears the relayed BATTERY, which held 200.
    EXPECT_EQ(f.item(bound("HW_DELIVERY_MODE").c_str()), 0.0f);
    EXPECT_EQ(f.item(bound("BATTERY").c_str()), 0.0f);
}

TEST(QUDActiveControl, TheQUDModuleCompilesWholeAfterTheCounter) {
    EngineFixture f(0, false, 1023);
    f.patient.acceptAll = true;
    LogCapture log;
    ASSERT_EQ(f.attach(), 0);
    // The capture was in place before attach, so a failure line logged while the module compiles
    // would be counted.
    EXPECT_EQ(log.count("Module compilation failed: QUD Simulation Engine"), 0);
    SEControlComponent* qud = findSEControlComponent(&f.engine->componentArray, "QUD Active Controls");
    ASSERT_NE(qud, nullptr);
    EXPECT_EQ(qud->kind.code, 769);
    EXPECT_EQ(qud->id, 1);
    EXPECT_EQ(qud->io.inputs.sepIds.size(), 25u);
    EXPECT_EQ(qud->io.outputs.sepIds.size(), 27u);
}

TEST(QUDActiveControl, SetupStopsAtARefusedAlias) {
    EngineFixture f;
    f.patient.acceptAll = true;
    // The refusal goes by bound name and wins over acceptAll. It is set before attach, which still
    // succeeds because this engine is given no module.
    f.patient.refused.push_back(bound("EXT_AOP"));
    ASSERT_EQ(f.attach(), 0);
    LogCapture log;
    SEControlComponent* c = createQUDActiveControl();
    // The refused item makes setup return -1 and not just skip the input.
    EXPECT_EQ(setupQUDActiveControl(c, f.engine), -1);
    EXPECT_EQ(log.count("Error adding an input for QUDActiveControl: EXT_AOP"), 1);
    // The component keeps the inputs it had when setup stopped: 11, against the 25 of a complete
    // setup.
    EXPECT_EQ(c->io.inputs.sepIds.size(), 11u);
}

}  // namespace qud_selvi_control_test
