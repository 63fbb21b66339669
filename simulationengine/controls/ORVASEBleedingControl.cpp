// BleedingControl (2): per hemorrhage channel, the patient's bleeding settings and the mean
// arterial pressure give the bleeding rate to the mannequin; the hardware's hemorrhage control
// (tourniquet or pressure at the wound) comes back as HEMCTRL_CH<n> and as the limb flags the
// pulse control uses; over all channels the blood-loss rate (ml/s), pain and treatment stage.
// No thread: everything runs in the input-changed callback on the component-array thread.
#include "CSLog.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASETraumaControls.h"
#include "ORVASimulationEngine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

const char* const kSEBleedingControlSource = "ORVASEControlComponent";

// Fixed items.
enum : int32_t { IN_MAP = 0, IN_FLUSH = 1 };
enum : int32_t {
    OUT_BL = 0,
    OUT_PAINLOC = 1,
    OUT_PAINTYPE = 2,
    OUT_PAINLEVEL = 3,
    OUT_TREATSTAGE = 4,
    OUT_LIMB_FIRST = 5,  // HEMCTRL_LEFTARM, _RIGHTARM, _LEFTLEG, _RIGHTLEG: locations 0..3
};
// Items of a channel, relative to its first input and output.
enum : int32_t { CH_IN_EN = 0, CH_IN_TYPE = 1, CH_IN_SIZE = 2, CH_IN_LOC = 3, CH_IN_HWCTRL = 4 };
enum : int32_t { CH_OUT_CTRL = 0, CH_OUT_RATE = 1, CH_OUT_TYPE = 2, CH_OUT_LOC = 3 };

const char* const kFixedInputs[BLEEDING_FIXED_INPUTS] = {"MAP", "FLUSH"};
const char* const kFixedOutputs[BLEEDING_FIXED_OUTPUTS] = {
    "BL", "PAINLOC", "PAINTYPE", "PAINLEVEL", "TREATSTAGE", "HEMCTRL_LEFTARM", "HEMCTRL_RIGHTARM", "HEMCTRL_LEFTLEG",
    "HEMCTRL_RIGHTLEG"};
const char* const kChannelInputs[BLEEDING_CHANNEL_INPUTS] = {"HEMEN_", "HEMTYPE_", "HEMSIZE_", "HEMLOC_",
                                                             "HW_HEMCTRL_"};
const char* const kChannelOutputs[BLEEDING_CHANNEL_OUTPUTS] = {"HEMCTRL_", "HW_HEMRATE_", "HW_HEMTYPE_", "HW_HEMLOC_"};

constexpr float kControlApplied = 0.8f;  // HW_HEMCTRL at or above: tourniquet/pressure on
constexpr float kControlTreated = 0.2f;  // HW_HEMCTRL above: the wound counts as being treated

