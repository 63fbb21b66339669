// The eye and the lung/chest-wall controls on attached engines: automatic blinks from the vital
// signs, pass-through of the pupils, capnography, compressions, distension, the kind codes per
// product, and values from the mannequin that are not numbers.
#include "LogCapture.h"
#include "TraumaControlTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace setest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(EyeControl, AutomaticBlinkFollowsTheVitalSigns) {
    const struct {
        float sao2, blockade, rr, vtn, blink;
    } cases[] = {
        {80, 10, 12, 500, 1}, {74.9f, 10, 12, 500, 0}, {75, 10, 12, 500, 1},  {80, 10, 3, 500, 1},
        {80, 30, 3, 500, 1},  {80, 30.1f, 3, 500, 0},  {80, 10, 3, 499.9f, 0}, {kNaN, 10, 12, 500, 0},
        {80, kNaN, 12, 500, 0}, {80, 10, kNaN, 500, 0}, {80, 10, kInf, 500, 1}, {80, 10, 0, 500, 0},
    };
    AttachedModule m(255);
    m.attach();
    ASSERT_NE(m.component("ORVAman Eye Control"), nullptr);
    m.set("EYEBML", 2.0f);
    m.set("EYEBMR", 2.0f);
    for (const auto& k : cases) {
        EXPECT_EQ(eyeAutomaticBlink(k.sao2, k.blockade, k.rr, k.vtn), k.blink)
            << k.sao2 << " " << k.blockade << " " << k.rr << " " << k.vtn;
        // Through the component; first the opposite state, so each row is a change.
        m.set("SAO2", k.blink == 1.0f ? 0.0f : 99.0f);
        m.set("BLOCKADE", 0.0f);
        m.set("RR", 20.0f);
        m.set("VTN", 500.0f);
        m.pass();
        ASSERT_EQ(m.get("HW_EYEBML"), 1.0f - k.blink);
        m.set("SAO2", k.sao2);
        m.set("BLOCKADE", k.blockade);
        m.set("RR", k.rr);
        m.set("VTN", k.vtn);
        m.pass();
        // A vital sign updates both eyes.
        EXPECT_EQ(m.get("HW_EYEBML"), k.blink) << k.sao2 << " " << k.blockade << " " << k.rr << " " << k.vtn;
        EXPECT_EQ(m.get("HW_EYEBMR"), k.blink) << k.sao2 << " " << k.blockade << " " << k.rr << " " << k.vtn;
    }
}

TEST(EyeControl, FixedModesAndPupilsPassThrough) {
    AttachedModule m(255);
    m.attach();
    SEControlComponent* eye = m.component("ORVAman Eye Control");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->kind.code, 5);
    m.set("SAO2", 50.0f);  // an automatic eye would not blink
    m.set("EYEBML", 2.0f);
    m.set("EYEBMR", 1.0f);
    m.set("EYESPDL", 4.0f);
    m.set("EYESPDR", 6.5f);
    m.set("EYESBSPD", 3.0f);
    m.pass();
    EXPECT_EQ(m.get("HW_EYEBML"), 0.0f);
    EXPECT_EQ(m.get("HW_EYEBMR"), 1.0f);
    EXPECT_EQ(m.get("HW_EYESPDL"), 4.0f);
    EXPECT_EQ(m.get("HW_EYESPDR"), 6.5f);
    EXPECT_EQ(m.get("HW_EYESBSPD"), 3.0f);
    // The vital signs never move a fixed mode; leaving automatic takes the mode as it is.
    m.set("SAO2", 99.0f);
    m.set("RR", 12.0f);
    m.set("VTN", 500.0f);
    m.pass();
    EXPECT_EQ(m.get("HW_EYEBML"), 1.0f);
    EXPECT_EQ(m.get("HW_EYEBMR"), 1.0f);
    m.set("EYEBMR", 0.0f);
    m.set("EYEBML", 0.0f);
    m.pass();
    EXPECT_EQ(m.get("HW_EYEBML"), 0.0f);
    EXPECT_EQ(m.get("HW_EYEBMR"), 0.0f);
}

