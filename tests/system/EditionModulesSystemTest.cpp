// The products the simulation engine drives, as a user meets them: Pellamar started with an
// edition option against the development database, a patient opened and started by the instructor
// client, the mannequin stand-in on the RHM port (and the Dorvic player on its shared block).
// Each product's module compiles whole and all its components run; a tourniquet holds; a default
// Dorvic patient breathes audibly; a GNX delivery from the maternal-fetal profile descends while
// the machine is busy, without being taken for paused.
#include "../tools/mannequin/process/MannequinSession.h"
#include "DorvicPlayer.h"
#include "MannequinBirthing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace edition_modules_system_test {

using namespace pellamartest;
using namespace std::chrono;

namespace {

constexpr int32_t kMaternalFetalProfile = 2;  // "O'Brien, Mother" of db/fixtures.sql
constexpr int32_t kRestingMotherProfile = 7;  // "Resting Mother at Term" of db/fixtures.sql

// A Dorvic block name of this process's own, so parallel runs never share one.
std::string ownDorvicBlock(const char* tag) {
    return std::string("pellamar-system-") + tag + "-" + std::to_string(getpid());
}

struct Edition {
    const char* option;
    const char* module;                   // null: the edition has no product module
    std::vector<const char*> components;  // kind names, in module order
};

const char* const kORVAmanComponents[] = {
    "Counter Active Controls", "ORVAman Airway Control", "ORVAman Bleeding Control", "ORVAman/GNX ECG Control",
    "ORVAman Eye Control", "ORVAman/GNX Lung & Chestwall Control", "ORVAman Needle & Chesttube Control",
    "ORVAman Pulse Control", "ORVAman/GNX Sound Control", "ORVAman System Monitor Control",
    "ORVAman Event Notification", "CPR Controls"};

const Edition kEditions[] = {
    // The parallel edition keeps the database's active simulator type, the adult manikin.
    {"-zep", "ORVAman Simulation Engine", {std::begin(kORVAmanComponents), std::end(kORVAmanComponents)}},
    {"-tq", "ORVAman Simulation Engine", {std::begin(kORVAmanComponents), std::end(kORVAmanComponents)}},
    // The Pinnet edition names no module of its own: the engine runs the simulator type's.
    {"-qvx", "ORVAman Simulation Engine", {std::begin(kORVAmanComponents), std::end(kORVAmanComponents)}},
    {"-dorvic",
     "Dorvic Simulation Engine",
     {"Counter Active Controls", "Dorvic Airway Control", "ORVAman Bleeding Control", "Dorvic Eye Control",
      "Dorvic Lung & Chestwall Control", "ORVAman Needle & Chesttube Control", "ORVAman Pulse Control",
      "Dorvic Sound Control", "ORVAman Event Notification", "Dorvic Data Exchange Control"}},
    {"-gnx",
     "GNX Simulation Engine",
     {"Counter Active Controls", "CPR Controls", "GNX Controls", "GNX Delivery Controls", "Neck Traction",
      "ORVAman/GNX Lung & Chestwall Control", "ORVAman/GNX ECG Control", "ORVAman Event Notification"}},
    {"-qud", "QUD Simulation Engine", {"Counter Active Controls", "QUD Active Controls"}},
    {"-slv",
     "Selvi Simulation Engine",
     {"Counter Active Controls", "CPR Controls", "Selvi Passive Controls", "Selvi Active Controls",
      "ORVAman/GNX Lung & Chestwall Control", "ORVAman/GNX ECG Control", "ORVAman Event Notification"}},
};

// Lines of the process output from `from` on that contain `text`.
int countFrom(PellamarProcess& p, const std::string& text, size_t from = 0) {
    int n = 0;
    const std::vector<std::string> lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(EditionModulesSystem, EveryEditionCompilesItsWholeModuleAndRunsEveryComponent) {
    for (const Edition& e : kEditions) {
        SCOPED_TRACE(e.option);
        const std::string block = ownDorvicBlock("edition");
        MannequinSession s;
        // Trace bit 4 lists each control component as the engine adds it to its running array.
        s.start({"-simtype", "valdo", e.option, "-trace", "4"}, kRestingAdultProfile,
                {{"PELLAMAR_DORVIC_BLOCK", block.c_str()}});
        ASSERT_TRUE(s.ready());
        if (e.module != nullptr) {
            ASSERT_TRUE(
                s.process().waitForLine(std::string(e.module) + " control component is being compiled", seconds(60)))
                << s.output();
        }
        for (const char* component : e.components) {
            EXPECT_TRUE(s.process().waitForLine(std::string("SE Adding new Control: ") + component, seconds(60)))
                << component << "\n"
                << s.output();
        }
        // The stand-in is served once the attach (and so the compile) is over.
        uint32_t controller = 0;
        auto c = s.connectStandIn(&controller);
        ASSERT_TRUE(c) << s.output();
        auto granted = subscribe(*c, controller, {{"HW_RESET", 0, 0, 0}});
        EXPECT_EQ(granted.size(), 1u) << s.output();
        EXPECT_EQ(countFrom(s.process(), "control component is being compiled"), e.module != nullptr ? 1 : 0)
            << s.output();
        EXPECT_EQ(countFrom(s.process(), "Module compilation failed"), 0) << s.output();
        EXPECT_EQ(countFrom(s.process(), "Subscription Failed"), 0) << s.output();
        EXPECT_EQ(countFrom(s.process(), "Publication Failed"), 0) << s.output();
        c.reset();
        s.end();
    }
}

TEST(EditionModulesSystem, ALeftArmTourniquetHoldsThroughPressureChanges) {
    const std::string block = ownDorvicBlock("tourniquet");
    MannequinSession s;
    s.start({"-simtype", "valdo", "-tq"}, kRestingAdultProfile, {{"PELLAMAR_DORVIC_BLOCK", block.c_str()}});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("ORVAman Simulation Engine control component is being compiled", seconds(60)))
        << s.output();
    // A bleeding wound on the left arm on channel 1 (channel 2 unused).
    const auto wound = s.instructor.controlVariables(
        s.patient, instructor::MODE_CHANGE,
        {{"HEMORRHAGE_CH_1_LOC", 0.0f, 0}, {"HEMORRHAGE_CH_1_WOUND", 1.0f, 0}, {"BLCN1", 1.0f, 0}}, false, kAnswer);
    ASSERT_EQ(wound.status, instructor::CommandStatus::Done) << wound.unknownName << "\n" << s.output();

    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.output();
    // Items are named as the patient names them: BLCN1 is channel 1's HEMEN_CH1.
    auto granted = subscribe(*c, controller, {{"HEMCTRL_LEFTARM", 0, 0, 0}, {"MAP", 0, 0, 0}, {"BLCN1", 0, 0, 0}});
    std::string names;
    for (const auto& g : granted) names += " " + g.name;
    ASSERT_EQ(granted.size(), 3u) << "granted:" << names << "\n" << s.output();
    const uint32_t leftArm = grantFor(granted, "HEMCTRL_LEFTARM")->id;
    const uint32_t map = grantFor(granted, "MAP")->id;
    const uint32_t enabled = grantFor(granted, "BLCN1")->id;
    float bleeding = grantFor(granted, "BLCN1")->value();
    EXPECT_TRUE(bleeding == 1.0f || watchValues(*c, 20000, [&](const mannequin::ValueEntry& e) {
                    if (e.id == enabled) bleeding = e.value();
                    return bleeding == 1.0f;
                })) << "the wound on channel 1 did not reach the engine";
    auto published = publish(*c, controller, {{"HW_HEMCTRL_CH1", 0, 0}});
    ASSERT_EQ(published.size(), 1u);

    // The tourniquet on channel 1.
    ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(published[0].id, 1.0f)}));
    float limb = -1.0f;
    ASSERT_TRUE(watchValues(*c, 20000, [&](const mannequin::ValueEntry& e) {
        if (e.id == leftArm) limb = e.value();
        return limb == 1.0f;
    })) << "HEMCTRL_LEFTARM " << limb << "\n" << s.output();

    // Through ten changes of the mean arterial pressure the left arm stays under control.
    int mapChanges = 0;
    bool undone = false;
    watchValues(*c, 120000, [&](const mannequin::ValueEntry& e) {
        if (e.id == leftArm && e.value() != 1.0f) undone = true;
        if (e.id == map) ++mapChanges;
        return undone || mapChanges >= 10;
    });
    EXPECT_GE(mapChanges, 10) << "MAP did not change ten times";
    EXPECT_FALSE(undone) << "HEMCTRL_LEFTARM was undone after " << mapChanges << " MAP changes";
    c.reset();
    s.end();
}

