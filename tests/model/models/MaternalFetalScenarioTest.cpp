// Scenarios of a whole maternal-fetal patient (type 3) as the engine runs it: every model of the
// wiring, instructor settings arriving as patient variables, 12 ms ticks. Each case runs tens of
// simulated minutes from a seeded generator and reads what a clinician reads: the mother's vital
// signs, the fetal heart rate on the CTG with its alarm, the contractions and what follows them,
// and the umbilical arterial gases.
#include "ANSModel.h"
#include "CTGModel.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelEngine.h"
#include "ModelFactory.h"
#include "ModelTestSupport.h"
#include "ORVATime.h"
#include "PatientPhysiology.h"
#include "UCVModel.h"
#include "../PKTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace maternal_fetal_scenario_test {

using namespace com_kelmo::model;

namespace {

constexpr int kTicksPerSecond = 83;  // 12 ms ticks; 5000 to the minute
constexpr int kTicksPerMinute = 5000;

// Sanitizer builds run the engine many times slower: they run the resting and the released-
// baseline cases only (the distress cases' models run in both, and in their own unit tests).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_LONG_CASE_UNDER_SANITIZER() GTEST_SKIP() << "a distress case: release builds only"
constexpr bool kSanitizer = true;
#else
#define SKIP_LONG_CASE_UNDER_SANITIZER() (void)0
constexpr bool kSanitizer = false;
#endif

struct Sample {
    float fhr;  // the fetal autonomic model's beat-to-beat rate, beats/min
    float iup;  // intrauterine pressure, mmHg
    float ph;   // umbilical arterial pH
    float be;   // umbilical arterial base excess, mmol/l
    float po2;  // fetal left heart PO2, mmHg
    int alarm;  // CTG alarm bits
    float baseline;  // the fetal autonomic model's baseline (without accelerations and decelerations)
    float trace;  // the fetal rate the CTG records (beats/min; 255 while it records none)
};

struct Recording {
    std::vector<Sample> seconds;
    std::vector<float> peaks;  // contraction peaks, seconds from the start of the recording
    std::vector<int> plannedPeaks;  // the labour model's peaks, whole seconds from the start
    float maternalHr = 0, map = 0, co = 0, paco2 = 0, hb = 0, vt = 0, rr = 0;
    float apgar1 = 0, apgar5 = 0;
};

class MaternalFetalScenario : public ::testing::Test {
protected:
    void SetUp() override {
        // The distress cases are skipped under a sanitizer before the ten resting minutes.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (kSanitizer && name != "Rest" && name != "BaselineReleased") {
            GTEST_SKIP() << "a distress case: release builds only";
        }
        modeltest::initLibraryOnce();
        setUcvBeatSourceFunctions(nullptr);
        orvaSrand(11);
        catalog = *getPhysiologyModelCatalog();
        patient = createPatientWithDefaults(3);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        // Ten minutes from the stored values before any case starts: the resting patient.
        run(10 * kTicksPerMinute);
    }
    void TearDown() override {
        if (patient == nullptr) return;  // skipped before it was made
        destroyPatient(patient);
        patient = nullptr;
        engine = nullptr;
        setUcvBeatSourceFunctions(nullptr);
    }

    float value(int32_t index) const { return loadPatientValue(patient->exchange.value[index]); }
    // An instructor's write, through the path every outside value takes.
    void set(int32_t index, float v, int32_t flag = CHANGE_CHANGED) {
        uint32_t code = getIdentifierBlockCode(index);
        ValueBatch batch{1, &code, nullptr, &v, &flag};
        ASSERT_EQ(writePatientValuesAllBlocks(patient, &batch), 0) << index << " = " << v;
    }
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) engine->runTick();
    }
    // Runs `minutes` and samples once a second; contraction peaks are the maxima of the
    // intrauterine pressure over each stretch above `above` mmHg (15 above the resting tone the
    // instructor set, 10 by default).
    Recording record(float minutes, float above = 25.0f) {
        Recording r;
        const int total = static_cast<int>(minutes * 60.0f);
        bool inside = false;
        float best = 0;
        int bestAt = 0;
        for (int s = 0; s < total; ++s) {
            run(kTicksPerSecond);
            Sample x{value(idx::HR_INSTANT_F), value(idx::IUP_F), value(idx::PHAD_F), value(idx::CADBE_F), value(idx::PLHO2_F),
                     static_cast<int>(value(idx::FHR_ALARM)), value(idx::FHR_BASELINE), value(idx::CTG_FHR)};
            r.seconds.push_back(x);
            // The planned peak, moved to this recording's seconds; a pending one pulled earlier
            // replaces the plan it changes.
            const int planned = s + static_cast<int>(std::lround(60.0f * value(idx::CPEAK_F) - value(idx::TLASP_F)));
            if (r.plannedPeaks.empty() || planned > r.plannedPeaks.back() + 1) {
                r.plannedPeaks.push_back(planned);
            } else if (planned < r.plannedPeaks.back() - 1) {
                r.plannedPeaks.back() = planned;
            }
            if (x.iup > above) {
                if (!inside || x.iup > best) {
                    best = x.iup;
                    bestAt = s;
                }
                inside = true;
            } else if (inside) {
                inside = false;
                r.peaks.push_back(static_cast<float>(bestAt));
            }
        }
        r.maternalHr = value(idx::HR);
        r.map = value(idx::MAP);
        r.co = value(idx::COPM);
        r.paco2 = value(idx::PAPCO2);
        r.hb = value(idx::HGB);
        r.vt = value(idx::VTN);
        r.rr = value(idx::FN);
        r.apgar1 = value(idx::APGAR_1);
        r.apgar5 = value(idx::APGAR_5);
        return r;
    }

    LogCapture capture;
    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
};

