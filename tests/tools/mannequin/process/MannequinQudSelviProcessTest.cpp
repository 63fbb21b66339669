// The QUD and Selvi editions of a running Pellamar seen from the mannequin stand-in: the imaging
// station's keep-alive counter sets the connection status and 30 s of silence clears it (the
// engine's wall clock cannot be set from outside, so that test waits); the Selvi passive relay
// carries a hardware item to its patient item.
#include "MannequinSession.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace pellamartest;
using namespace std::chrono;

namespace {

TEST(MannequinQudProcess, KeepAliveSetsTheConnectionStatusAndSilenceClearsIt) {
    MannequinSession s;
    s.start({"-simtype", "valdo", "-qud"});
    ASSERT_TRUE(s.ready());
    // The QUD control takes its imaging-station settings (the ROQ* items) from the patient; every
    // one of them is a patient variable, so the module compiles whole. A module that does not is
    // a fault here, never a reason to pass.
    ASSERT_TRUE(s.process().waitForLine("QUD Simulation Engine control component is being compiled", seconds(120)))
        << s.process().output();
    ASSERT_FALSE(s.process().waitForLine("Module compilation failed: QUD Simulation Engine", seconds(2)))
        << "the running patient cannot feed the QUD control\n"
        << s.process().output();

    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.process().output();
    // The stand-in is served once the attach, and so the compile, is over: a failure logged late
    // is a failure too.
    for (const std::string& line : s.process().lines())
        ASSERT_EQ(line.find("Module compilation failed"), std::string::npos) << s.process().output();
    // VIXCONNECTIONSTATUS is the patient's ROQCONNECTIONSTATUS.
    auto granted = subscribe(*c, controller, {{"VIXCONNECTIONSTATUS", 0, 0, 0}});
    ASSERT_EQ(granted.size(), 1u) << s.process().output();
    const uint32_t status = granted[0].id;
    EXPECT_EQ(granted[0].value(), 0.0f) << "no keep-alive yet";
    auto published = publish(*c, controller, {{"HW_KEEPALIVE", 0, 0}, {"HW_ROQDEMOMODE", 0, 0}});
    ASSERT_EQ(published.size(), 2u);
    const uint32_t keepAlive = grantFor(published, "HW_KEEPALIVE")->id;
    const uint32_t demo = grantFor(published, "HW_ROQDEMOMODE")->id;

    float latest = granted[0].value();
    auto statusBecomes = [&](float want, int timeoutMs) {
        return watchValues(*c, timeoutMs, [&](const mannequin::ValueEntry& e) {
                   if (e.id == status) latest = e.value();
                   return e.id == status && latest == want;
               }) ||
               latest == want;
    };

    // The counter moves every 500 ms for 3 s: status 1; in demonstration mode 2.
    float counter = 0.0f;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(keepAlive, ++counter)}));
        std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_TRUE(statusBecomes(1.0f, 60000)) << "status " << latest;
    ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(demo, 1.0f),
                                           mannequin::valueEntry(keepAlive, ++counter)}));
    EXPECT_TRUE(statusBecomes(2.0f, 60000)) << "status " << latest;
    ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(demo, 0.0f),
                                           mannequin::valueEntry(keepAlive, ++counter)}));
    // The silence is counted from this last count's sending (the engine takes it no earlier),
    // not from the end of the wait below, which a loaded machine may make long.
    const auto silent = steady_clock::now();
    EXPECT_TRUE(statusBecomes(1.0f, 60000)) << "status " << latest;

    // Silence: the status stays 1 for 30 s after the last count (checked up to 25 s, well inside)
    // and is 0 within 120 s (generous for a loaded machine). The engine's wall clock cannot be set
    // from outside, so this waits.
    const auto quietFor = duration_cast<milliseconds>(steady_clock::now() - silent).count();
    if (quietFor < 25000) {
        EXPECT_FALSE(statusBecomes(0.0f, static_cast<int>(25000 - quietFor)))
            << "status cleared after " << duration_cast<seconds>(steady_clock::now() - silent).count() << " s";
    }
    EXPECT_TRUE(statusBecomes(0.0f, 95000)) << "status " << latest;
    const auto cleared = duration_cast<milliseconds>(steady_clock::now() - silent).count();
    EXPECT_GE(cleared, 29000) << "cleared after " << cleared << " ms";
    std::printf("connection status cleared %lld ms after the last keep-alive\n", static_cast<long long>(cleared));

    // A new count brings it back.
    ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(keepAlive, ++counter)}));
    EXPECT_TRUE(statusBecomes(1.0f, 60000)) << "status " << latest;

    c.reset();
    s.end();
}

TEST(MannequinSelviProcess, PassiveRelayCarriesAHardwareItem) {
    MannequinSession s;
    s.start({"-simtype", "valdo", "-slv"});
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.process().waitForLine("Selvi Simulation Engine control component is being compiled", seconds(120)))
        << s.output();

    uint32_t controller = 0;
    auto c = s.connectStandIn(&controller);
    ASSERT_TRUE(c) << s.process().output();
    auto granted = subscribe(*c, controller, {{"BATTERY", 0, 0, 0}, {"HW_DELIVERY_MODE", 0, 0, 0}});
    ASSERT_EQ(granted.size(), 2u) << s.process().output();
    const auto* battery = grantFor(granted, "BATTERY");
    const auto* mode = grantFor(granted, "HW_DELIVERY_MODE");
    ASSERT_TRUE(battery && mode);
    // The relay sets it when it is set up, which may finish after the subscription.
    float deliveryMode = mode->value();
    EXPECT_TRUE(deliveryMode == 6.0f || watchValues(*c, 60000, [&](const mannequin::ValueEntry& e) {
                    if (e.id == mode->id) deliveryMode = e.value();
                    return deliveryMode == 6.0f;
                })) << "the relay's delivery mode while a Selvi patient is attached: " << deliveryMode;
    auto published = publish(*c, controller, {{"HW_BATTERY_A", 0, 0}});
    ASSERT_EQ(published.size(), 1u);

    // Each value the mannequin reports on HW_BATTERY_A comes back as the patient's BATTERY.
    for (float charge : {77.5f, 12.25f, 0.0f, 100.0f}) {
        ASSERT_TRUE(c->sendValues(controller, {mannequin::valueEntry(published[0].id, charge)}));
        float seen = -1.0f;
        EXPECT_TRUE(watchValues(*c, 60000, [&](const mannequin::ValueEntry& e) {
            if (e.id == battery->id) seen = e.value();
            return seen == charge;
        })) << "BATTERY " << seen << " for HW_BATTERY_A " << charge;
    }

    c.reset();
    s.end();
}

}  // namespace
