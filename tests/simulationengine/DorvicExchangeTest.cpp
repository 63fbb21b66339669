// The Dorvic data-exchange control and its shared block, seen from the player stand-in: eye and
// sound commands, heartbeat, run flag across pause and resume, sound-ready back to HW_SNDREADY;
// the block's creation mode, reuse and size check.
#include "DorvicPlayer.h"
#include "DorvicTestSupport.h"
#include "LogCapture.h"
#include "ORVASharedMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace setest;

namespace {

int32_t bitsOf(float f) { return seDorvicFloatToBits(f); }

// Generous bound for the threads of a running engine.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

dorvicplayer::Frame frameOf(dorvicplayer::Player& player) {
    dorvicplayer::Frame f;
    EXPECT_TRUE(player.read(&f));
    return f;
}

const char* const kSlots[15] = {"HW_EYELIDPOSL", "HW_EYEHPOSL",    "HW_EYEVPOSL",     "HW_EYEWIDTHL",
                                "HW_EYEREDNESSL", "HW_EYESBRIGHT",  "HW_EYELIDPOSR",   "HW_EYEHPOSR",
                                "HW_EYEVPOSR",    "HW_EYEWIDTHR",   "HW_EYEREDNESSR",  "HW_EYESBRIGHT",
                                "HW_SNDID_ACTIVE", "HW_SNDVOL_ACTIVE", "HW_SNDEN_ACTIVE"};

}  // namespace

TEST(DorvicExchange, PlayerSeesCommandsHeartbeatAndRunFlag) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    dorvicplayer::Player player;
    ASSERT_TRUE(player.open(d.block));

    d.env.nowUs = 1234567890LL * 1000000LL + 500000;
    ASSERT_EQ(stepDorvicXControl(d.x), 0);
    dorvicplayer::Frame f = frameOf(player);
    EXPECT_EQ(f.heartbeatSeconds, 1234567890);
    EXPECT_EQ(f.heartbeatMicroseconds, 500000);
    EXPECT_EQ(f.runFlag, 1);

    // Eye commands: every slot carries its item after the eye cycle and the next pass.
    d.set("EYESBRIGHT", 20.0f);
    d.set("PAINLOC", 2.0f);
    d.pass();
    stepDorvicEyeControl(d.eye);
    d.pass();
    f = frameOf(player);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(f.commands[k], d.get(kSlots[k])) << kSlots[k];
    EXPECT_EQ(f.commands[dorvicplayer::kBrightnessLeft], 16.0f);
    EXPECT_EQ(f.commands[dorvicplayer::kBrightnessRight], 16.0f);
    EXPECT_EQ(f.commands[dorvicplayer::kHorizontalLeft], 3.0f);
    EXPECT_EQ(f.commands[dorvicplayer::kHorizontalRight], 3.0f);

    // Sound commands: the identifier bit for bit.
    d.set("FESBL", 0.5f);
    d.set("SNDID_SPEECH", 5.0f);
    d.set("SNDVOL_SPEECHVOICE", 0.8f);
    d.set("PAINLOC", 127.0f);
    d.pass();
    f = frameOf(player);
    EXPECT_EQ(f.soundIdBits(), static_cast<int32_t>((2u << 28) | 5u));
    EXPECT_EQ(f.commands[dorvicplayer::kSoundVolume], 0.8f);
    EXPECT_EQ(f.commands[dorvicplayer::kSoundEnable], 1.0f);
    d.setPass("LOCONSC", 4.0f);
    f = frameOf(player);
    EXPECT_EQ(f.soundIdBits(), bitsOf(-1.0f));
    EXPECT_EQ(f.commands[dorvicplayer::kSoundEnable], 0.0f);

    // The run flag follows pause and resume at the next cycle.
    const int32_t patient = kPatient;
    const struct {
        bool pause;
        uint8_t flag;
    } steps[] = {{true, 0}, {true, 0}, {false, 1}, {true, 0}, {false, 1}};
    uint8_t previous = 1;
    for (const auto& s : steps) {
        if (s.pause) {
            ASSERT_EQ(pauseORVASimulationEnginePatient(d.f.engine, nullptr, &patient), 0);
        } else {
            ASSERT_EQ(resumeORVASimulationEnginePatient(d.f.engine, nullptr, &patient), 0);
        }
        EXPECT_EQ(frameOf(player).runFlag, previous) << "unchanged until the next cycle";
        stepDorvicXControl(d.x);
        previous = s.flag;
        EXPECT_EQ(frameOf(player).runFlag, s.flag) << (s.pause ? "paused" : "resumed");
    }
}

