// The Dorvic product's airway, lung and chest-wall, sound and eye controls on an attached engine:
// module order, output tables, the sound selection and medics latch, trauma identifiers, the
// consciousness category and the eye animation cycle driven with an injected clock.
#include "DorvicTestSupport.h"
#include "LogCapture.h"
#include "ORVASharedMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dorvic_controls_test {

using namespace setest;

namespace {

// Fed in as an input value. A NaN compares unequal even to itself, so the expected side of the
// checks is a finite number or an identifier.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds the identifier of a script: the number 2 in the top four bits and n below, so script(5)
// is 0x20000005. Screams carry 1 there, so scream(3) is 0x10000003, and breath sounds are plain
// small numbers. The items are floats that carry these bits, which is why the tests read them with
// d.bits and not d.get.
int32_t script(int32_t n) { return static_cast<int32_t>((2u << 28) | uint32_t(n)); }
int32_t scream(int32_t n) { return static_cast<int32_t>((1u << 28) | uint32_t(n)); }

}  // namespace

TEST(DorvicModule, CompilesItsKindsInTheModuleOrder) {
    LogCapture log;
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    EXPECT_EQ(log.count("Dorvic Simulation Engine control component is being compiled"), 1);
    EXPECT_EQ(log.count("Creating the Dorvic eye/sound share memory block"), 1);
    const struct {
        SEControlComponent* c;
        int32_t code;
        size_t inputs, outputs;
    } kinds[] = {{d.airway, 257, 6, 5}, {d.eye, 261, 15, 12}, {d.lcwm, 262, 9, 11},
                 {d.sound, 265, 19 + 2 * 5, 4 + 2 * 5}, {d.x, 267, 15, 1}};
    // Starts below slot 0 so that the first slot passes too. The ids have to rise but need not be
    // consecutive, which leaves room for other components in between.
    int32_t previous = -1;
    for (const auto& k : kinds) {
        EXPECT_EQ(k.c->kind.code, k.code);
        EXPECT_STREQ(k.c->kind.name, k.c->displayName);
        EXPECT_GT(k.c->id, previous) << k.c->displayName << " added in the module's order";
        previous = k.c->id;
        EXPECT_EQ(k.c->io.inputs.sepIds.size(), k.inputs) << k.c->displayName;
        EXPECT_EQ(k.c->io.outputs.sepIds.size(), k.outputs) << k.c->displayName;
    }
    // SPEECH and VOICE share the throat volume; the other locations have their own.
    const auto& outs = d.sound->io.outputs.sepIds;
    // After four single outputs each location has two, its identifier and its volume. Location k
    // therefore has its volume at 4 + 2 * k + 1: 7 for SPEECH (k = 1), 9 for VOICE (k = 2) and 13
    // for TRAUMA (k = 4).
    EXPECT_EQ(outs[7], d.f.sepIdOf(DorvicFixture::bound("HW_SNDVOL_THROAT").c_str()));
    EXPECT_EQ(outs[9], outs[7]);
    EXPECT_EQ(outs[13], d.f.sepIdOf(DorvicFixture::bound("HW_SNDVOL_TRAUMA").c_str()));
    // The block lives from the creation of the data-exchange control to its release.
    ORVASectionHandle section = openORVASharedMemory(d.block.c_str());
    ASSERT_NE(section, nullptr);
    // Gives the test's own handle back before the detach, so that the check after it depends on
    // the control's release alone. Just the section is filled in, as the test opened nothing else.
    ORVASharedMemory probe{};
    probe.section = section;
    closeORVASharedMemory(&probe);
    ASSERT_EQ(detachORVASimulationEnginePatient(d.f.engine), 0);
    EXPECT_EQ(openORVASharedMemory(d.block.c_str()), nullptr);
}

