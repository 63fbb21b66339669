/*
 * Checks the neurology model alone, without an engine or patient: inputs are written straight into
 * its input data, one tick runs both phases, and the outputs are read back. One test covers
 * identity and creation through the factory function; the other two are tables of input rows with
 * expected pupil diameters or blink flags. Each row gets a fresh model, so no result depends on
 * the row before it.
 */
#include "NEUROLOGYModel.h"

#include "ModelTestSupport.h"

#include <gtest/gtest.h>

using namespace com_kelmo::model;

namespace {

TEST(NEUROLOGYModel, IdentityPeriodAndGroups) {
    NEUROLOGYModel model{17, ModelExecutionSpec{1, 2}};
    EXPECT_EQ(model.getType(), 17);
    EXPECT_STREQ(model.getName(), "NEUROLOGY");
    EXPECT_EQ(model.getPeriodMs(), 120);
    EXPECT_EQ(model.getStateData(), nullptr);
    EXPECT_NE(model.getParameterData(), nullptr);
    // The caller owns what the factory function returns, hence the delete below.
    BaseModel* made = createNEUROLOGYModel(17, ModelExecutionSpec{1, 2});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getExecutionGroupUid(), 2);
    delete made;
}

TEST(NEUROLOGYModel, PupilsNarrowWithMorphineWhenTheModelSetsThem) {
    struct Case {
        int left;
        int right;
        float morphine;
        float expectLeft;
        float expectRight;
        float tolerance;
    };
    // Only selector 2 hands a pupil to the model; with 0 or 1 that eye's output stays 0. The
    // diameter falls from 4.7 towards 2.8, so the half-way row expects (4.7 + 2.8) / 2 = 3.75.
    const Case cases[] = {
        {0, 0, 0.0f, 0.0f, 0.0f, 0.0f},         // defaults: the pupils are not the model's
        {2, 2, 0.0f, 4.7f, 4.7f, 1e-6f},
        {2, 1, 0.0666667f, 3.75f, 0.0f, 1e-4f},  // half the narrowing
        {2, 2, 1.0f, 2.8f, 2.8f, 0.01f},
        {1, 2, -1.0f, 0.0f, 4.7f, 1e-6f},       // a negative level counts as none
    };
    for (const Case& c : cases) {
        NEUROLOGYModel model{17, ModelExecutionSpec{1, 2}};
        model.inputData.PUPILDIAMODEL.value = c.left;
        model.inputData.PUPILDIAMODER.value = c.right;
        model.inputData.MORPHINEC.value = c.morphine;
        modeltest::runTick(model);
        EXPECT_NEAR(model.outputData.EYESPDL.value, c.expectLeft, c.tolerance) << c.morphine;
        EXPECT_NEAR(model.outputData.EYESPDR.value, c.expectRight, c.tolerance) << c.morphine;
    }
    // Starts above the widest diameter, 4.7, so the first comparison holds; equal neighbours are
    // accepted where the curve flattens.
    float last = 5.0f;
    for (float m = 0.01f; m < 2.0f; m *= 1.5f) {
        const float d = morphinePupilDiameter(m);
        EXPECT_LE(d, last);
        EXPECT_GE(d, 2.8f);
        last = d;
    }
}

TEST(NEUROLOGYModel, BlinkingStopsWithHypoxaemiaBlockOrHypoventilation) {
    struct Case {
        float fn;
        float vt;
        float sao2;
        float blockade;
        int blink;
    };
    // Rows sit on both sides of each limit, and the limits themselves still blink: saturation 75,
    // blockade 30, and rate times volume 1500 (3 * 500), whereas 2.9 * 500 = 1450 stops it.
    const Case cases[] = {
        {10.0f, 500.0f, 98.0f, 0.0f, 1},   // defaults
        {10.0f, 500.0f, 75.0f, 0.0f, 1},
        {10.0f, 500.0f, 74.9f, 0.0f, 0},
        {10.0f, 500.0f, 98.0f, 30.0f, 1},
        {10.0f, 500.0f, 98.0f, 30.1f, 0},
        {3.0f, 500.0f, 98.0f, 0.0f, 1},    // exactly 1500
        {2.9f, 500.0f, 98.0f, 0.0f, 0},
        {0.0f, 0.0f, 98.0f, 0.0f, 0},      // apnoea
    };
    for (const Case& c : cases) {
        NEUROLOGYModel model{17, ModelExecutionSpec{1, 2}};
        model.inputData.FN.value = c.fn;
        model.inputData.VTN.value = c.vt;
        model.inputData.SAO2.value = c.sao2;
        model.inputData.BLOCKADE.value = c.blockade;
        modeltest::runTick(model);
        EXPECT_EQ(model.outputData.EYESBML.value, c.blink) << c.fn << " " << c.sao2 << " " << c.blockade;
        EXPECT_EQ(model.outputData.EYESBMR.value, c.blink);
    }
}

}  // namespace
