// The fetal circulation alone: blood volume conservation, one-way valves, cord compression,
// bleeding, the beat boundary and what stops while the heart has no period or the baby is out.
#include "HEMODYNModel.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using namespace com_kelmo::model;

namespace {

constexpr float kFetalBloodVolume = 405.9f;  // VTOTAL_F + VPL_F_P, ml
// 36 x 12 ms = 0.432 s, close to the heart period of 0.428571 s that most cases set in HP_F.
constexpr int kTicksPerBeat = 36;            // ~0.43 s at 12 ms

// The volumes a stored patient brings (the outputs' defaults copied into the states).
void restVolumes(HEMODYNModel& m) {
    // The first sixteen values, VLA_S to VPV_S, add up to exactly 405.9 ml, the total in
    // kFetalBloodVolume. FDA_S, VPLM_S and FPLMOUT_S are not part of that sum, so a change to one
    // of the sixteen needs a matching change in another.
    HEMODYNModel::StateData& s = m.stateData;
    s.VLA_S.value = 7.72f;
    s.VLV_S.value = 6.14f;
    s.VAA_S.value = 15.08f;
    s.VAD_S.value = 15.64f;
    s.VMYO_S.value = 4.32f;
    s.VBR_S.value = 14.9f;
    s.VUB_S.value = 22.35f;
    s.VLB_S.value = 39.0f;
    s.VPL_S.value = 148.5f;
    s.VSVC_S.value = 10.5f;
    s.VIVC_S.value = 31.1f;
    s.VRA_S.value = 11.1f;
    s.VRV_S.value = 8.7f;
    s.VPA_S.value = 31.5f;
    s.VLUNG_S.value = 17.45f;
    s.VPV_S.value = 21.9f;
    s.FDA_S.value = 12.33f;
    s.VPLM_S.value = 280.7f;
    s.FPLMOUT_S.value = 9.26f;
}

// The sixteen volumes plus FDA_S, as one value that can be compared as a whole. VPLM_S and
// FPLMOUT_S are left out because the intervillous space goes on running when the fetal side stops.
std::array<float, 17> fetalState(const HEMODYNModel& m) {
    const HEMODYNModel::StateData& s = m.stateData;
    return {s.VLA_S.value,  s.VLV_S.value,  s.VAA_S.value, s.VAD_S.value,   s.VMYO_S.value, s.VBR_S.value,
            s.VUB_S.value,  s.VLB_S.value,  s.VPL_S.value, s.VSVC_S.value,  s.VIVC_S.value, s.VRA_S.value,
            s.VRV_S.value,  s.VPA_S.value,  s.VLUNG_S.value, s.VPV_S.value, s.FDA_S.value};
}

// One tick with a new beat every kTicksPerBeat ticks, as the autonomic model would mark it.
void beatTick(HEMODYNModel& m, int tick) {
    // A beat is marked by a change of HRSYNC_F, set before the tick so that this tick sees it. The
    // count wraps from 1023 to 0. Callers that run in several stretches pass a continuing tick
    // number, which keeps the beats evenly spaced.
    if (tick % kTicksPerBeat == 0) {
        m.inputData.HRSYNC_F.value = static_cast<float>((static_cast<int>(m.inputData.HRSYNC_F.value) + 1) % 1024);
    }
    modeltest::runTick(m);
}

TEST(HEMODYNModel, TheSixteenVolumesAlwaysSumToTheFetalBloodVolume) {
    struct Case {
        const char* name;
        bool rest;
        float hp;
        float iup;
        float compression;
    };
    // The second case skips restVolumes, so it shows that the model itself establishes the total
    // and does not merely carry over a good start. `hp` changes only HP_F; the beat marks still
    // come every 36 ticks.
    const Case cases[] = {
        {"from rest", true, 0.428571f, 10.0f, 0.0f},
        {"from empty compartments", false, 0.428571f, 10.0f, 0.0f},
        {"fast heart, cord compressed", true, 0.3f, 90.0f, 1.0f},
        {"slow heart", true, 0.8f, 40.0f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEMODYNModel m{17, ModelExecutionSpec{12, 1}};
        if (c.rest) restVolumes(m);
        m.inputData.HP_F.value = c.hp;
        m.inputData.IUP_F.value = c.iup;
        m.inputData.UCCOMPFACTOR.value = c.compression;
        for (int tick = 0; tick < 3000; ++tick) {  // 36 s, 36000 sub-steps
            beatTick(m, tick);
            ASSERT_NEAR(m.fetalVolumeSum(), kFetalBloodVolume, 1e-3f) << "tick " << tick;
        }
        for (float v : fetalState(m)) EXPECT_TRUE(std::isfinite(v));
    }
}

// Runs the phases by hand, because the valve flows in `work` have to be read after phase A of
// every sub-step; after a whole tick only those of the last sub-step would be left.
TEST(HEMODYNModel, ValvesPassForwardFlowOnlyAndTheHeartPumps) {
    HEMODYNModel m{17, ModelExecutionSpec{12, 1}};
    restVolumes(m);
    float aortic = 0.0f, pulmonary = 0.0f;
    for (int tick = 0; tick < 20 * kTicksPerBeat; ++tick) {
        // Needs no wrap here: twenty beats stay far below 1024.
        if (tick % kTicksPerBeat == 0) m.inputData.HRSYNC_F.value += 1.0f;
        // The sub-step counter returns to 0 after the last sub-step, so one pass of this loop
        // equals one tick.
        do {
            m.runPhaseA();
            const HEMODYNModel::Working& w = m.work;
            ASSERT_GE(w.qLAOUT, 0.0f);
            ASSERT_GE(w.qLVOUT, 0.0f);
            ASSERT_GE(w.qRAOUT, 0.0f);
            ASSERT_GE(w.qRVOUT, 0.0f);
            ASSERT_GE(w.qFO, 0.0f);
            aortic = std::max(aortic, w.qLVOUT);
            pulmonary = std::max(pulmonary, w.qRVOUT);
            m.runPhaseB();
        } while (m.getSubStep() != 0);
    }
    EXPECT_GT(aortic, 10.0f);  // ml/s at peak ejection
    EXPECT_GT(pulmonary, 10.0f);
    // A beat ends with a filled ventricle and ejects part of it; the beat means are plausible.
    EXPECT_GT(m.outputData.VLVED_F.value, m.outputData.VLVES_F.value + 2.0f);
    EXPECT_GT(m.outputData.VRVED_F.value, m.outputData.VRVES_F.value + 2.0f);
    EXPECT_GT(m.outputData.MPAA_F.value, 30.0f);
    EXPECT_LT(m.outputData.MPAA_F.value, 70.0f);
    EXPECT_GT(m.outputData.MFMYOIN_F.value, 0.2f);
}

// The expected factors fit 1 - compression x (IUP - 50) / 50, held between a floor and 1. Half
// compression at 75 mmHg gives 1 - 0.5 x 25 / 50 = 0.75. Full compression at 100 mmHg would give
// 0, so the floors take over: 0.001 for the inflow, written as a fraction of 0.182, and 0.01 for
// the outflow.
TEST(HEMODYNModel, CordCompressionTable) {
    struct Case {
        float compression;
        float iup;
        float in;   // x CPLIN_F
        float out;  // x CPLOUT_F
    };
    const Case cases[] = {
        {1.0f, 100.0f, 0.001f / 0.182f, 0.01f},  // arteries and vein at their floors
        {1.0f, 50.0f, 1.0f, 1.0f},               // at the threshold
        {1.0f, 49.9f, 1.0f, 1.0f},               // below it nothing changes
        {0.0f, 100.0f, 1.0f, 1.0f},              // no compression
        {0.5f, 75.0f, 0.75f, 0.75f},
        {1.0f, 127.0f, 0.001f / 0.182f, 0.01f},  // beyond 100 mmHg still closed, never opened
    };
    for (const Case& c : cases) {
        const UmbilicalConductances k = hemodynCordConductances(0.182f, 1.0f, c.compression, c.iup, 50.0f);
        EXPECT_NEAR(k.in, c.in * 0.182f, 1e-5f) << c.compression << " " << c.iup;
        EXPECT_NEAR(k.out, c.out, 1e-4f) << c.compression << " " << c.iup;
    }
}

// The level is cut to a whole number, so 2.9 counts as 2 and gives 0.5. Levels 1 to 4 step by a
// quarter; anything outside them, including 5 and NaN, means no bleeding rather than the nearest
// valid share.
TEST(HEMODYNModel, UterineBleedingTakesItsShareOfAPositiveInflow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float level;
        float share;
    } shares[] = {{1.0f, 0.25f}, {2.9f, 0.5f}, {3.0f, 0.75f}, {4.0f, 1.0f}, {0.5f, 0.0f}, {5.0f, 0.0f},
                  {-2.0f, 0.0f}, {nan, 0.0f}};
    for (const auto& s : shares) EXPECT_EQ(hemodynBleedingShare(s.level), s.share) << s.level;

    HEMODYNModel m{17, ModelExecutionSpec{12, 1}};
    restVolumes(m);
    m.inputData.UBLFACTOR.value = 2.9f;
    modeltest::runTick(m);
    // Without a real inflow the next check would also pass with 0 on both sides.
    ASSERT_GT(m.outputData.FPLMIN_F.value, 1.0f);
    EXPECT_FLOAT_EQ(m.outputData.UBLM.value, 0.5f * m.outputData.FPLMIN_F.value);
    // The mother's pressure below the intervillous pressure: no inflow, no bleeding.
    m.inputData.MAP.value = 0.0f;
    // The bleeding level is still set, so the zero below comes from the sign of the inflow; a
    // plain product would give a negative loss.
    modeltest::runTick(m);
    EXPECT_LT(m.outputData.FPLMIN_F.value, 0.0f);
    EXPECT_EQ(m.outputData.UBLM.value, 0.0f);
}

TEST(HEMODYNModel, WithoutAHeartPeriodOrAfterDeliveryOnlyTheIntervillousSpaceRuns) {
    struct Case {
        const char* name;
        float hp;
        int deliveryType;
        bool delivered;
        bool fetalMoves;
    };
    const Case cases[] = {
        {"heart period 0", 0.0f, 0, false, false},
        {"delivery type 4", 0.428571f, 4, false, false},
        {"baby delivered", 0.428571f, 0, true, false},
        {"delivery type 3", 0.428571f, 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HEMODYNModel m{17, ModelExecutionSpec{12, 1}};
        restVolumes(m);
        // Starts well below the resting 280.7 ml, so that the volume is still climbing during the
        // last 100 ticks and the final check can tell a running space from a stopped one.
        m.stateData.VPLM_S.value = 200.0f;  // fills towards its own balance
        // Lets the fetal side move for 50 ticks before the snapshot, so that the stop is tested on
        // a circulation in motion.
        for (int tick = 0; tick < 50; ++tick) beatTick(m, tick);
        const auto before = fetalState(m);
        const float flowBefore = m.outputData.FPLIN.value;
        const float vplm = m.stateData.VPLM_S.value;
        m.inputData.HP_F.value = c.hp;
        m.inputData.DELIVERY_TYPE.value = c.deliveryType;
        m.inputData.BABY_DELIVERED.value = c.delivered;
        for (int tick = 50; tick < 150; ++tick) beatTick(m, tick);
        // Compares exactly: a stopped fetal side may not change by even a rounding error, although
        // beat marks keep arriving at ticks 72, 108 and 144.
        EXPECT_EQ(fetalState(m) == before, !c.fetalMoves);
        if (!c.fetalMoves) {
            EXPECT_EQ(m.outputData.FPLIN.value, flowBefore);
        }
        EXPECT_GT(m.stateData.VPLM_S.value, vplm + 1.0f);
    }
}

TEST(HEMODYNModel, UmbilicalFactorZeroLeavesATenThousandthOfTheFlow) {
    HEMODYNModel normal{17, ModelExecutionSpec{12, 1}};
    HEMODYNModel occluded{17, ModelExecutionSpec{12, 1}};
    restVolumes(normal);
    restVolumes(occluded);
    occluded.inputData.UCCFACTOR.value = 0.0f;
    // Both models start from the same state and run only one phase A, so the flows differ by the
    // factor alone. Further steps would let the volumes part and the ratio would no longer be
    // exact.
    normal.runPhaseA();
    occluded.runPhaseA();
    // The ratios below divide by this flow.
    ASSERT_NE(normal.work.qPLIN, 0.0f);
    EXPECT_NEAR(occluded.work.qPLIN / normal.work.qPLIN, 1e-4f, 1e-7f);
    EXPECT_NEAR(occluded.work.qPLOUT / normal.work.qPLOUT, 1e-4f, 1e-7f);
    // The maternal side alike with UCFACTOR.
    HEMODYNModel maternal{17, ModelExecutionSpec{12, 1}};
    restVolumes(maternal);
    maternal.inputData.UCFACTOR.value = 0.0f;
    maternal.runPhaseA();
    EXPECT_NEAR(maternal.work.qPLMIN / normal.work.qPLMIN, 1e-4f, 1e-7f);
}

}  // namespace
