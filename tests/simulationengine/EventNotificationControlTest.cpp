// The event notification control on attached ORVAman, Dorvic and GNX engines: simulator events
// from item changes, the debounced pacing and cuff monitors stepped cycle by cycle, channels,
// palpation and the usage rows (recorded by a writer the test puts in place of the database).
#include "ClinicalControlTestSupport.h"
#include "ORVASEEventNotificationControl.h"
#include "StartupSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

using namespace setest;

namespace {

std::mutex g_rowsLock;
std::vector<std::string> g_rows;
int recordRow(const char* category, const char* item, float value, int count) {
    std::lock_guard<std::mutex> guard(g_rowsLock);
    g_rows.push_back(std::string(category) + "_" + item + (value == 1.0f && count == 0 ? "" : " (bad value)"));
    return 0;
}
std::vector<std::string> takeRows() {
    std::lock_guard<std::mutex> guard(g_rowsLock);
    std::vector<std::string> rows;
    rows.swap(g_rows);
    return rows;
}

struct EventFixture : ClinicalFixture {
    SEControlComponent* events = nullptr;
    explicit EventFixture(int32_t moduleId = 255, std::vector<std::string> refused = {})
        : ClinicalFixture(moduleId, std::move(refused)) {
        events = component("ORVAman Event Notification");
        EXPECT_NE(events, nullptr);
        if (events != nullptr) getEventNotificationState(events)->writeUsage = recordRow;
        // The first pass reports what the components set up (the ORVAman system monitor puts
        // the SpO2 probe on).
        if (events != nullptr) drain();
        takeRows();
    }
    int cycle() { return runEventNotificationMonitors(events); }
    std::vector<std::string> channelNames() {
        std::vector<std::string> names;
        for (const EventChannel& c : getEventNotificationState(events)->channels) names.push_back(c.name);
        return names;
    }
};

EventMonitor monitor(int32_t kind, float on, float off, float threshold) {
    EventMonitor m{};
    m.kind = kind;
    m.onDelay = on;
    m.offDelay = off;
    m.threshold = threshold;
    return m;
}

// Steps the monitor with `value` until it reports (at most `limit` steps); the step number of
// the report, or 0.
int stepsToReport(EventMonitor* m, float value, int limit = 100) {
    m->current = value;
    for (int i = 1; i <= limit; ++i)
        if (stepEventMonitor(m) == 1) return i;
    return 0;
}

}  // namespace

TEST(EventMonitorStep, PacingAndCuffTimings) {
    // Pacing (no on delay, 2 s off delay): on and a new value at once, off after 2 s.
    EventMonitor pacing = monitor(EVN_INPUT_HW_PACING, 0.0f, 2.0f, 0.0f);
    EXPECT_EQ(stepsToReport(&pacing, 30.0f), 1);
    EXPECT_EQ(pacing.state, EVN_MONITOR_ON);
    EXPECT_EQ(pacing.lastReported, 30.0f);
    EXPECT_EQ(stepsToReport(&pacing, 40.0f), 2);  // the change sends it back to off first
    EXPECT_EQ(pacing.lastReported, 40.0f);
    EXPECT_EQ(stepsToReport(&pacing, 0.0f), 19);  // falling, then 17 counted evaluations (> 16.67)
    EXPECT_EQ(pacing.state, EVN_MONITOR_OFF);
    EXPECT_EQ(pacing.lastReported, 0.0f);

    // Cuff (1 s each way, threshold 10): a rise is reported after more than 8.33 evaluations.
    EventMonitor cuff = monitor(EVN_INPUT_CUFFL, 1.0f, 1.0f, 10.0f);
    EXPECT_EQ(stepsToReport(&cuff, 10.0f, 30), 0);  // at the threshold is not above it
    EXPECT_EQ(stepsToReport(&cuff, 200.0f), 11);
    EXPECT_EQ(stepsToReport(&cuff, 200.0f, 30), 0);  // on stays on
    // A fall reported at 5 (between 0 and the threshold) must not hide the next rise.
    EXPECT_EQ(stepsToReport(&cuff, 5.0f), 11);
    EXPECT_EQ(cuff.lastReported, 5.0f);
    EXPECT_EQ(stepsToReport(&cuff, 60.0f), 11);
    // A short dip while on, back above before the off delay: nothing, and the rise is kept.
    cuff.current = 0.0f;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stepEventMonitor(&cuff), 0);
    EXPECT_EQ(stepsToReport(&cuff, 60.0f, 30), 0);
    EXPECT_EQ(cuff.state, EVN_MONITOR_ON);
    // Not a number is not above the threshold.
    EXPECT_EQ(stepsToReport(&cuff, std::numeric_limits<float>::quiet_NaN()), 11);
}