TEST(DorvicExchange, SoundReadyFlowsBackOnceChanged) {
    DorvicFixture d;
    ASSERT_TRUE(d.ready());
    dorvicplayer::Player player;
    ASSERT_TRUE(player.open(d.block));
    d.setPass("SNDID_SPEECH", 5.0f);
    ASSERT_EQ(d.bits("HW_SNDID_SPEECH"), static_cast<int32_t>((2u << 28) | 5u));
    d.setPass("HW_SNDREADY", 0.0f);  // the player is not ready yet: the sounds are reset
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), -1);
    const int32_t ready = d.f.sepIdOf(DorvicFixture::bound("HW_SNDREADY").c_str());

    const struct {
        float written;  // by the player
        float item;     // HW_SNDREADY after the cycle
        int32_t flag;   // its change flag (cleared before the cycle)
    } steps[] = {{1.0f, 1.0f, 1}, {1.0f, 1.0f, 0}, {0.0f, 0.0f, 1}, {0.0f, 0.0f, 0}, {1.0f, 1.0f, 1}};
    for (const auto& s : steps) {
        setSEPatientItemValue(d.f.sep, ready, d.get("HW_SNDREADY"), 0, SEP_ORIGIN_ENGINE);
        ASSERT_TRUE(player.writeSoundReady(s.written));
        ASSERT_EQ(stepDorvicXControl(d.x), 0);
        int32_t flag = -1;
        EXPECT_EQ(d.get("HW_SNDREADY", &flag), s.item) << s.written;
        EXPECT_EQ(flag, s.flag) << s.written;
    }
    // Ready again: the sound control plays scripts again.
    d.pass();
    d.setPass("SNDID_SPEECH", 6.0f);
    EXPECT_EQ(d.bits("HW_SNDID_SPEECH"), static_cast<int32_t>((2u << 28) | 6u));
}

