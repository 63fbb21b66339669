// The needle and chest-tube control on an attached ORVAman engine: the needle state machine, the
// chest-tube sensors, and the pleural volumes drained tick by tick (the drain is the thread's
// 120 ms step, called here by the test; one test runs the thread itself).
#include "TraumaControlTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

namespace needle_chest_tube_control_test {

using namespace setest;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kNeedle = "ORVAman Needle & Chesttube Control";
const char* const kUnlocked = "RIZEREVE needle state unlocked\n";

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Needle : AttachedModule {
    SEControlComponent* c = nullptr;
    Needle() : AttachedModule(255) {
        attach();
        c = component(kNeedle);
    }
    // One 120 ms tick: the drain, then the array pass that reads the volume back.
    void tick() {
        ASSERT_EQ(stepNeedleChestTubeDrain(c), 0);
        pass();
    }
};

}  // namespace

TEST(NeedleChestTubeControl, NeedleDecompressesALeftPneumothorax) {
    Needle n;
    ASSERT_NE(n.c, nullptr);
    EXPECT_EQ(n.c->kind.code, 7);
    n.set("VIPLL", 800.0f);
    n.set("NEEDLEENL", 1.0f);
    n.set("HW_NEEDLESTATEL", 0.0f);
    n.pass();
    EXPECT_EQ(n.get("HW_NEEDLEENL"), 1.0f);
    EXPECT_EQ(n.get("NEEDLESTATEL"), 0.0f);
    EXPECT_EQ(n.get("HW_NEEDLEENR"), 0.0f);
    // Not yet in: a tick drains nothing.
    n.tick();
    EXPECT_EQ(n.get("VIPLL"), 800.0f);

    n.set("HW_NEEDLESTATEL", 1.0f);
    n.pass();
    EXPECT_EQ(n.get("NEEDLESTATEL"), 1.0f);
    // 800 ml at 65.4 ml per tick: 12 ticks leave 15.2, the 13th empties the side (never below 0).
    float expected = 800.0f;
    for (int t = 1; t <= 13; ++t) {
        n.tick();
        expected = expected - NEEDLE_DRAIN_PER_TICK;
        if (expected < 0.0f) expected = 0.0f;
        EXPECT_FLOAT_EQ(n.get("VIPLL"), expected) << "tick " << t;
    }
    EXPECT_EQ(n.get("VIPLL"), 0.0f);
    // Empty: the site closes and the needle state is the control's own.
    EXPECT_EQ(n.get("HW_NEEDLEENL"), 0.0f);
    EXPECT_EQ(n.get("NEEDLESTATEL"), 2.0f);
    n.tick();
    EXPECT_EQ(n.get("VIPLL"), 0.0f);
    // The right side never moved.
    EXPECT_EQ(n.get("VIPLR"), 0.0f);
    EXPECT_EQ(n.get("NEEDLESTATER"), 0.0f);
}

TEST(NeedleChestTubeControl, NeedleStatesAndTheUnlockLine) {
    Needle n;
    ASSERT_NE(n.c, nullptr);
    // Air on the right, site enabled, sensor 0 (state 0 follows it).
    const struct {
        const char* what;
        float volume, enabled, sensor;
        float state, siteEnabled;
        int lines;
    } steps[] = {
        {"air, site enabled", 300, 1, 0, 0, 1, 0},
        {"needle in", 300, 1, 1, 1, 1, 0},
        {"sensor 2 while the state follows the sensor: kept", 300, 1, 2, 1, 1, 0},
        {"no air: closed", 0, 1, 2, 2, 0, 0},
        {"air again, sensor 2 on a closed site: unlocked", 200, 1, 2, 3, 1, 1},
        {"unlocked follows the sensor again", 200, 1, 0, 0, 1, 0},
        {"sensor 1", 200, 1, 1, 1, 1, 0},
        {"site disabled: closed", 200, 0, 1, 2, 0, 0},
        {"disabled and sensor 2: closed, then unlocked", 200, 0, 2, 3, 0, 1},
        {"negative volume: closed", -5, 0, 2, 2, 0, 0},
        {"air, sensor not a number on a closed site: closed", 200, 1, kNaN, 2, 1, 0},
        {"sensor 2: unlocked", 200, 1, 2, 3, 1, 1},
        {"sensor not a number: the state is kept", 200, 1, kNaN, 3, 1, 0},
    };
    for (const auto& s : steps) {
        testing::internal::CaptureStdout();
        n.set("VIPLR", s.volume);
        n.set("NEEDLEENR", s.enabled);
        n.set("HW_NEEDLESTATER", s.sensor);
        n.pass();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(n.get("NEEDLESTATER"), s.state) << s.what;
        EXPECT_EQ(n.get("HW_NEEDLEENR"), s.siteEnabled) << s.what;
        EXPECT_EQ(occurrences(out, kUnlocked), s.lines) << s.what;
    }
    // While the site is disabled and the sensor reports 2, every update closes and unlocks
    // again, and says so each time.
    n.set("VIPLR", 200.0f);
    n.set("NEEDLEENR", 0.0f);
    n.set("HW_NEEDLESTATER", 2.0f);
    n.pass();
    testing::internal::CaptureStdout();
    for (float v : {210.0f, 220.0f, 230.0f}) {
        n.set("VIPLR", v);
        n.pass();
        EXPECT_EQ(n.get("NEEDLESTATER"), 3.0f);
    }
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStdout(), kUnlocked), 3);
    // The left side is untouched throughout.
    EXPECT_EQ(n.get("NEEDLESTATEL"), 0.0f);
    EXPECT_EQ(needleChestTubeInputChanged(nullptr, 0, 0, 0.0f), -1);
    EXPECT_EQ(stepNeedleChestTubeDrain(nullptr), -1);
}