TEST(DorvicAirway, OutputsByTable) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    const char* in[6] = {"RUAEFF", "RESBREFFL", "RESBREFFR", "VIPLL", "VIPLR", "UAOBST"};
    const char* out[5] = {"HW_AIRWAYOBSTL", "HW_AIRWAYOBSTR", "ANXIETY", "PNEUMOLEVEL", "UAOBSTLEVEL"};
    const struct {
        float in[6];
        float out[5];
        const char* what;
    } rows[] = {
        {{0, 3.7f, 1, 0, 0, 1}, {100, 100.0f / 3.7f, 1, 0, 0}, "left effect 3.7 gives 100"},
        {{0, 1.85f, 1, 0, 0, 0.5f}, {50, 100.0f / 3.7f, 0.5f, 0, 0.5f}, "left effect 1.85 gives 50"},
        {{0, 0, 0, 1000, 0, 0}, {100, 0, 1, 1, 1}, "a full left pleural volume: pneumothorax 1"},
        {{0, 0, 0, 250, 400, 0.0005f}, {25, 40, 0.4f, 0.4f, 1}, "the larger pleural share"},
        {{1.85f, 0, 0, 0, 0, 1}, {100, 100, 1, 0, 0}, "both bronchial effects 0: the ratio counts as 1"},
        {{0, 1, 0, 0, 0, 1}, {100.0f / 3.7f, 0, 1 / 3.7f, 0, 0}, "one bronchial effect 0 with no upper effect"},
        {{0.37f, 1, 0, 0, 0, 1}, {100, 10, 1, 0, 0}, "one bronchial effect 0: the infinite ratio saturates"},
        {{0, 0, 0, -500, -500, 1}, {0, 0, (2.4f - 1) / 3.75f, (2.4f - 1) / 3.75f, 0}, "negative shares: the fixed mapping"},
        {{kNaN, kNaN, 0, kNaN, 0, kNaN}, {0, 0, 0, 0, 1}, "values that are not numbers count as 0"},
    };
    for (const auto& r : rows) {
        // All six inputs are set before the one pass, so no row depends on what the row before it
        // left behind.
        for (int k = 0; k < 6; ++k) d.set(in[k], r.in[k]);
        d.pass();
        for (int k = 0; k < 5; ++k) {
            const float v = d.get(out[k]);
            EXPECT_TRUE(std::isfinite(v)) << r.what << ": " << out[k];
            EXPECT_NEAR(v, r.out[k], 1e-4f) << r.what << ": " << out[k];
        }
    }
}

TEST(DorvicLCWM, SidesAndTheMannequinsValues) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    // The steps run in order and build on each other. The limit itself does not count as
    // distended: 500 gives 0 and 500.1 gives 1. A NaN from HW_PM leaves PM at the 12.5 of the step
    // before.
    const struct {
        const char* alias;
        float value;
        const char* output;
        float expected;
    } steps[] = {
        {"VIPLL", 500.0f, "HW_CWDISTENTL", 0.0f},  {"VIPLL", 500.1f, "HW_CWDISTENTL", 1.0f},
        {"VIPLL", 500.1f, "HW_VIPLL", 500.1f},    {"VIPLR", 800.0f, "HW_CWDISTENTR", 1.0f},
        {"HW_PM", 12.5f, "PM", 12.5f},            {"HW_PM", kNaN, "PM", 12.5f},
        {"HW_INTUBATION", 1.0f, "INTUBATION", 1.0f}, {"FRC", 2400.0f, "HW_FRC", 2400.0f},
    };
    for (const auto& s : steps) {
        d.setPass(s.alias, s.value);
        EXPECT_EQ(d.get(s.output), s.expected) << s.alias << " " << s.value;
    }
    // A change of FESBR rewrites the right side from its current inputs and leaves the left.
    d.set("VAR", 1500.0f);
    d.set("VAL", 1400.0f);
    d.set("FESBL", 0.3f);
    d.set("FESBR", -0.4f);
    d.pass();
    EXPECT_EQ(d.get("HW_VAR"), 1500.0f);
    EXPECT_EQ(d.get("HW_FESBR"), -0.4f);
    // The handler for FESBR (index 8) with a left input the control holds differently: only the
    // right side is recomputed.
    SEControlComponentIO* io = &d.lcwm->io;
    ASSERT_EQ(io->inputs.values.size(), 9u);
    ASSERT_NE(io->inputs.callback, nullptr);
    // Written straight into the set, with no pass, so the patient still has 500.1. If the handler
    // recomputed the left side too, HW_VIPLL would become 100 and HW_CWDISTENTL 0.
    io->inputs.values[4] = 100.0f;  // VIPLL
    io->inputs.values[8] = 0.2f;    // FESBR
    io->inputs.callback(io, 8, io->inputs.sepIds[8], 0.2f);
    EXPECT_EQ(d.get("HW_FESBR"), 0.2f);
    EXPECT_EQ(d.get("HW_VIPLL"), 500.1f);
    EXPECT_EQ(d.get("HW_CWDISTENTL"), 1.0f);
    EXPECT_EQ(d.get("HW_FESBL"), 0.3f);
}