TEST(DorvicExchange, BlockModeReuseAndSize) {
    // A block made by this control is private to the user.
    {
        DorvicFixture d;
        ASSERT_TRUE(d.ready());
        const int fd = shm_open(("/" + d.block).c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, SE_DORVIC_BLOCK_SIZE);
    }
    const struct {
        int32_t size;      // of the block left from an earlier run
        bool created;      // the data-exchange control exists
        const char* what;
    } rows[] = {{SE_DORVIC_BLOCK_SIZE, true, "the same size: reused"},
                {4096, true, "larger: reused"},
                {16, false, "smaller: refused before it is mapped"}};
    for (const auto& r : rows) {
        const std::string name = uniqueDorvicBlockName();
        ORVASharedMemory earlier{};
        ASSERT_NE(createORVASharedMemory(name.c_str(), r.size, &earlier), nullptr);
        auto* view = static_cast<uint8_t*>(mapORVASharedMemory(&earlier));
        ASSERT_NE(view, nullptr);
        if (r.size >= SE_DORVIC_BLOCK_SIZE) {
            const float ready = 1.0f;
            std::memcpy(view + SE_DORVIC_BLOCK_SOUNDREADY, &ready, 4);
        }
        ASSERT_EQ(setSEDorvicBlockName(name.c_str()), 0);
        LogCapture log;
        EngineFixture f(0, false, 511);
        f.patient.acceptAll = true;
        ASSERT_EQ(f.attach(), 0);
        SEControlComponent* x = findSEControlComponent(&f.engine->componentArray, "Dorvic Data Exchange Control");
        EXPECT_EQ(x != nullptr, r.created) << r.what;
        EXPECT_EQ(log.count("Unable to map the Dorvic eye/sound shared memory block"), r.created ? 0 : 1) << r.what;
        if (x != nullptr) {
            // The control's thread may have run a cycle before it stops; either cycle brings the value.
            stopSEControlComponentThread(x);
            stepDorvicXControl(x);
            EXPECT_EQ(f.item(DorvicFixture::bound("HW_SNDREADY").c_str()), 1.0f) << r.what << ": the earlier value";
            EXPECT_EQ(view[SE_DORVIC_BLOCK_RUNFLAG], 1) << r.what;
            EXPECT_EQ(getDorvicXControlBlock(x) != nullptr, true);
            ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
        }
        // The block belongs to whoever made it: still there after the control is gone.
        ORVASectionHandle again = openORVASharedMemory(name.c_str());
        EXPECT_NE(again, nullptr) << r.what;
        ORVASharedMemory probe{};
        probe.section = again;
        if (again != nullptr) closeORVASharedMemory(&probe);
        unmapORVASharedMemory(&earlier);
        closeORVASharedMemory(&earlier);
    }
    EXPECT_EQ(setSEDorvicBlockName(""), -1);
    EXPECT_EQ(setSEDorvicBlockName(std::string(512, 'b').c_str()), -1);
}

TEST(DorvicExchange, RunningEngineWithThePlayer) {
    DorvicFixture d(true);
    ASSERT_TRUE(d.ready());
    dorvicplayer::Player player;
    ASSERT_TRUE(player.open(d.block));
    EXPECT_FALSE(player.replaced());

    const int64_t firstBeat = frameOf(player).heartbeatUs();
    EXPECT_TRUE(waitFor([&] { return frameOf(player).heartbeatUs() != firstBeat; })) << "the heartbeat advances";

    player.writeSoundReady(1.0f);
    EXPECT_TRUE(waitFor([&] { return d.get("HW_SNDREADY") == 1.0f; })) << "sound-ready reaches HW_SNDREADY";

    d.set("UAOBST", 1.0f);
    d.set("EYESBRIGHT", 20.0f);
    EXPECT_TRUE(waitFor([&] {
        const dorvicplayer::Frame f = frameOf(player);
        return f.commands[dorvicplayer::kBrightnessLeft] == 16.0f && f.commands[dorvicplayer::kBrightnessRight] == 16.0f;
    })) << "eye brightness in both slots";
    d.set("FESBL", 0.5f);
    EXPECT_TRUE(waitFor([&] {
        const dorvicplayer::Frame f = frameOf(player);
        return f.soundIdBits() == 1 && f.commands[dorvicplayer::kSoundEnable] == 1.0f;
    })) << "the inspiration sound is active";

    const int32_t patient = kPatient;
    ASSERT_EQ(pauseORVASimulationEnginePatient(d.f.engine, nullptr, &patient), 0);
    EXPECT_TRUE(waitFor([&] { return frameOf(player).runFlag == 0; })) << "paused";
    ASSERT_EQ(resumeORVASimulationEnginePatient(d.f.engine, nullptr, &patient), 0);
    EXPECT_TRUE(waitFor([&] { return frameOf(player).runFlag == 1; })) << "resumed";

    // A new attach makes a new block under the same name; the player follows it.
    ASSERT_EQ(detachORVASimulationEnginePatient(d.f.engine), 0);
    EXPECT_TRUE(player.replaced());
    ASSERT_EQ(d.f.attach(), 0);
    EXPECT_TRUE(player.reopenIfReplaced());
    EXPECT_FALSE(player.replaced());
    EXPECT_EQ(frameOf(player).runFlag, 1);
}
