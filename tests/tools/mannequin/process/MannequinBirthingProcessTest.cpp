// The GNX edition of a running Pellamar with the mannequin stand-in carrying the birthing
// mechanism: its command items are granted with the values in force, the mechanism's station,
// rotation and grip reach the patient's items (another stand-in sees them) while it is stepped on
// its own clock with the commands its change messages bring.
#include "MannequinBirthing.h"
#include "MannequinSession.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace pellamartest;
using namespace std::chrono;

namespace {

TEST(MannequinBirthingProcess, MechanismStateReachesThePatientItems) {
    MannequinSession s;
    s.start({"-simtype", "valdo", "-gnx"});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("GNX Simulation Engine control component is being compiled", seconds(30)))
        << s.process().output();

    uint32_t controller = 0;
    auto mannequin = s.connectStandIn(&controller);
    ASSERT_TRUE(mannequin) << s.process().output();
    mannequin::BirthingModule birthing(3.8f, 90.0f);
    auto commands = subscribe(*mannequin, controller, birthing.subscriptions());
    auto state = publish(*mannequin, controller, birthing.publications());
    ASSERT_EQ(birthing.grant(commands, state), BIRTH_MECHANISM_INPUT_COUNT + BIRTH_MECHANISM_OUTPUT_COUNT);

    // A second stand-in watches the state items.
    uint32_t controller2 = 0;
    auto watcher = s.connectStandIn(&controller2);
    ASSERT_TRUE(watcher);
    auto watched = subscribe(*watcher, controller2,
                             {{"HW_FETAL_STATION", 0, 0, 0}, {"HW_FETAL_ROTATION", 0, 0, 0}, {"HW_BABY_GRIPPED", 0, 0, 0}});
    ASSERT_EQ(watched.size(), 3u);
    std::map<uint32_t, std::string> names;
    std::map<std::string, float> latest;
    for (const auto& g : watched) {
        names[g.id] = g.name;
        latest[g.name] = g.value();
    }

    // Ten steps of 100 ms: the first publishes the loaded baby, later ones whatever the delivery
    // control's commands moved.
    int published = 0;
    for (int i = 0; i < 10; ++i) {
        mannequin::Received r;
        std::vector<mannequin::ValueEntry> entries;
        while (mannequin->receive(&r, 0) == 1) {
            if (r.values(nullptr, &entries)) birthing.apply(entries);
        }
        const auto out = birthing.step(0.1f);
        published += static_cast<int>(out.size());
        if (!out.empty()) {
            ASSERT_TRUE(mannequin->sendValues(controller, out));
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_GE(published, 3);
    const BirthMechanism& m = birthing.mechanism();
    EXPECT_TRUE(watchValues(*watcher, 10000, [&](const mannequin::ValueEntry& e) {
        latest[names[e.id]] = e.value();
        return latest["HW_FETAL_STATION"] == m.station && latest["HW_FETAL_ROTATION"] == m.rotation &&
               latest["HW_BABY_GRIPPED"] == 1.0f;
    })) << "patient items " << latest["HW_FETAL_STATION"] << " / " << latest["HW_FETAL_ROTATION"] << " / "
        << latest["HW_BABY_GRIPPED"] << ", mechanism " << m.station << " / " << m.rotation;
    std::printf("mechanism station %g rotation %g after 1 s\n", m.station, m.rotation);

    mannequin.reset();
    watcher.reset();
    s.end();
}

}  // namespace
