/*
 * Sends ECG lead values on a fixed time grid, either noise shaped by a two-pole recursive filter
 * or one beat replayed from tables. The running flag ends both loops, and the client flag only
 * suspends the writing. On the noise path each tick draws one normal value, passes it through
 * filterStep, whose two remembered outputs carry the signal on, and hands four whole numbers to
 * the writer. The noise cache and the test source belong to the process and share one mutex, while
 * the filter state belongs to the object.
 */
#include "EcgLeadOutput.h"

#include "LookupTable.h"
#include "SimulatorLink.h"

#include <array>
#include <chrono>
#include <initializer_list>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

namespace com_kelmo::defib {

namespace {
// The noise cache is process-wide; one noise loop runs at a time, the mutex only keeps a test's
// replacement of the source and the cache consistent.
std::mutex noiseMutex;
// Holds a usable value only while cacheFull is true.
float cachedValue = 0.0f;
bool cacheFull = false;
std::function<float()> testSource;

float wholeToward0(float v) { return static_cast<float>(utility::truncSaturated(v)); }
}  // namespace

float uniformNoiseSource() {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> draw(0, 32767);
    const float u = static_cast<float>(draw(generator)) / 32767.0f;
    // The upper half runs backwards: u = 0.6 gives 0.8 and u = 0.9 gives 0.2. The lower half gives
    // 2u - 1, so u = 0.25 gives -0.5. Together they still cover -1..1 evenly.
    return u > 0.5f ? (1.0f - u) * 2.0f : (0.5f - u) * -2.0f;
}

void setUniformSourceForTest(std::function<float()> source) {
    std::lock_guard<std::mutex> hold(noiseMutex);
    testSource = std::move(source);
    // Without this the next call would return a value computed from the previous source.
    cacheFull = false;
}

// The lock is held while the test source runs, so that source must not call back into this
// function or replace itself.
float GaussianNoise() {
    std::lock_guard<std::mutex> hold(noiseMutex);
    if (cacheFull) {
        cacheFull = false;
        return cachedValue;
    }
    float p = 0.0f, q = 0.0f, s = 0.0f;
    // Points outside the unit circle are drawn again, and so is s = 0, which has no logarithm.
    // About one point in five is accepted (pi / 16). A test source stuck at 0.5 gives s = 0 each
    // time and never leaves the loop.
    do {
        const float r = testSource ? testSource() : uniformNoiseSource();
        const float t = testSource ? testSource() : uniformNoiseSource();
        p = 2.0f * r - 1.0f;  // -3..1, as the source gives -1..1
        q = 2.0f * t - 1.0f;
        s = q * q + p * p;
    } while (!(s < 1.0f) || s == 0.0f);
    const float l = std::log(s);
    const float ratio = -2.0f * l / s;
    const float f = std::sqrt(ratio);
    // With r = 0.75 and t = 0.5, p is 0.5, q is 0 and s is 0.25; f is then about 3.33, so about
    // 1.67 is cached and 0 is returned.
    cachedValue = p * f;
    cacheFull = true;
    return q * f;
}

EcgLeadOutput::EcgLeadOutput()
    : EcgLeadOutput([](const char* name, float value) { return SimulatorLink::getInstance().writeLead(name, value); },
                    [] { return SimulatorLink::getInstance().isEcgRunning(); },
                    [] { return SimulatorLink::getInstance().isDaClientCreated(); }) {}

EcgLeadOutput::EcgLeadOutput(LeadWriter writer, Flag running, Flag clientCreated)
    : writer_(std::move(writer)), running_(std::move(running)), clientCreated_(std::move(clientCreated)) {}

// From rest, g = 1 gives y = 4.25 and the leads LA -2, RA -4, C 2. A following g = 0 still gives y
// of about 7.0, as the filter rings. Its poles have a magnitude of about 0.9, so the ringing dies
// out.
EcgLeadValues EcgLeadOutput::filterStep(float g) {
    const float feedback = kEcgA2 * y2_ + kEcgA1 * y1_;
    const float y = kEcgGain * g + feedback;
    // The older output must be saved before y1_ is overwritten.
    y2_ = y1_;
    y1_ = y;
    const float h = y * 0.5f;
    leads_.la = wholeToward0(-h);
    leads_.ra = wholeToward0(-y);
    leads_.ll = 0.0f;
    leads_.c = wholeToward0(y - (y + h) / 3.0f);
    return leads_;
}

bool EcgLeadOutput::tick() {
    // Without a client no noise is drawn, so the filter state stays as it was.
    if (!clientCreated_()) return false;
    const EcgLeadValues v = filterStep(GaussianNoise());
    writer_("ECG_LA", v.la);
    writer_("ECG_RA", v.ra);
    writer_("ECG_LL", v.ll);
    writer_("ECG_C", v.c);
    return true;
}

void EcgLeadOutput::runNoise() {
    y1_ = 0.0f;
    y2_ = 0.0f;
    if (busy_) {
        busy_ = false;
        return;
    }
    using clock = std::chrono::steady_clock;
    const auto tick = std::chrono::milliseconds(kEcgTickMs);
    auto deadline = clock::now();
    while (running_()) {
        busy_ = true;
        this->tick();
        // Absolute deadlines keep 83 ticks a second through short delays (the missed ticks
        // follow at once); after a stall of more than ten ticks the schedule restarts from now
        // instead of sending them all in a burst.
        deadline += tick;
        const auto now = clock::now();
        if (deadline < now - 10 * tick) deadline = now;
        std::this_thread::sleep_until(deadline);
    }
    busy_ = false;
}

namespace {

constexpr int kTableSamples = 125;

// Whole-number lead values of one beat; samples not listed are 0 (ECG_LL is 0 throughout).
struct Run {
    int first;
    std::initializer_list<int> values;
};

// Each run must end by sample 124, as the index is not checked. The third run of kRa starts at 36
// and has 21 values, so it fills samples 36 to 56.
std::array<int, kTableSamples> table(std::initializer_list<Run> runs) {
    std::array<int, kTableSamples> t{};
    for (const Run& r : runs) {
        int k = r.first;
        for (int v : r.values) t[static_cast<size_t>(k++)] = v;
    }
    return t;
}

// All three tables peak at sample 19 (RA -40, LA -25, C 26), 228 ms into the beat; shifting one
// alone would break the lead relations.
const std::array<int, kTableSamples> kRa = table({{0, {-1, -2, -4, -5, -4, -3}},
                                                  {14, {-1, 0, 1, -4, -25, -40, -27, 2, 2}},
                                                  {36, {-1, -1, -1, -2, -2, -3, -4, -5, -7, -9, -10, -10, -10, -10, -9, -7,
                                                        -5, -4, -2, -2, -1}}});
const std::array<int, kTableSamples> kLa = table({{0, {-1, -2, -3, -3, -3, -1}},
                                                  {14, {-1, 0, 1, -1, -14, -25, -16, 0, 2, 1}},
                                                  {39, {-1, -1, -1, -2, -3, -4, -5, -6, -6, -6, -6, -5, -4, -3, -1}}});
const std::array<int, kTableSamples> kC = table({{1, {1, 2, 2, 1, 1, 1}},
                                                 {17, {3, 14, 26, 13, -1, -1}},
                                                 {39, {1, 2, 2, 3, 3, 4, 5, 5, 6, 6, 6, 6, 5, 4, 3, 3, 2, 1}}});

}  // namespace

EcgLeadValues EcgLeadOutput::tableSample(int k) {
    // The second modulo brings negative numbers into range: k = -1 gives 124.
    const size_t i = static_cast<size_t>(((k % kTableSamples) + kTableSamples) % kTableSamples);
    EcgLeadValues v;
    v.la = static_cast<float>(kLa[i]);
    v.ra = static_cast<float>(kRa[i]);
    v.ll = 0.0f;
    v.c = static_cast<float>(kC[i]);
    return v;
}

void EcgLeadOutput::runTable() {
    using clock = std::chrono::steady_clock;
    const auto tick = std::chrono::milliseconds(kEcgTickMs);
    auto deadline = clock::now();
    tableRunning_ = true;
    // k advances even while the client is missing, so the rhythm keeps its place in time.
    for (int k = 0; running_(); k = (k + 1) % kTableSamples) {
        if (clientCreated_()) {
            const EcgLeadValues v = tableSample(k);
            writer_("ECG_LA", v.la);
            writer_("ECG_RA", v.ra);
            writer_("ECG_LL", v.ll);
            writer_("ECG_C", v.c);
        }
        deadline += tick;
        const auto now = clock::now();
        if (deadline < now - 10 * tick) deadline = now;
        std::this_thread::sleep_until(deadline);
    }
    tableRunning_ = false;
}

}  // namespace com_kelmo::defib