TEST(EventNotificationHelpers, SiteCodesNamesAndSaturation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float location;
        int32_t code;
    } codes[] = {{0.0f, 0},         {2.0f, 512},       {2.9f, 512},          {-1.5f, -256}, {8388607.0f, 2147483392},
                 {8388608.0f, INT32_MAX}, {1e10f, INT32_MAX}, {-1e10f, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN},
                 {nan, 0}};
    for (const auto& c : codes) EXPECT_EQ(hemorrhageSiteCode(c.location), c.code) << c.location;
    EXPECT_STREQ(hemorrhageControlName(0), "HEMORRHAGECTL_LEFTARM");
    EXPECT_STREQ(hemorrhageControlName(6), "HEMORRHAGECTL_LOWERTORSO");
    EXPECT_STREQ(hemorrhageControlName(7), "");
    EXPECT_STREQ(hemorrhageControlName(-1), "");
    EXPECT_STREQ(hemorrhageControlName(127), "");
    EXPECT_EQ(pulseSiteCode("POPLITEAL_L"), 257);
    EXPECT_EQ(pulseSiteCode("RADIAL_R"), 1282);
    EXPECT_EQ(pulseSiteCode("CAROTID"), 1792);
    EXPECT_EQ(pulseSiteCode("RADIAL"), -1);
}

TEST(EventNotificationControl, ChannelsByProduct) {
    const std::vector<std::string> sites = {"POPLITEAL_L", "POPLITEAL_R", "TIBIAL_L",   "TIBIAL_R",   "PEDAL_L",
                                            "PEDAL_R",     "FEMORAL_L",   "FEMORAL_R",  "RADIAL_L",   "RADIAL_R",
                                            "BRACHIAL_L",  "BRACHIAL_R",  "CAROTID"};
    {
        EventFixture t(255);
        ASSERT_NE(t.events, nullptr);
        EXPECT_EQ(t.events->kind.code, 4);
        std::vector<std::string> expected = {"CH1", "CH2"};
        expected.insert(expected.end(), sites.begin(), sites.end());
        EXPECT_EQ(t.channelNames(), expected);
        EXPECT_EQ(t.events->io.inputs.sepIds.size(), 14u + expected.size());
        EXPECT_EQ(t.events->io.outputs.sepIds.size(), 0u);
        const EventNotificationState* s = getEventNotificationState(t.events);
        EXPECT_EQ(s->sourceId, uint32_t(kCoreServiceId));
        EXPECT_EQ(s->patientId, uint32_t(kPatient));
        EXPECT_EQ(s->monitors.size(), 3u);
    }
    {
        EventFixture t(511);
        ASSERT_NE(t.events, nullptr);
        std::vector<std::string> expected = {"CH1", "HEMLOC_CH1", "CH2", "HEMLOC_CH2"};
        expected.insert(expected.end(), sites.begin(), sites.end());
        EXPECT_EQ(t.channelNames(), expected);
    }
    {
        EventFixture t(767);
        ASSERT_NE(t.events, nullptr);
        const std::vector<std::string> expected = {"PEDAL_L",  "PEDAL_R",    "FEMORAL_L",  "FEMORAL_R", "RADIAL_L",
                                                   "RADIAL_R", "BRACHIAL_L", "BRACHIAL_R", "CAROTID"};
        EXPECT_EQ(t.channelNames(), expected);
        EXPECT_EQ(t.events->io.inputs.sepIds.size(), 23u);
    }
    // Names that are not channels of this component.
    EventFixture t(255);
    EXPECT_EQ(addEventNotificationChannel(t.events, "CH1", 3), -1);
    EXPECT_EQ(addEventNotificationMonitor(t.events, "HW_DEFIB", 0.0f, 0.0f, 0.0f), -1);
    EXPECT_EQ(t.channelNames().size(), 15u);
    EXPECT_EQ(getEventNotificationState(t.events)->monitors.size(), 3u);
}

