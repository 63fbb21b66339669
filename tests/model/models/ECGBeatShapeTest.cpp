// Beat shapes, the factory's presets and the process-wide duration cache.
#include "ECGBeatAmplitude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace com_kelmo::model;

namespace {

enum Lead { I, II, III, AVR, AVL, AVF, V1, V2, V3, V4, V5, V6 };

std::unique_ptr<ECGBeatAmplitude> shape(int type, float hr) { return std::unique_ptr<ECGBeatAmplitude>(createBeatShape(type, hr)); }

// The first n samples of a shape, each a fresh 12-lead vector.
std::vector<std::vector<float>> samples(ECGBeatAmplitude* s, int n) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) {
        std::vector<float> leads(ECG_LEAD_COUNT, 0.0f);
        s->addNextSample(leads.data());
        out.push_back(leads);
    }
    return out;
}

// 80 samples cover 960 ms, the longest beat and U wave of any preset.
constexpr int FULL_BEAT = 80;

struct Row {
    int type;
    char kind;  // 'a', 'v' or 0
    float durationAtMinusOne;
};

// The type table: kind and duration at rate -1.
const Row TABLE[] = {
    {0, 'a', 168},  {1, 'a', 168},  {2, 'a', 168},  {3, 'v', 828},  {4, 'a', 168},  {5, 'a', 168},  {6, 0, 0},
    {7, 'a', 144},  {8, 'a', 120},  {9, 'a', 108},  {10, 'a', 108}, {11, 'a', 132}, {12, 'a', 132}, {13, 'a', 108},
    {14, 'a', 144}, {15, 'a', 144}, {16, 'a', 144}, {17, 'v', 480}, {18, 'v', 348}, {19, 'v', 456}, {20, 'v', 456},
    {21, 0, 0},     {22, 0, 0},     {23, 0, 0},     {24, 'v', 480}, {25, 'v', 480}, {26, 'v', 480}, {27, 'v', 480},
    {28, 'v', 456}, {29, 'v', 504}, {30, 'v', 480}, {31, 0, 0},     {32, 'v', 480}, {33, 'v', 480}, {34, 'v', 480},
    {35, 'v', 480}, {36, 'v', 480}, {37, 'v', 456}, {38, 'v', 504}, {39, 'v', 504}, {40, 'v', 480}, {41, 'v', 480},
    {42, 'v', 516}, {43, 'v', 480}, {44, 'v', 720}, {45, 'v', 552}, {46, 'v', 708}, {47, 'v', 432}, {48, 'v', 564},
    {49, 'v', 480}, {50, 'v', 480}, {51, 'v', 600}, {52, 'v', 480}, {53, 'v', 528}, {54, 'v', 528}, {55, 'v', 528},
};

}  // namespace

TEST(ECGBeatShape, NearestTickRoundsHalvesAwayFromZero) {
    const struct {
        float in, out;
    } cases[] = {{5.99f, 0}, {6, 12}, {18, 24}, {-6, -12}, {-5.99f, 0}, {40, 36}, {10, 12}, {0, 0}, {828, 828}};
    for (const auto& c : cases) {
        EXPECT_EQ(nearestTick(c.in), c.out) << c.in;
    }
}

TEST(ECGBeatShape, QTScaleAtNegativeAndZeroRate) {
    ECGVBeatAmplitude v;
    v.components[0].waves[8].time = 480;
    EXPECT_EQ(v.getQTScale(-1), 1.0f);
    EXPECT_NEAR(v.getQTScale(0), std::sqrt(110.0 / 40.0), 1e-5);
    // At 150 beats/min the next beat bounds the T end: (400 - 48) / 480.
    EXPECT_NEAR(v.getQTScale(150), (60000.0 / 150 - 48) / 480, 1e-5);
}

TEST(ECGBeatShape, UWaveFactorByRate) {
    const struct {
        float hr, factor;
    } cases[] = {{10, 10}, {5, 10}, {10.5f, 3.38684f}, {70, 0.65727f}, {100, 0}, {140, 0}};
    for (const auto& c : cases) {
        ECGVBeatAmplitude v;
        v.components[0].waves[8].time = 480;
        v.components[0].uWave = {};
        v.components[0].uWave.start = 360;
        v.components[0].uWave.end = 640;
        v.components[0].uWave.amplitude = 1;
        v.adaptToHeartRate(c.hr);
        EXPECT_NEAR(v.components[0].uWave.amplitude, c.factor, 1e-3) << c.hr;
    }
}

