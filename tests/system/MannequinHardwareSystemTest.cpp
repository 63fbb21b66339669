// Hardware a product mannequin brings that the engine waits for, played by our stand-ins as a
// user runs them beside Pellamar: the needle site's unlock (`pellamar-mannequin --needle-unlock`)
// before a needle drains a pneumothorax, and the Dorvic player (`dorvicplayer`) that finds the
// engine's block by the same environment setting and gets the patient's speech back when it is
// started again.
#include "../tools/mannequin/process/MannequinSession.h"
#include "DorvicPlayer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>

namespace mannequin_hardware_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

// Runs a shell command to its end; its standard output and error together.
std::string runToEnd(const std::string& command, int* exitCode) {
    std::string output;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *exitCode = -1;
        return output;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) output += line;
    const int status = ::pclose(p);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(MannequinHardwareSystem, AnOpenedNeedleSiteIsUnlockedByTheStandInAndTheNeedleThenDrains) {
    MannequinSession s;
    s.start({"-simtype", "valdo", "-tq"});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("ORVAman Simulation Engine control component is being compiled", seconds(60)))
        << s.output();

    uint32_t watcherId = 0;
    auto watcher = s.connectStandIn(&watcherId);
    ASSERT_TRUE(watcher) << s.output();
    auto granted = subscribe(*watcher, watcherId,
                             {{"LEFT_IPL_VOL", 0, 0, 0}, {"NEEDLESTATEL", 0, 0, 0}, {"HW_NEEDLEENL", 0, 0, 0}});
    ASSERT_EQ(granted.size(), 3u) << s.output();
    const uint32_t volumeId = grantFor(granted, "LEFT_IPL_VOL")->id;
    const uint32_t stateId = grantFor(granted, "NEEDLESTATEL")->id;
    const uint32_t openId = grantFor(granted, "HW_NEEDLEENL")->id;
    float opened = grantFor(granted, "HW_NEEDLEENL")->value();
    float state = grantFor(granted, "NEEDLESTATEL")->value();
    float volume = grantFor(granted, "LEFT_IPL_VOL")->value();
    auto follow = [&](const mannequin::ValueEntry& e) {
        if (e.id == volumeId) volume = e.value();
        if (e.id == openId) opened = e.value();
        if (e.id == stateId) state = e.value();
    };

    // A left pneumothorax (90, the top of the plausible range) whose needle site is not enabled
    // yet: the engine closes the site (needle state 2). The air and the enable are given one after
    // the other, each seen by the engine before the next: the needle control judges the inputs of
    // the pass that sees them, and air and enable met in one pass leave the state following the
    // sensor (0), where the hardware's unlock is no news; two commands sent together can land in
    // one pass on a loaded machine.
    const auto pneumothorax = s.instructor.controlVariables(
        s.patient, instructor::MODE_CHANGE, {{"LEFT_IPL_VOL", 90.0f, 0}, {"PNEUMO_ENABLE", 0.0f, 0}}, false, kAnswer);
    ASSERT_EQ(pneumothorax.status, instructor::CommandStatus::Done) << pneumothorax.unknownName << " " << pneumothorax.refusedNames.size() << "\n" << s.output();
    ASSERT_TRUE((volume == 90.0f && state == 2.0f) || watchValues(*watcher, 60000, [&](const mannequin::ValueEntry& e) {
                    follow(e);
                    return volume == 90.0f && state == 2.0f;
                })) << "the pneumothorax did not reach the engine or the site did not close: volume " << volume
                    << " state " << state << "\n" << s.output();
    ASSERT_EQ(opened, 0.0f) << "the disabled site was opened\n" << s.output();

    // The site enabled: the engine opens it on the mannequin (HW_NEEDLEENL) and, the site having
    // been closed, waits for the hardware's unlock.
    const auto enable = s.instructor.controlVariables(s.patient, instructor::MODE_CHANGE, {{"PNEUMO_ENABLE", 1.0f, 0}},
                                                      false, kAnswer);
    ASSERT_EQ(enable.status, instructor::CommandStatus::Done) << enable.unknownName << "\n" << s.output();
    // The engine has opened the site before the stand-in connects, so the stand-in sees it open
    // at its grant and unlocks at once, however slowly a loaded machine brings the open about.
    ASSERT_TRUE(opened != 0.0f || watchValues(*watcher, 60000, [&](const mannequin::ValueEntry& e) {
                    follow(e);
                    return opened != 0.0f;
                })) << "the site did not open: " << opened << "\n" << s.output();
    ASSERT_EQ(state, 2.0f) << "the opened site is no longer closed before its unlock\n" << s.output();

    // The stand-in as a user runs it: it unlocks the opened site, and the needle goes in (sensor 1)
    // as soon as the engine shows the site unlocked (the script's step waits for that, however
    // long a loaded machine takes), so the engine's needle control, which samples the sensor,
    // sees the unlock before the needle.
    const std::string script = ::testing::TempDir() + "/needle_script_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(script);
        out << "at 0 set HW_NEEDLESTATEL 1\n";
    }
    const std::string command = std::string(MANNEQUIN_PROGRAM) + " --port " + std::to_string(s.base + 80) +
                                " --needle-unlock --script " + script + " --seconds 20";
    int exitCode = -1;
    std::string mannequinOutput;
    std::thread mannequin([&] { mannequinOutput = runToEnd(command, &exitCode); });

    // The patient's needle state goes from "closed" (2) through "unlocked" (3), which the stand-in
    // saw before its needle went in, to "needle in" (1), and the needle drains the pleural air
    // (65.4 per 120 ms; only a needle state of 1 drains); two ticks empty the side, which closes
    // the site again (2). This watcher samples the states as the engine delivers them and may miss
    // the short ones; it must never see one the sequence does not hold.
    std::vector<float> states;
    float lowest = volume;
    watchValues(*watcher, 60000, [&](const mannequin::ValueEntry& e) {
        if (e.id == stateId && (states.empty() || states.back() != e.value())) states.push_back(e.value());
        if (e.id == volumeId) lowest = std::min(lowest, e.value());
        return lowest < 45.0f;
    });
    mannequin.join();
    std::remove(script.c_str());
    std::string seen;
    for (float v : states) seen += " " + std::to_string(v);
    EXPECT_EQ(exitCode, 0) << mannequinOutput;
    EXPECT_NE(mannequinOutput.find("needle sites: 4 of 4 items granted"), std::string::npos) << mannequinOutput;
    EXPECT_NE(mannequinOutput.find("needle site L opened: unlock reported"), std::string::npos) << mannequinOutput;
    EXPECT_NE(mannequinOutput.find("needle site L unlocked in the engine"), std::string::npos) << mannequinOutput;
    EXPECT_NE(mannequinOutput.find("sent HW_NEEDLESTATEL=1"), std::string::npos) << mannequinOutput;
    EXPECT_TRUE(s.process().waitForLine("RIZEREVE needle state unlocked", seconds(30))) << s.output();
    for (float v : states) EXPECT_TRUE(v == 3.0f || v == 1.0f || v == 2.0f) << "needle states seen:" << seen;
    EXPECT_LT(lowest, 45.0f) << "the needle drained nothing; needle states seen:" << seen << "\n" << mannequinOutput;
    watcher.reset();
    s.end();
}