TEST(EventNotificationControl, DefibrillationPacingAndTheSimpleEvents) {
    EventFixture t;
    ASSERT_NE(t.events, nullptr);
    t.change("HW_DEFIB", 150.0f);
    SentEvent e = t.next();
    EXPECT_EQ(e.code, 2);
    ASSERT_EQ(e.words.size(), 3u);
    EXPECT_EQ(e.words[0], uint32_t(kCoreServiceId));
    EXPECT_EQ(e.words[1], uint32_t(kPatient));
    EXPECT_EQ(e.floatAt(2), 150.0f);

    // Pacing on: at once, from the callback.
    t.change("HW_PACING", 30.0f);
    e = t.next();
    EXPECT_EQ(e.code, 1);
    ASSERT_EQ(e.words.size(), 4u);
    EXPECT_EQ(e.floatAt(2), -1.0f);
    EXPECT_EQ(e.floatAt(3), 30.0f);
    EXPECT_EQ(t.cycle(), 0);
    // A new value while on: at the next monitor cycle.
    t.change("HW_PACING", 40.0f);
    t.expectNothingSent("pacing change before the cycle");
    EXPECT_EQ(t.cycle(), 1);
    e = t.next();
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.floatAt(3), 40.0f);
    // Off: after 2 s of cycles (17 x 120 ms is 2.04 s; the report comes at the 18th).
    t.change("HW_PACING", 0.0f);
    int cycles = 0;
    while (cycles < 40 && t.cycle() == 0) ++cycles;
    EXPECT_EQ(cycles, 17);
    e = t.next();
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.floatAt(2), -1.0f);
    EXPECT_EQ(e.floatAt(3), 0.0f);

    // The single-change events, in order; changes that report nothing in between.
    const struct {
        const char* alias;
        float value;
        int32_t code;  // -1: nothing
        std::vector<int32_t> body;
    } rows[] = {
        {"HW_SPO2PROBE", 0.0f, 4, {0}},   {"HW_SPO2PROBE", 2.0f, 4, {1}},      {"HW_SPO2PROBE", -3.0f, 4, {0}},
        {"NEEDLESTATEL", 1.0f, 5, {1}},   {"NEEDLESTATEL", 0.0f, -1, {}},       {"NEEDLESTATEL", 1.0f, 5, {1}},
        {"NEEDLESTATER", 0.5f, -1, {}},   {"NEEDLESTATER", 1.0f, 5, {2}},       {"NEEDLESTATER", 0.5f, -1, {}},
        {"NEEDLESTATER", 1.0f, -1, {}},   {"CHESTTUBER", 1.0f, 6, {2, 1}},      {"CHESTTUBER", 0.0f, -1, {}},
        {"CHESTTUBEL", 2.0f, 6, {1, 1}},  {"INTUBATION", 1.5f, 13, {1}},        {"INTUBATION", 2.0f, 13, {2}},
        {"INTUBATION", -1.0f, 13, {0}},   {"INTUBATION", 7.0f, 13, {2}},
        {"INTUBATION", std::numeric_limits<float>::quiet_NaN(), 13, {0}},
        {"PCC", 5.0f, -1, {}},            {"PM", 5.0f, -1, {}},
        {"PACINGCURRENT", 60.0f, -1, {}}, {"PACINGRATE", 80.0f, -1, {}},
    };
    for (const auto& r : rows) {
        t.change(r.alias, r.value);
        const std::string what = std::string(r.alias) + " " + std::to_string(r.value);
        if (r.code == -1) {
            t.expectNothingSent(what);
            continue;
        }
        e = t.next();
        EXPECT_EQ(e.code, r.code) << what;
        ASSERT_EQ(e.words.size(), 2 + r.body.size()) << what;
        for (size_t i = 0; i < r.body.size(); ++i) EXPECT_EQ(e.intAt(2 + i), r.body[i]) << what;
    }
    EXPECT_TRUE(takeRows().empty());
}

