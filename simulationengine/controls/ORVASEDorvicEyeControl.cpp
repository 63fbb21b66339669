// DorvicEyeControl (261): lids, gaze, pupil width and redness of both eyes and the eye
// brightness. The consciousness category (0 awake to 4) from saturation and mean pressure is
// published as LOCONSC and chooses how often the eyes blink and move; a pain location turns the
// eyes towards it; deep blockade closes the lids; forced blink modes override the lids. Input
// changes arrive on the component array's thread, the animation runs on a 100 ms thread.
#include "CSLog.h"
#include "ORVASEDorvicInternal.h"

#include <cmath>
#include <cstring>
#include <new>
#include <thread>

namespace {

using dorvic::CycleLock;
using dorvic::IOPlaces;

// The first eight inputs are two groups of four in the same order, left eye then right. Code
// relies on this: logical / 4 is the eye, and 4e plus a left-eye name is that eye's input, so
// SBSPD_L + 4 is SBSPD_R. Insert new inputs after SBSPD_R.
enum EyeIn {
    SPDML, SPDL, BML, SBSPD_L, SPDMR, SPDR, BMR, SBSPD_R, SAO2, MAP, BLOCKADE, ANXIETY, PAINLOC, TREATSTAGE,
    EYESBRIGHT, EYE_INPUTS
};
// Must keep the order of EyeIn, since the place of an alias in this list is its logical number.
const char* const kInputs[EYE_INPUTS] = {"EYESPDML", "EYESPDL", "EYEBML",   "EYESBSPD",   "EYESPDMR",
                                         "EYESPDR",  "EYEBMR",  "EYESBSPD", "SAO2",       "MAP",
                                         "BLOCKADE", "ANXIETY", "PAINLOC",  "TREATSTAGE", "EYESBRIGHT"};
// Each eye e owns outputs 5e to 5e + 4: lid, horizontal, vertical, width, redness.
enum EyeOut { LID, HPOS, VPOS, WIDTH, REDNESS, LOCONSC = 10, BRIGHT = 11, EYE_OUTPUTS = 12 };
const char* const kOutputs[EYE_OUTPUTS] = {"HW_EYELIDPOSL",  "HW_EYEHPOSL",    "HW_EYEVPOSL", "HW_EYEWIDTHL",
                                           "HW_EYEREDNESSL", "HW_EYELIDPOSR",  "HW_EYEHPOSR", "HW_EYEVPOSR",
                                           "HW_EYEWIDTHR",   "HW_EYEREDNESSR", "LOCONSC",     "HW_EYESBRIGHT"};

constexpr int32_t kCycleUs = 100000;
constexpr int32_t kNoPain = 127;

// Preset: open min/max, closed min/max, move min/max (ms), anxiety thresholds A and B, pain look (ms).
enum Preset { OPEN_MIN, OPEN_MAX, CLOSED_MIN, CLOSED_MAX, MOVE_MIN, MOVE_MAX, ANX_A, ANX_B, PAIN_LOOK, PRESET_SIZE };
const float kPresetAwake[PRESET_SIZE] = {1000, 10000, 300, 400, 1000, 3000, 0.5f, 0.5f, 10000};  // category 0
const float kPreset1[PRESET_SIZE] = {1000, 1500, 9000, 20000, 5000, 20000, 0.5f, 0.75f, 10000};
const float kPreset2[PRESET_SIZE] = {4000, 15000, 4000, 10000, 5000, 20000, 0.0f, 0.0f, 10000};
// The pain look of 0 ms makes a look begun in these categories end at the next step.
const float kPresetDeep[PRESET_SIZE] = {1000, 10000, 300, 400, 1000, 3000, 0.5f, 0.5f, 0};  // categories 3, 4
// Rows cover only the six open, closed and move times, so copying one over a preset keeps its
// anxiety thresholds and pain look.
const float kBlinkSpeed[3][6] = {{1000, 10000, 300, 400, 5000, 20000},
                                 {4000, 15000, 300, 400, 5000, 20000},
                                 {1000, 5000, 300, 400, 5000, 20000}};
// The weights add up to 100. The outermost positions weigh 0, so ordinary movement reaches
// position 0 only on a draw of exactly 0; pain looks use both ends.
const int32_t kHorizontalWeights[5] = {0, 25, 50, 25, 0};
const int32_t kVerticalWeights[3] = {10, 80, 10};

const float* presetRow(int32_t category) {
    switch (category) {
        case 1: return kPreset1;
        case 2: return kPreset2;
        case 3:
        case 4: return kPresetDeep;
        default: return kPresetAwake;
    }
}

// The head must stay the first member: setSEDorvicEnvironment casts the private data straight to
// PrivateHead. Handler and thread share the rest, so touch it only under a CycleLock.
struct EyeState {
    dorvic::PrivateHead head{SE_KIND_DORVIC_EYE.code, dorvic::defaultEnvironment()};
    IOPlaces places;
    int64_t painStartUs = 0, moveStartUs = 0, blinkStartUs = 0;
    int32_t painPeriodMs = 0, movePeriodMs = 0, blinkPeriodMs = 0;
    int32_t eyesOpen = 1;
    int32_t category = 0;
    int32_t painLocation = kNoPain;  // being looked at; 127 none
    int32_t painMode = 0;            // 2 above 0.8, 1 above 0.2, else 0
    float preset[PRESET_SIZE] = {};
    int32_t pupilFlag[2] = {};
};

EyeState* stateOf(SEControlComponent* c) {
    if (c == nullptr || c->privateData == nullptr || c->kind.code != SE_KIND_DORVIC_EYE.code) return nullptr;
    return static_cast<EyeState*>(c->privateData);
}

float in(SEControlComponent* c, const EyeState* s, int32_t k) { return dorvic::input(c, s->places, k); }
// Unchecked index, valid once setup has run: addOutput extends places.out even for a refused
// alias, so all twelve entries exist.
float& out(EyeState* s, int32_t k) { return s->places.out[static_cast<size_t>(k)]; }

int32_t painModeOf(float stage) { return stage > 0.8f ? 2 : (stage > 0.2f ? 1 : 0); }

// Locations other than 0 to 3 look straight ahead, position 2.
int32_t horizontalOfPain(int32_t location) {
    switch (location) {
        case 0: return 4;
        case 1: return 0;
        case 2: return 3;
        case 3: return 1;
        default: return 2;
    }
}

// The stored category's row, then the blink-speed row of each eye's EYESBSPD (the right eye's
// copy wins). Speeds other than 0, 1 and 2 leave the row as it is.
void loadPreset(SEControlComponent* c, EyeState* s) {
    std::memcpy(s->preset, presetRow(s->category), sizeof s->preset);
    for (int32_t e = 0; e < 2; ++e) {
        const int32_t speed = seDorvicWholePart(in(c, s, 4 * e + SBSPD_L));
        // 0 is a speed as well, so an input reading 0 replaces the category's times with the first
        // row. A value such as -1 keeps them.
        if (speed >= 0 && speed <= 2) std::memcpy(s->preset, kBlinkSpeed[speed], sizeof kBlinkSpeed[speed]);
    }
}

// Truncates to whole milliseconds: a draw of 0.5 between 300 and 400 gives 350.
int32_t between(const EyeState* s, float low, float high) {
    return static_cast<int32_t>(low + dorvic::uniform(s->head) * (high - low));
}

// r x 100 less the weights in order until the remainder is at most 0: the index reached.
template <size_t N>
int32_t weightedDraw(const EyeState* s, const int32_t (&weights)[N]) {
    // With the vertical weights, a draw of 0.5 gives 50, then 40, then -40, so index 1; a draw of
    // 0.05 stops at index 0.
    float x = dorvic::uniform(s->head) * 100.0f;
    for (size_t k = 0; k < N; ++k) {
        x -= static_cast<float>(weights[k]);
        if (x <= 0.0f) return static_cast<int32_t>(k);
    }
    return static_cast<int32_t>(N - 1);
}

// Takes the duration from the category's own row; an unknown category gets 0 ms. The caller must
// hold the CycleLock.
void startPainLook(EyeState* s, int32_t location, float treatStage) {
    s->painLocation = location;
    s->painPeriodMs = s->category >= 0 && s->category <= 2 ? static_cast<int32_t>(presetRow(s->category)[PAIN_LOOK]) : 0;
    s->painStartUs = dorvic::nowUs(s->head);
    s->painMode = painModeOf(treatStage);
}

void eyeUpdate(SEControlComponent* c, EyeState* s, int32_t e) {
    if (in(c, s, 4 * e + BML) == 0.0f) {
        // Closes the lid in this handler's own write; the next step decides it again in lidRule.
        out(s, 5 * e + LID) = 0.0f;
    } else if (seDorvicWholePart(in(c, s, 4 * e + SBSPD_L)) != -1) {
        loadPreset(c, s);
    }
    const float diameter = in(c, s, 4 * e + SPDL);
    // While flagged, the width is left to stepDorvicEyeControl. Otherwise the diameter sets it:
    // 5.0 gives 1, 5.1 gives 2, and 3.0 or NaN gives 0.
    if (in(c, s, 4 * e + SPDML) == 2.0f && diameter < 4.7f) {
        s->pupilFlag[e] = 1;
    } else {
        s->pupilFlag[e] = 0;
        out(s, 5 * e + WIDTH) = diameter > 5.0f ? 2.0f : (diameter > 3.0f ? 1.0f : 0.0f);
    }
}

// Later rules override earlier ones: the blink phase and category come first, then blockade, then
// a forced blink mode.
void lidRule(SEControlComponent* c, EyeState* s, int32_t e) {
    float lid = 0.0f;
    if (s->eyesOpen) {
        // Only a pain look counts as looking down; a random move to vertical position 0 does not.
        const bool down = s->painLocation != kNoPain && out(s, 5 * e + VPOS) == 0.0f;
        const float anxiety = in(c, s, ANXIETY);
        const float a = s->preset[ANX_A];
        const float b = s->preset[ANX_B];
        switch (s->category) {
            case 0: lid = down ? 7.0f : (anxiety >= a || anxiety >= b ? 6.0f : 4.0f); break;
            // With thresholds 0.5 and 0.75, an anxiety of 0.4 gives 2, 0.6 gives 4 and 0.8 gives
            // 6.
            case 1: lid = down ? 7.0f : (anxiety < a ? 2.0f : (anxiety < b ? 4.0f : 6.0f)); break;
            case 2: lid = down ? 4.0f : 0.0f; break;
            default: lid = 0.0f; break;
        }
    }
    if (in(c, s, BLOCKADE) > 30.0f) lid = 0.0f;
    // Modes 0 and 1 act here only while the input is forced. A forced 1 gives 4 even in the closed
    // phase or under deep blockade; other modes keep the lid found so far.
    if (dorvic::inputForced(c, s->places, 4 * e + BML)) {
        const float mode = in(c, s, 4 * e + BML);
        if (mode == 0.0f) lid = 0.0f;
        if (mode == 1.0f) lid = 4.0f;
    }
    out(s, 5 * e + LID) = lid;
}

int eyeInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    EyeState* s = io != nullptr ? stateOf(io->owner) : nullptr;
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    SEControlComponent* c = io->owner;
    CycleLock lock(c);
    const int32_t logical = dorvic::logicalInput(s->places, index);
    if (logical >= 0 && logical <= SBSPD_R) {
        eyeUpdate(c, s, logical / 4);
    } else if (logical == SAO2 || logical == MAP) {
        // Either input can change the category, so both are read afresh. The preset is reloaded
        // only on a change, and blink and move periods already running are kept.
        const int32_t category = seDorvicConsciousnessCategory(in(c, s, SAO2), in(c, s, MAP));
        out(s, LOCONSC) = static_cast<float>(category);
        if (category != s->category) {
            s->category = category;
            loadPreset(c, s);
        }
    } else if (logical == PAINLOC) {
        // A new location is ignored while a look is in progress. A value of 127 starts no look,
        // because painLocation then stays at kNoPain.
        if (s->painLocation == kNoPain) startPainLook(s, seDorvicWholePart(value), in(c, s, TREATSTAGE));
    } else if (logical == TREATSTAGE) {
        const float location = in(c, s, PAINLOC);
        // Looks again at a pain location that is still set when the stage rises out of mode 0: 0.1
        // to 0.5 starts a look, 0.5 to 0.6 does not. The test needs the old painMode, so it must
        // run before the update below.
        if (s->painLocation == kNoPain && location != static_cast<float>(kNoPain) && value > 0.2f && value <= 0.8f &&
            s->painMode == 0) {
            startPainLook(s, seDorvicWholePart(location), value);
        }
        s->painMode = painModeOf(value);
    } else if (logical == EYESBRIGHT) {
        out(s, BRIGHT) = std::isnan(value) ? 0.0f : (value < 0.0f ? 0.0f : (value > 16.0f ? 16.0f : value));
    }
    return dorvic::writeOutputs(c, s->places);
}