TEST(DorvicSound, TraumaIdentifiers) {
    // The kind fills the top four bits, s starts at bit 16, m at bit 12 and p at bit 8. Second
    // row: kind 9 is 0x90000000, pressure 79 is 0x02000000, s 2 is 0x20000, m 1 is 0x1000 and p 3
    // is 0x300, together 0x92021300. A p above 15 reaches into the bits of m. Kinds other than 8,
    // 9 and 10 give -1, although 11 would fit in four bits.
    const struct {
        int32_t kind;
        float sbp, fn;
        int32_t s, m, p;
        uint32_t expected;
    } rows[] = {
        {10, 85, 40, 1, 0, 4, 0xA1210400u},   // bits 24 and 21
        {9, 79, 20, 2, 1, 3, 0x92021300u},    // bit 25; rate 20 sets nothing
        {8, 100, 20.5f, 0, 0, 0, 0x80100000u},  // pressure 100 nothing; rate above 20 bit 20
        {8, 99.9f, 35, 0, 0, 0, 0x81100000u},   // rate 35 still bit 20
        {9, 120, 35.1f, 0, 0, 127, 0x90207F00u},  // rate above 35 bit 21; location 127 as given
        {9, kNaN, kNaN, 0, 0, 1, 0x90000100u},  // values that are not numbers set no bit
        {10, 120, 10, 0x1FF, 0x1FF, 0x1FF, 0xA0FFFF00u},  // bytes masked
        {3, 85, 40, 1, 0, 4, 0xFFFFFFFFu},
        {7, 85, 40, 1, 0, 4, 0xFFFFFFFFu},
        {11, 85, 40, 1, 0, 4, 0xFFFFFFFFu},
        {-1, 85, 40, 1, 0, 4, 0xFFFFFFFFu},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<uint32_t>(buildSEDorvicTraumaId(r.kind, r.sbp, r.fn, r.s, r.m, r.p)), r.expected)
            << "kind " << r.kind << " sbp " << r.sbp << " fn " << r.fn;
    }
}

TEST(DorvicSound, ReadyFallingSilencesAllButVoice) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.setPass("FESBL", 0.5f);
    EXPECT_EQ(d.bits("HW_SNDID_BREATH"), 1);
    d.setPass("FESBL", -0.5f);
    EXPECT_EQ(d.bits("HW_SNDID_BREATH"), 3);
    // The fraction is dropped, so 5.7 selects script 5. A negative number, as set for the voice
    // below, gives -1, which is silence.
    d.set("SNDID_SPEECH", 5.7f);
    d.set("SNDID_VOICE", 7.0f);
    d.pass();
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), script(5));
    EXPECT_EQ(d.bits("HW_SNDID_VOICE"), script(7));
    d.setPass("SNDID_VOICE", -3.0f);
    EXPECT_EQ(d.bits("HW_SNDID_VOICE"), -1);
    d.setPass("SNDID_VOICE", 7.0f);
    d.setPass("HW_SNDREADY", 0.0f);
    for (const char* loc : {"HW_SNDID_BREATH", "HW_SNDID_SPEECH", "HW_SNDID_SCREAM", "HW_SNDID_TRAUMA"}) {
        EXPECT_EQ(d.bits(loc), -1) << loc;
    }
    EXPECT_EQ(d.bits("HW_SNDID_VOICE"), script(7));
    // Not ready: a new script is silent.
    d.setPass("SNDID_SPEECH", 6.0f);
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), -1);
}