TEST(EditionModulesSystem, ADefaultDorvicPatientBreathesAudibly) {
    const std::string block = ownDorvicBlock("breath");
    MannequinSession s;
    s.start({"-simtype", "valdo", "-dorvic"}, kRestingAdultProfile, {{"PELLAMAR_DORVIC_BLOCK", block.c_str()}});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("Dorvic Simulation Engine control component is being compiled", seconds(60)))
        << s.output();

    // The player maps the block and says it is ready.
    dorvicplayer::Player player;
    for (auto deadline = steady_clock::now() + seconds(60); !player.open(block) && steady_clock::now() < deadline;)
        std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(player.isOpen()) << "no block " << block << "\n" << s.output();
    ASSERT_TRUE(player.writeSoundReady(1.0f));

    // Breath sounds carry kind 0 in their top four bits and ids 1 (in), 2 (obstructed), 3 (out).
    std::set<int32_t> breaths;
    std::set<int32_t> seen;
    const auto readyAt = steady_clock::now();
    while (steady_clock::now() - readyAt < seconds(5) && breaths.empty()) {
        dorvicplayer::Frame f;
        ASSERT_TRUE(player.read(&f));
        const int32_t id = f.soundIdBits();
        seen.insert(id);
        if (id >= 1 && id <= 3) breaths.insert(id);
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::string ids;
    for (int32_t id : seen) ids += " " + std::to_string(id);
    EXPECT_FALSE(breaths.empty()) << "no breath sound in the player's block within 5 s; ids seen:" << ids << "\n"
                                  << s.output();
    player.writeSoundReady(0.0f);
    player.close();
    s.end();
}