// Runs a shell command that prints its lines as it goes and ends on SIGTERM; it is ended once a
// line holding `text` came (or ends by itself first). Its standard output and error together.
std::string runUntilLine(const std::string& command, const std::string& text, int* exitCode) {
    std::string output;
    // The shell says its process id and becomes the command (`env` runs it in its own place, with
    // the settings the command begins with), so that id is the command's.
    FILE* p = ::popen(("echo $$; exec env " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *exitCode = -1;
        return output;
    }
    char line[1024];
    pid_t pid = 0;
    if (std::fgets(line, sizeof line, p) != nullptr) pid = static_cast<pid_t>(std::atol(line));
    bool ended = false;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        output += line;
        if (!ended && pid > 0 && std::string(line).find(text) != std::string::npos) {
            ::kill(pid, SIGTERM);
            ended = true;
        }
    }
    const int status = ::pclose(p);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Lines of `output` that contain `text`.
int countLines(const std::string& output, const std::string& text) {
    int n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
}

TEST(MannequinHardwareSystem, ThePlayerFindsTheBlockByTheSettingAndGetsTheSpeechBackWhenStartedAgain) {
    const std::string block = "pellamar-system-player-" + std::to_string(::getpid());
    MannequinSession s;
    s.start({"-simtype", "valdo", "-dorvic"}, kRestingAdultProfile, {{"PELLAMAR_DORVIC_BLOCK", block.c_str()}});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("Dorvic Simulation Engine control component is being compiled", seconds(60)))
        << s.output();
    // The awake patient speaks script sound 5: the player's one sound slot carries the speech.
    const auto speech = s.instructor.controlVariables(s.patient, instructor::MODE_CHANGE, {{"SPEECH", 5.0f, 0}},
                                                      false, kAnswer);
    ASSERT_EQ(speech.status, instructor::CommandStatus::Done) << speech.unknownName << "\n" << s.output();
    const std::string speechLine = "sound id 0x20000005";

    // The player is given no block name: it takes the engine's from the same setting. It polls
    // every 100 ms and is ended once it has printed the speech (at the latest it ends by itself
    // after 60 s), writing sound-ready 0.
    const std::string player = "PELLAMAR_DORVIC_BLOCK=" + block + " " + DORVICPLAYER_PROGRAM + " --count 600";
    int exitCode = -1;
    const std::string first = runUntilLine(player, speechLine, &exitCode);
    EXPECT_EQ(exitCode, 0) << first;
    EXPECT_EQ(countLines(first, "block " + block + " mapped"), 1) << first;
    EXPECT_GE(countLines(first, speechLine), 1) << "no speech for the first player\n" << first << s.output();

    // The engine sees the player go: the speech leaves the block.
    dorvicplayer::Player reader;
    ASSERT_TRUE(reader.open(block));
    bool silenced = false;
    for (auto deadline = steady_clock::now() + seconds(30); !silenced && steady_clock::now() < deadline;) {
        dorvicplayer::Frame f;
        ASSERT_TRUE(reader.read(&f));
        silenced = f.soundIdBits() != 0x20000005;
        if (!silenced) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(silenced) << "the speech stayed in the block after the player ended\n" << s.output();
    reader.close();

    // A player started again gets the speech back without any new instructor command.
    const std::string second = runUntilLine(player, speechLine, &exitCode);
    EXPECT_EQ(exitCode, 0) << second;
    EXPECT_GE(countLines(second, speechLine), 1) << "no speech after the player's restart\n" << second;
    s.end();
}

}  // namespace

}  // namespace mannequin_hardware_system_test