TEST(DorvicSound, APlayerReadyAgainGetsTheSpeechAndBreathBack) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.set("SNDID_SPEECH", 5.0f);
    d.set("SNDID_VOICE", 7.0f);
    d.set("FESBL", 0.5f);
    d.pass();
    ASSERT_EQ(d.bits("HW_SNDID_SPEECH"), script(5));
    ASSERT_EQ(d.bits("HW_SNDID_BREATH"), 1);
    // The player goes (ready 0) and a new one comes (ready 1), the patient's settings unchanged.
    for (int restart = 0; restart < 2; ++restart) {
        d.setPass("HW_SNDREADY", 0.0f);
        EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), -1) << restart;
        EXPECT_EQ(d.bits("HW_SNDID_BREATH"), -1) << restart;
        d.setPass("HW_SNDREADY", 1.0f);
        EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), script(5)) << "speech after restart " << restart;
        EXPECT_EQ(d.bits("HW_SNDID_VOICE"), script(7)) << "voice after restart " << restart;
        EXPECT_EQ(d.bits("HW_SNDID_BREATH"), 1) << "breath after restart " << restart;
    }
    // A ready value other than 0 and 1 is not a player that came back: nothing is set again.
    d.setPass("HW_SNDREADY", 0.0f);
    d.setPass("HW_SNDREADY", 0.5f);
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), -1);
}

TEST(DorvicSound, ARefusedInputKeepsTheOtherInputsInTheirPlaces) {
    // The patient has no BLOCKADE: the sound and eye controls lose that input, and every later
    // input still means what its alias says.
    DorvicFixture d(false, {DorvicFixture::bound("BLOCKADE")});
    ASSERT_TRUE(d.ready());
    // One input short of the full 29 and 14. The steps below use inputs through both controls, so
    // a handler that went by fixed position would take one input for another.
    EXPECT_EQ(d.sound->io.inputs.sepIds.size(), size_t(19 + 2 * 5 - 1));
    EXPECT_EQ(d.eye->io.inputs.sepIds.size(), size_t(15 - 1));
    d.setPass("SNDID_SPEECH", 5.0f);
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), script(5));
    d.setPass("FESBL", 0.5f);
    EXPECT_EQ(d.bits("HW_SNDID_BREATH"), 1);
    d.setPass("HW_SNDREADY", 0.0f);
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), -1);
    EXPECT_EQ(d.bits("HW_SNDID_BREATH"), -1);
    d.setPass("EYESBRIGHT", 20.0f);
    EXPECT_EQ(d.get("HW_EYESBRIGHT"), 16.0f);
}