TEST(ECGBeatShape, QrsSegmentsIncludeTheirEndKnotAndSkipZeroLengthOnes) {
    ECGVBeatAmplitude::QRSRTobject c;
    c.waves[0] = {};
    c.waves[0].time = 12, c.waves[0].exponent = 1, c.waves[0].level = 1;
    c.waves[1].time = 24, c.waves[1].exponent = 1, c.waves[1].level = 3;
    c.waves[2].time = 24, c.waves[2].exponent = 1, c.waves[2].level = 99;  // zero length after knot 1
    c.waves[3].time = 48, c.waves[3].exponent = 1, c.waves[3].level = 2;
    c.waves[4].time = 48, c.waves[4].exponent = 1, c.waves[4].level = 2;
    c.st.start = 1000;  // the whole test range is QRS
    c.st.end = 1000;
    EXPECT_EQ(c.getAmplitude(0), 0.0f);
    EXPECT_FLOAT_EQ(c.getAmplitude(12), 5.0f);   // knot 0 reached by the rise from 0
    EXPECT_FLOAT_EQ(c.getAmplitude(24), 15.0f);  // knot 1's segment, not the zero-length one
    EXPECT_FLOAT_EQ(c.getAmplitude(36), 5.0f * (99 + 2) / 2);  // halfway from knot 2 to knot 3
    EXPECT_EQ(c.getAmplitude(60), 0.0f);         // past the J point
}

TEST(ECGBeatShape, ReferenceBeatKeepsItsPresetAtSeventy) {
    auto s = shape(17, 70);
    auto* v = dynamic_cast<ECGVBeatAmplitude*>(s.get());
    ASSERT_NE(v, nullptr);
    const auto& w = v->components[0].waves;
    EXPECT_EQ(w[0].time, 12);  // 10 snapped
    EXPECT_EQ(w[1].time, 36);  // 40 snapped
    EXPECT_NEAR(w[0].level, -1.53f, 1e-5);
    EXPECT_NEAR(w[1].level, 13.4f, 1e-5);
    EXPECT_NEAR(w[2].level, -2.7f, 1e-5);
    EXPECT_NEAR(w[4].level, -0.18f, 1e-5);
}

TEST(ECGBeatShape, ReferenceBeatDurationByRate) {
    const struct {
        float hr, duration;
    } cases[] = {{-1, 480}, {72, 480}, {120, 396}, {150, 348}};
    for (const auto& c : cases) {
        EXPECT_EQ(shape(17, c.hr)->getDurationMs(), c.duration) << c.hr;
    }
}

TEST(ECGBeatShape, EveryTypeHasTheKindAndDurationOfItsRow) {
    for (const Row& row : TABLE) {
        auto s = shape(row.type, -1);
        if (row.kind == 0) {
            EXPECT_EQ(s, nullptr) << row.type;
            continue;
        }
        ASSERT_NE(s, nullptr) << row.type;
        if (row.kind == 'a') {
            EXPECT_NE(dynamic_cast<ECGABeatAmplitude*>(s.get()), nullptr) << row.type;
        } else {
            EXPECT_NE(dynamic_cast<ECGVBeatAmplitude*>(s.get()), nullptr) << row.type;
        }
        EXPECT_EQ(s->getDurationMs(), row.durationAtMinusOne) << row.type;
    }
    for (int type : {-1, 56, 1000, -100}) {
        EXPECT_EQ(shape(type, 72), nullptr) << type;
    }
}

// Einthoven (I + III = II) and Goldberger (aVR + aVL + aVF = 0) for every sample of every shape.
TEST(ECGBeatShape, LimbLeadIdentitiesHoldForEverySample) {
    for (float hr : {-1.0f, 0.0f, 45.0f, 72.0f, 150.0f, 250.0f}) {
        for (const Row& row : TABLE) {
            auto s = shape(row.type, hr);
            if (!s) {
                continue;
            }
            int t = 0;
            for (const auto& l : samples(s.get(), FULL_BEAT)) {
                const float scale = std::max({1.0f, std::fabs(l[I]), std::fabs(l[II]), std::fabs(l[III])});
                ASSERT_NEAR(l[I] + l[III], l[II], 2e-6f * scale * 4) << "type " << row.type << " hr " << hr << " t " << t;
                ASSERT_NEAR(l[AVR] + l[AVL] + l[AVF], 0.0f, 2e-6f * scale * 4)
                    << "type " << row.type << " hr " << hr << " t " << t;
                for (float x : l) {
                    ASSERT_FALSE(std::isnan(x)) << "type " << row.type << " hr " << hr << " t " << t;
                }
                t += 12;
            }
        }
    }
}