// Bleed rates (ml/min) by MAP band, type and size.
struct RateBand {
    float mapLimit;
    float rate[4][4];
};
const RateBand kRateBands[] = {
    {3.0f, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {13.0f, {{0, 0, 0, 0}, {0, 75, 75, 75}, {0, 20, 20, 20}, {0, 75, 75, 75}}},
    {48.0f, {{0, 0, 0, 0}, {0, 75, 75, 75}, {0, 20, 20, 20}, {0, 75, 75, 75}}},
    {68.0f, {{0, 0, 0, 0}, {0, 75, 150, 150}, {0, 20, 40, 40}, {0, 150, 150, 150}}},
    {500.0f, {{0, 0, 0, 0}, {0, 75, 150, 240}, {0, 20, 40, 60}, {0, 240, 240, 240}}},
};
const float kPain[4][4] = {{0, 0, 0, 0}, {0, 0.3f, 0.5f, 0.7f}, {0, 0.1f, 0.2f, 0.3f}, {0, 1, 1, 1}};

bool inTable(int32_t type, int32_t size) { return type >= 0 && type <= 3 && size >= 0 && size <= 3; }

// Enabled means set and not 0: a setting an instructor left unset is NaN.
bool enabled(float value) { return std::isfinite(value) && value != 0.0f; }

std::vector<BleedingChannel>* channelsOf(SEControlComponent* c) {
    return c == nullptr ? nullptr : static_cast<std::vector<BleedingChannel>*>(c->privateData);
}

// The channel's five inputs and four outputs all lie inside the sets.
bool channelFits(const SEControlComponentIO* io, const BleedingChannel& ch) {
    return ch.firstInput >= BLEEDING_FIXED_INPUTS && ch.firstOutput >= BLEEDING_FIXED_OUTPUTS &&
           static_cast<size_t>(ch.firstInput) + BLEEDING_CHANNEL_INPUTS <= io->inputs.values.size() &&
           static_cast<size_t>(ch.firstOutput) + BLEEDING_CHANNEL_OUTPUTS <= io->outputs.values.size();
}

struct ChannelView {
    float* in;
    float* out;
};
ChannelView view(SEControlComponentIO* io, const BleedingChannel& ch) {
    return {io->inputs.values.data() + ch.firstInput, io->outputs.values.data() + ch.firstOutput};
}

bool applied(const ChannelView& v) { return v.in[CH_IN_HWCTRL] >= kControlApplied; }

// The limb flag of a location, or null for a location that is not a limb.
float* limbOutput(SEControlComponentIO* io, int32_t location) {
    if (location < 0 || location > 3) return nullptr;
    return &io->outputs.values[static_cast<size_t>(OUT_LIMB_FIRST + location)];
}

// The location a channel stands for: its patient setting while the channel is enabled; an
// unused channel is at no location (its default setting 0 would otherwise name the left arm).
int32_t channelLocation(const ChannelView& v) {
    return enabled(v.in[CH_IN_EN]) ? seSaturatingInt(v.in[CH_IN_LOC]) : BLEEDING_LOCATION_NONE;
}

// Each limb flag over all channels: 1 while any channel at that limb has its control applied. A
// channel written after another therefore never undoes the other's tourniquet.
void updateHemorrhageControlLimbs(SEControlComponentIO* io, const std::vector<BleedingChannel>& channels) {
    float limb[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (const BleedingChannel& ch : channels) {
        if (!channelFits(io, ch)) continue;
        const ChannelView v = view(io, ch);
        const int32_t location = channelLocation(v);
        if (location >= 0 && location <= 3 && applied(v)) limb[location] = 1.0f;
    }
    for (int32_t location = 0; location <= 3; ++location) *limbOutput(io, location) = limb[location];
}

int updateBleedingChannel(SEControlComponentIO* io, int32_t index) {
    std::vector<BleedingChannel>* channels = channelsOf(io->owner);
    if (channels == nullptr || index < 0 || index >= static_cast<int32_t>(channels->size()) ||
        !channelFits(io, (*channels)[static_cast<size_t>(index)])) {
        CS_ARGCHECK_TRACE(kSEBleedingControlSource);
        return -1;
    }
    const ChannelView v = view(io, (*channels)[static_cast<size_t>(index)]);
    v.out[CH_OUT_CTRL] = applied(v) ? 1.0f : 0.0f;
    v.out[CH_OUT_TYPE] = v.in[CH_IN_TYPE];
    v.out[CH_OUT_LOC] = static_cast<float>(channelLocation(v));
    if (!enabled(v.in[CH_IN_EN])) {
        v.out[CH_OUT_RATE] = 0.0f;
    } else {
        // Above the last band (or a MAP that is not a number) the rate stays as it was.
        lookUpBleedingRate(io->inputs.values[IN_MAP], seSaturatingInt(v.in[CH_IN_TYPE]),
                           seSaturatingInt(v.in[CH_IN_SIZE]), &v.out[CH_OUT_RATE]);
    }
    return 0;
}

void updateBloodLossRate(SEControlComponentIO* io, const std::vector<BleedingChannel>& channels) {
    float sum = 0.0f;
    for (const BleedingChannel& ch : channels) {
        if (!channelFits(io, ch)) continue;
        const ChannelView v = view(io, ch);
        if (v.in[CH_IN_EN] == 1.0f && !applied(v)) sum += v.out[CH_OUT_RATE];
    }
    // Rates are per minute, the blood loss per second.
    io->outputs.values[OUT_BL] = sum > 0.0f ? sum / 60.0f : 0.0f;
}

void updateBleedingSummary(SEControlComponentIO* io, const std::vector<BleedingChannel>& channels) {
    float* out = io->outputs.values.data();
    float pain = 0.0f;
    bool treated = false, largest = false;
    float treatedRate = 0.0f, largestRate = 0.0f, treatedStage = 0.0f;
    int32_t treatedLocation = BLEEDING_LOCATION_NONE, treatedType = 0;
    int32_t largestLocation = BLEEDING_LOCATION_NONE, largestType = 0;
    for (const BleedingChannel& ch : channels) {
        if (!channelFits(io, ch)) continue;
        const ChannelView v = view(io, ch);
        const float rate = v.out[CH_OUT_RATE];
        if (v.in[CH_IN_HWCTRL] > kControlTreated && rate > treatedRate) {
            treated = true;
            treatedRate = rate;
            treatedLocation = seSaturatingInt(v.out[CH_OUT_LOC]);
            treatedType = seSaturatingInt(v.out[CH_OUT_TYPE]);
            treatedStage = v.in[CH_IN_HWCTRL];
        }
        if (rate > 0.0f) {
            if (rate > largestRate) {
                largest = true;
                largestRate = rate;
                largestLocation = seSaturatingInt(v.out[CH_OUT_LOC]);
                largestType = seSaturatingInt(v.out[CH_OUT_TYPE]);
            }
            pain += lookUpBleedingPain(seSaturatingInt(v.out[CH_OUT_TYPE]), seSaturatingInt(v.in[CH_IN_SIZE]));
        }
    }
    out[OUT_PAINLEVEL] = pain > 1.0f ? 1.0f : pain;
    out[OUT_TREATSTAGE] = treated ? treatedStage : 0.0f;
    int32_t location = treated ? treatedLocation : BLEEDING_LOCATION_NONE;
    int32_t type = treated ? treatedType : 0;
    if (location == BLEEDING_LOCATION_NONE && largest && largestLocation != BLEEDING_LOCATION_NONE) {
        location = largestLocation;
        type = largestType;
    }
    out[OUT_PAINTYPE] = type == 3 ? 1.0f : type == 0 ? 127.0f : 0.0f;
    if (location >= 0 && location <= 3) {
        out[OUT_PAINLOC] = static_cast<float>(location);
    } else if (location == BLEEDING_LOCATION_NONE) {
        out[OUT_PAINLOC] = 127.0f;
        out[OUT_PAINTYPE] = 127.0f;
    } else {
        out[OUT_PAINLOC] = 4.0f;
    }
}

// Adds one alias of a channel ("HEMEN_" + "CH1"); the framework's result.
int32_t addChannelItem(SEControlComponent* c, const char* prefix, const char* channel, int32_t direction) {
    const std::string alias = std::string(prefix) + channel;
    return addSETraumaItem(c, alias.c_str(), direction);
}

}  // namespace

bool lookUpBleedingRate(float map, int32_t type, int32_t size, float* rate) {
    if (rate == nullptr) return false;
    for (const RateBand& band : kRateBands) {
        if (band.mapLimit >= map) {
            *rate = inTable(type, size) ? band.rate[type][size] : 0.0f;
            return true;
        }
    }
    return false;
}

float lookUpBleedingPain(int32_t type, int32_t size) { return inTable(type, size) ? kPain[type][size] : 0.0f; }

SEControlComponent* createBleedingControl() {
    SEControlComponent* c = createSETraumaComponent(setupBleedingControl, releaseBleedingControl, nullptr);
    if (c == nullptr) return nullptr;
    auto* channels = new (std::nothrow) std::vector<BleedingChannel>;
    if (channels == nullptr) {
        delete c;
        return nullptr;
    }
    channels->reserve(4);
    c->privateData = channels;
    return c;
}

int setupBleedingControl(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (beginSETraumaSetup(c, engine, SE_KIND_BLEEDING, BLEEDING_FIXED_INPUTS, BLEEDING_FIXED_OUTPUTS,
                           bleedingControlInputChanged) != 0) {
        return -1;
    }
    for (const char* alias : kFixedInputs) addSETraumaItem(c, alias, 0);
    for (const char* alias : kFixedOutputs) addSETraumaItem(c, alias, 1);
    return 0;
}

int addBleedingControlChannel(SEControlComponent* c, const char* channelName) {
    std::vector<BleedingChannel>* channels = channelsOf(c);
    if (channels == nullptr || channelName == nullptr || c->io.sep == nullptr ||
        std::strlen(channelName) >= sizeof(BleedingChannel::name)) {
        CS_ARGCHECK_TRACE(kSEBleedingControlSource);
        return -1;
    }
    BleedingChannel ch{};
    ch.index = static_cast<int32_t>(channels->size());
    std::strncpy(ch.name, channelName, sizeof ch.name - 1);
    // The channel's items begin where the sets end now: a channel removed after a failure
    // leaves its items behind, and the next channel must not take them for its own.
    ch.firstInput = static_cast<int32_t>(c->io.inputs.values.size());
    ch.firstOutput = static_cast<int32_t>(c->io.outputs.values.size());
    try {
        channels->push_back(ch);
    } catch (...) {
        return -1;
    }
    bool failed = false;
    for (int32_t k = 0; k < BLEEDING_CHANNEL_INPUTS; ++k) {
        // Only the hardware's control is vital; the other settings read 0 when the patient
        // does not have them.
        if (addChannelItem(c, kChannelInputs[k], channelName, 0) == -1 && k == CH_IN_HWCTRL) failed = true;
    }
    for (const char* prefix : kChannelOutputs) {
        if (addChannelItem(c, prefix, channelName, 1) == -1) failed = true;
    }
    if (failed || !channelFits(&c->io, channels->back())) {
        channels->pop_back();
        return -1;
    }
    return 0;
}

int releaseBleedingControl(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEBleedingControlSource);
        return -1;
    }
    delete channelsOf(c);
    c->privateData = nullptr;
    return releaseSETraumaComponent(c);
}