TEST(DorvicSound, ActiveSoundByConsciousnessAndAirway) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.set("FESBL", 0.5f);
    d.set("SNDVOL_BREATH", 0.3f);
    d.set("SNDID_SPEECH", 5.0f);
    d.set("SNDVOL_SPEECHVOICE", 0.8f);
    d.pass();
    const int32_t breath = 1;
    // Not the same as the -1 for silence elsewhere: the float -1 has the bits 0xBF800000, the
    // integer -1 has 0xFFFFFFFF.
    const int32_t minusOneFloat = seDorvicFloatToBits(-1.0f);
    // All four inputs are set for each row, but the rows also depend on their order: where no
    // candidate is chosen, the active sound is expected to be the breath and not the script of the
    // row before.
    const struct {
        float loconsc, pm, intubation, uaobst;
        int32_t id;
        float enable;
        const char* what;
    } rows[] = {
        {0, 0, 0, 1, script(5), 1, "awake, no scream or trauma: speech"},
        {1, 0, 0, 1, script(5), 1, "category 1: speech"},
        {3, 0, 0, 1, script(5), 1, "category 3: speech"},
        {3, 0.5f, 0, 1, breath, 1, "ventilated: the breath stays"},
        {3, 0, 0, 0, breath, 1, "airway closed (obstruction 0.8): no candidate replaces the breath"},
        {3, 0, 0, 0.5f, breath, 1, "partly obstructed: the breath stays"},
        {3, 0, 0, 1, script(5), 1, "free again: speech"},
        {4, 0, 0, 1, minusOneFloat, 0, "category 4: the float -1 and no sound"},
        {7, 0, 0, 1, breath, 1, "any other category: the breath"},
        {kNaN, 0, 0, 1, script(5), 1, "not a number counts as category 0"},
    };
    for (const auto& r : rows) {
        d.set("LOCONSC", r.loconsc);
        d.set("HW_PM", r.pm);
        d.set("HW_INTUBATION", r.intubation);
        d.set("UAOBST", r.uaobst);
        d.pass();
        EXPECT_EQ(d.bits("HW_SNDID_ACTIVE"), r.id) << r.what;
        EXPECT_EQ(d.get("HW_SNDEN_ACTIVE"), r.enable) << r.what;
        // The speech volume is the active volume in every case.
        EXPECT_EQ(d.get("HW_SNDVOL_ACTIVE"), 0.8f) << r.what;
    }
    // Intubated: the breath stays.
    d.set("LOCONSC", 0.0f);
    // The last row left the airway free and no ventilation, and speech was active, so the change
    // back to the breath is due to the intubation alone.
    d.setPass("HW_INTUBATION", 1.0f);
    EXPECT_EQ(d.bits("HW_SNDID_ACTIVE"), breath);
}

TEST(DorvicSound, MedicsLatch) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    // The steps share one latch, so their order matters. A condition raises MEDICS once, when it
    // appears with the latch open: 0.5 raises it, 0.6 after a reset from outside does not, and
    // only after the stage went to 0 does 0.9 raise it again.
    const struct {
        const char* alias;
        float value;
        float medics;  // the MEDICS item after the change
        const char* what;
    } steps[] = {
        {"TREATSTAGE", 0.5f, 1.0f, "treatment stage above 0.2 raises MEDICS"},
        {"MEDICS", 0.0f, 0.0f, "set back from outside: kept while the stage stays"},
        {"TREATSTAGE", 0.6f, 0.0f, "still latched"},
        {"TREATSTAGE", 0.0f, 0.0f, "conditions clear: the latch opens"},
        {"TREATSTAGE", 0.9f, 1.0f, "conditions again: raised again"},
        {"TREATSTAGE", 0.0f, 1.0f, "clear: MEDICS follows its input (1)"},
        {"MEDICS", 0.0f, 0.0f, "and is set back from outside"},
        {"PULDETECT", 1.0f, 1.0f, "a detected pulse with the e-field on"},
        {"PULDETECT", 0.0f, 1.0f, "pulse gone: the input (1) again"},
        {"MEDICS", 0.0f, 0.0f, "set back"},
        {"HW_PM", 0.5f, 1.0f, "ventilation"},
    };
    for (const auto& s : steps) {
        d.setPass(s.alias, s.value);
        d.pass();  // MEDICS written by the control comes back as its input
        EXPECT_EQ(d.get("MEDICS"), s.medics) << s.what;
    }
    d.setPass("HW_PM", 0.0f);  // state 2 after ventilation: no call
    d.setPass("MEDICS", 0.0f);
    setSEDorvicEFieldFlag(0);
    d.setPass("PULDETECT", 1.0f);
    d.pass();
    EXPECT_EQ(d.get("MEDICS"), 0.0f) << "without the e-field a detected pulse calls nobody";
    // The flag is not part of the fixture, so it has to be on again for the tests that run after
    // this one.
    setSEDorvicEFieldFlag(1);
}

