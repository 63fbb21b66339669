// CPR monitoring on an attached engine, driven step by step with an injected wall clock and the
// patient time as its input: detection of compressions, ventilations and breaths, the session
// events (28) and reports (29) as the core service receives them, the idle end and the pause.
#include "CSLog.h"
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "ORVASECPRControl.h"
#include "ORVASEControlComponentEntrance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace setest;

namespace {

int64_t g_wallUs = 0;
std::vector<std::string> g_usage;
int64_t testClock() { return g_wallUs; }
int recordUsage(const char* category, const char* item, float value, int count) {
    EXPECT_EQ(value, 1.0f);
    EXPECT_EQ(count, 0);
    g_usage.push_back(std::string(category) + "_" + item);
    return 0;
}

std::string bound(const char* alias) {
    const SEDataItem* item = findSEDataItemByAlias(alias);
    EXPECT_NE(item, nullptr) << alias;
    return item == nullptr ? std::string() : std::string(item->binding->name);
}

SimCPRReportBody decodeReport(const SentMessage& m) {
    SimCPRReportBody body{};
    EXPECT_EQ(m.bytes.size(), size_t(12 + SIM_EVENT_CPR_REPORT_LENGTH));
    uint32_t words[35] = {};
    for (size_t i = 0; i < 35 && 12 + 8 + 4 * i + 4 <= m.bytes.size(); ++i) words[i] = beWord(&m.bytes[20 + 4 * i]);
    std::memcpy(&body, words, sizeof body);
    return body;
}

// One CPR control on an attached engine (no module), its steps driven by the test. Patient time
// is 1000 ms + t, the wall clock 5000 s + t; t advances in ticks of 12 ms.
struct CPRBench {
    EngineFixture f;
    SEControlComponent* c = nullptr;
    int64_t t = 0;  // ms
    float patientBase = 1000.0f;