TEST(EyeControl, SetupStopsAtTheFirstItemThePatientRefuses) {
    LogCapture log;
    AttachedModule m(255, {"SAO2"});
    m.attach();
    EXPECT_EQ(log.count("Error adding an input for EyeControl: SAO2"), 1);
    SEControlComponent* eye = m.component("ORVAman Eye Control");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->io.inputs.sepIds.size(), 7u);  // SAO2 keeps its place, nothing after it
    EXPECT_EQ(eye->io.outputs.sepIds.size(), 0u);
    // Changes reach an incomplete component without harm (it has no outputs to write).
    m.set("EYESPDL", 4.0f);
    m.set("EYEBML", 2.0f);
    m.pass();
    EXPECT_EQ(eyeControlInputChanged(&eye->io, 1, 0, 2.0f), -1);
    EXPECT_EQ(eyeControlInputChanged(&eye->io, 0, 0, 4.0f), -1);
}

TEST(LCWMControl, ChestWallAirwayAndDistension) {
    AttachedModule m(255);
    // The mannequin's last compression and pressure are not taken over by a new attach.
    m.set("HW_CCDEPTH", 0.7f);
    m.set("HW_PM", 9.0f);
    m.attach();
    SEControlComponent* lcwm = m.component("ORVAman/GNX Lung & Chestwall Control");
    ASSERT_NE(lcwm, nullptr);
    EXPECT_EQ(lcwm->kind.code, 6);
    EXPECT_EQ(m.get("HW_CCDEPTH"), 0.0f);
    EXPECT_EQ(m.get("HW_PM"), 0.0f);

    const struct {
        const char* input;
        float value;
        const char* output;
        float expected;
    } steps[] = {
        {"ETCO2", 15.0f, "HW_CO2EN", 1.0f},
        {"ETCO2", 14.9f, "HW_CO2EN", 0.0f},
        {"ETCO2", 40.0f, "HW_CO2EN", 1.0f},
        {"ETCO2", kNaN, "HW_CO2EN", 0.0f},
        {"HW_CCDEPTH", 0.5f, "PCC", 20.0f},
        {"HW_CCDEPTH", kNaN, "PCC", 20.0f},  // not a number from the mannequin: the patient keeps 20
        {"HW_CCDEPTH", kInf, "PCC", 20.0f},
        {"HW_CCDEPTH", 0.0f, "PCC", 0.0f},
        {"HW_PM", 12.5f, "PM", 12.5f},
        {"HW_PM", -kInf, "PM", 12.5f},
        {"HW_INTUBATION", 1.0f, "INTUBATION", 1.0f},
        {"HW_INTUBATION", kNaN, "INTUBATION", 1.0f},
        {"HW_INTUBATION", 0.0f, "INTUBATION", 0.0f},
        {"FESBL", 2.0f, "HW_FESBL", 2.0f},
        {"FAL", 3.0f, "HW_FAL", 3.0f},
        {"VIPLL", 600.0f, "HW_CWDISTENTL", 1.0f},
        {"VIPLL", 500.0f, "HW_CWDISTENTL", 0.0f},
        {"VIPLR", 500.0f, "HW_CWDISTENTR", 0.0f},
        {"VIPLR", 501.0f, "HW_CWDISTENTR", 1.0f},
    };
    for (const auto& s : steps) {
        m.set(s.input, s.value);
        m.pass();
        EXPECT_EQ(m.get(s.output), s.expected) << s.input << " " << s.value;
    }
    // The right side is refreshed as a whole: flags written while the volume did not change
    // are the current ones once it does.
    m.set("FESBR", 4.0f);
    m.set("FAR", 5.0f);
    m.set("VIPLR", 800.0f);
    m.pass();
    EXPECT_EQ(m.get("HW_FESBR"), 4.0f);
    EXPECT_EQ(m.get("HW_FAR"), 5.0f);
    EXPECT_EQ(m.get("HW_CWDISTENTR"), 1.0f);
    EXPECT_EQ(m.get("HW_CWDISTENTL"), 0.0f);
}

TEST(LCWMControl, KindCodeByProduct) {
    const struct {
        int32_t module;
        int32_t code;
    } products[] = {{255, 6}, {767, 516}, {1279, 516}};
    for (const auto& p : products) {
        AttachedModule m(p.module);
        m.attach();
        SEControlComponent* lcwm = m.component("ORVAman/GNX Lung & Chestwall Control");
        ASSERT_NE(lcwm, nullptr) << p.module;
        EXPECT_EQ(lcwm->kind.code, p.code) << p.module;
        EXPECT_EQ(lcwm->io.inputs.sepIds.size(), 11u);
        EXPECT_EQ(lcwm->io.outputs.sepIds.size(), 10u);
    }
}
