// The pulse and sound controls on attached ORVAman and Dorvic engines: pulse drives from the
// patient's settings, cuff occlusion, tourniquets, the palpation bits, the Korotkoff phases, and
// the sound selections with the breath sounds of a collapsed lung silenced.
#include "ClinicalControlTestSupport.h"
#include "ORVASEPulseControl.h"
#include "ORVASESoundControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace setest;

namespace {

const char* const kSites[] = {"POPLITEAL", "TIBIAL", "PEDAL", "FEMORAL", "RADIAL", "BRACHIAL"};

struct PulseFixture : ClinicalFixture {
    SEControlComponent* pulses = nullptr;
    explicit PulseFixture(int32_t moduleId = 255) : ClinicalFixture(moduleId) {
        pulses = component("ORVAman Pulse Control");
        EXPECT_NE(pulses, nullptr);
    }
    // Every two-sided site wanted at strength 1 with no pressure limit, systolic 120.
    void allPulsesOn() {
        for (const char* site : kSites) {
            for (const char* side : {"_L", "_R"}) {
                set(("PULEN_" + std::string(site) + side).c_str(), 1.0f);
                set(("PULDEF_" + std::string(site) + side).c_str(), 0.0f);
            }
        }
        change("SBP", 120.0f);
    }
    float drive(const char* site, const char* side) { return item(("HW_PULEN_" + std::string(site) + side).c_str()); }
    uint32_t detectBits() {
        const float v = item("PULDETECT");
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    }
};

}  // namespace

