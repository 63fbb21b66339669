// The Dorvic edition of a running Pellamar with its eye and sound player: the player stand-in maps
// the shared block "dorvicXControlSHM" (the engine's default name; these tests take turns), the
// eye and sound commands in it are the items the mannequin stand-in receives, the player's
// sound-ready value reaches the stand-in, and the run flag follows pause and resume.
#include "DorvicPlayer.h"
#include "MannequinSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

using namespace pellamartest;
using namespace std::chrono;

namespace {

// The items behind the player's 15 command slots, in slot order.
const char* const kCommandItems[dorvicplayer::kCommandCount] = {
    "HW_EYELIDPOSL", "HW_EYEHPOSL",    "HW_EYEVPOSL",   "HW_EYEWIDTHL",    "HW_EYEREDNESSL",
    "HW_EYESBRIGHT", "HW_EYELIDPOSR",  "HW_EYEHPOSR",   "HW_EYEVPOSR",     "HW_EYEWIDTHR",
    "HW_EYEREDNESSR", "HW_EYESBRIGHT", "HW_SNDID_ACTIVE", "HW_SNDVOL_ACTIVE", "HW_SNDEN_ACTIVE"};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MannequinDorvicProcess, PlayerBlockCarriesTheCommandsSoundReadyAndRunFlag) {
    MannequinSession s;
    s.start({"-simtype", "valdo", "-dorvic"});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("Dorvic Simulation Engine control component is being compiled", seconds(30)))
        << s.process().output();

    // The player maps the block once the engine has made it and its heartbeat moves.
    dorvicplayer::Player player;
    dorvicplayer::Frame frame;
    int64_t firstBeat = -1;
    bool beating = false;
    for (auto deadline = steady_clock::now() + seconds(30); !beating && steady_clock::now() < deadline;) {
        if (player.isOpen() || player.open(dorvicplayer::kDefaultBlockName)) {
            player.reopenIfReplaced();
            if (player.read(&frame)) {
                if (firstBeat < 0) firstBeat = frame.heartbeatUs();
                beating = frame.heartbeatUs() > firstBeat;
            }
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(beating) << "no block or no heartbeat\n" << s.process().output();
    EXPECT_EQ(frame.runFlag, 1) << "the patient runs";

    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.process().output();
    std::vector<mannequin::SubscribeRequest> requests;
    for (int k = 0; k < dorvicplayer::kCommandCount; ++k)
        if (k != dorvicplayer::kBrightnessRight) requests.push_back({kCommandItems[k], 0, 0, 0});
    requests.push_back({"HW_SNDREADY", 0, 0, 0});
    auto granted = subscribe(*c, controller, requests);
    ASSERT_EQ(granted.size(), requests.size());
    std::map<uint32_t, std::string> names;
    std::map<std::string, float> latest;
    for (const auto& g : granted) {
        names[g.id] = g.name;
        latest[g.name] = g.value();
    }

    // Every slot is seen equal to its item (bit for bit; the sound identifier is an integer in a
    // float) at some moment within 120 s (generous for a loaded machine; the loop ends as soon as
    // all are seen): the eyes move, so slots are compared one by one.
    bool matched[dorvicplayer::kCommandCount] = {};
    int matches = 0;
    std::string last;
    for (auto deadline = steady_clock::now() + seconds(120); matches < dorvicplayer::kCommandCount &&
                                                            steady_clock::now() < deadline;) {
        watchValues(*c, 50, [&](const mannequin::ValueEntry& e) {
            latest[names[e.id]] = e.value();
            return false;
        });
        ASSERT_TRUE(player.read(&frame));
        last.clear();
        for (int k = 0; k < dorvicplayer::kCommandCount; ++k) {
            const float item = latest[kCommandItems[k]];
            last += std::string(kCommandItems[k]) + " " + std::to_string(frame.commands[k]) + "/" +
                    std::to_string(item) + " ";
            if (!matched[k] && sameBits(frame.commands[k], item)) {
                matched[k] = true;
                ++matches;
            }
        }
    }
    EXPECT_EQ(matches, dorvicplayer::kCommandCount) << "slot/item: " << last;
    std::printf("block: %s\n", dorvicplayer::describe(frame).c_str());
    EXPECT_TRUE(sameBits(frame.commands[dorvicplayer::kBrightnessLeft], frame.commands[dorvicplayer::kBrightnessRight]));

    // The player's sound-ready value reaches the engine's HW_SNDREADY, which the stand-in sees.
    for (float ready : {1.0f, 0.0f, 1.0f}) {
        ASSERT_TRUE(player.writeSoundReady(ready));
        EXPECT_TRUE(watchValues(*c, 60000, [&](const mannequin::ValueEntry& e) {
            latest[names[e.id]] = e.value();
            return names[e.id] == "HW_SNDREADY" && e.value() == ready;
        }) || latest["HW_SNDREADY"] == ready)
            << "sound-ready " << ready << " not seen";
    }

    // Pause and resume: the run flag follows within the bound.
    auto runFlagBecomes = [&](uint8_t want) {
        for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
            if (player.read(&frame) && frame.runFlag == want) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    };
    for (bool pause : {true, false, true, false}) {
        SCOPED_TRACE(pause ? "pause" : "resume");
        ASSERT_TRUE(s.instructor.pause(s.patient, pause, kAnswer)) << "not answered";
        EXPECT_TRUE(runFlagBecomes(pause ? 0 : 1));
    }

    c.reset();
    player.close();
    s.end();
}

}  // namespace