void eyeThread(SEControlComponent* c) {
    beginDorvicEyeControl(c);
    // The flag is read between cycles, so a stop can wait for one sleep. No lock is held while
    // sleeping, which lets input changes through.
    while (c->threadFlag.load() == 1) {
        stepDorvicEyeControl(c);
        std::this_thread::sleep_for(std::chrono::microseconds(kCycleUs));
    }
}

int releaseEye(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    // The thread must have ended by now, as its steps use this state.
    delete static_cast<EyeState*>(c->privateData);
    c->privateData = nullptr;
    return dorvic::releaseComponentIO(c);
}

}  // namespace

int32_t seDorvicConsciousnessCategory(float sao2, float map) {
    const float pressure[4] = {80.0f, 70.0f, 60.0f, 48.0f};
    const float saturation[4] = {80.0f, 60.0f, 50.0f, 24.0f};
    int32_t i = 0;
    while (i < 4 && !(map >= pressure[i])) ++i;
    // Starting at the pressure's category makes the result the worse of the two. Pressure 65 with
    // saturation 90 gives 2; pressure 85 with saturation 55 also gives 2. The negated comparisons
    // let NaN fall through to 4.
    int32_t j = i;
    while (j < 4 && !(sao2 >= saturation[j])) ++j;
    return j;
}