    CPRBench() {
        f.patient.acceptAll = true;
        EXPECT_EQ(f.attach(), 0);
        f.sep->speed.store(1.0f);
        g_usage.clear();
        g_wallUs = 5000000000LL;
        c = createCPRControl();
        EXPECT_EQ(setupCPRControl(c, f.engine), 0);
        const SECPRHooks hooks{testClock, recordUsage};
        EXPECT_EQ(setSECPRControlHooks(c, &hooks), 0);
        set("FRC", 2400.0f);
        set("DEAD_SPACE_VOL", 150.0f);
        set("PATIENT_TIME", patientBase);
        EXPECT_EQ(beginSECPRControl(c), 0);
    }
    void set(const char* alias, float v) { f.write(bound(alias).c_str(), v, SEP_ORIGIN_CORE); }
    float output(const char* alias) { return f.item(bound(alias).c_str()); }
    // One cycle at time t (the inputs set before are read first).
    void cycle(bool advancePatient = true) {
        g_wallUs = 5000000000LL + t * 1000;
        if (advancePatient) set("PATIENT_TIME", patientBase + float(t));
        processSEControlComponentInputs(&c->io);
        cycleSECPRControl(c);
    }
    std::vector<SentMessage> sentOf(int32_t code) {
        std::vector<SentMessage> out;
        std::lock_guard<std::mutex> g(f.patient.lock);
        for (const SentMessage& m : f.patient.sent)
            if (m.code == code) out.push_back(m);
        return out;
    }
    int32_t sessionValue(const SentMessage& m) { return int32_t(m.word[2]); }
    int32_t secondValue(const SentMessage& m) { return int32_t(beWord(&m.bytes[24])); }
};

// ---- the script: compressions at 110/min, then 30:2 cycles ------------------------------------
constexpr int64_t kTick = 12;
constexpr double kPeriod = 60000.0 / 110.0;
int64_t onTick(double ms) { return int64_t(std::ceil(ms / double(kTick))) * kTick; }

struct Scripted {
    int kind;       // 1 compression, 2 ventilation
    double nominal; // ms
    int64_t start;  // first tick of the event
};

struct Script {
    std::vector<Scripted> events;
    int64_t end = 0;  // time of the last activity of the script
    Script() {
        double at = 100.0;
        for (int k = 0; k < 37; ++k, at += kPeriod) events.push_back({1, at, onTick(at)});  // no pauses
        for (int cycle = 0; cycle < 3; ++cycle) {
            for (int k = 0; k < 30; ++k, at += kPeriod) events.push_back({1, at, onTick(at)});
            at += 600.0 - kPeriod;
            for (int v = 0; v < 2; ++v, at += 2000.0) events.push_back({2, at, onTick(at)});
        }
        for (int k = 0; k < 30; ++k, at += kPeriod) events.push_back({1, at, onTick(at)});
        end = onTick(events.back().nominal + 300.0);
    }
    // Depth: 1 + u/50 while rising (u in [0, 150)), 4 - (u-150)/50 while falling, else 0.
    float depth(int64_t t) const {
        for (const Scripted& e : events) {
            if (e.kind != 1) continue;
            const double u = double(t) - e.nominal;
            if (u >= 0 && u < 150) return float(1.0 + u / 50.0);
            if (u >= 150 && u < 300) return float(4.0 - (u - 150.0) / 50.0);
        }
        return 0.0f;
    }
    // Ventilation: 1 s inflation (pressure 20, flow 0.5, both lungs 1200 -> 1450 ml), then
    // 1 s at 0 with the volumes held at 1450 for 100 ms; the flow is -1 between inflations.
    void breath(int64_t t, float* pm, float* flow, float* volume) const {
        *pm = 0.0f;
        *flow = -1.0f;
        *volume = 1200.0f;
        for (const Scripted& e : events) {
            if (e.kind != 2) continue;
            const double u = double(t) - e.nominal;
            if (u >= 0 && u < 1000) {
                *pm = 20.0f;
                *flow = 0.5f;
                *volume = float(1200.0 + 250.0 * u / 1000.0);
            } else if (u >= 1000 && u < 1100) {
                *volume = 1450.0f;
            }
        }
    }
};

// The report the script's events call for at tick T, by the documented rules.
struct Expected {
    int compressions = 0, compressions60 = 0, ventilations = 0, ventilations60 = 0;
    double rate = 0, rate60 = 0, fraction = 0, fraction60 = 0, ventRate = 0, maxDepth = 0, meanDepth = 0;
    double meanTidal = 0, meanIE = 0;
    int breaths = 0;
};

Expected expectedAt(const Script& s, int64_t sessionStart, int64_t T) {
    Expected x;
    std::vector<Scripted> listed;  // events recorded by T: their successor started by then
    for (size_t i = 0; i + 1 < s.events.size(); ++i)
        if (s.events[i].start >= sessionStart && s.events[i + 1].start <= T) listed.push_back(s.events[i]);
    double intervals = 0, intervals60 = 0, handsOff = 0, handsOff60 = 0, vent = 0;
    int nIntervals = 0, nIntervals60 = 0, nVent = 0;
    int64_t previous = sessionStart;
    int previousKind = 0;
    double depthSum = 0;
    for (const Scripted& e : listed) {
        const double gap = double(e.start - previous), age = double(T - e.start);
        const bool recent = age < 60000;
        if (e.kind == 1) {
            ++x.compressions;
            if (recent) ++x.compressions60;
            double maxDepth = 0;
            for (int64_t u = e.start; u < e.start + 300; u += kTick) maxDepth = std::max(maxDepth, double(s.depth(u)));
            x.maxDepth = std::max(x.maxDepth, maxDepth);
            depthSum += maxDepth;
            if (previousKind == 1 && gap <= 6000) {
                intervals += gap / 1000, ++nIntervals;
                if (recent) intervals60 += gap / 1000, ++nIntervals60;
            } else {
                handsOff += gap / 1000;
                if (recent) handsOff60 += gap / 1000;
            }
        } else {
            ++x.ventilations;
            if (recent) ++x.ventilations60;
            if (previousKind == 2 && gap > 0 && gap <= 20000) vent += gap / 1000, ++nVent;
            handsOff += gap / 1000;
            if (recent) handsOff60 += gap / 1000;
        }
        previous = e.start;
        previousKind = e.kind;
    }
    if (double(T - previous) > 6000) handsOff60 += double(T - previous) / 1000;
    if (intervals > 0) {
        x.rate = nIntervals * 60 / intervals;
        x.fraction = intervals / (intervals + handsOff);
    }
    if (intervals60 > 0) {
        x.rate60 = nIntervals60 * 60 / intervals60;
        x.fraction60 = intervals60 / (intervals60 + handsOff60);
    }
    if (vent > 0) x.ventRate = nVent * 60 / vent;
    if (x.compressions > 0) x.meanDepth = depthSum / x.compressions;
    // Breaths: each inflation is one breath, accepted at the next inflation's first tick.
    std::vector<Scripted> vents;
    for (const Scripted& e : s.events)
        if (e.kind == 2 && e.start >= sessionStart) vents.push_back(e);
    double ieSum = 0, vtSum = 0;
    for (size_t i = 0; i + 1 < vents.size(); ++i) {
        if (vents[i + 1].start > T) break;
        // Both lungs from their volume at the breath's first tick up to 1450 ml, less 150 ml.
        float pm, flow, atStart;
        s.breath(vents[i].start, &pm, &flow, &atStart);
        vtSum += 2.0 * (1450.0 - std::max(1200.0, double(atStart))) - 150.0;
        const double inspiration = double(onTick(vents[i].nominal + 1000) - vents[i].start);
        const double expiration = double(vents[i + 1].start - vents[i].start) - inspiration;
        ieSum += expiration / inspiration;
        ++x.breaths;
    }
    if (x.breaths > 0) {
        x.meanTidal = vtSum / x.breaths;
        x.meanIE = ieSum / x.breaths;
    }
    return x;
}

}  // namespace