TEST(DorvicSound, NeedleRemovedAfterReliefPlaysTraumaAtOnce) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.set("SBP", 85.0f);
    d.set("FN", 40.0f);  // RR stands for FN
    d.set("SNDVOL_SPEECHVOICE", 0.6f);
    d.set("PNEUMOLEVEL", 0.5f);
    d.setPass("NEEDLESTATEL", 1.0f);
    d.pass();
    d.setPass("PNEUMOLEVEL", 0.0f);
    // Taken after the pressure was relieved and before the needle is pulled, so the comparison
    // below shows that pulling it changed the sound.
    const int32_t before = d.bits("HW_SNDID_TRAUMA");
    // Read back from the item and not assumed, because the identifier contains it and the latch
    // may have raised it during the steps above.
    const int32_t medics = seDorvicWholePart(d.get("MEDICS"));
    d.setPass("NEEDLESTATEL", 0.0f);
    const int32_t expected = buildSEDorvicTraumaId(10, 85.0f, 40.0f, 1, medics, 4);
    EXPECT_NE(before, expected);
    // Checks the expected value itself. A builder that refused the kind would return -1, with 15
    // in these bits, and could otherwise match a silent output.
    EXPECT_EQ(static_cast<uint32_t>(expected) >> 28, 10u);
    EXPECT_EQ((static_cast<uint32_t>(expected) >> 16) & 0xFu, 1u) << "s = 1";
    EXPECT_EQ(d.bits("HW_SNDID_TRAUMA"), expected);
    // Awake with no scream: the trauma sound is the active one.
    EXPECT_EQ(d.bits("HW_SNDID_ACTIVE"), expected);
    EXPECT_EQ(d.get("HW_SNDVOL_ACTIVE"), 0.6f);
    // Removing nothing more plays nothing more (state 2).
    d.setPass("NEEDLESTATER", 0.5f);
    EXPECT_EQ(d.bits("HW_SNDID_TRAUMA"), expected);
}

TEST(DorvicSound, ScreamAndTraumaAreDrawnOnTheirTimers) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.set("PAINLEVEL", 1.0f);
    d.set("PAINLOC", 2.0f);
    d.set("TREATSTAGE", 0.5f);  // treatment level 1
    d.set("SBP", 120.0f);
    d.set("MEDICS", 0.0f);
    d.pass();
    d.pass();
    // Draws are used up in the order the control asks for them, so each list must fit the step
    // that follows. Here 0.5 makes both periods 10000 ms, which is why 9999 ms later nothing is
    // due and 1 ms more makes both due.
    d.env.draws = {0.5f, 0.5f};  // both periods: 5000 + 10000 x 0.5 ms
    ASSERT_EQ(stepDorvicSoundControl(d.sound), 0);
    EXPECT_EQ(d.bits("HW_SNDID_SCREAM"), scream(3)) << "treatment level 1 with a located pain: scream 3";
    const int32_t medics = seDorvicWholePart(d.get("MEDICS"));
    EXPECT_EQ(d.bits("HW_SNDID_TRAUMA"), buildSEDorvicTraumaId(9, 120.0f, 0.0f, 1, medics, 2));
    // The new location has no effect by itself; it is taken up when the next scream is drawn.
    d.setPass("PAINLOC", 7.0f);
    d.env.advanceMs(9999);
    stepDorvicSoundControl(d.sound);
    EXPECT_EQ(d.bits("HW_SNDID_SCREAM"), scream(3)) << "not yet due";
    d.env.advanceMs(1);
    d.env.draws = {0.0f, 0.0f};
    stepDorvicSoundControl(d.sound);
    EXPECT_EQ(d.bits("HW_SNDID_SCREAM"), scream(1)) << "pain elsewhere: scream 1";
    // Treatment level 0 with pain: scream 2 or 1 by a 50-percent draw.
    d.setPass("TREATSTAGE", 0.0f);
    // The zero draws above made both periods the shortest, 5000 ms, so both timers are due exactly
    // now.
    d.env.advanceMs(5000);
    d.env.draws = {0.2f, 0.2f, 0.4f};  // period, scream draw (2), trauma period
    stepDorvicSoundControl(d.sound);
    EXPECT_EQ(d.bits("HW_SNDID_SCREAM"), scream(2));
    // No pain: no scream.
    d.setPass("PAINLEVEL", 0.0f);
    // Longer than the longest period, 15000 ms, so both timers are due whatever was drawn before.
    d.env.advanceMs(20000);
    stepDorvicSoundControl(d.sound);
    EXPECT_EQ(d.bits("HW_SNDID_SCREAM"), -1);
    EXPECT_EQ(d.bits("HW_SNDID_TRAUMA"), -1);
}