// The arm cuffs from the hardware through the pulse control: the patient's cuff pressure, the
// cuff events from the monitor cycles, the Korotkoff phases and the radial pulse occluded while
// the cuff is above the systolic pressure.
TEST(EventNotificationControl, CuffRampsGiveCuffEventsKorotkoffPhasesAndRadialOcclusion) {
    EventFixture t;
    ASSERT_NE(t.events, nullptr);
    t.set("SBP", 120.0f);
    t.set("DBP", 80.0f);
    t.set("PULEN_RADIAL_L", 1.0f);
    t.set("PULEN_RADIAL_R", 1.0f);
    t.pass();
    ASSERT_EQ(t.item("HW_PULEN_RADIAL_L"), 1.0f);

    struct Seen {
        std::vector<int> phases;  // distinct phases in the order heard
        bool occludedAboveSbp = true, drivenAtOrBelowSbp = true;
        int risingEvents = 0, fallingEvents = 0;
    } seen;
    auto step = [&](float cuff) {
        t.change("HW_CUFFL", cuff);
        const int sent = t.cycle();
        for (int i = 0; i < sent; ++i) {
            const SentEvent e = t.next();
            EXPECT_EQ(e.code, 8);
            EXPECT_EQ(e.intAt(2), 1) << "left cuff";
            (e.intAt(3) == 1 ? seen.risingEvents : seen.fallingEvents)++;
        }
        EXPECT_EQ(t.item("CUFFL"), cuff);
        const int phase = static_cast<int>(t.item("HW_KSOUNDL"));
        if (phase != 0 && (seen.phases.empty() || seen.phases.back() != phase)) seen.phases.push_back(phase);
        if (cuff > 120.0f) seen.occludedAboveSbp &= t.item("HW_PULEN_RADIAL_L") == 0.0f;
        if (cuff <= 120.0f) seen.drivenAtOrBelowSbp &= t.item("HW_PULEN_RADIAL_L") == 1.0f;
        EXPECT_EQ(t.item("HW_PULEN_RADIAL_R"), 1.0f) << "the right arm has no cuff";
        EXPECT_EQ(t.item("HW_KSOUNDR"), 0.0f);
    };
    for (float cuff = 0.0f; cuff <= 200.0f; cuff += 2.0f) step(cuff);
    for (int i = 0; i < 20; ++i) step(200.0f);
    EXPECT_EQ(seen.risingEvents, 1);
    EXPECT_EQ(seen.fallingEvents, 0);
    EXPECT_EQ(seen.phases, (std::vector<int>{5, 4, 3, 2, 1}));
    seen.phases.clear();
    for (float cuff = 200.0f; cuff >= 0.0f; cuff -= 2.0f) step(cuff);
    for (int i = 0; i < 20; ++i) step(0.0f);
    EXPECT_EQ(seen.risingEvents, 1);
    EXPECT_EQ(seen.fallingEvents, 1);
    EXPECT_EQ(seen.phases, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(seen.occludedAboveSbp);
    EXPECT_TRUE(seen.drivenAtOrBelowSbp);

    // A slow deflation that rests at 5 mmHg: the cuff still reads as off, and the next
    // inflation is reported again.
    for (int i = 0; i < 15; ++i) step(60.0f);
    EXPECT_EQ(seen.risingEvents, 2);
    for (int i = 0; i < 15; ++i) step(5.0f);
    EXPECT_EQ(seen.fallingEvents, 2);
    for (int i = 0; i < 15; ++i) step(60.0f);
    EXPECT_EQ(seen.risingEvents, 3);
}

TEST(EventNotificationControl, BleedingChannelsWithAndWithoutLocation) {
    EventFixture t(511);  // the product with location channels
    ASSERT_NE(t.events, nullptr);
    t.change("HEMCTRL_CH1", 0.79f);
    t.expectNothingSent("CH1 below 0.8");
    t.change("HEMCTRL_CH1", 0.8f);
    SentEvent e = t.next();
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.intAt(2), 1) << "no location: the channel number";
    EXPECT_EQ(e.intAt(3), 1);
    EXPECT_TRUE(takeRows().empty()) << "no location, no intervention name";
    t.change("HEMCTRL_CH1", 0.3f);
    e = t.next();
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.intAt(2), 1);
    EXPECT_EQ(e.intAt(3), 0);

    t.change("HEMLOC_CH2", 2.0f);
    t.expectNothingSent("a location alone");
    t.change("HEMCTRL_CH2", 1.0f);
    e = t.next();
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.intAt(2), 512);
    EXPECT_EQ(e.intAt(3), 1);
    EXPECT_EQ(takeRows(), (std::vector<std::string>{"INTERVENTION_HEMORRHAGECTL_LEFTLEG"}));
    t.change("HEMCTRL_CH2", 0.9f);
    t.expectNothingSent("still on");

    // A location far out of range saturates; no intervention name is found for it.
    t.change("HEMCTRL_CH2", 0.0f);
    EXPECT_EQ(t.next().intAt(3), 0);
    t.change("HEMLOC_CH2", 1e12f);
    t.change("HEMCTRL_CH2", 1.0f);
    e = t.next();
    EXPECT_EQ(e.intAt(2), INT32_MAX);
    EXPECT_TRUE(takeRows().empty());
}