// The baseline before second `at`: the median rate over the two minutes before it.
float baselineBefore(const Recording& r, int at) {
    std::vector<float> v;
    for (int s = std::max(0, at - 150); s < std::max(0, at - 30); ++s) v.push_back(r.seconds[s].fhr);
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// A deceleration of at least `depth` beats/min below the baseline lasting `length` seconds,
// starting within [from, to) seconds of the contraction peak.
bool deceleratesAfter(const Recording& r, float peak, float depth, int length, int from, int to) {
    const int p = static_cast<int>(peak);
    const float base = baselineBefore(r, p - 30);
    int run = 0;
    for (int s = std::max(0, p + from); s < std::min<int>(r.seconds.size(), p + to + length); ++s) {
        run = r.seconds[s].fhr <= base - depth ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

// A late deceleration of at least `depth` beats/min below the fetal autonomic model's baseline
// at the contraction peak (the baseline as read between decelerations) for `length` seconds,
// starting within 60 s after the peak.
bool deceleratesBelowModelBaseline(const Recording& r, float peak, float depth, int length) {
    const int p = static_cast<int>(peak);
    const float base = r.seconds[p].baseline;
    int run = 0;
    for (int s = p; s < std::min<int>(r.seconds.size(), p + 60 + length); ++s) {
        run = r.seconds[s].fhr <= base - depth ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

// The baseline as a clinician reads it off the CTG trace before second `at`: the mean rate over
// the preceding ten minutes leaving out accelerations and decelerations, i.e. the samples 15
// beats/min or more away from it. The reading starts from the trace's most frequent rate (the
// densest 5 beats/min band), which the flat stretches between decelerations make, not from a mean
// or median that decelerations drag down.
float traceBaselineBefore(const Recording& r, int at) {
    constexpr float kNoData = 255.0f;
    std::vector<float> v;
    for (int s = std::max(0, at - 600); s < at; ++s) {
        if (r.seconds[s].trace < kNoData) v.push_back(r.seconds[s].trace);
    }
    return modeltest::readTraceBaseline(v);
}

// A late deceleration on the CTG trace: at least `depth` beats/min below the clinician's
// baseline of the ten minutes before the peak for `length` seconds, starting 0..60 s after it.
bool deceleratesBelowTraceBaseline(const Recording& r, float peak, float depth, int length) {
    const int p = static_cast<int>(peak);
    const float base = traceBaselineBefore(r, p);
    int run = 0;
    for (int s = p; s < std::min<int>(r.seconds.size(), p + 60 + length); ++s) {
        run = r.seconds[s].trace <= base - depth ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

struct Summary {
    float lowBaseline = 1e9f, highBaseline = 0;
    float lowPh = 14, highPh = 0, lastPh = 0, lowBe = 100, lowPo2 = 1000;
    float lowModelBaseline = 1e9f;
    int alarmSeconds = 0, decelerated = 0, contractions = 0;
    int withContraction = 0;  // contractions with a deceleration coinciding with them (variable)
    int belowModelBaseline = 0;  // late decelerations against the model's baseline
    int belowTraceBaseline = 0;  // late decelerations on the trace against the clinician's baseline
    float lowTraceBaseline = 1e9f;  // the lowest clinician's baseline at a contraction peak
    float deepest = 0;  // beats/min: the deepest fall of the trace below it after a peak
    int shallowBelowTrace = 0;  // as belowTraceBaseline, at least 10 beats/min for 15 s
};

Summary summarise(const Recording& r, float depth = 15.0f) {
    Summary m;
    for (int s = 120; s < static_cast<int>(r.seconds.size()); s += 60) {
        const float b = baselineBefore(r, s);
        m.lowBaseline = std::min(m.lowBaseline, b);
        m.highBaseline = std::max(m.highBaseline, b);
    }
    for (const Sample& x : r.seconds) {
        m.lowPh = std::min(m.lowPh, x.ph);
        m.highPh = std::max(m.highPh, x.ph);
        m.lowBe = std::min(m.lowBe, x.be);
        m.lowPo2 = std::min(m.lowPo2, x.po2);
        m.lowModelBaseline = std::min(m.lowModelBaseline, x.baseline);
        if (x.alarm != 0) ++m.alarmSeconds;
    }
    m.lastPh = r.seconds.empty() ? 0 : r.seconds.back().ph;
    for (float peak : r.peaks) {
        if (peak < 180 || peak + 120 > r.seconds.size()) continue;
        ++m.contractions;
        // Late: the rate falls after the peak, the nadir lagging it (starting 0..60 s after).
        if (deceleratesAfter(r, peak, depth, 15, 0, 60)) ++m.decelerated;
        // With the contraction: the rate falls during it, starting from 30 s before the peak.
        if (deceleratesAfter(r, peak, depth, 15, -30, 30)) ++m.withContraction;
        if (deceleratesBelowModelBaseline(r, peak, depth, 15)) ++m.belowModelBaseline;
        if (deceleratesBelowTraceBaseline(r, peak, depth, 15)) ++m.belowTraceBaseline;
        if (deceleratesBelowTraceBaseline(r, peak, 10.0f, 15)) ++m.shallowBelowTrace;
        const int p = static_cast<int>(peak);
        const float base = traceBaselineBefore(r, p);
        m.lowTraceBaseline = std::min(m.lowTraceBaseline, base);
        for (int s = p; s < std::min<int>(r.seconds.size(), p + 90); ++s) {
            if (r.seconds[s].trace < 255.0f) m.deepest = std::max(m.deepest, base - r.seconds[s].trace);
        }
    }
    return m;
}

void print(const char* name, const Recording& r, const Summary& m) {
    std::cout << name << ": FHR baseline " << m.lowBaseline << ".." << m.highBaseline << " (the model's from "
              << m.lowModelBaseline << "), alarm " << m.alarmSeconds
              << " s, pH " << m.lowPh << ".." << m.highPh << " (last " << m.lastPh << "), lowest BE " << m.lowBe
              << ", lowest PO2 " << m.lowPo2 << " (last " << r.seconds.back().po2 << ")"
              << ", Apgar " << r.apgar1 << "/" << r.apgar5 << ", contractions " << m.contractions
              << " of which late decelerations " << m.decelerated << " (below the model's baseline "
              << m.belowModelBaseline << ", on the trace below the clinician's baseline " << m.belowTraceBaseline
              << " (10 beats/min: " << m.shallowBelowTrace << "), that baseline from " << m.lowTraceBaseline << ", deepest " << m.deepest
              << "), decelerations with them " << m.withContraction
              << "; mother HR " << r.maternalHr << " MAP " << r.map
              << " CO " << r.co << " PaCO2 " << r.paco2 << " Hb " << r.hb << " VT " << r.vt << " RR " << r.rr << "\n";
}

// Rest: a term mother at rest and a healthy fetus in early labour.
TEST_F(MaternalFetalScenario, Rest) {
    const Recording r = record(30);
    const Summary m = summarise(r);
    print("rest", r, m);
    EXPECT_GE(m.lowBaseline, 110.0f);
    EXPECT_LE(m.highBaseline, 160.0f);
    EXPECT_EQ(m.alarmSeconds, 0);
    EXPECT_EQ(m.decelerated, 0);  // a healthy fetus does not decelerate with its contractions
    EXPECT_EQ(m.withContraction, 0);
    EXPECT_EQ(m.belowModelBaseline, 0);
    EXPECT_GE(m.lowPh, 7.25f);
    EXPECT_LE(m.highPh, 7.30f);
    EXPECT_GE(r.apgar1, 9.0f);
    EXPECT_GE(r.apgar5, 10.0f);
    EXPECT_GE(r.maternalHr, 80.0f);
    EXPECT_LE(r.maternalHr, 95.0f);
    EXPECT_GE(r.paco2, 28.0f);
    EXPECT_LE(r.paco2, 32.0f);
}

// Cord compression while it lasts: the cord closes with each contraction, so the rate falls
// abruptly with it (a reflex, variable deceleration), the fetal oxygen falls below that of the
// fetus at rest and the umbilical arterial pH with it.
TEST_F(MaternalFetalScenario, CordCompression) {
    SKIP_LONG_CASE_UNDER_SANITIZER();
    const Recording before = record(2);
    const Summary rest = summarise(before);
    set(idx::UCCOMPFACTOR, 1.0f);
    const Recording r = record(30);
    const Summary m = summarise(r, 15.0f);
    print("cord compression", r, m);
    EXPECT_GE(m.contractions, 4);
    EXPECT_GE(2 * m.withContraction, m.contractions);
    EXPECT_LT(m.lowPo2, rest.lowPo2 - 0.5f);
    EXPECT_LT(m.lowPh, rest.lowPh - 0.005f);
    // The gases worsen while the cord is closed: the pH falls from before each contraction to
    // within the minute after its peak (the fetus recovers between contractions).
    int acidaemic = 0;
    for (float peak : r.peaks) {
        const int p = static_cast<int>(peak);
        if (p < 30 || p + 60 > static_cast<int>(r.seconds.size())) continue;
        float low = 14;
        for (int s = p; s < p + 60; ++s) low = std::min(low, r.seconds[s].ph);
        if (low < r.seconds[p - 30].ph - 0.005f) ++acidaemic;
    }
    std::cout << "pH falls with " << acidaemic << " of " << r.peaks.size() << " contractions\n";
    EXPECT_GE(2 * acidaemic, static_cast<int>(r.peaks.size()));
    EXPECT_GE(m.lowBaseline, 110.0f);  // compressed with the contractions only: no lasting bradycardia
}

// Placental insufficiency: late decelerations after the contractions and a base excess falling
// below -8 mmol/l within 20 minutes.
TEST_F(MaternalFetalScenario, PlacentalInsufficiency) {
    SKIP_LONG_CASE_UNDER_SANITIZER();
    set(idx::UCFACTOR, 0.45f);
    const Recording r = record(30);
    const Summary m = summarise(r);
    print("UCFACTOR 0.45", r, m);
    EXPECT_GE(m.contractions, 4);
    EXPECT_GE(2 * m.decelerated, m.contractions);
    float beAt20 = 100;
    for (int s = 0; s < std::min<int>(r.seconds.size(), 20 * 60); ++s) beAt20 = std::min(beAt20, r.seconds[s].be);
    EXPECT_LT(beAt20, -8.0f);
    // Late decelerations over a baseline that stays plausible for these 30 minutes: the heart
    // slows with hypoxia, not to a bradycardia below 95 beats/min.
    EXPECT_GE(m.lowModelBaseline, 95.0f);
    // The placenta restored: the oxygen comes back within minutes, the lactic acid does not.
    set(idx::UCFACTOR, 1.0f);
    const Recording after = record(5);
    std::cout << "restored: PO2 " << after.seconds.back().po2 << ", BE " << after.seconds.back().be << ", pH "
              << after.seconds.back().ph << "\n";
    EXPECT_GT(after.seconds.back().po2, value(idx::PLATHO2_F) + 2.0f);
    const float restBe = r.seconds.front().be, lowBe = r.seconds.back().be;
    EXPECT_LT(after.seconds.back().be, lowBe + 0.3f * (restBe - lowBe));
}

// Oxytocin excess given by the name the drug list spells: contractions come more often
// (tachysystole, more than five in ten minutes), each still followed by a relaxed uterus. A
// healthy fetus has less time between them to take up oxygen; one whose placenta has less in
// reserve answers them with late decelerations and a falling rate, and so does a healthy one
// when the uterus is hypertonic as well (hyperstimulation: the instructor raises the resting
// tone with the infusion, beyond the 15 mmHg oxytocin alone brings it to).
TEST_F(MaternalFetalScenario, OxytocinExcess) {
    SKIP_LONG_CASE_UNDER_SANITIZER();
    constexpr float kDefaultTone = 10.0f;  // mmHg, the resting tone of the development data
    struct Case {
        const char* name;
        float ucfactor;  // placental perfusion, 1 normal
        float tone;      // mmHg: the resting tone set with the infusion (0: left as it was)
        bool decelerates;
    };
    bool first = true;
    for (const Case& c : {Case{"oxytocin excess", 1.0f, 0.0f, false}, Case{"oxytocin excess, placenta 0.8", 0.8f, 0.0f, true},
                          Case{"oxytocin excess, hypertonus 30 mmHg", 1.0f, 30.0f, true}}) {
        SCOPED_TRACE(c.name);
        if (!first) {
            // A fresh resting patient for each case.
            TearDown();
            SetUp();
        }
        first = false;
        if (c.ucfactor != 1.0f) set(idx::UCFACTOR, c.ucfactor);
        // The development data's oxytocin record (drug list 10) as the patient's system set.
        pktest::TestDrugSet drugs({pktest::drugRecord("Oxytocin", 0.1f, 0.01f, 0.001f, 0.7f, 0.1f, 8.0f, 0.2f)});
        ASSERT_EQ(setPatientDrugSet(patient, DRUG_SET_SYSTEM, &drugs.set), 0);
        const Recording before = record(10);
        const Summary rest = summarise(before);
        ASSERT_EQ(administerDrugByName(patient, "Oxytocin", DRUG_INFUSION_PER_KG, 2000.0f), 0);
        if (c.tone > 0.0f) set(idx::CONTRACTION_REST, c.tone);
        const Recording r = record(30, (c.tone > 0.0f ? c.tone : kDefaultTone) + 15.0f);
        const Summary m = summarise(r);
        print(c.name, r, m);
        // From the recorded peaks after the first five minutes of the infusion.
        const auto settled = std::count_if(r.peaks.begin(), r.peaks.end(), [](float p) { return p >= 300; });
        const float perTenMinutes = 10.0f * static_cast<float>(settled) / (static_cast<float>(r.seconds.size() - 300) / 60.0f);
        std::cout << "contractions per 10 min: " << 10.0f * before.peaks.size() / (before.seconds.size() / 60.0f)
                  << " before, " << perTenMinutes << " after\n";
        EXPECT_GT(r.peaks.size() * before.seconds.size(), 1.3f * before.peaks.size() * r.seconds.size());
        EXPECT_GT(perTenMinutes, 5.0f);
        // The uterus relaxes between contractions: between each pair of the labour's peaks it
        // spends at least 25 s within 5 mmHg of its lowest pressure there.
        int shortest = 1000;
        for (size_t i = 1; i < r.plannedPeaks.size(); ++i) {
            const int from = std::max(0, r.plannedPeaks[i - 1]);
            const int to = std::min<int>(r.plannedPeaks[i], r.seconds.size());
            if (to - from < 2) continue;
            float low = 1000;
            for (int s = from; s < to; ++s) low = std::min(low, r.seconds[s].iup);
            int relaxed = 0;
            for (int s = from; s < to; ++s) relaxed += r.seconds[s].iup <= low + 5.0f ? 1 : 0;
            shortest = std::min(shortest, relaxed);
        }
        std::cout << "shortest relaxation between peaks: " << shortest << " s\n";
        EXPECT_GE(shortest, 25);
        // Less oxygen for the fetus than before the infusion.
        EXPECT_LT(m.lowPo2, rest.lowPo2 - 0.5f);
        if (c.decelerates) {
            // The rate falls below the resting baseline; at least one deceleration stands apart
            // from the one before. Read against the baseline between them, and against the
            // baseline a clinician reads off the CTG trace, at least half of the contractions are
            // followed by a late deceleration of 15 beats/min for 15 s: each is over after its
            // contraction, and the trace comes back to its baseline before the next.
            EXPECT_GE(m.decelerated, 1);
            EXPECT_GE(2 * m.belowModelBaseline, m.contractions);
            EXPECT_GE(2 * m.belowTraceBaseline, m.contractions);
            EXPECT_LT(m.lowBaseline, rest.lowBaseline - 15.0f);
        }
    }
}

// An imposed baseline released: the fetal heart comes back from any baseline, however small.
TEST_F(MaternalFetalScenario, BaselineReleased) {
    for (float imposed : {50.0f, 240.0f}) {  // the edges of its plausible range
        SCOPED_TRACE(imposed);
        set(idx::FHR_BASELINE, imposed, CHANGE_FORCED);
        run(kTicksPerMinute);
        set(idx::FHR_BASELINE, std::nanf(""), CHANGE_FORCED);  // released: the model's own value again
        const Recording r = record(6);
        std::cout << "baseline " << imposed << " released: FHR " << r.seconds.back().fhr << ", reported "
                  << value(idx::HR_F) << "\n";
        EXPECT_GE(r.seconds.back().fhr, 110.0f);
        EXPECT_LE(r.seconds.back().fhr, 170.0f);
        EXPECT_GE(value(idx::HR_F), 110.0f);
        EXPECT_LE(value(idx::HR_F), 170.0f);
    }
}

}  // namespace

}  // namespace maternal_fetal_scenario_test
