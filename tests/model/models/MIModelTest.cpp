// The fetal myocardial oxygen balance alone: the threshold, the per-beat average, a starved
// myocardium and what counts as a beat.
#include "MIModel.h"
#include "ModelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace com_kelmo::model;

namespace {

void beat(MIModel& m) {
    m.inputData.HRSYNC_F.value = (m.inputData.HRSYNC_F.value + 1) % 1024;
    modeltest::runTick(m);
}

TEST(MIModel, TheRestingBeatKeepsTheIndexAtItsDefault) {
    MIModel m{20, ModelExecutionSpec{1, 1}};
    EXPECT_NEAR(m.beatRatio(), 1.72f, 0.01f);
    for (int i = 0; i < 500; ++i) beat(m);
    EXPECT_NEAR(m.stateData.MII.value, 1.72f, 0.01f);
    EXPECT_EQ(m.outputData.BASECONT_F.value, 1.0f);
}

TEST(MIModel, TheHeartStopsAtTheThreshold) {
    MIModel m{20, ModelExecutionSpec{1, 1}};
    const struct {
        float index;
        float contracts;
    } cases[] = {{0.1f, 0.0f}, {0.1001f, 1.0f}, {0.05f, 0.0f}, {1.72f, 1.0f}};
    for (const auto& c : cases) {
        m.stateData.MII.value = c.index;
        modeltest::runTick(m);  // no beat: only the output moves
        EXPECT_EQ(m.outputData.BASECONT_F.value, c.contracts) << c.index;
    }
}

TEST(MIModel, ARateOfZeroAtABeatScalesTheIndexByItsWeight) {
    MIModel m{20, ModelExecutionSpec{1, 1}};
    m.inputData.HR_F.value = 0.0f;
    beat(m);
    EXPECT_FLOAT_EQ(m.stateData.MII.value, 1.72f * 0.996f);
}

TEST(MIModel, AStarvedMyocardiumStopsTheHeartAfterSeveralHundredBeats) {
    MIModel m{20, ModelExecutionSpec{1, 1}};
    m.inputData.MFMYOIN_F.value = 0.0f;
    int beats = 0;
    while (m.outputData.BASECONT_F.value > 0.0f && beats < 5000) {
        beat(m);
        ++beats;
    }
    // 1.72 x 0.996^n <= 0.1 first at n = 710; the output follows on the next tick.
    EXPECT_GE(beats, 709);
    EXPECT_LE(beats, 712);
    // It does not restart when the supply returns: no contraction, no rate, no recovery.
    m.inputData.MFMYOIN_F.value = 0.72f;
    m.inputData.HR_F.value = 0.0f;
    for (int i = 0; i < 100; ++i) beat(m);
    EXPECT_EQ(m.outputData.BASECONT_F.value, 0.0f);
}

TEST(MIModel, OnlyAChangedCounterOfAnActiveFetusIsABeat) {
    MIModel m{20, ModelExecutionSpec{1, 1}};
    m.inputData.MFMYOIN_F.value = 0.0f;
    for (int i = 0; i < 10; ++i) modeltest::runTick(m);  // counter unchanged
    EXPECT_EQ(m.stateData.MII.value, 1.72f);
    m.stateData.MI_HRSYNC_S.value = 1023;
    m.inputData.HRSYNC_F.value = 0;  // the wrap counts
    modeltest::runTick(m);
    EXPECT_FLOAT_EQ(m.stateData.MII.value, 1.72f * 0.996f);
    EXPECT_EQ(m.stateData.MI_HRSYNC_S.value, 0);
    const float frozen = m.stateData.MII.value;
    m.inputData.PATIENT_IN_POSTPARTUM.value = true;
    for (int i = 0; i < 10; ++i) beat(m);
    EXPECT_EQ(m.stateData.MII.value, frozen);
    // A non-finite input cannot put NaN into the index.
    m.inputData.PATIENT_IN_POSTPARTUM.value = false;
    m.inputData.CLHO2_F.value = std::nanf("");
    m.inputData.MFMYOIN_F.value = 0.72f;
    beat(m);
    EXPECT_EQ(m.stateData.MII.value, frozen);
}

}  // namespace
