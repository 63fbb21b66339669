// The beat-shape factory and its presets: beat type 0..55 -> an atrial or ventricular shape.
//
// Atrial presets fill the two P waves and the duration. Ventricular presets fill, per component,
// the time (ms), exponent and level of knots 0..8 and the U wave (start, end, amplitude), and the
// chest-lead weights V1..V6; the shape is then adapted to the caller's rate, or to a fixed rate
// (151 for type 18, -1 for type 3). The exponent of knot 5 and the level of knot 8 are never
// read and stay 0.
//
// Types 3, 17, 18..20 and 29 are the reference presets in full. The other ventricular presets are
// built from a reference preset by the changes their names describe (component 1 lies along lead
// II, component 4 along aVL, components 2 and 3 reach the chest leads); each keeps the duration
// of its row (its latest knot-8 time, snapped to 12 ms).
#include "ECGBeatAmplitude.h"

#include <initializer_list>

#include <memory>

namespace com_kelmo::model {

namespace {

struct Knot {
    float time;
    float exponent;
    float level;
};

struct ComponentPreset {
    Knot knots[9];
    float uStart, uEnd, uAmplitude;
};

struct VentricularPreset {
    ComponentPreset c[4];  // components 1..4
    float chest[6][4];     // V1..V6 x components 1..4
};

struct AtrialPreset {
    float first[5];   // start, end, x, y, z (exponent 1)
    float second[5];  // start, end, x, y, z (exponent 1)
    float durationMs;
};

constexpr float CHEST_17[6][4] = {
    {-0.1f, 0.0f, 0.4f, -0.15f}, {0.0f, 0.0f, 1.0f, 0.0f},  {0.0f, 0.4f, 0.7f, 0.0f},
    {0.0f, 0.8f, 0.2f, 0.0f},    {0.07f, 0.9f, 0.0f, 0.03f}, {0.35f, 0.5f, 0.0f, 0.15f},
};

// Type 17, the reference beat.
constexpr VentricularPreset TYPE_17 = {
    {
        {{{10, 2, -1.53f}, {40, 1.2f, 13.4f}, {80, 0.5f, -2.7f}, {120, 0.5f, -0.18f}, {120, 0.5f, -0.18f},
          {160, 0, 0.63f}, {280, 1.4f, 2.52f}, {360, 0.9f, -0.09f}, {480, 0.8f, 0}},
         360, 640, 0.27f},
        {{{10, 2, -1.6f}, {40, 1.2f, 12}, {70, 0.6f, -2}, {110, 1, -0.3f}, {110, 1, -0.3f},
          {160, 0, 0.6f}, {280, 1.4f, 2.6f}, {360, 0.9f, -0.1f}, {480, 0.8f, 0}},
         360, 640, 0.2f},
        {{{10, 1, 0}, {40, 3, 7}, {80, 1, -12}, {120, 0.5f, 0.1f}, {120, 0.5f, 0.1f},
          {160, 0, 1}, {280, 1.4f, 4}, {360, 0.8f, -0.05f}, {480, 0.8f, 0}},
         360, 640, 0.1f},
        {{{0, 1, 0}, {10, 2, -0.8f}, {40, 1, 4}, {90, 0.5f, -0.27f}, {120, 0.5f, 0.09f},
          {160, 0, 0.18f}, {280, 1.4f, 0.34f}, {360, 0.8f, -0.018f}, {480, 0.8f, 0}},
         360, 640, 0},
    },
    {},
};

// Type 18, the wide beat (also 19 and 20 at the caller's rate).
constexpr VentricularPreset TYPE_18 = {
    {
        {{{0, 1, 0}, {140, 2.2f, 12}, {200, 2, -2.5f}, {200, 2, -2.5f}, {200, 2, -2.5f},
          {340, 0, -3.9f}, {360, 1.8f, -4}, {460, 0.9f, 0}, {460, 1, 0}},
         400, 600, 0.05f},
        {{{20, 2, 0}, {120, 1.4f, 10}, {170, 2, -2.2f}, {170, 2, -2.2f}, {170, 2, -2.2f},
          {280, 0, -1.5f}, {360, 1.8f, -3}, {460, 0.9f, 0}, {460, 1, 0}},
         400, 600, 0.05f},
        {{{20, 2, -0.5f}, {120, 1.4f, 8}, {170, 2, -1.5f}, {170, 2, -1.5f}, {170, 2, -1.5f},
          {280, 0, -1}, {360, 1.8f, -2}, {460, 0.9f, 0}, {460, 1, 0}},
         400, 600, 0.05f},
        {{{40, 2, 0}, {140, 1, 3}, {200, 1, 1.5f}, {200, 1, 1.5f}, {200, 1, 1.5f},
          {280, 0, 1.2f}, {360, 1.8f, 2}, {460, 0.9f, 0}, {460, 1, 0}},
         400, 600, 0.05f},
    },
    {},
};

// Type 29, five distinct QRS knots and no U wave.
constexpr VentricularPreset TYPE_29 = {
    {
        {{{10, 2, -1}, {40, 1.4f, 6}, {60, 0.8f, -5}, {100, 0.4f, -4}, {170, 0.4f, -0.6f},
          {190, 0, -0.3f}, {320, 1.8f, 2}, {400, 0.9f, -0.1f}, {500, 1, 0}},
         500, 600, 0},
        {{{10, 1, -1}, {40, 1.5f, 6}, {80, 0.8f, -3}, {100, 0.6f, -2}, {120, 0.6f, -0.5f},
          {200, 0, 0}, {320, 1.6f, 1.5f}, {400, 1, 0}, {500, 1, 0}},
         500, 600, 0},
        {{{0, 1, 0}, {20, 2, 6}, {40, 1, -2}, {80, 1.2f, 4}, {140, 0.6f, 1},
          {190, 0, 0}, {320, 1.4f, -4}, {400, 1.2f, 0.2f}, {500, 1, 0}},
         500, 600, 0},
        {{{10, 1, -1}, {50, 2, 7}, {80, 0.4f, -2}, {100, 1, -1.6f}, {120, 1, -0.5f},
          {190, 0, 0}, {320, 1.6f, 1.5f}, {400, 1, 0}, {500, 1, 0}},
         500, 600, 0},
    },
    {},
};

// Type 3, the wave train (adapted at rate -1 whatever the caller passes).
constexpr ComponentPreset waveTrain(float hi, float lo, float k5, float k6, float k7) {
    return {{{44, 1.4f, hi}, {163, 0.7f, lo}, {251, 1.4f, hi}, {370, 0.7f, lo}, {458, 1.4f, hi},
             {577, 0, k5}, {665, 1.4f, k6}, {784, 0.7f, k7}, {828, 1.4f, 0}},
            360, 640, 0};
}
constexpr VentricularPreset TYPE_3 = {
    {waveTrain(1.1f, -0.8f, -0.8f, 1.1f, -0.8f), waveTrain(0.7f, -0.5f, -0.5f, 0.7f, -0.5f),
     waveTrain(0.9f, -0.6f, -0.6f, 0.9f, -0.6f), waveTrain(-0.1f, 0.1f, -0.1f, -0.1f, 0.1f)},
    {},
};

constexpr AtrialPreset ATRIAL_0 = {{20, 120, 1.07f, 0.045f, -0.5f}, {0, 80, 1.07f, -0.225f, 1}, 168};

// Atrial presets by type; a duration of 0 marks a type that is not atrial.
constexpr AtrialPreset atrialPreset(int type) {
    switch (type) {
        case 0: return ATRIAL_0;
        case 1: return {{20, 130, 5, -1, -1.5f}, {0, 90, 1, 0.2f, 3}, 168};
        case 2: return {{20, 110, 0.7f, -0.5f, -0.3f}, {0, 70, 0.7f, 0.1f, 0.5f}, 168};
        case 4: return {{20, 120, 1, -0.1f, -0.5f}, {0, 80, 1, 0.5f, 1}, 168};
        case 5: return {{20, 112, -1, -0.1f, -0.2f}, {0, 68, -1, 0.5f, 1}, 168};
        case 7: return {{60, 140, 1.6f, 0.37f, -1}, {10, 90, 1.6f, 0.37f, 1.8f}, 144};
        case 8: return {{20, 80, 2.24f, -0.41f, -1}, {20, 80, 2.24f, 0.23f, 3}, 120};
        case 9: return {{20, 80, 0.2f, -0.02f, -0.1f}, {20, 80, 0.2f, 0.1f, 0.2f}, 108};
        case 10: return {{20, 80, 2, -1, -1}, {20, 80, 2, 0.5f, 3}, 108};
        case 11:
        case 12: return {{20, 120, 1.07f, 0.045f, -0.5f}, {0, 80, 1.07f, -0.225f, 1}, 132};
        case 13: return {{20, 80, -0.4f, -0.3f, -0.4f}, {20, 80, -0.4f, -0.3f, -0.4f}, 108};
        case 14: return {{20, 140, 0.8f, -0.08f, -0.4f}, {0, 100, 0.8f, 0.4f, 0.8f}, 144};
        case 15: return {{0, 140, 0.3f, 0.02f, -0.25f}, {0, 140, 0.3f, -0.1f, 0.5f}, 144};
        case 16: return {{20, 140, 0, 0, 0}, {0, 100, 0, 0, 0}, 144};
        default: return {{}, {}, 0};
    }
}

// ---- building the described variants ----------------------------------------------------------

void setChest(VentricularPreset* p, const float (&w)[6][4]) {
    for (int r = 0; r < 6; ++r) {
        for (int k = 0; k < 4; ++k) {
            p->chest[r][k] = w[r][k];
        }
    }
}

void setLevels(ComponentPreset* c, int firstKnot, std::initializer_list<float> levels) {
    int i = firstKnot;
    for (float v : levels) {
        c->knots[i++].level = v;
    }
}

// Moves the QRS knots 0..4 so that the J point lies at jMs, keeping their proportions.
void moveJPoint(ComponentPreset* c, float jMs) {
    const float factor = jMs / c->knots[4].time;
    for (int i = 0; i <= 4; ++i) {
        c->knots[i].time *= factor;
    }
}

// T onset, T peak, knot 7 and T end times of one component.
void setTTimes(ComponentPreset* c, float onset, float peak, float k7, float end) {
    c->knots[5].time = onset;
    c->knots[6].time = peak;
    c->knots[7].time = k7;
    c->knots[8].time = end;
}

void setTTimesAll(VentricularPreset* p, float onset, float peak, float k7, float end) {
    for (ComponentPreset& c : p->c) {
        setTTimes(&c, onset, peak, k7, end);
    }
}

void setUAll(VentricularPreset* p, float start, float end) {
    for (ComponentPreset& c : p->c) {
        c.uStart = start;
        c.uEnd = end;
    }
}

VentricularPreset reference17() {
    VentricularPreset p = TYPE_17;
    setChest(&p, CHEST_17);
    return p;
}

// A wide beat without a first deflection: R 8 at 80 ms, S -2 at 150 ms, inverted T (-3.5 at
// 280 ms), T end 450 ms.
VentricularPreset wideInvertedT() {
    VentricularPreset p = reference17();
    p.c[0] = {{{10, 2, 0}, {80, 1.4f, 8}, {150, 1, -2}, {170, 1, -1.2f}, {170, 1, -1.2f},
               {200, 0, -1.5f}, {280, 1.4f, -3.5f}, {360, 0.9f, 0}, {450, 0.8f, 0}},
              360, 620, 0.1f};
    p.c[1] = {{{10, 2, 0}, {80, 1.4f, 7}, {150, 1, -3}, {170, 1, -1}, {170, 1, -1},
               {200, 0, -1.2f}, {280, 1.4f, -3}, {360, 0.9f, 0}, {450, 0.8f, 0}},
              360, 620, 0.1f};
    p.c[2] = {{{10, 1, 0}, {60, 2, 2}, {150, 1, -10}, {170, 0.5f, -0.5f}, {170, 0.5f, -0.5f},
               {200, 0, 0.5f}, {280, 1.4f, 2}, {360, 0.8f, 0}, {450, 0.8f, 0}},
              360, 620, 0.05f};
    p.c[3] = {{{0, 1, 0}, {40, 2, 0}, {90, 1, 3}, {150, 1, -1}, {170, 1, -0.5f},
               {200, 0, -0.6f}, {280, 1.4f, -1.5f}, {360, 0.8f, 0}, {450, 0.8f, 0}},
              360, 620, 0};
    return p;
}

// QRS, T and U of component k of the reference beat moved as a whole to a new J point and T.
void retimeAll(VentricularPreset* p, float jMs, float onset, float peak, float k7, float end) {
    for (ComponentPreset& c : p->c) {
        moveJPoint(&c, jMs);
        setTTimes(&c, onset, peak, k7, end);
    }
}

VentricularPreset ventricularPreset(int type) {
    VentricularPreset p = reference17();
    switch (type) {
        case 3:
            p = TYPE_3;
            setChest(&p, CHEST_17);
            break;
        case 17:
            break;
        case 18:
        case 19:
        case 20:
            p = TYPE_18;
            setChest(&p, CHEST_17);
            break;
        case 24:
        case 30:  // component 1 slightly larger, component 4 inverted
            p.c[0].knots[1].level = 14;
            p.c[0].knots[6].level = 2.6f;
            p.c[3].knots[1].level = 0.8f;
            p.c[3].knots[2].level = -3;
            break;
        case 25:  // ST depression along II, ST elevation along aVL
            setLevels(&p.c[0], 3, {-1.25f, -1.25f, -1, 5.4f});
            p.c[0].knots[5].time = 260;
            setLevels(&p.c[3], 4, {1.34f, 2, 2.67f});
            break;
        case 26:
            setLevels(&p.c[0], 3, {-2.5f, -2.5f, -2.5f, 5});
            p.c[0].knots[5].time = 260;
            setLevels(&p.c[3], 4, {2.25f, 2.6f, 3});
            break;
        case 27:
            setLevels(&p.c[0], 2, {-4.8f, -4, -4, -4, -5.2f});
            p.c[0].knots[5].time = 260;
            setLevels(&p.c[3], 4, {3.5f, 4, 4.5f});
            break;
        case 28:
            p = wideInvertedT();
            break;
        case 29:
            p = TYPE_29;
            setChest(&p, CHEST_17);
            p.chest[0][0] = -0.3f;
            p.chest[0][3] = -0.2f;
            break;
        case 32: {  // chest component 2 raised from S to T peak
            setLevels(&p.c[1], 2, {3, 4, 4, 5, 6});
            constexpr float chest[6][4] = {
                {-0.1f, 0.1f, 0.4f, -0.15f}, {0, 0.3f, 1, 0},          {0, 0.6f, 0.6f, 0},
                {0, 0.9f, 0.2f, 0},          {0.07f, 0.8f, 0, 0.03f}, {0.35f, 0.4f, 0, 0.15f},
            };
            setChest(&p, chest);
            break;
        }
        case 33:
            p.c[0].knots[1].level = 4.2f;
            setLevels(&p.c[0], 3, {2.5f, 2.5f, 3, 4});
            p.c[3].knots[2].level = 9;
            setLevels(&p.c[3], 4, {-2.25f, -2.2f, -2.5f});
            break;
        case 34:
            setLevels(&p.c[2], 3, {-3.5f, -3.5f, -3, 1.5f});
            break;
        case 35:
            setLevels(&p.c[1], 3, {3.5f, 3.5f, 4.5f, 6});
            setLevels(&p.c[3], 4, {2.75f, 3.5f, 4});
            break;
        case 36: {
            setLevels(&p.c[2], 2, {2, 3.5f, 3.5f, 4.25f, 6});
            constexpr float chest[6][4] = {
                {-0.1f, 0, 0.6f, -0.15f}, {0, 0, 1, 0},          {0, 0.3f, 0.8f, 0},
                {0, 0.6f, 0.4f, 0},       {0.07f, 0.9f, 0.1f, 0.03f}, {0.35f, 0.5f, 0, 0.15f},
            };
            setChest(&p, chest);
            break;
        }
        case 37: {  // variant of 28
            p = wideInvertedT();
            setLevels(&p.c[0], 1, {9, -3});
            p.c[0].knots[6].level = -2.5f;
            setLevels(&p.c[1], 1, {5, -5});
            constexpr float chest[6][4] = {
                {-0.3f, 0, 0.5f, -0.2f}, {0, 0.2f, 1, 0},        {0, 0.5f, 0.6f, 0},
                {0, 0.8f, 0.3f, 0},      {0.1f, 0.9f, 0, 0.05f}, {0.4f, 0.6f, 0, 0.2f},
            };
            setChest(&p, chest);
            break;
        }
        case 38:  // variant of 29 with the QRS ending at 140 ms
            p = ventricularPreset(29);
            moveJPoint(&p.c[0], 140);
            break;
        case 39:  // variant of 29 with R 2 and the QRS ending at 160 ms
            p = ventricularPreset(29);
            p.c[0].knots[1].level = 2;
            p.c[1].knots[1].level = 2;
            p.c[3].knots[1].level = 2.5f;
            moveJPoint(&p.c[0], 160);
            break;
        case 40:
            p.c[0].knots[6].level = 2.41f;
            p.c[1].knots[1].level = 9;
            p.chest[0][2] = 0.55f;
            break;
        case 41:  // small R, deep S; large chest components
            p.c[0].knots[1] = {40, 1.2f, 3};
            p.c[0].knots[2] = {80, 0.5f, -11};
            p.c[0].knots[3] = {140, 0.5f, 0.2f};
            p.c[0].knots[4] = {140, 0.5f, 0.2f};
            p.c[1].knots[1].level = 35;
            p.c[2].knots[2].level = -41;
            moveJPoint(&p.c[1], 140);
            moveJPoint(&p.c[2], 140);
            moveJPoint(&p.c[3], 140);
            break;
        case 42:  // late T wave
            p.c[0].knots[1] = {50, 1.2f, 6.5f};
            p.c[0].knots[2] = {80, 0.5f, -7.5f};
            p.c[0].knots[6].level = 2.6f;
            setTTimesAll(&p, 180, 340, 420, 520);
            setUAll(&p, 420, 700);
            break;
        case 43:  // no first deflection, inverted T
            p.c[0].knots[0].level = 0;
            p.c[0].knots[1].level = 5;
            p.c[0].knots[2] = {70, 0.5f, -7};
            p.c[0].knots[6].level = -1.2f;
            p.c[1].knots[6].level = -1.5f;
            break;
        case 44:  // notched QRS, deep late inverted T, inverted U
            p.c[0].knots[0] = {10, 2, -0.5f};
            p.c[0].knots[1] = {28, 1.2f, 11.5f};
            p.c[0].knots[2] = {66, 0.5f, -0.48f};
            p.c[0].knots[3] = {82, 0.5f, 3.84f};
            p.c[0].knots[4] = {130, 0.5f, -0.2f};
            p.c[0].knots[6].level = -1.92f;
            p.c[1].knots[6].level = -2;
            p.c[2].knots[6].level = -1.5f;
            p.c[3].knots[6].level = -0.5f;
            moveJPoint(&p.c[1], 130);
            moveJPoint(&p.c[2], 130);
            moveJPoint(&p.c[3], 130);
            setTTimesAll(&p, 200, 420, 560, 720);
            setUAll(&p, 540, 960);
            p.c[0].uAmplitude = -0.27f;
            p.c[1].uAmplitude = -0.2f;
            p.c[2].uAmplitude = -0.1f;
            break;
        case 45:  // flat T, large U
            retimeAll(&p, 140, 190, 290, 380, 550);
            p.c[0].knots[6].level = 0.17f;
            p.c[1].knots[6].level = 0.2f;
            p.c[2].knots[6].level = 0.3f;
            p.c[3].knots[6].level = 0.05f;
            setUAll(&p, 310, 740);
            p.c[0].uAmplitude = 1.46f;
            p.c[1].uAmplitude = 1.2f;
            p.c[2].uAmplitude = 0.8f;
            break;
        case 46:  // late T wave, late U wave
            setTTimesAll(&p, 240, 420, 560, 710);
            p.c[0].knots[6].level = 3.01f;
            setUAll(&p, 540, 950);
            break;
        case 47:  // early J point and T wave
            retimeAll(&p, 110, 135, 210, 300, 430);
            p.c[0].knots[6].level = 3.17f;
            setUAll(&p, 300, 560);
            break;
        case 48:  // slow upstroke
            p.c[0].knots[0] = {20, 2, -0.5f};
            p.c[0].knots[1] = {120, 2, 11};
            p.c[0].knots[2] = {160, 0.8f, -2};
            p.c[0].knots[3] = {200, 0.5f, -0.2f};
            p.c[0].knots[4] = {200, 0.5f, -0.2f};
            moveJPoint(&p.c[1], 200);
            moveJPoint(&p.c[2], 200);
            moveJPoint(&p.c[3], 200);
            setTTimesAll(&p, 240, 360, 440, 560);
            setUAll(&p, 440, 700);
            break;
        case 49:
            p.c[0].knots[2].level = -0.96f;
            setLevels(&p.c[1], 1, {10, -4});
            setLevels(&p.c[2], 1, {5, -10});
            break;
        case 50:
            setLevels(&p.c[0], 2, {1.44f, 0.9f, 0.9f});
            break;
        case 51:  // late T wave
            retimeAll(&p, 110, 300, 440, 520, 600);
            p.c[0].knots[6].level = 2.74f;
            setUAll(&p, 520, 800);
            break;
        case 52:
            setLevels(&p.c[0], 2, {-4.23f, -1.7f, -1.7f});
            p.c[0].knots[6].level = 0.58f;
            p.c[3].knots[1].level = 0.8f;
            p.c[3].knots[2].level = -4;
            setLevels(&p.c[3], 4, {3.5f, 4, 4.5f});
            break;
        case 53:  // tall T
            retimeAll(&p, 150, 190, 310, 400, 530);
            p.c[0].knots[1] = {70, 1.2f, 10};
            p.c[0].knots[2] = {110, 0.5f, -2.7f};
            p.c[0].knots[6].level = 7.78f;
            p.c[1].knots[6].level = 7;
            p.c[2].knots[6].level = 8;
            setUAll(&p, 400, 700);
            break;
        case 54:  // taller T
            retimeAll(&p, 180, 215, 335, 420, 530);
            p.c[0].knots[1] = {90, 1.2f, 7};
            p.c[0].knots[2] = {135, 0.5f, -6.2f};
            p.c[0].knots[6].level = 11.3f;
            p.c[1].knots[6].level = 10;
            p.c[2].knots[6].level = 11;
            setUAll(&p, 420, 720);
            break;
        case 55:  // no R, deep S, tallest T
            retimeAll(&p, 210, 250, 370, 450, 530);
            p.c[0].knots[0] = {10, 1, 0};
            p.c[0].knots[1] = {10, 1, 0};
            p.c[0].knots[2] = {155, 1.2f, -8};
            p.c[0].knots[3] = {180, 1, -3};
            p.c[0].knots[4] = {210, 0.5f, -0.5f};
            p.c[0].knots[6].level = 18;
            p.c[1].knots[6].level = 15;
            p.c[2].knots[6].level = 16;
            setUAll(&p, 450, 750);
            break;
        default:
            break;
    }
    return p;
}

// Kind of each type: 'a' atrial, 'v' ventricular, 0 none.
constexpr char KIND[56] = {
    'a', 'a', 'a', 'v', 'a', 'a', 0,   'a', 'a', 'a', 'a', 'a', 'a', 'a',  // 0..13
    'a', 'a', 'a', 'v', 'v', 'v', 'v', 0,   0,   0,   'v', 'v', 'v', 'v',  // 14..27
    'v', 'v', 'v', 0,   'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v',  // 28..41
    'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v', 'v',  // 42..55
};

// Builds into a freshly constructed shape; the callers own its storage.
ECGBeatAmplitude* buildVentricular(int type, float hr, ECGVBeatAmplitude* shape) {
    const VentricularPreset p = ventricularPreset(type);
    for (int k = 0; k < 4; ++k) {
        ECGVBeatAmplitude::QRSRTobject& c = shape->components[k];
        for (int i = 0; i < 9; ++i) {
            c.waves[i].time = p.c[k].knots[i].time;
            c.waves[i].exponent = p.c[k].knots[i].exponent;
            c.waves[i].level = p.c[k].knots[i].level;
        }
        c.uWave.start = p.c[k].uStart;
        c.uWave.end = p.c[k].uEnd;
        c.uWave.amplitude = p.c[k].uAmplitude;
    }
    for (int r = 0; r < 6; ++r) {
        for (int k = 0; k < 4; ++k) {
            shape->leadWeights[6 + r][k] = p.chest[r][k];
        }
    }
    float rate = hr;
    if (type == 18) {
        rate = 151.0f;
    } else if (type == 3) {
        rate = -1.0f;
    }
    shape->adaptToHeartRate(rate);
    return shape;
}

ECGBeatAmplitude* buildAtrial(int type, ECGABeatAmplitude* shape) {
    const AtrialPreset p = atrialPreset(type);
    const float* src[2] = {p.first, p.second};
    for (int i = 0; i < 2; ++i) {
        ECGABeatAmplitude::PWave& w = shape->pWaves[i];
        w.start = src[i][0];
        w.end = src[i][1];
        w.exponent = 1.0f;
        w.amplitude[0] = src[i][2];
        w.amplitude[1] = src[i][3];
        w.amplitude[2] = src[i][4];
    }
    shape->durationMs = p.durationMs;
    return shape;
}

}  // namespace

ECGBeatAmplitude* createBeatShape(int type, float hr) {
    if (type < 0 || type > 55) {
        return nullptr;
    }
    switch (KIND[type]) {
        case 'a': return buildAtrial(type, new ECGABeatAmplitude());
        case 'v': return buildVentricular(type, hr, new ECGVBeatAmplitude());
        default: return nullptr;
    }
}

ECGBeatAmplitude* buildBeatShape(int type, float hr, BeatShapeStore* store) {
    if (store == nullptr || type < 0 || type > 55) {
        return nullptr;
    }
    switch (KIND[type]) {
        case 'a':
            std::destroy_at(&store->atrial);
            std::construct_at(&store->atrial);
            return buildAtrial(type, &store->atrial);
        case 'v':
            std::destroy_at(&store->ventricular);
            std::construct_at(&store->ventricular);
            return buildVentricular(type, hr, &store->ventricular);
        default:
            return nullptr;
    }
}

}  // namespace com_kelmo::model