TEST(ECGBeatShape, FirstSampleAddsNothing) {
    for (const Row& row : TABLE) {
        auto s = shape(row.type, 72);
        if (!s) {
            continue;
        }
        std::vector<float> leads(ECG_LEAD_COUNT, 1.5f);
        s->addNextSample(leads.data());
        for (float x : leads) {
            EXPECT_EQ(x, 1.5f) << row.type;
        }
    }
}

TEST(ECGBeatShape, FactoryEqualities) {
    auto same = [](int a, float ra, int b, float rb) {
        return samples(shape(a, ra).get(), FULL_BEAT) == samples(shape(b, rb).get(), FULL_BEAT) &&
               shape(a, ra)->getDurationMs() == shape(b, rb)->getDurationMs();
    };
    EXPECT_TRUE(same(11, 72, 12, 72));
    EXPECT_TRUE(same(19, 72, 20, 72));
    EXPECT_TRUE(same(24, 72, 30, 72));
    EXPECT_TRUE(same(18, 40, 18, 180));
    EXPECT_TRUE(same(18, -1, 18, 0));
    EXPECT_TRUE(same(3, 60, 3, 150));
    EXPECT_TRUE(same(19, 151, 18, 72));
    EXPECT_FALSE(same(19, 60, 18, 60));
    EXPECT_FALSE(same(17, 60, 17, 120));
    for (int a : {0, 7, 16}) {
        EXPECT_TRUE(same(a, -1, a, 200)) << a;
    }
    // Types 0 and 11 draw the same P wave but last 168 and 132 ms.
    EXPECT_EQ(samples(shape(0, 72).get(), FULL_BEAT), samples(shape(11, 72).get(), FULL_BEAT));
    EXPECT_EQ(shape(0, 72)->getDurationMs(), 168);
    EXPECT_EQ(shape(11, 72)->getDurationMs(), 132);
}

// What a clinician sees in lead II of a normal beat at 72/min: a P wave, then the QRS with its
// tall R about 40 ms in, an isoelectric ST and an upright T wave around 280 ms.
TEST(ECGBeatShape, SinusBeatLooksLikeAnEcg) {
    const auto p = samples(shape(0, 72).get(), 20);
    float pPeak = 0;
    int pAt = 0;
    for (int i = 0; i < 20; ++i) {
        if (p[i][II] > pPeak) {
            pPeak = p[i][II], pAt = i * 12;
        }
    }
    EXPECT_GT(pPeak, 2.0f);  // 0.1 to 0.25 mV in lead units x 5 x 20
    EXPECT_LT(pPeak, 15.0f);
    EXPECT_GT(pAt, 20);
    EXPECT_LT(pAt, 120);

    const auto v = samples(shape(17, 72).get(), 50);
    float r = 0, t = 0;
    int rAt = 0, tAt = 0;
    for (int i = 0; i < 50; ++i) {
        const int ms = i * 12;
        if (ms < 120 && v[i][II] > r) {
            r = v[i][II], rAt = ms;
        }
        if (ms > 160 && v[i][II] > t) {
            t = v[i][II], tAt = ms;
        }
    }
    EXPECT_GT(r, 50.0f);
    EXPECT_LT(r, 80.0f);
    EXPECT_GE(rAt, 24);
    EXPECT_LE(rAt, 60);
    EXPECT_GT(t, 5.0f);
    EXPECT_LT(t, r / 2);
    EXPECT_GT(tAt, 200);
    EXPECT_LT(tAt, 360);
    EXPECT_NEAR(v[12][II], 0.0f, 5.0f);  // ST segment near the baseline at 144 ms
}

// ---- shapes built in place ----------------------------------------------------------------------

