/*
 * Keeps each component's logical places, numbered by the order of the addInput and addOutput
 * calls, apart from the slots the framework really assigns, so a refused alias leaves a gap and
 * shifts nothing. A handler turns a slot into a logical place with logicalInput, reads through
 * input, changes places.out and publishes it with writeOutputs. Components with a thread also use
 * CycleLock, a replaceable clock and random source kept in their PrivateHead, and the timers and
 * draws built on these.
 */
#include "CSLog.h"
#include "ORVASEDorvicInternal.h"
#include "ORVATime.h"
#include "Platform.h"

#include <cmath>
#include <cstring>

namespace dorvic {

namespace {

// Acceptance is judged by whether the set grew, not by the result code. If the second of three
// inputs is refused, inputAt becomes {0, -1, 1} and logicalOfInput {0, 2}.
int32_t addPlace(SEControlComponent* c, IOPlaces* places, const char* alias, int32_t direction) {
    if (c == nullptr || places == nullptr) {
        CS_ARGCHECK_TRACE(kSEDorvicInternalSource);
        return -1;
    }
    SEControlComponentSet& set = direction == 0 ? c->io.inputs : c->io.outputs;
    const auto before = static_cast<int32_t>(set.sepIds.size());
    const int32_t result = direction == 0 ? addSEControlComponentInputByAlias(c, alias)
                                          : addSEControlComponentOutputByAlias(c, alias);
    const bool added = static_cast<int32_t>(set.sepIds.size()) > before;
    if (direction == 0) {
        // Must come before the push to inputAt, whose size is still this place's logical number.
        if (added) places->logicalOfInput.push_back(static_cast<int32_t>(places->inputAt.size()));
        places->inputAt.push_back(added ? before : -1);
    } else {
        places->outputAt.push_back(added ? before : -1);
        // Starting from the slot's present value means that a write before the first calculation
        // puts the same value back.
        places->out.push_back(added ? set.values[static_cast<size_t>(before)] : 0.0f);
    }
    return result;
}

}  // namespace

int32_t addInput(SEControlComponent* c, IOPlaces* places, const char* alias) { return addPlace(c, places, alias, 0); }
int32_t addOutput(SEControlComponent* c, IOPlaces* places, const char* alias) { return addPlace(c, places, alias, 1); }

float input(const SEControlComponent* c, const IOPlaces& places, int32_t logical) {
    if (c == nullptr || logical < 0 || logical >= static_cast<int32_t>(places.inputAt.size())) return 0.0f;
    const int32_t at = places.inputAt[static_cast<size_t>(logical)];
    if (at < 0 || at >= static_cast<int32_t>(c->io.inputs.values.size())) return 0.0f;
    return c->io.inputs.values[static_cast<size_t>(at)];
}

bool inputForced(SEControlComponent* c, const IOPlaces& places, int32_t logical) {
    if (c == nullptr || logical < 0 || logical >= static_cast<int32_t>(places.inputAt.size())) return false;
    const int32_t at = places.inputAt[static_cast<size_t>(logical)];
    return at >= 0 && isSEControlComponentInputForced(&c->io, at);
}

int32_t logicalInput(const IOPlaces& places, int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(places.logicalOfInput.size())) return -1;
    return places.logicalOfInput[static_cast<size_t>(index)];
}

int writeOutputs(SEControlComponent* c, const IOPlaces& places) {
    if (c == nullptr || c->io.sep == nullptr) {
        CS_ARGCHECK_TRACE(kSEDorvicInternalSource);
        return -1;
    }
    std::vector<float>& values = c->io.outputs.values;
    for (size_t k = 0; k < places.outputAt.size() && k < places.out.size(); ++k) {
        const int32_t at = places.outputAt[k];
        if (at >= 0 && at < static_cast<int32_t>(values.size())) values[static_cast<size_t>(at)] = places.out[k];
    }
    return writeSEControlComponentOutputs(&c->io);
}

int beginSetup(SEControlComponent* c, ORVASimulationEngine* engine, const SEKindCode& kind, int32_t inputs,
               int32_t outputs, SEControlComponentCallback inputChanged) {
    return beginSEControlComponentSetup(c, engine, kind, inputs, outputs, inputChanged);
}

int releaseComponentIO(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEDorvicInternalSource);
        return -1;
    }
    const int result = releaseSEControlComponentIO(&c->io);
    // The callbacks are cleared even when releasing the IO fails; the caller still gets that
    // result.
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

CycleLock::CycleLock(SEControlComponent* c) {
    // The array lock is recursive, so an input handler called with it already held can take it
    // again here.
    if (c->engine != nullptr) array_ = std::unique_lock<std::recursive_mutex>(c->engine->componentArray.lock);
    own_ = std::unique_lock<std::mutex>(c->mutex);
}

namespace {
int64_t systemNowUs(void*) { return platform::wallClockUs(); }
float systemUniform(void*) { return static_cast<float>(orvaRand()) / static_cast<float>(ORVA_RAND_MAX); }
}  // namespace

SEDorvicEnvironment defaultEnvironment() { return SEDorvicEnvironment{systemNowUs, systemUniform, nullptr}; }

int64_t nowUs(const PrivateHead& head) { return head.environment.nowUs(head.environment.context); }

float uniform(const PrivateHead& head) {
    const float r = head.environment.uniform(head.environment.context);
    // The negated test also catches NaN, which becomes 0.
    if (!(r >= 0.0f)) return 0.0f;
    return r > 1.0f ? 1.0f : r;
}

// A draw below 0.5 gives 1; exactly 0.5 gives 0, as 50 > 50 is false.
int rollHalf(const PrivateHead& head) { return 50.0f > 100.0f * uniform(head) ? 1 : 0; }

// Compares whole milliseconds: 99999 us count as 99, so a period of 100 has not elapsed. A
// negative period never elapses.
bool elapsedMs(const PrivateHead& head, int64_t startUs, int32_t periodMs) {
    if (periodMs < 0) return false;
    return (nowUs(head) - startUs) / 1000 >= periodMs;
}

}  // namespace dorvic

int setSEDorvicEnvironment(SEControlComponent* component, const SEDorvicEnvironment* environment) {
    if (component == nullptr || environment == nullptr || environment->nowUs == nullptr ||
        environment->uniform == nullptr || component->privateData == nullptr) {
        CS_ARGCHECK_TRACE(dorvic::kSEDorvicInternalSource);
        return -1;
    }
    const int32_t code = component->kind.code;
    // Must precede the cast: the airway and LCWM kinds store a PlacesOnly, which has no
    // PrivateHead at its start.
    if (code != SE_KIND_DORVIC_SOUND.code && code != SE_KIND_DORVIC_EYE.code && code != SE_KIND_DORVIC_X.code) return -1;
    auto* head = static_cast<dorvic::PrivateHead*>(component->privateData);
    if (head->kindCode != code) return -1;
    dorvic::CycleLock lock(component);
    // Replaced under both locks, so a running cycle never combines one environment's function with
    // another's context.
    head->environment = *environment;
    return 0;
}

int32_t seDorvicWholePart(float value) {
    if (std::isnan(value)) return 0;
    // The constant rounds to 2147483648 as a float, the first value that does not fit; casting it
    // would be undefined.
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

float seDorvicBitsToFloat(int32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

int32_t seDorvicFloatToBits(float value) {
    int32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