TEST(EventNotificationControl, PalpationThroughThePulseControl) {
    EventFixture t;
    ASSERT_NE(t.events, nullptr);
    t.change("HW_PULDETECT_RADIAL_R", 1.0f);
    EXPECT_EQ(t.item("PULDETECT_RADIAL_R"), 1.0f);
    SentEvent e = t.next();
    EXPECT_EQ(e.code, 9);
    EXPECT_EQ(e.intAt(2), 1282);
    EXPECT_EQ(e.intAt(3), 1);
    EXPECT_EQ(takeRows(), (std::vector<std::string>{"PULSE_RADIAL_R"}));
    // Both count as detected: nothing new.
    t.change("HW_PULDETECT_RADIAL_R", 0.6f);
    t.expectNothingSent("0.6 after 1");
    t.change("HW_PULDETECT_RADIAL_R", 0.0f);
    e = t.next();
    EXPECT_EQ(e.code, 9);
    EXPECT_EQ(e.intAt(3), 0);
    EXPECT_TRUE(takeRows().empty()) << "a pulse lost writes no row";
    t.change("PULDETECT_CAROTID", 1.0f);  // the patient side directly
    e = t.next();
    EXPECT_EQ(e.intAt(2), 1792);
    EXPECT_EQ(takeRows(), (std::vector<std::string>{"PULSE_CAROTID"}));

    // Without e-field detection: the row and the state, no event.
    g_startupSettings.efieldDetection = false;
    t.change("HW_PULDETECT_FEMORAL_L", 1.0f);
    t.expectNothingSent("no e-field");
    EXPECT_EQ(takeRows(), (std::vector<std::string>{"PULSE_FEMORAL_L"}));
    g_startupSettings.efieldDetection = true;
    t.change("HW_PULDETECT_FEMORAL_L", 0.5f);
    t.expectNothingSent("state already detected");
}

TEST(EventNotificationControl, ARefusedPatientItemKeepsTheOtherInputsInTheirPlaces) {
    EventFixture t(255, {"PCC", "PULDETECT_POPLITEAL_L"});
    ASSERT_NE(t.events, nullptr);
    EXPECT_EQ(t.events->io.inputs.sepIds.size(), 29u);
    t.change("HW_SPO2PROBE", 0.0f);  // on since the system monitor's set-up
    SentEvent e = t.next();
    EXPECT_EQ(e.code, 4);
    EXPECT_EQ(e.intAt(2), 0);
    t.change("INTUBATION", 1.0f);
    e = t.next();
    EXPECT_EQ(e.code, 13);
    t.change("PULDETECT_POPLITEAL_R", 1.0f);
    e = t.next();
    EXPECT_EQ(e.code, 9);
    EXPECT_EQ(e.intAt(2), 258);
}

TEST(EventNotificationControl, TheMonitorThreadReportsOnItsOwn) {
    EventFixture t;
    ASSERT_NE(t.events, nullptr);
    ASSERT_EQ(startSEControlComponentThread(t.events), 0);
    {
        std::lock_guard<std::recursive_mutex> guard(t.f.engine->componentArray.lock);
        t.change("HW_PACING", 30.0f);
    }
    EXPECT_EQ(t.next().floatAt(3), 30.0f);
    {
        std::lock_guard<std::recursive_mutex> guard(t.f.engine->componentArray.lock);
        t.change("HW_PACING", 45.0f);
    }
    const SentEvent e = t.next();  // the thread's next 120 ms cycle
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.floatAt(3), 45.0f);
    EXPECT_EQ(stopSEControlComponentThread(t.events), 0);
}