TEST(DorvicEye, ConsciousnessCategory) {
    // The worse of the two values decides: saturation 55 alone gives 2 and pressure 75 alone gives
    // 1, so together they give 2. The pairs 24 and 23 sit on either side of the step from 3 to 4.
    // A NaN in either place counts as the worst category, 4.
    const struct {
        float sao2, map;
        int32_t category;
    } rows[] = {{97, 90, 0}, {79, 90, 1}, {97, 75, 1}, {55, 75, 2}, {97, 60, 2}, {97, 55, 3},
                {24, 90, 3}, {23, 90, 4}, {97, 40, 4}, {100, 47.9f, 4}, {kNaN, 90, 4}, {97, kNaN, 4}};
    for (const auto& r : rows) {
        EXPECT_EQ(seDorvicConsciousnessCategory(r.sao2, r.map), r.category) << r.sao2 << " " << r.map;
    }
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.set("SAO2", 55.0f);
    d.setPass("MAP", 75.0f);
    EXPECT_EQ(d.get("LOCONSC"), 2.0f);
    d.setPass("MAP", 40.0f);
    EXPECT_EQ(d.get("LOCONSC"), 4.0f);
}

TEST(DorvicEye, BrightnessIsLimited) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    // Limits to the range 0 to 16, both ends included, and turns a NaN into 0.
    const float rows[][2] = {{20, 16}, {-1, 0}, {7.5f, 7.5f}, {16, 16}, {kNaN, 0}};
    for (const auto& r : rows) {
        d.setPass("EYESBRIGHT", r[0]);
        EXPECT_EQ(d.get("HW_EYESBRIGHT"), r[1]) << r[0];
    }
}

TEST(DorvicEye, LooksTowardsPain) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.setPass("PAINLOC", 2.0f);
    stepDorvicEyeControl(d.eye);
    for (const char* e : {"L", "R"}) {
        EXPECT_EQ(d.get((std::string("HW_EYEHPOS") + e).c_str()), 3.0f) << e;
        EXPECT_EQ(d.get((std::string("HW_EYEVPOS") + e).c_str()), 0.0f) << e;
    }
    EXPECT_EQ(d.get("HW_EYELIDPOSL"), 7.0f) << "awake, looking down at the pain";
    d.env.advanceMs(9999);
    stepDorvicEyeControl(d.eye);
    EXPECT_EQ(d.get("HW_EYEHPOSL"), 3.0f) << "still looking at 9.999 s";
    d.env.advanceMs(1);
    // Ending the look and turning the eyes again take two separate steps. The fallback for the
    // draws is changed in between, so it decides the new position and not the end of the look.
    stepDorvicEyeControl(d.eye);  // the look ends
    d.env.fallback = 0.5f;         // horizontal 2, vertical 1
    stepDorvicEyeControl(d.eye);
    EXPECT_EQ(d.get("HW_EYEHPOSL"), 2.0f);
    EXPECT_EQ(d.get("HW_EYEVPOSR"), 1.0f);

    // Category 3: the look lasts 0 ms and ends at the next cycle, before the eyes turn.
    d.setPass("MAP", 55.0f);
    ASSERT_EQ(d.get("LOCONSC"), 3.0f);
    d.setPass("PAINLOC", 127.0f);
    d.setPass("PAINLOC", 1.0f);
    // The look of 0 ms is already over at this step, so the eyes must keep away from the 0 that
    // location 1 stands for.
    stepDorvicEyeControl(d.eye);
    EXPECT_NE(d.get("HW_EYEHPOSL"), 0.0f) << "pain location 1 would have turned the eyes to 0";
}