TEST(EditionModulesSystem, AGnxDeliveryDescendsOnABusyMachineWithoutBeingTakenForPaused) {
    // Every core but one kept busy for the whole delivery.
    std::atomic<bool> busy{true};
    std::vector<std::thread> hogs;
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 1 < cores; ++i) {
        hogs.emplace_back([&busy] {
            volatile double x = 1.0;
            while (busy.load(std::memory_order_relaxed)) x = std::sqrt(x + 1.0);
        });
    }
    struct Stop {
        std::atomic<bool>& busy;
        std::vector<std::thread>& hogs;
        ~Stop() {
            busy = false;
            for (std::thread& t : hogs) t.join();
        }
    } stop{busy, hogs};

    const std::string block = ownDorvicBlock("delivery");
    MannequinSession s;
    s.start({"-simtype", "valdo", "-gnx"}, kMaternalFetalProfile, {{"PELLAMAR_DORVIC_BLOCK", block.c_str()}});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("GNX Simulation Engine control component is being compiled", seconds(60)))
        << s.output();

    uint32_t controller = 0;
    auto mannequin = s.connectStandIn(&controller);
    ASSERT_TRUE(mannequin) << s.output();
    mannequin::BirthingModule birthing(0.0f, 0.0f);
    auto commands = subscribe(*mannequin, controller, birthing.subscriptions());
    auto state = publish(*mannequin, controller, birthing.publications());
    ASSERT_EQ(birthing.grant(commands, state), BIRTH_MECHANISM_INPUT_COUNT + BIRTH_MECHANISM_OUTPUT_COUNT);

    uint32_t watcherId = 0;
    auto watcher = s.connectStandIn(&watcherId);
    ASSERT_TRUE(watcher);
    auto watched = subscribe(*watcher, watcherId, {{"FETAL_STATION", 0, 0, 0}, {"FETAL_ROTATION", 0, 0, 0}});
    ASSERT_EQ(watched.size(), 2u) << s.output();
    std::map<uint32_t, std::string> names;
    std::map<std::string, std::set<float>> values;
    for (const auto& g : watched) {
        names[g.id] = g.name;
        values[g.name].insert(g.value());
    }
    const size_t from = s.process().lines().size();

    // The mechanism stepped on its own clock every 100 ms for up to four minutes, until the
    // delivery has shown three stations and two rotations of its own.
    auto moved = [&] {
        auto real = [](const std::set<float>& v) {
            int n = 0;
            for (float x : v) n += x != -99999.0f ? 1 : 0;
            return n;
        };
        return real(values["FETAL_STATION"]) >= 3 && real(values["FETAL_ROTATION"]) >= 2;
    };
    auto last = steady_clock::now();
    const auto began = last;
    for (auto deadline = last + seconds(240); steady_clock::now() < deadline && !moved();) {
        mannequin::Received r;
        std::vector<mannequin::ValueEntry> entries;
        while (mannequin->receive(&r, 0) == 1) {
            if (r.values(nullptr, &entries)) birthing.apply(entries);
        }
        const auto now = steady_clock::now();
        const auto out = birthing.step(duration<float>(now - last).count());
        last = now;
        if (!out.empty()) {
            ASSERT_TRUE(mannequin->sendValues(controller, out));
        }
        watchValues(*watcher, 100, [&](const mannequin::ValueEntry& e) {
            const auto it = names.find(e.id);
            if (it != names.end()) values[it->second].insert(e.value());
            return false;
        });
    }
    std::string seen;
    for (const auto& [name, set] : values) {
        seen += "\n" + name + ":";
        for (float v : set) seen += " " + std::to_string(v);
    }
    EXPECT_TRUE(moved()) << "the delivery did not descend and turn; values seen:" << seen << "\n" << s.output();
    std::printf("delivery moved within %lld s;%s\n",
                static_cast<long long>(duration_cast<seconds>(steady_clock::now() - began).count()), seen.c_str());
    EXPECT_EQ(countFrom(s.process(), "is paused", from), 0) << "a running delivery was taken for paused\n" << s.output();
    mannequin.reset();
    watcher.reset();
    s.end();
}