// A store reused beat after beat, whatever type it held before, gives exactly the samples and
// duration of a freshly allocated shape, and the shape lives inside the store.
TEST(BeatShapeStore, ReusedStoreMatchesANewShapeExactly) {
    BeatShapeStore store;
    int built = 0;
    for (int round = 0; round < 2; ++round) {
        for (int type = -1; type <= 56; ++type) {
            for (float hr : {-1.0f, 0.0f, 72.0f, 151.0f, 250.0f}) {
                std::unique_ptr<ECGBeatAmplitude> fresh(createBeatShape(type, hr));
                ECGBeatAmplitude* reused = buildBeatShape(type, hr, &store);
                ASSERT_EQ(fresh == nullptr, reused == nullptr) << type;
                if (fresh == nullptr) continue;
                ++built;
                const auto* at = reinterpret_cast<const char*>(reused);
                const auto* begin = reinterpret_cast<const char*>(&store);
                EXPECT_TRUE(at >= begin && at < begin + sizeof store) << type;
                EXPECT_EQ(fresh->getDurationMs(), reused->getDurationMs()) << type << " " << hr;
                for (int k = 0; k < 100; ++k) {
                    float a[ECG_LEAD_COUNT] = {}, b[ECG_LEAD_COUNT] = {};
                    fresh->addNextSample(a);
                    reused->addNextSample(b);
                    for (int lead = 0; lead < ECG_LEAD_COUNT; ++lead) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(a[lead]), std::bit_cast<uint32_t>(b[lead]))
                            << "type " << type << " hr " << hr << " sample " << k << " lead " << lead;
                    }
                }
            }
        }
    }
    EXPECT_GT(built, 200);
    EXPECT_EQ(buildBeatShape(17, 72.0f, nullptr), nullptr);
}

// ---- duration cache ---------------------------------------------------------------------------

TEST(BeatDurationCache, ReferenceAndShapelessDurations) {
    EXPECT_EQ(beatDurationLookup(17, -1), 480);
    EXPECT_EQ(beatDurationLookup(17, 72), 480);
    EXPECT_EQ(beatDurationLookup(17, 120), 396);
    EXPECT_EQ(beatDurationLookup(17, 150), 348);
    for (float hr : {-1.0f, 60.0f, 151.0f, 200.0f}) {
        EXPECT_EQ(beatDurationLookup(18, hr), 348) << hr;
    }
    for (int type : {6, 21, 22, 23, 31}) {
        EXPECT_EQ(beatDurationLookup(type, 72), 12) << type;
        EXPECT_EQ(beatDurationLookup(type, 72), 12) << type;
    }
}

// The cache is shared by the whole test program: these tests use types and rates that the model
// tests never reach (rates above the HR limit of 275), so their buckets start empty.
TEST(BeatDurationCache, FirstRateSeenInABucketDecides) {
    // Find a bucket of type 17 whose lower and upper rates give different durations (the T end
    // crosses a snapping boundary inside it).
    float low = 0, high = 0;
    for (int bucket = 290; bucket < 400 && low == 0; ++bucket) {
        const float a = bucket - 0.9f, b = bucket - 0.1f;
        if (shape(17, a)->getDurationMs() != shape(17, b)->getDurationMs()) low = a, high = b;
    }
    ASSERT_NE(low, 0.0f);
    const float first = shape(17, low)->getDurationMs();
    EXPECT_EQ(beatDurationLookup(17, low), first);
    EXPECT_EQ(beatDurationLookup(17, high), first);
    EXPECT_EQ(beatDurationLookup(17, std::ceil(low)), first);
    // -0.5 has the bucket 0, shared with the rate 0; -1 has its own.
    EXPECT_EQ(beatDurationLookup(44, 0.0f), shape(44, 0)->getDurationMs());
    EXPECT_EQ(beatDurationLookup(44, -0.5f), beatDurationLookup(44, 0.0f));
    EXPECT_EQ(beatDurationLookup(44, -1.0f), 720);
}

TEST(BeatDurationCache, SharedByEightThreads) {
    // Rates no other test uses, so the threads race to fill the entries.
    const std::vector<float> rates = {400.3f, 417.6f, 433.2f, 458.8f, 473.1f, 497.7f, 516.6f, 541.9f};
    std::vector<std::vector<float>> expected(56);
    for (int type = 0; type < 56; ++type) {
        for (float hr : rates) {
            auto s = shape(type, hr);
            expected[type].push_back(s ? s->getDurationMs() : 12.0f);
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int n = 0; n < 56; ++n) {
                const int type = (n + k * 7) % 56;  // each thread starts somewhere else
                for (size_t r = 0; r < rates.size(); ++r) {
                    if (beatDurationLookup(type, rates[r]) != expected[type][r]) {
                        mismatches.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}
