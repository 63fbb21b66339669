// The ECG lead output of a capture: for defibrillation filtered Gaussian noise written to the
// leads ECG_LA, ECG_RA, ECG_LL and ECG_C of the data-acquisition process every 12 ms, an
// irregular non-pulsatile signal that a defibrillator connected to the mannequin sees between
// shocks; for pacing a slow rhythm from tables, one that a pacer is used for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace com_kelmo::defib {

constexpr int kEcgTickMs = 12;
constexpr float kEcgGain = 4.25f;
constexpr float kEcgA1 = 1.6464f;   // on the previous output
constexpr float kEcgA2 = -0.8102f;  // on the output before it

// One tick's lead values (whole numbers stored as floats).
struct EcgLeadValues {
    float la = 0.0f, ra = 0.0f, ll = 0.0f, c = 0.0f;
};

class EcgLeadOutput {
public:
    // Writes one lead; the link's writeLead by default.
    using LeadWriter = std::function<bool(const char* name, float value)>;
    // Whether the output goes on (the link's ecgRunning) and whether the DA client exists.
    using Flag = std::function<bool()>;

    EcgLeadOutput();
    EcgLeadOutput(LeadWriter writer, Flag running, Flag clientCreated);

    // One filter step driven by the noise value g: y = 4.25 g + (-0.8102 y2 + 1.6464 y1) (32-bit
    // floats); returns the lead values (LA = trunc(-y/2), RA = trunc(-y), LL = 0,
    // C = trunc(y - (y + y/2) / 3)).
    EcgLeadValues filterStep(float g);
    // One tick: when the DA client exists, a noise value through the filter and the four writes
    // (LA, RA, LL, C). Returns whether it wrote.
    bool tick();
    // The loop: ticks every 12 ms (absolute deadlines) while running; returns when it stops.
    // A second call while a loop is busy clears the busy flag and returns.
    void runNoise();
    // The pacing rhythm: one tick writes sample k of four 125-sample tables (one 1.5 s beat,
    // 40 beats a minute, a rhythm that calls for pacing) to ECG_LA, ECG_RA, ECG_LL and ECG_C,
    // k going round from 0 to 124; every 12 ms while running and the DA client exists.
    static EcgLeadValues tableSample(int k);
    void runTable();
    bool isBusy() const { return busy_; }
    bool isTableRunning() const { return tableRunning_; }
    float y1() const { return y1_; }
    float y2() const { return y2_; }

    static constexpr std::array<const char*, 4> kLeadNames{"ECG_C", "ECG_LA", "ECG_RA", "ECG_LL"};

private:
    bool busy_ = false;
    bool tableRunning_ = false;
    float y1_ = 0.0f;
    float y2_ = 0.0f;
    EcgLeadValues leads_;
    LeadWriter writer_;
    Flag running_;
    Flag clientCreated_;
};

// A standard normal value by the polar method; every other call returns the cached second value.
float GaussianNoise();
// Tests only: replaces the uniform source (values in -1..1); an empty function restores the
// random one. Also empties the cache.
void setUniformSourceForTest(std::function<float()> source);
// The uniform source: a new random device seeds a new mt19937 for each draw of n in 0..32767;
// u = n / 32767, returned as 2u - 1.
float uniformNoiseSource();

}  // namespace com_kelmo::defib