const std::vector<BleedingChannel>* getBleedingChannels(SEControlComponent* c) { return channelsOf(c); }

int bleedingControlInputChanged(SEControlComponentIO* io, int32_t index, int32_t, float) {
    if (io == nullptr || io->owner == nullptr || channelsOf(io->owner) == nullptr ||
        !hasSETraumaIO(io, BLEEDING_FIXED_INPUTS, BLEEDING_FIXED_OUTPUTS)) {
        CS_ARGCHECK_TRACE(kSEBleedingControlSource);
        return -1;
    }
    const std::vector<BleedingChannel>& channels = *channelsOf(io->owner);
    int result = 0;
    if (index == IN_MAP || index == IN_FLUSH) {
        for (const BleedingChannel& ch : channels) result |= updateBleedingChannel(io, ch.index);
    } else {
        int32_t channel = -1;
        for (const BleedingChannel& ch : channels) {
            if (index >= ch.firstInput && index < ch.firstInput + BLEEDING_CHANNEL_INPUTS) channel = ch.index;
        }
        // An input of no channel (one removed after a failed add): traced, the rest still runs.
        if (channel >= 0) {
            result |= updateBleedingChannel(io, channel);
        } else {
            CS_ARGCHECK_TRACE(kSEBleedingControlSource);
            result = -1;
        }
    }
    updateHemorrhageControlLimbs(io, channels);
    updateBloodLossRate(io, channels);
    updateBleedingSummary(io, channels);
    writeSEControlComponentOutputs(io);
    return result;
}