// The resting mother at term (profile 7) on a GNX mannequin carries a delivery: the birth
// mechanics place the baby at a station of its own (without child-birth settings it stays at
// -99999), and an instructor's descent rate is taken, with which it descends at the contractions.
TEST(EditionModulesSystem, TheRestingMothersDeliveryIsPlacedOnAGnxMannequinAndTakesADescentRate) {
    const std::string block = ownDorvicBlock("mother");
    MannequinSession s;
    s.start({"-simtype", "valdo", "-gnx"}, kRestingMotherProfile, {{"PELLAMAR_DORVIC_BLOCK", block.c_str()}});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("GNX Simulation Engine control component is being compiled", seconds(60)))
        << s.output();
    uint32_t controller = 0;
    auto mannequin = s.connectStandIn(&controller);
    ASSERT_TRUE(mannequin) << s.output();
    mannequin::BirthingModule birthing(0.0f, 0.0f);
    auto commands = subscribe(*mannequin, controller, birthing.subscriptions());
    auto state = publish(*mannequin, controller, birthing.publications());
    ASSERT_EQ(birthing.grant(commands, state), BIRTH_MECHANISM_INPUT_COUNT + BIRTH_MECHANISM_OUTPUT_COUNT);
    uint32_t watcherId = 0;
    auto watcher = s.connectStandIn(&watcherId);
    ASSERT_TRUE(watcher);
    auto watched = subscribe(*watcher, watcherId, {{"FETAL_STATION", 0, 0, 0}});
    ASSERT_EQ(watched.size(), 1u) << s.output();
    const uint32_t station = watched[0].id;

    const auto labour = s.instructor.controlVariables(s.patient, instructor::MODE_CHANGE,
                                                      {{"LB_DESCENT_RATE", 6.0f, 0}}, false, kAnswer);
    ASSERT_EQ(labour.status, instructor::CommandStatus::Done) << labour.unknownName << "\n" << s.output();

    // The mechanism stepped on its own clock every 100 ms until the delivery has shown a station
    // of its own.
    std::set<float> stations;
    if (watched[0].value() != -99999.0f) stations.insert(watched[0].value());
    auto last = steady_clock::now();
    for (auto deadline = last + seconds(45); steady_clock::now() < deadline && stations.empty();) {
        mannequin::Received r;
        std::vector<mannequin::ValueEntry> entries;
        while (mannequin->receive(&r, 0) == 1) {
            if (r.values(nullptr, &entries)) birthing.apply(entries);
        }
        const auto now = steady_clock::now();
        const auto out = birthing.step(duration<float>(now - last).count());
        last = now;
        if (!out.empty()) {
            ASSERT_TRUE(mannequin->sendValues(controller, out));
        }
        watchValues(*watcher, 100, [&](const mannequin::ValueEntry& e) {
            if (e.id == station && e.value() != -99999.0f) stations.insert(e.value());
            return false;
        });
    }
    EXPECT_FALSE(stations.empty()) << "the mother's baby was never placed\n" << s.output();
    mannequin.reset();
    watcher.reset();
    s.end();
}

}  // namespace

}  // namespace edition_modules_system_test