TEST(CPRControl, NudgeAlwaysMovesPastTheOldValueAndEnds) {
    const struct {
        float old, value;
    } cases[] = {{0.0f, 0.0f},       {0.8f, 0.8f},     {0.8f, 0.80005f}, {5.0f, 4.9f},
                 {2048.0f, 2048.0f}, {3.0e6f, 3.0e6f}, {-2048.0f, -2048.0f}, {1.0e30f, 1.0e30f}};
    for (const auto& k : cases) {
        const float r = nudgeSEMeasurement(k.old, k.value);
        EXPECT_GT(std::fabs(k.old - r), 0.0001f) << k.value;
        EXPECT_GE(r, k.value) << k.value;
        if (std::fabs(k.old - k.value) > 0.0001f) {
            EXPECT_EQ(r, k.value) << "a value already apart is kept";
        }
    }
    EXPECT_NEAR(nudgeSEMeasurement(0.8f, 0.8f), 0.8001f, 0.00002f);  // steps of 0.0001
    EXPECT_NEAR(nudgeSEMeasurement(0.0f, 0.0f), 0.0002f, 0.00002f);  // 0.0001 apart is not enough
    EXPECT_TRUE(std::isnan(nudgeSEMeasurement(1.0f, std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(nudgeSEMeasurement(1.0f, std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
}

TEST(CPRControl, CompressionDetectionByDepthSequence) {
    CPRBench b;
    LogCapture log;
    struct Step {
        float depth, hand;
        float ccdepth, recoil, handOut;  // outputs after the step (NaN: not checked)
        int compressionsLogged;
    };
    const float n = std::nanf("");
    const Step steps[] = {
        {0.49f, 0.0f, 0.0f, 0.0f, 0.0f, 0},  // starts nothing
        {0.5f, 2.0f, 0.0f, 0.0f, 0.0f, 0},   // starts the session; hand 2 stored as 1
        {0.8f, 2.0f, 0.0f, 0.0f, 0.0f, 0},   // deepens; a later 2 raises it to 2
        {0.6f, 0.0f, 0.8f, 0.25f, 2.0f, 0},  // push ended
        {0.2f, 0.0f, 0.8f, 0.75f, 2.0f, 0},  // chest rises further
        {0.5f, 1.4f, 0.8f, 0.75f, 2.0f, 1},  // pushed again: recorded, a new push starts
        {0.8f, 1.0f, n, n, n, 1},
        {0.1f, 1.0f, 0.8001f, n, 1.0f, 1},   // same maximum: the output still changes
    };
    for (const Step& s : steps) {
        b.t += kTick;
        b.set("HW_CCDEPTH", s.depth);
        b.set("HW_CPR_HANDPOS_M", s.hand);
        b.cycle();
        if (!std::isnan(s.ccdepth)) {
            EXPECT_NEAR(b.output("CCDEPTH_M"), s.ccdepth, 1e-5f) << s.depth;
        }
        if (!std::isnan(s.recoil)) {
            EXPECT_NEAR(b.output("CCRECOIL_M"), s.recoil, 1e-5f) << s.depth;
        }
        if (!std::isnan(s.handOut)) {
            EXPECT_EQ(b.output("CPR_HANDPOS_M"), s.handOut) << s.depth;
        }
        EXPECT_EQ(log.count("New compression detected"), s.compressionsLogged) << s.depth;
    }
    EXPECT_EQ(log.count("New compression detected (Depth 0.8 Recoil 0.75% Hand position 2)"), 1);
    EXPECT_EQ(b.output("CPR_SESSION"), 1.0f);
    EXPECT_EQ(g_usage, (std::vector<std::string>{"CPR_CHEST_COMPRESSION", "CPR_CHEST_COMPRESSION"}));
    ASSERT_TRUE(b.f.patient.waitSent(1));
    const std::vector<SentMessage> sessions = b.sentOf(SIM_EVENT_CPR_SESSION);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].word[0], uint32_t(kCoreServiceId));
    EXPECT_EQ(sessions[0].word[1], uint32_t(kPatient));
    EXPECT_EQ(b.sessionValue(sessions[0]), 1);
    EXPECT_EQ(b.secondValue(sessions[0]), -1);
}

TEST(CPRControl, AVentilationLeavesAPushInProgress) {
    CPRBench b;
    LogCapture log;
    b.set("VAL", 1200.0f);
    b.set("VAR", 1200.0f);
    auto step = [&](float depth, float pm, float flow, float volume) {
        b.t += kTick;
        b.set("HW_CCDEPTH", depth);
        b.set("HW_PM", pm);
        b.set("FAL", flow);
        b.set("FAR", flow);
        b.set("VAL", volume);
        b.set("VAR", volume);
        b.cycle();
    };
    step(1.0f, 0.0f, 0.0f, 1200.0f);  // pushing
    step(1.0f, 5.0f, 0.0f, 1200.0f);  // a ventilation while the push goes on: the push stays in progress
    EXPECT_EQ(log.count("New compression detected"), 0);
    EXPECT_EQ(g_usage, (std::vector<std::string>{"CPR_CHEST_COMPRESSION", "CPR_VENTILATION"}));
}

TEST(CPRControl, AVentilationRecordsAReleasingCompressionAndSmallBreathsAreDropped) {
    CPRBench c;
    LogCapture log2;
    c.set("VAL", 1200.0f);
    c.set("VAR", 1200.0f);
    auto stepC = [&](float depth, float pm, float flow, float volume) {
        c.t += kTick;
        c.set("HW_CCDEPTH", depth);
        c.set("HW_PM", pm);
        c.set("FAL", flow);
        c.set("FAR", flow);
        c.set("VAL", volume);
        c.set("VAR", volume);
        c.cycle();
    };
    stepC(1.0f, 0.0f, 0.0f, 1200.0f);
    stepC(0.2f, 0.0f, 0.0f, 1200.0f);  // releasing
    EXPECT_EQ(log2.count("New compression detected"), 0);
    stepC(0.2f, 10.0f, 0.5f, 1200.0f);  // ventilation: the compression is recorded
    EXPECT_EQ(log2.count("New compression detected"), 1);
    EXPECT_EQ(log2.count("Starting a breath with fal 1200 far 1200"), 1);
    // A small breath: 40 ml a side, 80 total, vt 0 after 150 ml of dead space.
    for (int i = 0; i < 80; ++i) stepC(0.2f, 10.0f, 0.5f, 1200.0f + float(i) * 0.5f);
    stepC(0.2f, 0.0f, -1.0f, 1240.0f);
    EXPECT_NEAR(c.output("VENT_VOL_M"), 0.0002f, 1e-6f) << "vt 0 nudged away from the previous 0";
    for (int i = 0; i < 80; ++i) stepC(0.2f, 0.0f, -1.0f, 1200.0f);
    stepC(0.2f, 10.0f, 0.5f, 1200.0f);  // next inflow: the breath is complete but too small
    EXPECT_EQ(log2.count("CPRMonitoring detected a new breath"), 0);
    EXPECT_EQ(c.output("ItoE_RATIO_M"), 0.0f);
    EXPECT_EQ(log2.count("New ventilation detected"), 1);
}

TEST(CPRControl, ScriptedSessionReportsWhatTheScriptCallsFor) {
    CPRBench b;
    const Script script;
    // 60 s after the last activity the session ends; run 10 s past it.
    const int64_t stopAt = script.end + 70000;
    int64_t sessionStart = -1;
    int64_t stoppedAt = -1;
    std::vector<int64_t> reportTicks;
    int sessionEvents = 0;
    for (b.t = 0; b.t <= stopAt; b.t += kTick) {
        float pm, flow, volume;
        script.breath(b.t, &pm, &flow, &volume);
        b.set("HW_CCDEPTH", script.depth(b.t));
        b.set("HW_PM", pm);
        b.set("FAL", flow);
        b.set("FAR", flow);
        b.set("VAL", volume);
        b.set("VAR", volume);
        b.set("SBP", 80.0f);
        b.set("DBP", 20.0f);
        b.set("MAP", 40.0f);
        b.set("CPRCOPP", 15.0f + float(b.t / 1000 % 2));
        b.set("CBPP", 30.0f);
        b.set("CARDIAC_OUTPUT", 1.5f);
        const float before = b.output("CPR_SESSION");
        b.cycle();
        const float after = b.output("CPR_SESSION");
        if (before == 0.0f && after == 1.0f) sessionStart = b.t, ++sessionEvents;
        if (before == 1.0f && after == 0.0f) stoppedAt = b.t, ++sessionEvents;
        // Reports are due at the session's first cycle and at multiples of 15 s of patient time.
        const int64_t patientTime = int64_t(b.patientBase) + b.t;
        if (after == 1.0f && (reportTicks.empty() || patientTime / 15000 > (patientTime - kTick) / 15000))
            reportTicks.push_back(b.t);
    }
    ASSERT_EQ(sessionEvents, 2);
    EXPECT_EQ(sessionStart, script.events.front().start);
    // The idle end: the first cycle 60 whole seconds after the last change of depth.
    EXPECT_EQ(stoppedAt - script.end, 60000);

    const size_t expectedMessages = 2 + reportTicks.size();
    ASSERT_TRUE(b.f.patient.waitSent(int(expectedMessages)));
    const std::vector<SentMessage> sessions = b.sentOf(SIM_EVENT_CPR_SESSION);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(b.sessionValue(sessions[0]), 1);
    EXPECT_EQ(b.secondValue(sessions[0]), -1);
    EXPECT_EQ(b.sessionValue(sessions[1]), 0);
    EXPECT_EQ(b.secondValue(sessions[1]), -1);
    EXPECT_EQ(b.f.patient.sentAt(int(expectedMessages) - 1).code, SIM_EVENT_CPR_SESSION) << "no report at the stop";

    const std::vector<SentMessage> reports = b.sentOf(SIM_EVENT_CPR_REPORT);
    ASSERT_EQ(reports.size(), reportTicks.size());
    ASSERT_GE(reports.size(), 10u);
    for (size_t i = 0; i < reports.size(); ++i) {
        const SimCPRReportBody r = decodeReport(reports[i]);
        const int64_t T = reportTicks[i];
        SCOPED_TRACE("report at t=" + std::to_string(T));
        EXPECT_EQ(r.reportNumber, int32_t(i + 1));
        EXPECT_EQ(r.sessionNumber, 1);
        EXPECT_EQ(r.patientTimeMs, b.patientBase + float(T));
        EXPECT_NEAR(r.sessionSeconds, double(T - sessionStart) / 1000.0, 1e-3);
        EXPECT_EQ(r.systolicPressure, 80.0f);
        EXPECT_EQ(r.meanPressure, 40.0f);
        EXPECT_EQ(r.cardiacOutput, 1.5f);
        const Expected x = expectedAt(script, sessionStart, T);
        EXPECT_EQ(r.compressions, x.compressions);
        EXPECT_EQ(r.compressions60, x.compressions60);
        EXPECT_EQ(r.ventilations, x.ventilations);
        EXPECT_EQ(r.ventilations60, x.ventilations60);
        EXPECT_NEAR(r.compressionRate, x.rate, 1e-3 * std::max(1.0, x.rate));
        EXPECT_NEAR(r.compressionRate60, x.rate60, 1e-3 * std::max(1.0, x.rate60));
        EXPECT_NEAR(r.compressionFraction, x.fraction, 1e-4);
        EXPECT_NEAR(r.compressionFraction60, x.fraction60, 1e-4);
        EXPECT_NEAR(r.ventilationRate, x.ventRate, 1e-3);
        EXPECT_NEAR(r.maxDepth, x.maxDepth, 1e-5);
        EXPECT_NEAR(r.meanDepth, x.meanDepth, 1e-4);
        EXPECT_NEAR(r.meanRecoil, x.compressions > 0 ? 1.0 : 0.0, 1e-6);  // every release reaches 0
        EXPECT_NEAR(r.meanTidalVolume, x.meanTidal, 1e-3);
        EXPECT_NEAR(r.meanIERatio, x.meanIE, 1e-3 * std::max(1.0, x.meanIE));
        if (i == 0) {
            // The first report comes at the session's first cycle: statistics all 0.
            EXPECT_EQ(x.compressions, 0);
            EXPECT_EQ(r.compressionRate, 0.0f);
            EXPECT_EQ(r.depthDeviation, 0.0f);
            EXPECT_EQ(r.meanCoronaryPerfusion15, 15.0f);
        }
        if (x.compressions > 0 && x.ventilations == 0) {
            // Compressions without pauses: about 110 a minute, all of the time.
            EXPECT_NEAR(r.compressionRate, 110.0f, 1.0f);
            EXPECT_NEAR(r.compressionFraction, 1.0f, 1e-4f);
        }
        if (r.compressions60 > 0 && r.ventilations60 > 0 && T < script.end) {
            EXPECT_NEAR(r.compressionRate60, 110.0f, 1.0f);
            EXPECT_GT(r.compressionFraction60, 0.6f);
            EXPECT_LT(r.compressionFraction60, 0.95f);
        }
        // The perfusion means cover the last 15 s of samples, one a second: 15 and 16 alternate.
        EXPECT_GE(r.meanCoronaryPerfusion15, 15.0f);
        EXPECT_LE(r.meanCoronaryPerfusion15, 16.0f);
        EXPECT_EQ(r.meanCerebralPerfusion15, 30.0f);
    }
    // The session figures of the last report: every compression but the one still in progress.
    const SimCPRReportBody last = decodeReport(reports.back());
    EXPECT_EQ(last.compressions, int32_t(std::count_if(script.events.begin(), script.events.end(),
                                                       [](const Scripted& e) { return e.kind == 1; })) - 1);
    EXPECT_EQ(last.ventilations, 6);
    EXPECT_EQ(b.output("CPR_SESSION"), 0.0f);
    EXPECT_EQ(b.output("CPR_HANDPOS_M"), 0.0f);
    const size_t compressionsScripted = size_t(std::count_if(script.events.begin(), script.events.end(),
                                                              [](const Scripted& e) { return e.kind == 1; }));
    EXPECT_EQ(size_t(std::count(g_usage.begin(), g_usage.end(), "CPR_CHEST_COMPRESSION")), compressionsScripted);
    EXPECT_EQ(size_t(std::count(g_usage.begin(), g_usage.end(), "CPR_VENTILATION")), 6u);
}

TEST(CPRControl, ACycleWithoutAPatientTickIsNoPause) {
    // A running patient whose clock tick is late (patient time still for a cycle): the push is
    // seen all the same; only the patient's state and speed make a pause.
    CPRBench b;
    b.f.sep->speed.store(1.0f);
    b.t += kTick;
    b.set("HW_CCDEPTH", 2.0f);
    b.cycle(false);
    EXPECT_EQ(b.output("CPR_SESSION"), 1.0f);
}

TEST(CPRControl, NothingIsDetectedWhilePausedAndAnOpenSessionStaysOpen) {
    CPRBench b;
    // Paused (speed 0, patient time still) and at speed 2: pushes are not seen.
    const struct {
        float speed;
        bool advance;
    } idle[] = {{0.0f, false}, {2.0f, true}};
    for (const auto& mode : idle) {
        b.f.sep->speed.store(mode.speed);
        for (int i = 0; i < 40; ++i) {
            b.t += kTick;
            b.set("HW_CCDEPTH", (i % 4) * 1.5f);
            b.set("HW_PM", (i % 8) < 4 ? 10.0f : 0.0f);
            b.cycle(mode.advance);
        }
        EXPECT_EQ(b.output("CPR_SESSION"), 0.0f) << mode.speed;
        EXPECT_EQ(b.output("CCDEPTH_M"), 0.0f) << mode.speed;
    }
    EXPECT_TRUE(g_usage.empty());

    // A session open when the patient is paused stays open for two minutes of wall clock.
    b.f.sep->speed.store(1.0f);
    b.t += kTick;
    b.set("HW_CCDEPTH", 2.0f);
    b.cycle();
    ASSERT_EQ(b.output("CPR_SESSION"), 1.0f);
    const size_t rows = g_usage.size();
    b.f.sep->speed.store(0.0f);
    for (int i = 0; i < 120; ++i) {
        b.t += 1000;
        b.set("HW_CCDEPTH", float(i % 3));
        b.set("HW_PM", float(i % 2) * 10.0f);
        b.cycle(false);
    }
    EXPECT_EQ(b.output("CPR_SESSION"), 1.0f);
    EXPECT_EQ(g_usage.size(), rows);
    // Resumed with the values last seen: the first cycle finds two minutes without activity and
    // ends the session before the report that is due.
    b.f.sep->speed.store(1.0f);
    b.set("HW_CCDEPTH", 2.0f);
    b.set("HW_PM", 0.0f);
    b.t += kTick;
    b.cycle();
    EXPECT_EQ(b.output("CPR_SESSION"), 0.0f);
    // The core service saw: on, the first report, off; nothing from the paused time.
    ASSERT_TRUE(b.f.patient.waitSent(3));
    EXPECT_EQ(b.f.patient.sentAt(0).code, SIM_EVENT_CPR_SESSION);
    EXPECT_EQ(b.f.patient.sentAt(1).code, SIM_EVENT_CPR_REPORT);
    EXPECT_EQ(b.f.patient.sentAt(2).code, SIM_EVENT_CPR_SESSION);
    EXPECT_EQ(b.sessionValue(b.f.patient.sentAt(2)), 0);
    EXPECT_EQ(b.f.patient.sentCount(), 3);
}

TEST(CPRControl, ReportTimesDoNotMoveBetweenSessions) {
    CPRBench b;
    auto push = [&](float depth) {
        b.t += kTick;
        b.set("HW_CCDEPTH", depth);
        b.cycle();
    };
    push(2.0f);  // session 1, report 1 at once; next due at 15000 ms of patient time
    push(0.0f);
    // Idle past the end of session 1 and beyond the next due time.
    // Session 1 ends at about 61 s of patient time after its reports at 1, 15, 30, 45 and 60 s;
    // the next report was due at 75 s.
    for (int i = 0; i < 6500; ++i) push(0.0f);
    ASSERT_EQ(b.output("CPR_SESSION"), 0.0f);
    ASSERT_GT(b.patientBase + float(b.t), 75000.0f);
    push(2.0f);  // session 2: the due time has passed, so its first report comes now
    ASSERT_EQ(b.output("CPR_SESSION"), 1.0f);
    // on, the five reports of session 1, off, on, the first report of session 2.
    ASSERT_TRUE(b.f.patient.waitSent(9));
    const std::vector<SentMessage> reports = b.sentOf(SIM_EVENT_CPR_REPORT);
    ASSERT_EQ(reports.size(), 6u);
    const SimCPRReportBody first2 = decodeReport(reports.back());
    EXPECT_EQ(first2.sessionNumber, 2);
    EXPECT_EQ(first2.reportNumber, 1);
    EXPECT_EQ(first2.compressions, 0);
    for (size_t i = 1; i + 1 < reports.size(); ++i) {
        const SimCPRReportBody r = decodeReport(reports[i]);
        EXPECT_EQ(std::fmod(r.patientTimeMs, 15000.0f) < float(kTick), true) << r.patientTimeMs;
    }
}

TEST(CPRControl, SetupFailsOnAMissingAliasAndOutputsClearAtTheEnd) {
    {
        EngineFixture f;
        f.patient.acceptAll = true;
        f.patient.refused.push_back(bound("CBPP"));
        ASSERT_EQ(f.attach(), 0);
        LogCapture log;
        SEControlComponent* c = createCPRControl();
        EXPECT_EQ(setupCPRControl(c, f.engine), -1);
        EXPECT_EQ(log.count("Error adding an input for CPR Controls: CBPP"), 1);
        // The component is in the array: it is freed with it at detach.
    }
    CPRBench b;
    b.t += kTick;
    b.set("HW_CCDEPTH", 2.0f);
    b.cycle();
    b.t += kTick;
    b.set("HW_CCDEPTH", 1.0f);
    b.cycle();
    EXPECT_GT(b.output("CCDEPTH_M"), 0.0f);
    EXPECT_EQ(endSECPRControl(b.c), 0);
    for (const char* alias : {"CPR_SESSION", "CPR_HANDPOS_M", "VENT_VOL_M", "ItoE_RATIO_M", "CCDEPTH_M", "CCRECOIL_M"})
        EXPECT_EQ(b.output(alias), 0.0f) << alias;
    ASSERT_TRUE(b.f.patient.waitSent(3));  // on, report, off
    EXPECT_EQ(b.sessionValue(b.f.patient.sentAt(2)), 0);
}

TEST(CPRControl, ModulesAddTheCPRControlInTheirOrder) {
    const struct {
        int32_t module;
        const char* before;  // the kind added just before it
    } modules[] = {{255, "ORVAman Event Notification"}, {767, "Counter Active Controls"}, {1279, "Counter Active Controls"}};
    for (const auto& m : modules) {
        EngineFixture f(0, false, m.module);
        f.patient.acceptAll = true;
        ASSERT_EQ(f.attach(), 0);
        SEControlComponent* cpr = findSEControlComponent(&f.engine->componentArray, "CPR Controls");
        SEControlComponent* before = findSEControlComponent(&f.engine->componentArray, m.before);
        ASSERT_NE(cpr, nullptr) << m.module;
        ASSERT_NE(before, nullptr) << m.module;
        EXPECT_EQ(cpr->kind.code, 517);
        EXPECT_EQ(cpr->id, before->id + 1) << m.module;
        EXPECT_EQ(cpr->io.inputs.sepIds.size(), 19u);
        EXPECT_EQ(cpr->io.outputs.sepIds.size(), 6u);
    }
}