SEControlComponent* createDorvicEyeControl() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    c->privateData = new (std::nothrow) EyeState;
    if (c->privateData == nullptr) {
        delete c;
        return nullptr;
    }
    c->setup = setupDorvicEyeControl;
    c->release = releaseEye;
    c->threadProcedure = eyeThread;
    return c;
}

int setupDorvicEyeControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || c->privateData == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    // Must come before the aliases are added. Results of the single adds are not checked, because
    // a refused alias just leaves its place empty.
    if (dorvic::beginSetup(c, engine, SE_KIND_DORVIC_EYE, EYE_INPUTS, EYE_OUTPUTS, eyeInputChanged) != 0) return -1;
    auto* s = static_cast<EyeState*>(c->privateData);
    for (const char* alias : kInputs) dorvic::addInput(c, &s->places, alias);
    for (const char* alias : kOutputs) dorvic::addOutput(c, &s->places, alias);
    return 0;
}

int beginDorvicEyeControl(SEControlComponent* c) {
    EyeState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    CycleLock lock(c);
    s->painStartUs = s->moveStartUs = s->blinkStartUs = dorvic::nowUs(s->head);
    s->eyesOpen = 1;
    s->category = 0;
    s->painLocation = kNoPain;
    s->painMode = 0;
    s->pupilFlag[0] = s->pupilFlag[1] = 0;
    // Needs the category set above, and must precede the blink draw below, which reads the preset.
    loadPreset(c, s);
    // A move period of 0 makes the first step choose a gaze at once, while the first blink waits
    // for its drawn time.
    s->movePeriodMs = s->painPeriodMs = 0;
    s->blinkPeriodMs = between(s, s->preset[OPEN_MIN], s->preset[OPEN_MAX]);
    return 0;
}