TEST(NeedleChestTubeControl, ChestTubesDrainTheirFlowAndAddToTheNeedle) {
    const struct {
        const char* what;
        float volume, flow, tube;
        bool needle;
        float perTick;  // expected drop per tick
    } cases[] = {
        {"chest tube at 500 ml/min: 1 ml per tick", 300, 500, 1, false, 1.0f},
        {"chest tube at 30 ml/min", 300, 30, 1, false, 0.06f},
        {"needle and chest tube add up", 400, 1000, 1, true, 65.4f + 2.0f},
        {"tube sensor not exactly 1: no drain", 300, 500, 0.5f, false, 0.0f},
        {"flow not a number: no drain", 300, kNaN, 1, false, 0.0f},
        {"negative flow: no drain", 300, -500, 1, false, 0.0f},
    };
    for (const auto& k : cases) {
        for (int side = 0; side < 2; ++side) {
            Needle n;
            ASSERT_NE(n.c, nullptr);
            const char* S = side == 0 ? "L" : "R";
            const char* O = side == 0 ? "R" : "L";
            auto name = [](const char* base, const char* s) { return std::string(base) + s; };
            n.set(name("VIPL", S).c_str(), k.volume);
            n.set(name("VIPL", O).c_str(), 400.0f);
            n.set(name("CTFL", S).c_str(), k.flow);
            n.set(name("HW_CHESTTUBE", S).c_str(), k.tube);
            n.set(name("NEEDLEEN", S).c_str(), k.needle ? 1.0f : 0.0f);
            n.set(name("HW_NEEDLESTATE", S).c_str(), k.needle ? 1.0f : 0.0f);
            n.pass();
            EXPECT_EQ(n.get(name("CHESTTUBE", S).c_str()), k.tube) << k.what << " " << S;
            n.settle(name("VIPL", S).c_str());
            n.settle(name("VIPL", O).c_str());
            float expected = k.volume;
            for (int t = 1; t <= 5; ++t) {
                n.tick();
                expected -= k.perTick;
                EXPECT_NEAR(n.get(name("VIPL", S).c_str()), expected, 1e-3f) << k.what << " " << S << " tick " << t;
            }
            // A side with no drain is never written: not even a volume the drain read before
            // the patient moved it again.
            int32_t flag = -1;
            EXPECT_EQ(n.get(name("VIPL", O).c_str(), &flag), 400.0f) << k.what;
            EXPECT_EQ(flag, 0) << k.what;
            n.set(name("VIPL", O).c_str(), 410.0f);
            n.pass();
            n.set(name("VIPL", O).c_str(), 450.0f);
            ASSERT_EQ(stepNeedleChestTubeDrain(n.c), 0);
            EXPECT_EQ(n.get(name("VIPL", O).c_str()), 450.0f) << k.what;
            if (k.perTick == 0.0f) {
                n.get(name("VIPL", S).c_str(), &flag);
                EXPECT_EQ(flag, 0) << k.what << " " << S;
            }
        }
    }
}

TEST(NeedleChestTubeControl, TheThreadDrainsBesideTheArrayPasses) {
    Needle n;
    ASSERT_NE(n.c, nullptr);
    n.set("VIPLL", 300.0f);
    n.set("NEEDLEENL", 1.0f);
    n.set("HW_NEEDLESTATEL", 1.0f);
    n.set("VIPLR", 100.0f);
    n.set("HW_CHESTTUBER", 1.0f);
    n.set("CTFLR", 30000.0f);  // 60 ml per tick
    n.pass();
    ASSERT_EQ(startSEControlComponentThread(n.c), 0);
    // About five ticks; the bound is generous for a loaded machine.
    for (int i = 0; i < 3000 && (n.get("VIPLL") > 0.0f || n.get("VIPLR") > 0.0f); ++i) {
        n.pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stopSEControlComponentThread(n.c), 0);
    n.pass();
    EXPECT_EQ(n.get("VIPLL"), 0.0f);
    EXPECT_EQ(n.get("VIPLR"), 0.0f);
    EXPECT_EQ(n.get("NEEDLESTATEL"), 2.0f);
    EXPECT_EQ(n.get("HW_NEEDLEENL"), 0.0f);
    EXPECT_EQ(n.get("CHESTTUBER"), 1.0f);
}

TEST(NeedleChestTubeControl, DorvicModuleHasTheNeedleAndTheBleeding) {
    AttachedModule m(511);
    m.attach();
    SEControlComponent* needle = m.component(kNeedle);
    ASSERT_NE(needle, nullptr);
    EXPECT_EQ(needle->io.inputs.sepIds.size(), 10u);
    EXPECT_EQ(needle->io.outputs.sepIds.size(), 8u);
    SEControlComponent* bleeding = m.component("ORVAman Bleeding Control");
    ASSERT_NE(bleeding, nullptr);
    ASSERT_NE(getBleedingChannels(bleeding), nullptr);
    EXPECT_EQ(getBleedingChannels(bleeding)->size(), 2u);
    EXPECT_EQ(m.component("ORVAman Eye Control"), nullptr);
    EXPECT_EQ(m.component("ORVAman/GNX Lung & Chestwall Control"), nullptr);
}

}  // namespace needle_chest_tube_control_test
