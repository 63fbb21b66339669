// DorvicAirwayControl (257) and DorvicLCWMControl (262): no thread, no private state beyond the
// IO places; every input change recomputes the outputs on the component array's thread.
#include "CSLog.h"
#include "ORVASEDorvicInternal.h"
#include "ORVATime.h"

#include <cmath>
#include <new>

namespace {

using dorvic::IOPlaces;

// Private state of both kinds: the IO places only.
struct PlacesOnly {
    IOPlaces places;
};

PlacesOnly* placesOf(SEControlComponentIO* io) {
    if (io == nullptr || io->owner == nullptr || io->owner->privateData == nullptr) return nullptr;
    return static_cast<PlacesOnly*>(io->owner->privateData);
}

int releasePlacesOnly(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    delete static_cast<PlacesOnly*>(c->privateData);
    c->privateData = nullptr;
    return dorvic::releaseComponentIO(c);
}

SEControlComponent* createWith(int (*setup)(SEControlComponent*, ORVASimulationEngine*)) {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    initSEControlComponent(c);
    c->privateData = new (std::nothrow) PlacesOnly;
    if (c->privateData == nullptr) {
        delete c;
        return nullptr;
    }
    c->setup = setup;
    c->release = releasePlacesOnly;
    return c;
}

// ---- airway ------------------------------------------------------------------------------------

enum AirwayIn { RUAEFF, RESBREFFL, RESBREFFR, VIPLL, VIPLR, UAOBST, AIRWAY_INPUTS };
enum AirwayOut { OBSTL, OBSTR, ANXIETY, PNEUMOLEVEL, UAOBSTLEVEL, AIRWAY_OUTPUTS };
const char* const kAirwayIn[AIRWAY_INPUTS] = {"RUAEFF", "RESBREFFL", "RESBREFFR", "VIPLL", "VIPLR", "UAOBST"};
const char* const kAirwayOut[AIRWAY_OUTPUTS] = {"HW_AIRWAYOBSTL", "HW_AIRWAYOBSTR", "ANXIETY", "PNEUMOLEVEL",
                                                "UAOBSTLEVEL"};

// A value that is not a number counts as 0 (the outputs reach the patient and the hardware).
float finiteOrZero(float x) { return std::isnan(x) ? 0.0f : x; }

// 100 when x > 1, else 100 x (percent of a share).
float cap(float x) { return x > 1.0f ? 100.0f : 100.0f * x; }

float limit(float x, float low, float high) {
    if (std::isnan(x)) return low;
    return x < low ? low : (x > high ? high : x);
}

// The airway share of one side: ((own / other + 1) x upper + own) / 3.7. Both bronchial effects
// 0 make the ratio 1; an upper-airway effect of 0 adds nothing whatever the ratio (an infinite
// ratio times 0 would not be a number).
float airwayShare(float own, float other, float upper) {
    float term = 0.0f;
    if (upper != 0.0f) {
        const float ratio = own == 0.0f && other == 0.0f ? 1.0f : own / other;
        term = (ratio + 1.0f) * upper;
    }
    return cap(finiteOrZero((term + own) / 3.7f));
}

// Level of the larger pleural share: b itself when b >= 0; below 0 the fixed mapping of -1,
// (-1 + 2.4) / 3.75.
float pneumoLevel(float b) {
    if (b >= 0.0f) return b;
    constexpr float a = -1.0f;
    if (a <= -2.4f) return 0.0f;
    if (a >= 1.35f) return 1.0f;
    const float level = (a + 2.4f) / 3.75f;
    return level > 1.0f ? 1.0f : level;
}

int airwayInputChanged(SEControlComponentIO* io, int32_t, int32_t, float) {
    PlacesOnly* p = placesOf(io);
    if (p == nullptr || p->places.out.size() < AIRWAY_OUTPUTS) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    SEControlComponent* c = io->owner;
    float in[AIRWAY_INPUTS];
    for (int k = 0; k < AIRWAY_INPUTS; ++k) in[k] = finiteOrZero(dorvic::input(c, p->places, k));
    const float ll = airwayShare(in[RESBREFFL], in[RESBREFFR], in[RUAEFF]);
    const float rr = airwayShare(in[RESBREFFR], in[RESBREFFL], in[RUAEFF]);
    const float pl = cap(in[VIPLL] / 1000.0f);
    const float pr = cap(in[VIPLR] / 1000.0f);
    std::vector<float>& out = p->places.out;
    out[OBSTL] = limit(ll + pl, 0.0f, 100.0f);
    out[OBSTR] = limit(rr + pr, 0.0f, 100.0f);
    out[PNEUMOLEVEL] = pneumoLevel(maxFloat(pl, pr) / 100.0f);
    out[ANXIETY] = maxFloat(maxFloat(ll, rr) / 100.0f, out[PNEUMOLEVEL]);
    const float ua = in[UAOBST];
    out[UAOBSTLEVEL] = ua <= 0.001f ? 1.0f : (ua == 1.0f ? 0.0f : 0.5f);
    dorvic::writeOutputs(c, p->places);
    return 0;
}

// ---- lung and chest wall -------------------------------------------------------------------------

const char* const kLCWMIn[9] = {"HW_PM", "HW_INTUBATION", "FRC", "VAL", "VIPLL", "FESBL", "VAR", "VIPLR", "FESBR"};
const char* const kLCWMOut[11] = {"PM",       "INTUBATION", "HW_FRC", "HW_VAL",  "HW_VIPLL",     "HW_FESBL",
                                  "HW_CWDISTENTL", "HW_VAR", "HW_VIPLR", "HW_FESBR", "HW_CWDISTENTR"};

int lcwmInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float value) {
    PlacesOnly* p = placesOf(io);
    if (p == nullptr || p->places.out.size() < 11) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    SEControlComponent* c = io->owner;
    std::vector<float>& out = p->places.out;
    const int32_t logical = dorvic::logicalInput(p->places, index);
    if (logical >= 0 && logical <= 2) {
        // The mannequin's airway pressure and intubation go to the patient: a value that is not
        // finite keeps the previous one.
        if (logical == 2 || std::isfinite(value)) out[static_cast<size_t>(logical)] = value;
    } else if (logical >= 3 && logical <= 8) {
        const int32_t s = logical >= 6 ? 1 : 0;
        for (int32_t k = 0; k < 3; ++k) {
            out[static_cast<size_t>(3 + 4 * s + k)] = dorvic::input(c, p->places, 3 + 3 * s + k);
        }
        out[static_cast<size_t>(6 + 4 * s)] = dorvic::input(c, p->places, 4 + 3 * s) > 500.0f ? 1.0f : 0.0f;
    }
    dorvic::writeOutputs(c, p->places);
    return 0;
}

}  // namespace

SEControlComponent* createDorvicAirwayControl() { return createWith(setupDorvicAirwayControl); }

int setupDorvicAirwayControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (dorvic::beginSetup(c, engine, SE_KIND_DORVIC_AIRWAY, AIRWAY_INPUTS, AIRWAY_OUTPUTS, airwayInputChanged) != 0) {
        return -1;
    }
    auto* p = static_cast<PlacesOnly*>(c->privateData);
    for (const char* alias : kAirwayIn) dorvic::addInput(c, &p->places, alias);
    for (const char* alias : kAirwayOut) dorvic::addOutput(c, &p->places, alias);
    return 0;
}

SEControlComponent* createDorvicLCWMControl() { return createWith(setupDorvicLCWMControl); }

int setupDorvicLCWMControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (dorvic::beginSetup(c, engine, SE_KIND_DORVIC_LCWM, 9, 11, lcwmInputChanged) != 0) return -1;
    auto* p = static_cast<PlacesOnly*>(c->privateData);
    for (const char* alias : kLCWMIn) dorvic::addInput(c, &p->places, alias);
    for (const char* alias : kLCWMOut) dorvic::addOutput(c, &p->places, alias);
    return 0;
}