// The order within a cycle matters: gaze and blink phase are settled first, because lidRule reads
// painLocation, the vertical position and eyesOpen.
int stepDorvicEyeControl(SEControlComponent* c) {
    EyeState* s = stateOf(c);
    if (s == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    CycleLock lock(c);
    for (int32_t e = 0; e < 2; ++e) {
        out(s, 5 * e + REDNESS) = 0.0f;
        if (s->pupilFlag[e]) out(s, 5 * e + WIDTH) = 1.0f;
        if (s->category == 0 || s->category == 1) out(s, 5 * e + REDNESS) = 1.0f;
        // Overrides the width of 1 set above, so a flagged pupil is 2 in category 2 and 1 in the
        // others.
        if (s->category == 2 && s->pupilFlag[e]) out(s, 5 * e + WIDTH) = 2.0f;
    }
    if (s->painLocation == kNoPain) {
        if (dorvic::elapsedMs(s->head, s->moveStartUs, s->movePeriodMs)) {
            s->movePeriodMs = between(s, s->preset[MOVE_MIN], s->preset[MOVE_MAX]);
            s->moveStartUs = dorvic::nowUs(s->head);
            const float h = static_cast<float>(weightedDraw(s, kHorizontalWeights));
            const float v = static_cast<float>(weightedDraw(s, kVerticalWeights));
            // One draw serves both eyes, so they move together.
            for (int32_t e = 0; e < 2; ++e) {
                out(s, 5 * e + HPOS) = h;
                out(s, 5 * e + VPOS) = v;
            }
        }
    } else if (dorvic::elapsedMs(s->head, s->painStartUs, s->painPeriodMs)) {
        // The gaze keeps its last position here; a later step moves it once the move period has
        // elapsed.
        s->painLocation = kNoPain;
    } else {
        for (int32_t e = 0; e < 2; ++e) {
            out(s, 5 * e + VPOS) = 0.0f;
            out(s, 5 * e + HPOS) = static_cast<float>(horizontalOfPain(s->painLocation));
        }
    }
    if (dorvic::elapsedMs(s->head, s->blinkStartUs, s->blinkPeriodMs)) {
        if (s->eyesOpen) {
            s->eyesOpen = 0;
            s->blinkPeriodMs = between(s, s->preset[CLOSED_MIN], s->preset[CLOSED_MAX]);
        } else {
            s->eyesOpen = 1;
            s->blinkPeriodMs = between(s, s->preset[OPEN_MIN], s->preset[OPEN_MAX]);
        }
        // The next phase is timed from now, not from when the blink was due, so a late cycle does
        // not shorten it.
        s->blinkStartUs = dorvic::nowUs(s->head);
    }
    for (int32_t e = 0; e < 2; ++e) lidRule(c, s, e);
    return dorvic::writeOutputs(c, s->places);
}