TEST(PulseControlKorotkoff, PhaseByCuffPressure) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float cuff, sbp, dbp;
        int32_t phase;
    } rows[] = {{120, 120, 80, 1}, {110, 120, 80, 2}, {100, 120, 80, 3}, {85, 120, 80, 4}, {80, 120, 80, 4},
                {90, 120, 80, 3}, {78, 120, 80, 5}, {77, 120, 80, 0},  {130, 120, 80, 0}, {100, 100, 100, 0},
                {50, 80, 80, 0},  {nan, 120, 80, 0}, {100, nan, 80, 0}, {100, 120, nan, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(korotkoffPhase(r.cuff, r.sbp, r.dbp), r.phase) << r.cuff << " " << r.sbp << "/" << r.dbp;
}

TEST(PulseControl, SitesAndTheirSlots) {
    PulseFixture t;
    ASSERT_NE(t.pulses, nullptr);
    EXPECT_EQ(t.pulses->kind.code, 8);
    const PulseControlState* s = getPulseControlState(t.pulses);
    ASSERT_EQ(s->sites.size(), 7u);
    EXPECT_EQ(s->radial, 4);
    EXPECT_EQ(s->brachial, 5);
    const PulseSite& carotid = s->sites[6];
    EXPECT_STREQ(carotid.name, "CAROTID");
    EXPECT_EQ(carotid.firstInput, 9 + 36);
    EXPECT_EQ(carotid.firstOutput, 6 + 24);
    // The single site takes each of its items in both its slots.
    const auto& in = t.pulses->io.inputs.sepIds;
    const auto& out = t.pulses->io.outputs.sepIds;
    const char* inputs[] = {"PULEN_CAROTID", "HW_PULDETECT_CAROTID", "PULDEF_CAROTID"};
    for (int i = 0; i < 3; ++i) {
        const int32_t id = t.f.sepIdOf(ClinicalFixture::bound(inputs[i]).c_str());
        EXPECT_EQ(in[size_t(45 + 2 * i)], id) << inputs[i];
        EXPECT_EQ(in[size_t(46 + 2 * i)], id) << inputs[i];
    }
    EXPECT_EQ(out[30], t.f.sepIdOf(ClinicalFixture::bound("PULDETECT_CAROTID").c_str()));
    EXPECT_EQ(out[31], out[30]);
    EXPECT_EQ(out[32], t.f.sepIdOf(ClinicalFixture::bound("HW_PULEN_CAROTID").c_str()));
    EXPECT_EQ(out[33], out[32]);
    t.set("PULEN_CAROTID", 0.7f);
    t.change("SBP", 121.0f);
    EXPECT_EQ(t.item("HW_PULEN_CAROTID"), 0.7f);

    // A site whose items the tables do not know takes no slots; the next one goes where its
    // index puts it.
    const size_t ins = in.size(), outs = out.size();
    EXPECT_EQ(addPulseControlSite(t.pulses, "NOSUCH", 2), -1);
    EXPECT_EQ(in.size(), ins);
    EXPECT_EQ(out.size(), outs);
    EXPECT_EQ(addPulseControlSite(t.pulses, "RADIAL", 2), 0);
    EXPECT_EQ(s->sites.back().firstInput, int32_t(ins));
    EXPECT_EQ(in.size(), ins + 6);
}

TEST(PulseControl, CuffOcclusionAndTourniquets) {
    PulseFixture t;
    ASSERT_NE(t.pulses, nullptr);
    t.allPulsesOn();
    for (const char* site : kSites) {
        EXPECT_EQ(t.drive(site, "_L"), 1.0f) << site;
        EXPECT_EQ(t.drive(site, "_R"), 1.0f) << site;
    }
    // Inputs changed in order; expected arm drives {radial L, R, brachial L, R} after each.
    const struct {
        const char* alias;
        float value;
        float radialL, radialR, brachialL, brachialR;
    } rows[] = {
        {"HW_CUFFL", 130.0f, 0, 1, 0, 1},         // above systolic: radial and brachial occluded
        {"HW_CUFFL", 110.0f, 1, 1, 0, 1},         // below systolic: the radial pulse returns
        {"HW_CUFFL", 10.0f, 1, 1, 1, 1},          // at the brachial limit: not occluded
        {"HW_CUFFR", 11.0f, 1, 1, 1, 0},          // just above it
        {"HW_CUFFR", 0.0f, 1, 1, 1, 1},           //
        {"HEMCTRL_LEFTARM", 1.0f, 0, 1, 0, 1},    // a tourniquet on the left arm
        {"HEMCTRL_RIGHTARM", 1.0f, 0, 0, 0, 0},   // and on the right: each side by its own
        {"HEMCTRL_LEFTARM", 0.5f, 1, 0, 1, 0},    // only exactly 1 is a tourniquet
        {"HEMCTRL_RIGHTARM", 0.0f, 1, 1, 1, 1},   //
    };
    for (const auto& r : rows) {
        t.change(r.alias, r.value);
        const std::string what = std::string(r.alias) + " " + std::to_string(r.value);
        EXPECT_EQ(t.drive("RADIAL", "_L"), r.radialL) << what;
        EXPECT_EQ(t.drive("RADIAL", "_R"), r.radialR) << what;
        EXPECT_EQ(t.drive("BRACHIAL", "_L"), r.brachialL) << what;
        EXPECT_EQ(t.drive("BRACHIAL", "_R"), r.brachialR) << what;
    }

    // A leg tourniquet changes nothing until the leg sites are next updated.
    t.change("HEMCTRL_LEFTLEG", 1.0f);
    t.change("HEMCTRL_RIGHTLEG", 1.0f);
    EXPECT_EQ(t.drive("PEDAL", "_L"), 1.0f);
    t.change("PULEN_PEDAL_R", 0.9f);  // the pedal site's own input: that site only
    EXPECT_EQ(t.drive("PEDAL", "_L"), 0.0f);
    EXPECT_EQ(t.drive("PEDAL", "_R"), 0.0f);
    EXPECT_EQ(t.drive("TIBIAL", "_L"), 1.0f);
    t.change("HEMCTRL_RIGHTLEG", 0.0f);
    t.change("SBP", 121.0f);  // every site
    for (const char* site : {"POPLITEAL", "TIBIAL", "PEDAL"}) {
        EXPECT_EQ(t.drive(site, "_L"), 0.0f) << site;
        EXPECT_EQ(t.drive(site, "_R"), site == std::string("PEDAL") ? 0.9f : 1.0f) << site;
    }
    EXPECT_EQ(t.drive("FEMORAL", "_L"), 1.0f) << "no tourniquet on the femoral pulse";

    // The pressure below which a pulse is lost; a systolic pressure that is not a number drives
    // nothing.
    t.change("PULDEF_FEMORAL_R", 125.0f);
    EXPECT_EQ(t.drive("FEMORAL", "_R"), 0.0f);
    t.change("SBP", 125.0f);
    EXPECT_EQ(t.drive("FEMORAL", "_R"), 1.0f);
    t.change("SBP", std::numeric_limits<float>::quiet_NaN());
    for (const char* site : kSites) EXPECT_EQ(t.drive(site, "_R"), 0.0f) << site;
}

TEST(PulseControl, PalpationSensorsAndPassThroughs) {
    PulseFixture t;
    ASSERT_NE(t.pulses, nullptr);
    t.change("HW_PULDETECT_PEDAL_L", 1.0f);
    EXPECT_EQ(t.item("PULDETECT_PEDAL_L"), 1.0f);
    EXPECT_EQ(t.detectBits(), 1u);
    t.change("HW_PULDETECT_PEDAL_R", 0.5f);
    EXPECT_EQ(t.item("PULDETECT_PEDAL_R"), 0.5f);
    EXPECT_EQ(t.detectBits(), 1u) << "only exactly 1 sets a bit";
    t.change("HW_PULDETECT_PEDAL_R", 1.0f);
    EXPECT_EQ(t.detectBits(), 3u);
    t.change("HW_PULDETECT_RADIAL_R", 1.0f);  // the last updated site's sensors
    EXPECT_EQ(t.detectBits(), 2u);
    t.change("ABP_SYNC", 3.0f);
    EXPECT_EQ(t.item("HW_ABP_SYNC"), 3.0f);
    t.change("HW_CUFFR", 95.0f);
    EXPECT_EQ(t.item("CUFFR"), 95.0f);
}

TEST(PulseControl, AProductWithoutABrachialSiteStillWritesItsOutputs) {
    PulseFixture t(511);
    ASSERT_NE(t.pulses, nullptr);
    const PulseControlState* s = getPulseControlState(t.pulses);
    ASSERT_EQ(s->sites.size(), 4u);
    EXPECT_EQ(s->brachial, -1);
    t.set("PULEN_RADIAL_L", 1.0f);
    t.change("SBP", 120.0f);
    t.change("DBP", 80.0f);
    EXPECT_EQ(t.drive("RADIAL", "_L"), 1.0f);
    t.change("HW_CUFFL", 130.0f);
    EXPECT_EQ(t.drive("RADIAL", "_L"), 0.0f);
    EXPECT_EQ(t.item("CUFFL"), 130.0f);
    t.change("HW_CUFFL", 100.0f);
    EXPECT_EQ(t.item("HW_KSOUNDL"), 3.0f);
    // The callback reports the missing site.
    EXPECT_EQ(pulseControlInputChanged(&t.pulses->io, 0, -1, 100.0f), -1);
    EXPECT_EQ(pulseControlInputChanged(&t.pulses->io, 4, -1, 1.0f), 0);
}

TEST(SoundControl, SelectionsAndCollapsedLungs) {
    ClinicalFixture t(255);
    SEControlComponent* sounds = t.component("ORVAman/GNX Sound Control");
    ASSERT_NE(sounds, nullptr);
    EXPECT_EQ(sounds->kind.code, 9);
    ASSERT_EQ(getSoundControlState(sounds)->locations.size(), 12u);
    EXPECT_EQ(sounds->io.inputs.sepIds[23], sounds->io.inputs.sepIds[25]) << "SPEECH and VOICE share a volume";
    EXPECT_EQ(sounds->io.outputs.sepIds[23], sounds->io.outputs.sepIds[25]);

    const char* breath[] = {"BREATHLU", "BREATHLL", "BREATHRU", "BREATHRL"};
    for (int i = 0; i < 4; ++i) {
        t.set(("SNDID_" + std::string(breath[i])).c_str(), float(3 + i));
        t.set(("SNDVOL_" + std::string(breath[i])).c_str(), float(50 + 10 * i));
    }
    t.pass();
    auto id = [&](const char* loc) { return t.item(("HW_SNDID_" + std::string(loc)).c_str()); };
    auto vol = [&](const char* loc) { return t.item(("HW_SNDVOL_" + std::string(loc)).c_str()); };
    EXPECT_EQ(id("BREATHLL"), 4.0f);
    EXPECT_EQ(vol("BREATHRL"), 80.0f);

    t.change("VIPLL", 600.0f);
    EXPECT_EQ(t.item("HW_VIPLL"), 600.0f);
    EXPECT_EQ(id("BREATHLU"), 0.0f);
    EXPECT_EQ(id("BREATHLL"), 0.0f);
    EXPECT_EQ(vol("BREATHLU"), 50.0f) << "the volume keeps its value";
    EXPECT_EQ(vol("BREATHLL"), 60.0f);
    EXPECT_EQ(id("BREATHRU"), 5.0f) << "the right side is untouched";
    t.change("SNDID_BREATHLL", 7.0f);
    EXPECT_EQ(id("BREATHLL"), 0.0f) << "still collapsed";
    t.change("SNDID_HEART", 9.0f);
    EXPECT_EQ(id("HEART"), 9.0f);
    t.change("VIPLL", 400.0f);
    EXPECT_EQ(id("BREATHLU"), 3.0f);
    EXPECT_EQ(id("BREATHLL"), 7.0f);
    EXPECT_EQ(vol("BREATHLL"), 60.0f);

    t.change("VIPLR", 500.0f);
    EXPECT_EQ(id("BREATHRU"), 5.0f) << "500 is not above 500";
    t.change("VIPLR", std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(id("BREATHRL"), 6.0f);
    t.change("VIPLR", 501.0f);
    EXPECT_EQ(id("BREATHRL"), 0.0f);
    EXPECT_EQ(id("BREATHLL"), 7.0f);

    t.change("SNDVOL_SPEECHVOICE", 70.0f);
    EXPECT_EQ(vol("SPEECHVOICE"), 70.0f);
    t.change("SNDID_VOICE", 2.0f);
    EXPECT_EQ(id("VOICE"), 2.0f);
    EXPECT_EQ(id("SPEECH"), 0.0f);

    // A location whose items the tables do not know takes no slots.
    const size_t ins = sounds->io.inputs.sepIds.size();
    SESoundLocationEntry unknown{};
    std::strncpy(unknown.name, "NOSUCH", sizeof unknown.name - 1);
    EXPECT_EQ(addSoundControlLocation(sounds, &unknown), -1);
    EXPECT_EQ(sounds->io.inputs.sepIds.size(), ins);
    EXPECT_EQ(sounds->io.outputs.sepIds.size(), ins);
}