TEST(DorvicEye, BlockadeAndForcedBlinkModesSetTheLids) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    d.env.advanceMs(1);
    stepDorvicEyeControl(d.eye);
    ASSERT_EQ(d.get("HW_EYELIDPOSL"), 4.0f) << "awake without anxiety";
    d.setPass("ANXIETY", 0.6f);
    stepDorvicEyeControl(d.eye);
    EXPECT_EQ(d.get("HW_EYELIDPOSR"), 6.0f) << "anxious";
    d.setPass("BLOCKADE", 31.0f);
    stepDorvicEyeControl(d.eye);
    EXPECT_EQ(d.get("HW_EYELIDPOSL"), 0.0f);
    EXPECT_EQ(d.get("HW_EYELIDPOSR"), 0.0f);
    // A forced blink mode 1 opens the left lid to 4 even under blockade; 0 closes it.
    const int32_t bml = d.f.sepIdOf(DorvicFixture::bound("EYEBML").c_str());
    float one = 1.0f;
    // Forces the left eye's mode alone. The right lid therefore keeps following blockade and
    // anxiety, which the checks on HW_EYELIDPOSR rely on.
    forceSEPatientItems(d.f.sep, 1, &bml, &one);
    d.pass();
    stepDorvicEyeControl(d.eye);
    EXPECT_EQ(d.get("HW_EYELIDPOSL"), 4.0f);
    EXPECT_EQ(d.get("HW_EYELIDPOSR"), 0.0f);
    // With the blockade gone, the left lid can be closed just by the forced 0, while the right one
    // goes back to 6 because ANXIETY is still 0.6.
    d.setPass("BLOCKADE", 0.0f);
    float zero = 0.0f;
    forceSEPatientItems(d.f.sep, 1, &bml, &zero);
    d.pass();
    stepDorvicEyeControl(d.eye);
    EXPECT_EQ(d.get("HW_EYELIDPOSL"), 0.0f);
    EXPECT_EQ(d.get("HW_EYELIDPOSR"), 6.0f);
}

TEST(DorvicEye, BlinkSpeedSelectsTheOpenTime) {
    // With r = 1 the first open time is the preset's maximum: 10000 awake, 15000 for speed 1,
    // 5000 for speed 2; speeds outside the table leave the category's preset.
    const struct {
        float speed;
        int64_t openMs;
    } rows[] = {{-1, 10000}, {0, 10000}, {1, 15000}, {2, 5000}, {2.9f, 5000}, {3, 10000}, {-2, 10000}, {1e9f, 10000},
                {kNaN, 10000}};
    for (const auto& r : rows) {
        // A new fixture for each row, so that clock, blink state and speed start afresh.
        DorvicFixture d;
        ASSERT_TRUE(d.ready());
        d.setPass("EYESBSPD", r.speed);
        d.env.fallback = 1.0f;
        // Starts the cycle again now that speed and fallback are set, as the first open time
        // depends on both. The checks then sit on either side of the limit: open 1 ms before it
        // and closed exactly at it.
        beginDorvicEyeControl(d.eye);
        d.env.advanceMs(r.openMs - 1);
        stepDorvicEyeControl(d.eye);
        EXPECT_NE(d.get("HW_EYELIDPOSL"), 0.0f) << "speed " << r.speed << " still open";
        d.env.advanceMs(1);
        stepDorvicEyeControl(d.eye);
        EXPECT_EQ(d.get("HW_EYELIDPOSL"), 0.0f) << "speed " << r.speed << " closed at " << r.openMs;
    }
}

}  // namespace dorvic_controls_test
