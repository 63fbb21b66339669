// GNXDelivery: set-up, settings, the labour step and the thread's run (begin, step, end). The
// birth-mechanics cycle and the two complication steps are in ORVASEGNXDeliveryMechanics.cpp.
#include "ORVASEGNXDelivery.h"
#include "ORVASEGNXDeliveryCycle.h"

#include "CSLog.h"
#include "DbLog.h"
#include "DbPatient.h"
#include "ORVASEControlComponentEntrance.h"
#include "ORVASimulationEngine.h"
#include "ORVASimulationEvents.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

// Setup adds these aliases in array order and the cycle then reads inputs purely by index, so each
// entry must sit at the position of its GNXDeliveryInput enumerator. Adding an item means changing
// this list, the enum and the count together. A list shorter than the count still compiles and
// leaves null pointers at the end.
const char* const kGNXDeliveryInputAliases[GNX_DELIVERY_INPUT_COUNT] = {
    "PATIENT_TIME", "LB_DESCENT_RATE", "BABY_DELIVERED", "PATIENT_IN_POSTPARTUM", "LABOR_PAUSED",
    "SHOULDER_DYSTOCIA", "SD_RESOLUTION_TYPE", "SD_TURTLESIGN", "ARRESTED_LABOR", "AL_STATION",
    "AL_TRACTION_EFF", "AL_TRACTION_VALUE", "UTERINE_STATE", "REVERTABLE_UT", "UT_MASSAGE_EFF",
    "RESOLVE_BOGGY_UT", "EXTRACT_POSTERIOR_ARM", "MANUAL_RELEASE_BABY", "TLASP_F", "CSTART_F", "CEND_F",
    "CAMPL_F", "IUP_F", "UBLM", "HW_FETAL_STATION", "HW_FETAL_ROTATION", "HW_STATION_LIMIT",
    "HW_DELIVERY_MECHANISM_READY", "HW_ABDOMEN_OPEN", "HW_BABY_GRIPPED", "HW_BABY_STUCK",
    "HW_TEMPERATURE_OVERLOAD", "HW_MANEUVER_MCR", "HW_MANEUVER_SUPRAPUBIC", "HW_MANEUVER_UT_COMPRESSION",
    "PATIENT_POSITION", "HW_PATIENT_POSITION", "NECKT_AVERAGE", "NEONATE_SOUNDS", "NEONATE_SOUNDS_VOL",
    "NEONATE_SOUNDS_ENABLED", "SNDID_BREATH_HEAD", "MSEIZURES", "VTN", "SAO2", "MAP", "INTUBATION", "PM", "TIN"};

// The same positional rule ties this list to GNXDeliveryOutput: swapping two entries would publish
// each value under the other's alias with no error.
const char* const kGNXDeliveryOutputAliases[GNX_DELIVERY_OUTPUT_COUNT] = {
    "LB_DESCENT_TIME", "TIME_IN_LABOR", "HW_UA_SPEECH", "HW_CONTRACTION", "FETAL_STATION", "FETAL_DESCENT",
    "FETAL_ROTATION", "FETAL_POSITION", "HW_TARGET_FETAL_STATION", "HW_TARGET_FETAL_ROTATION",
    "HW_UPPER_STATION", "HW_LOWER_STATION", "HW_LOCK_ROTATION", "HW_LOCK_DESCENT", "HW_DESCENT_RATE",
    "HW_ROTATION_RATE", "HW_UTERUS_BOGGY", "HW_UTERUS_REVERSION_LOCK", "HW_UBLM", "HW_SHOULDERDYSTOCIA",
    "HW_DELIVERY_MODE", "HW_RELEASE_BABY", "CERVIX_DILATION", "DELIVERY_WARNING", "BABY_RELEASED",
    "FHR_HW_PROBE_SIGNAL_LOST", "PATIENT_POSITION_DETECTED", "SUPRAPUBIC_MANEUVER", "ZAVANELLI_MANEUVER",
    "EXTRACT_POST_ARM_MANEUVER", "MCROBERT_MANEUVER", "SHOULDER_ROTATION_MANEUVER",
    "UTERINE_COMPRESSION_MANEUVER", "BOGGY_UTERUS_RESOLVED", "TRACTION_MANEUVER", "SHOULDER_DYSTOCIA_STATE",
    "ARRESTED_LABOR_STATE", "HW_NEONATE_SOUNDS", "HW_NEONATE_SOUNDS_VOL", "HW_NEONATE_SOUNDS_ENABLED",
    "HW_SNDID_BREATH_HEAD"};

namespace {

const char* const kSEGNXDeliverySource = "GNXDelivery";
// Sleep between cycles in microseconds. It is not the step length: the labour step measures that
// from patient time, so a late wake-up or a changed patient speed does not distort the timers.
constexpr int32_t kCycleUs = 100000;

// Angles are in the mechanism's frame, which for a vertex is 180 degrees from the displayed one:
// row 0 displays as 45, then 0, then 90. Rotation types 9 and 10 have no row; initialFetalAngle
// gives them a fixed angle.
const RotationScheme kSchemes[] = {
    {0, 225.0f, 180.0f, 270.0f}, {1, 135.0f, 180.0f, 90.0f}, {2, 270.0f, 180.0f, 270.0f},
    {3, 90.0f, 180.0f, 90.0f},   {4, 315.0f, 180.0f, 270.0f}, {5, 315.0f, 0.0f, 270.0f},
    {6, 45.0f, 180.0f, 90.0f},   {7, 45.0f, 0.0f, 90.0f},     {8, 2.0f, 178.0f, 178.0f},
};

// Guards the whole g_defaultHooks record, so a reader cannot see some members from an old set and
// some from a new one.
std::mutex g_hooksLock;
// A null member stands for the standard service and is filled in when the hooks are read, not when
// they are stored.
GNXDeliveryHooks g_defaultHooks{nullptr, nullptr, nullptr, nullptr};

// Each member is completed on its own, so a test can replace the clock alone and keep the other
// services.
GNXDeliveryHooks completeHooks(GNXDeliveryHooks h) {
    if (h.loadSettings == nullptr) h.loadSettings = db_loadChildBirthSettings;
    if (h.writeUsage == nullptr) h.writeUsage = db_writeUsageLog;
    if (h.writeUsageMax == nullptr) h.writeUsageMax = db_writeUsageLogMax;
    if (h.wallClockUs == nullptr) h.wallClockUs = platform::wallClockUs;
    return h;
}

GNXDeliveryPrivate* privateOf(SEControlComponent* c) {
    return c == nullptr ? nullptr : static_cast<GNXDeliveryPrivate*>(c->privateData);
}

// The byte comparison makes a NaN equal to the same NaN, which == alone would report as a change
// on every cycle. The == part still treats 0 and -0 as equal.
bool sameFloat(float a, float b) { return a == b || std::memcmp(&a, &b, sizeof a) == 0; }

// A value as the log streams write numbers.
std::string number(float v) {
    std::ostringstream text;
    text << v;
    return text.str();
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

const RotationScheme* findRotationScheme(int32_t rotationType) {
    // The rows are static, so the returned pointer can be kept in DeliveryState for a whole run
    // and is never freed.
    for (const RotationScheme& row : kSchemes)
        if (row.type == rotationType) return &row;
    return nullptr;
}

int32_t saturatingTruncate(float v) {
    // Casting a NaN or an out-of-range float to an integer is undefined behaviour, so these cases
    // are settled before the cast. As a float, 2147483647 is stored as 2147483648, so the >= test
    // catches precisely the values that no longer fit.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t saturatingRound(float v) { return std::isnan(v) ? 0 : saturatingTruncate(std::round(v)); }

float mechanismToClinicalStation(int32_t presentation, float x) {
    // The scale is compressed by 0.8 near the top and runs one to one below. The two parts meet
    // without a jump: for a vertex, x = 10 gives 5 from either formula; for a breech, x = 5 gives
    // 1. Both start at -3 for x = 0. Other presentations pass through unchanged.
    if (presentation == 1) return x <= 10.0f ? 0.8f * x - 3.0f : x - 5.0f;
    if (presentation == 2) return x <= 5.0f ? 0.8f * x - 3.0f : x - 4.0f;
    return x;
}

float clinicalToMechanismStation(int32_t presentation, float y) {
    // Inverse of mechanismToClinicalStation. The limits 5 and 1 are that function's break points
    // seen on the clinical side, so both functions must change together. For a vertex, clinical 0
    // gives 3 / 0.8 = 3.75.
    if (presentation == 1) return y <= 5.0f ? (y + 3.0f) / 0.8f : y + 5.0f;
    if (presentation == 2) return y <= 1.0f ? (y + 3.0f) / 0.8f : y + 4.0f;
    return y;
}

float normalizeAngle(float a) {
    if (!std::isfinite(a)) return 0.0f;
    // fmod keeps the sign of its argument, so -450 becomes -90 and then 270.
    a = std::fmod(a, 360.0f);
    if (a < 0.0f) a += 360.0f;
    // Adding 360 to a tiny negative value can round to 360 itself; this keeps the result below
    // 360.
    return a >= 360.0f ? 0.0f : a;
}

float angleDifference(float a, float b) {
    // Gives the signed shorter turn from b to a, above -180 and up to 180. From 350 to 10 it is
    // 20; from 225 to 180 the normalised 315 becomes -45. An exact half turn comes out as +180.
    const float d = normalizeAngle(a - b);
    return d > 180.0f ? d - 360.0f : d;
}

// The breech offset depends on the breech position, so an angle can be converted back only with
// the same settings in the state.
float toDisplayAngle(const DeliveryState* s, float x) {
    if (s->presentation == 1) return normalizeAngle(x + 180.0f);
    if (s->presentation == 2) {
        const bool sideways = s->breechPosition >= 3 && s->breechPosition <= 5;
        return normalizeAngle(sideways ? x - 90.0f : x + 90.0f);
    }
    return x;
}

// Must remain the exact inverse of toDisplayAngle, including the range of sideways positions.
float fromDisplayAngle(const DeliveryState* s, float x) {
    if (s->presentation == 1) return normalizeAngle(x - 180.0f);
    if (s->presentation == 2) {
        const bool sideways = s->breechPosition >= 3 && s->breechPosition <= 5;
        return normalizeAngle(sideways ? x + 90.0f : x - 90.0f);
    }
    return x;
}

int32_t fetalPositionCode(int32_t presentation, float angle) {
    const float a = normalizeAngle(angle);
    // Upper limits of sectors 1 to 7, each 45 degrees wide and including its upper limit. Sector 0
    // straddles zero, from above 337.5 round to 22.5, and is therefore tested separately. An angle
    // of 90 passes 67.5 but not 112.5, so it lands in sector 2.
    static const float kUpper[7] = {67.5f, 112.5f, 157.5f, 202.5f, 247.5f, 292.5f, 337.5f};
    int32_t octant = 0;
    if (a > 22.5f && a <= 337.5f) {
        octant = 1;
        while (octant < 7 && a > kUpper[octant - 1]) ++octant;
    }
    // Vertex codes are 0 to 7; every other presentation gets 8 to 15.
    return presentation == 1 ? octant : octant + 8;
}

int32_t combineRotationLock(int32_t a, int32_t b) {
    // Zero is neutral, so either source can lock alone. Two different non-zero locks merge into 3,
    // whichever order they come in.
    if (a == b) return a;
    if (a == 0) return b;
    if (b == 0) return a;
    return 3;
}

float automaticDeliveryStation(const DeliveryState* s) {
    if (s->deliveryType == 0 && s->presentation == 1) return 19.5f;
    if (s->deliveryType == 0 && s->presentation == 2) return 23.5f;
    return 99.0f;
}

float initialFetalAngle(const DeliveryState* s) {
    if (s->presentation == 2) {
        static const float kBreech[8] = {45.0f, 135.0f, 90.0f, 315.0f, 225.0f, 270.0f, 0.0f, 180.0f};
        // The position comes from a stored setting, so it is checked before it indexes the table.
        if (s->breechPosition < 0 || s->breechPosition > 7) {
            CSLOG(com_kelmo::CSLOG_WARNING, kSEGNXDeliverySource) << "Unknown breech fetal position " << s->breechPosition;
            return 0.0f;
        }
        // The table holds displayed angles, while the state works in the mechanism's frame.
        // Position 3 is sideways: 315 + 90 wraps to 45.
        return fromDisplayAngle(s, kBreech[s->breechPosition]);
    }
    if (s->presentation == 1) {
        if (const RotationScheme* sc = s->rotationScheme) {
            // The limits below are clinical stations, while progressStation is on the mechanism's
            // scale.
            const float c = mechanismToClinicalStation(1, s->progressStation);
            if (c <= 1.0f) return sc->start;
            // Between clinical stations 1 and 4 the angle moves linearly along the shorter turn
            // from start to internal. With row 0 at station 2.5, half of the -45 degree turn is
            // done: 225 - 22.5 = 202.5.
            if (c < 4.0f) return normalizeAngle(sc->start + (c - 1.0f) / 3.0f * angleDifference(sc->internal, sc->start));
            return c <= 18.7f ? sc->internal : sc->restitution;
        }
        // Displayed 0 and 180 become 180 and 0 in the mechanism's frame. These two types do not
        // turn with the station.
        if (s->rotationType == 9) return fromDisplayAngle(s, 0.0f);
        if (s->rotationType == 10) return fromDisplayAngle(s, 180.0f);
        CSLOG(com_kelmo::CSLOG_WARNING, kSEGNXDeliverySource) << "No rotation scheme for vertex presentation!";
        return 0.0f;
    }
    CSLOG(com_kelmo::CSLOG_WARNING, kSEGNXDeliverySource) << "Unknown fetal presentation " << s->presentation;
    return 0.0f;
}

float lookupDeliverySetting(const ORVAArray* rows, const char* name, float fallback) {
    if (rows == nullptr || name == nullptr || rows->data == nullptr) return fallback;
    const auto* settings = static_cast<const ChildBirthSetting*>(rows->data);
    for (int32_t i = 0; i < rows->count; ++i) {
        // The comparison is bounded by the size of the name field, so a name that fills it without
        // a terminator is not read past its end. If a name occurs twice, the first row wins.
        if (std::strncmp(settings[i].name, name, sizeof settings[i].name) == 0) return settings[i].value;
    }
    return fallback;
}

void applyDeliverySettings(DeliveryState* s, const ORVAArray* rows) {
    // A stored value that is not finite counts as absent.
    auto value = [rows](const char* name) {
        // A missing row and a non-finite value both end as 0, so the fields below are always
        // finite.
        const float v = lookupDeliverySetting(rows, name, 0.0f);
        return std::isfinite(v) ? v : 0.0f;
    };
    s->deliveryType = saturatingRound(value("DELIVERY_TYPE"));
    s->cervixType = saturatingRound(value("CERVIX_TYPE"));
    s->presentation = saturatingRound(value("FETAL_PRESENTATION"));
    s->rotationType = saturatingRound(value("LB_ROTATION_TYPE"));
    s->breechPosition = saturatingRound(value("LB_BREECH_POSITION"));
    // The offset is added after the fallback, so a missing setting gives 0.04 rather than 0.
    s->initialStation = value("LB_INITIAL_STATION") + 0.04f;
    // Needs presentation and rotationType from the lines above. It stays null for a breech and
    // also for a vertex whose type has no row, so users must test it.
    s->rotationScheme = s->presentation == 1 ? findRotationScheme(s->rotationType) : nullptr;
}

void setGNXDeliveryDefaultHooks(const GNXDeliveryHooks* hooks) {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    // Only components created afterwards take these hooks; existing ones keep the copy made in
    // createGNXDelivery.
    g_defaultHooks = hooks != nullptr ? *hooks : GNXDeliveryHooks{nullptr, nullptr, nullptr, nullptr};
}

GNXDeliveryHooks getGNXDeliveryDefaultHooks() {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    return completeHooks(g_defaultHooks);
}

// ---- cycle helpers shared with the mechanics ------------------------------------------------------

void deliveryTrace(const std::string& text) { CSTRACE(com_kelmo::TRACE_SECOMPONENT, kSEGNXDeliverySource) << text; }

void deliveryEvent(DeliveryCycle& x, int32_t code, int32_t value, int32_t val) {
    sendDeliveryEvent(x.component, code, value, val);
}

void deliveryUsage(DeliveryCycle& x, const char* item) { x.hooks->writeUsage("BIRTHING", item, 1.0f, 0); }

bool isPostpartum(const DeliveryCycle& x) {
    // Types 0 and 1 follow the patient's postpartum item, type 4 is postpartum from the start, and
    // the rest stay on the labour branch of the labour step, which holds the uterus outputs at 0.
    switch (x.s.deliveryType) {
        case 0:
        case 1: return saturatingTruncate(x.in[DI_PATIENT_IN_POSTPARTUM]) != 0;
        case 4: return true;
        default: return false;
    }
}

float cervixDilationFromStation(const DeliveryCycle& x) {
    const DeliveryState& s = x.s;
    if (s.deliveryType == 4 || s.deliveryType == 5) return GNX_NOT_APPLICABLE;
    if (x.in[DI_PATIENT_IN_POSTPARTUM] != 0.0f || x.in[DI_BABY_DELIVERED] != 0.0f) return GNX_NOT_APPLICABLE;
    // Works from the published station, so it reflects whatever was last written to that output.
    // The exact comparison is sound because the marker is stored as the same constant.
    const float station = x.out[DO_FETAL_STATION];
    if (station == GNX_NOT_APPLICABLE) return GNX_NOT_APPLICABLE;
    // Delivery types other than 0 never reach this point with a station (they run without the
    // mechanics); they read "not applicable" like the station.
    if (s.deliveryType != 0) return GNX_NOT_APPLICABLE;
    if (s.presentation == 1) {
        // Dilation in steps along the clinical station: -2.2 gives 6, 0.5 gives 9, and 1 or more
        // gives 10. The breech steps below use other limits and include some of their upper
        // bounds.
        if (station < -2.5f) return 5.0f;
        if (station < -2.0f) return 6.0f;
        if (station < -1.0f) return 7.0f;
        if (station < 0.0f) return 8.0f;
        if (station < 1.0f) return 9.0f;
        return 10.0f;
    }
    if (s.presentation == 2) {
        if (station <= -2.0f) return 7.0f;
        if (station <= 0.0f) return 8.0f;
        if (station < 3.0f) return 9.0f;
        return 10.0f;
    }
    return GNX_NOT_APPLICABLE;
}

void updateFetalStationOutputs(DeliveryCycle& x) {
    DeliveryState& s = x.s;
    const float clinical = mechanismToClinicalStation(s.presentation, s.station);
    // Cuts to hundredths toward zero, so 2.347 is published as 2.34 and -1.236 as -1.23. The floor
    // of -3 keeps the descent below from going negative.
    const float station = std::max(-3.0f, std::trunc(100.0f * clinical) / 100.0f);
    x.out[DO_FETAL_STATION] = station;
    x.out[DO_FETAL_DESCENT] = station + 3.0f;
    x.out[DO_FETAL_ROTATION] = toDisplayAngle(&s, std::round(s.rotation));
    // Uses the displayed angle written just above, not the mechanism's, so this order matters.
    x.out[DO_FETAL_POSITION] = static_cast<float>(fetalPositionCode(s.presentation, x.out[DO_FETAL_ROTATION]));
}

float deliverySpeedFactor(const DeliveryCycle& x) { return getSEPatientSpeed(x.component->io.sep); }

void readDeliveryInputs(DeliveryCycle& x) {
    // Refreshes the values that x.in points to, so the clean-up must follow it. The later
    // arithmetic and threshold tests rely on finite inputs.
    processSEControlComponentInputs(&x.component->io);
    // An instructor's or peer's value that is not finite reads as 0 ("not set").
    for (int32_t i = 0; i < GNX_DELIVERY_INPUT_COUNT; ++i)
        if (!std::isfinite(x.in[i])) x.in[i] = 0.0f;
}

// ---- the labour step --------------------------------------------------------------------------

void deliveryLabourStep(DeliveryCycle& x) {
    DeliveryState& s = x.s;
    const float* in = x.in;
    float* out = x.out;

    // 1. Step length from patient time. Patient time that went back moves nothing. A cycle that
    // saw no tick of the patient's clock steps 0 s and the next one makes the time up; whether the
    // patient is paused is its state and speed, never a late tick.
    float step = (in[DI_PATIENT_TIME] - s.lastPatientTime) / 1000.0f;
    // Updated even when patient time went back, so counting resumes from the new time at once
    // instead of waiting for the old one to be passed again.
    s.lastPatientTime = in[DI_PATIENT_TIME];
    // Written as a negated test so that a NaN also ends as 0.
    if (!(step > 0.0f)) step = 0.0f;
    s.stepSeconds = step;
    s.paused = isSEControlPatientPaused(x.component);

    // 2, 3. Delivery mode and warning.
    float mode = 0.0f;
    // Types 1 to 5 map to modes 2 to 6, so a type 0 patient in postpartum shares mode 5 with type
    // 4. An unknown type leaves mode 0.
    if (s.deliveryType == 0) mode = in[DI_PATIENT_IN_POSTPARTUM] != 0.0f ? 5.0f : 1.0f;
    else if (s.deliveryType >= 1 && s.deliveryType <= 5) mode = static_cast<float>(s.deliveryType + 1);
    out[DO_HW_DELIVERY_MODE] = mode;
    out[DO_DELIVERY_WARNING] = 0.0f;

    // 4. Paused.
    if (s.paused) {
        // Only these outputs drop while paused; the others hold their last value. The timers below
        // stand still, and since lastPatientTime has already moved on, time passed during a pause
        // is not made up later.
        for (int32_t k : {DO_HW_UA_SPEECH, DO_HW_CONTRACTION, DO_HW_UBLM, DO_HW_SHOULDERDYSTOCIA, DO_HW_UTERUS_BOGGY,
                          DO_HW_NEONATE_SOUNDS_ENABLED, DO_HW_UTERUS_REVERSION_LOCK})
            out[k] = 0.0f;
        return;
    }

    // 5. Newborn sounds and the maternal breathing sound.
    const bool sounds = in[DI_NEONATE_SOUNDS_ENABLED] != 0.0f && in[DI_BABY_DELIVERED] != 0.0f &&
                        (s.deliveryType == 0 || s.deliveryType == 1);
    out[DO_HW_NEONATE_SOUNDS_ENABLED] = sounds ? 1.0f : 0.0f;
    out[DO_HW_NEONATE_SOUNDS_VOL] = sounds ? in[DI_NEONATE_SOUNDS_VOL] : 0.0f;
    out[DO_HW_NEONATE_SOUNDS] = sounds ? in[DI_NEONATE_SOUNDS] : 0.0f;
    out[DO_HW_SNDID_BREATH_HEAD] = in[DI_SNDID_BREATH_HEAD];

    // 6. Contraction window (minutes on the labour clock; TLASP_F in seconds).
    const float start = in[DI_CSTART_F], end = in[DI_CEND_F], now = in[DI_TLASP_F];
    // Trims both ends of the contraction by 0.15 minutes, or by a fifth of its length if that is
    // shorter. From minute 2 to 3 the margin is 0.15 and the window is open between 129 and 171
    // seconds; a half-minute contraction loses 0.1 minute at each end.
    const float margin = std::min(0.15f, 0.2f * (end - start));
    const bool open = in[DI_CAMPL_F] > 10.0f && (start + margin) * 60.0f < now && now < (end - margin) * 60.0f;
    const float pressure = std::round(in[DI_IUP_F]);
    bool speech = false;
    // A changed start counts as a new contraction even if the window never closed in between, so
    // the remaining time is computed afresh.
    if (open == s.contractionActive && sameFloat(start, s.contractionStart)) {
        if (open) {
            s.contractionRemaining = std::max(0.0f, s.contractionRemaining - step);
            speech = pressure >= 35.0f;
        }
    } else {
        s.contractionActive = open;
        s.contractionStart = start;
        if (open) {
            // Seconds left in the trimmed window: with an end at minute 3, a margin of 0.15 and
            // now at 130, 180 - 130 - 9 = 41. Later cycles count this down by the step.
            s.contractionRemaining = std::max(0.0f, end * 60.0f - now - 60.0f * margin);
            deliveryTrace("New contraction starting, remaining time: " + number(s.contractionRemaining));
            speech = pressure >= 35.0f;
        } else {
            s.contractionRemaining = 0.0f;
            deliveryTrace("End of contraction");
        }
    }
    out[DO_HW_UA_SPEECH] = speech ? 1.0f : 0.0f;
    // Depends on pressure alone, whereas speech also needs the open window. The pressure is
    // rounded first, so 34.5 already counts as 35.
    out[DO_HW_CONTRACTION] = pressure >= 35.0f ? 1.0f : 0.0f;

    // 7. Speech muting.
    if (in[DI_PM] >= 3.0f) s.speechMuteTimer = 10.0f;
    else if (s.speechMuteTimer > 0.0f) s.speechMuteTimer -= step;
    // The timer is reloaded to 10 as long as PM is at least 3, so muting lasts 10 more seconds of
    // patient time after it falls. This runs after both outputs were set and overrides them.
    if (in[DI_VTN] <= 1.0f || in[DI_TIN] <= 0.0f || in[DI_INTUBATION] != 0.0f || s.speechMuteTimer > 0.0f ||
        in[DI_MSEIZURES] != 0.0f) {
        out[DO_HW_UA_SPEECH] = 0.0f;
        out[DO_HW_SNDID_BREATH_HEAD] = 0.0f;
    }
    // Low saturation or pressure silences speech only; the breathing sound stays as decided above.
    if (in[DI_SAO2] < 50.0f || in[DI_MAP] < 60.0f) out[DO_HW_UA_SPEECH] = 0.0f;

    // 8. Cervix.
    out[DO_CERVIX_DILATION] = cervixDilationFromStation(x);

    if (!isPostpartum(x)) {
        // 9. Labour time.
        out[DO_HW_UTERUS_BOGGY] = 0.0f;
        out[DO_HW_UTERUS_REVERSION_LOCK] = 0.0f;
        out[DO_HW_UBLM] = 0.0f;
        if (in[DI_BABY_DELIVERED] == 0.0f && (s.deliveryType == 0 || s.deliveryType == 1)) {
            s.timeInLabour += step;
            // The output is in minutes but is rewritten only when the whole second changes. At
            // 90.4 seconds it may hold 90.0 / 60; it moves once the total reaches 91. The total
            // itself is kept in seconds and stops growing at delivery.
            if (saturatingTruncate(60.0f * out[DO_TIME_IN_LABOR]) != saturatingTruncate(s.timeInLabour))
                out[DO_TIME_IN_LABOR] = s.timeInLabour / 60.0f;
        }
    } else {
        // 10. Postpartum uterus.
        out[DO_HW_UBLM] = in[DI_UBLM];
        const float effect = in[DI_UT_MASSAGE_EFF];
        if (in[DI_UTERINE_STATE] != 1.0f) {
            // Leaving uterine state 1 clears the resolved flag and the massage history, so a later
            // return to it starts from a fully boggy uterus.
            out[DO_BOGGY_UTERUS_RESOLVED] = 0.0f;
            s.boggyValue = 0.0f;
            s.boggyStartSeconds = s.boggyStartMicros = 0;
        } else if (out[DO_BOGGY_UTERUS_RESOLVED] == 0.0f) {
            // Zero seconds means no effective compression is on record, so the value is held at 1
            // until the first one.
            if (s.boggyStartSeconds == 0) s.boggyValue = 1.0f;
            // The output doubles as a latch: it is set on the first cycle of a compression and
            // cleared below when the sensor lets go. Holding the compression therefore counts,
            // logs and reports once.
            if (in[DI_HW_MANEUVER_UT_COMPRESSION] != 0.0f && out[DO_UTERINE_COMPRESSION_MANEUVER] == 0.0f) {
                deliveryTrace("Uterine compression");
                deliveryUsage(x, "UTERINECOMPRESSION");
                out[DO_UTERINE_COMPRESSION_MANEUVER] = 1.0f;
                deliveryEvent(x, 19, -1, -1);
                if (effect == 1.0f || effect == 2.0f) {
                    // Each effective compression takes off a fifth, so five bring 1 down to about
                    // 0. Float steps may not land on zero exactly, hence the 0.01 threshold used
                    // below.
                    s.boggyValue = std::max(0.0f, s.boggyValue - 0.2f);
                    // Every effective compression restarts this time. It is real time, so the
                    // relapse delay does not scale with the patient's speed.
                    const int64_t wall = x.hooks->wallClockUs();
                    s.boggyStartSeconds = wall / 1000000;
                    s.boggyStartMicros = wall % 1000000;
                    deliveryTrace("Decrementing boggy value: " + number(s.boggyValue));
                }
            }
            // Massage resolves the uterus only with effect 1; the instructor's item resolves it at
            // any value. The resolved output then keeps this whole branch from running until the
            // uterine state changes.
            if ((s.boggyValue <= 0.01f && effect == 1.0f) || in[DI_RESOLVE_BOGGY_UT] != 0.0f) {
                deliveryTrace("Boggy uterus resolved");
                s.boggyValue = 0.0f;
                out[DO_BOGGY_UTERUS_RESOLVED] = 1.0f;
                deliveryEvent(x, 20, -1, -1);
            } else if (s.boggyStartSeconds != 0 && effect == 2.0f) {
                const int64_t since = x.hooks->wallClockUs() - (s.boggyStartSeconds * 1000000 + s.boggyStartMicros);
                // With effect 2 the improvement is temporary: more than 90 seconds after the last
                // compression the value returns to 1. Clearing the start also stops this from
                // firing again.
                if (since > 90000000) {
                    s.boggyStartSeconds = s.boggyStartMicros = 0;
                    s.boggyValue = 1.0f;
                    deliveryTrace("Boggy uterus back to 100%");
                }
            }
        }
        // Stands outside the branch above so that the latch is released even after the uterus was
        // resolved.
        if (in[DI_HW_MANEUVER_UT_COMPRESSION] == 0.0f) out[DO_UTERINE_COMPRESSION_MANEUVER] = 0.0f;
        out[DO_HW_UTERUS_BOGGY] =
            out[DO_BOGGY_UTERUS_RESOLVED] == 0.0f && s.boggyValue > 0.01f && in[DI_UTERINE_STATE] == 1.0f ? 1.0f
                                                                                                       : 0.0f;
        const float ut = in[DI_UTERINE_STATE];
        out[DO_HW_UTERUS_REVERSION_LOCK] = in[DI_REVERTABLE_UT] == 0.0f && (ut == 2.0f || ut == 3.0f) ? 1.0f : 0.0f;
    }

    // 11, 12. Complications.
    deliveryTractionStep(x);
    deliveryDystociaManoeuvres(x);

    // 13. States.
    out[DO_SHOULDER_DYSTOCIA_STATE] = s.shoulderDystocia ? 1.0f : 0.0f;
    // The state output follows the flag at any station, but the mechanism is told only beyond
    // station 14.1 on its own scale, which is clinical 9.1 for a vertex. Both come after the
    // complication steps so that they show this cycle's result.
    out[DO_HW_SHOULDERDYSTOCIA] = s.shoulderDystocia && s.station > 14.1f ? 1.0f : 0.0f;
    out[DO_ARRESTED_LABOR_STATE] = s.arrestedLabour ? 1.0f : 0.0f;
    out[DO_PATIENT_POSITION_DETECTED] = in[DI_HW_PATIENT_POSITION];

    // 14. Patient position.
    if (!sameFloat(in[DI_PATIENT_POSITION], s.lastPatientPosition)) {
        // Sends the new position and then the previous one, so the stored value may be replaced
        // only afterwards. It starts at 0 in each run, so a non-zero position is reported on the
        // first unpaused step.
        deliveryEvent(x, 18, saturatingTruncate(in[DI_PATIENT_POSITION]), saturatingTruncate(s.lastPatientPosition));
        s.lastPatientPosition = in[DI_PATIENT_POSITION];
        deliveryTrace("Patient position changed " + number(s.lastPatientPosition));
    }
}

// ---- the component ----------------------------------------------------------------------------

int32_t sendDeliveryEvent(SEControlComponent* c, int32_t code, int32_t value, int32_t val) {
    ORVASimulationEngine* engine = c != nullptr ? c->engine : nullptr;
    void* gs = engine != nullptr ? static_cast<void*>(getEngineGeneralService(engine)) : nullptr;
    if (gs == nullptr || c->io.sep == nullptr) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    // The source refers to this local array, which must therefore live until the send call
    // returns.
    const int32_t body[2] = {value, val};
    const SimEventSource source{static_cast<uint32_t>(c->io.sep->coreServiceId),
                                static_cast<uint32_t>(c->io.sep->patientId.load()), body};
    // The send sequence logs its own encoding and sending failures.
    return sendSESimulatorEvent(gs, code, &source);
}

SEControlComponent* createGNXDelivery() {
    auto* c = new (std::nothrow) SEControlComponent;
    if (c == nullptr) return nullptr;
    auto* p = new (std::nothrow) GNXDeliveryPrivate;
    // Either failure ends here; p may be null, which delete accepts. After this point the
    // component owns p through privateData.
    if (p == nullptr || initSEControlComponent(c) != 0) {
        delete p;
        delete c;
        return nullptr;
    }
    // A snapshot: later changes to the defaults do not reach this component, only
    // setGNXDeliveryHooks does.
    p->hooks = getGNXDeliveryDefaultHooks();
    c->privateData = p;
    c->setup = setupGNXDelivery;
    c->release = releaseGNXDelivery;
    c->threadProcedure = runGNXDelivery;
    return c;
}

int setupGNXDelivery(SEControlComponent* c, ORVASimulationEngine* engine) {
    if (c == nullptr || engine == nullptr) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    std::strncpy(c->displayName, SE_KIND_GNX_DELIVERY.name, sizeof c->displayName - 1);
    c->kind.code = SE_KIND_GNX_DELIVERY.code;
    std::strncpy(c->kind.name, SE_KIND_GNX_DELIVERY.name, sizeof c->kind.name - 1);
    c->engine = engine;
    const SEControlComponentDescriptor d{c->displayName, GNX_DELIVERY_INPUT_COUNT, GNX_DELIVERY_OUTPUT_COUNT,
                                         nullptr, nullptr, getORVASimulationEnginePatient(engine), c};
    if (initSEControlComponentIO(&c->io, &d) != 0) return -1;
    const int32_t id = addSEControlComponent(engine, &c->io);
    if (id == -1) {
        // The IO was already initialised, so it has to be released when the engine does not take
        // the component.
        releaseSEControlComponentIO(&c->io);
        return -1;
    }
    c->id = id;
    c->io.id = id;
    for (const char* alias : kGNXDeliveryInputAliases) {
        // The aliases must be added in array order, because the cycle addresses the values by enum
        // index. The first failure ends the set-up.
        if (addSEControlComponentInputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSEGNXDeliverySource) << "Error adding an input for " << c->displayName << ": " << alias;
            return -1;
        }
    }
    for (const char* alias : kGNXDeliveryOutputAliases) {
        if (addSEControlComponentOutputByAlias(c, alias) == -1) {
            CSLOG(seSetupFailureLevel(engine), kSEGNXDeliverySource) << "Error adding an output for " << c->displayName << ": " << alias;
            return -1;
        }
    }
    return 0;
}

int releaseGNXDelivery(SEControlComponent* c) {
    if (c == nullptr) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    // Frees the private record but not the component itself. Clearing the pointer makes the
    // accessors and run functions below return null or -1 instead of using freed memory.
    delete privateOf(c);
    c->privateData = nullptr;
    const int result = releaseSEControlComponentIO(&c->io);
    c->setup = nullptr;
    c->release = nullptr;
    c->threadProcedure = nullptr;
    return result;
}

int setGNXDeliveryHooks(SEControlComponent* c, const GNXDeliveryHooks* hooks) {
    GNXDeliveryPrivate* p = privateOf(c);
    if (p == nullptr || hooks == nullptr) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    // Null members are replaced by the standard services, so the cycle calls hooks without testing
    // them.
    p->hooks = completeHooks(*hooks);
    return 0;
}

DeliveryState* getGNXDeliveryState(SEControlComponent* c) {
    GNXDeliveryPrivate* p = privateOf(c);
    // Points into the private record, so it is valid only until the component is released.
    return p == nullptr ? nullptr : &p->state;
}

bool isGNXDeliveryMechanicsRun(SEControlComponent* c) {
    GNXDeliveryPrivate* p = privateOf(c);
    return p != nullptr && p->mechanics;
}

std::optional<DeliveryCycle> deliveryCycleOf(SEControlComponent* c) {
    GNXDeliveryPrivate* p = privateOf(c);
    // The cycle indexes both arrays by enum without bounds checks, so a component whose set-up
    // stopped halfway is turned away here.
    if (p == nullptr || c->io.sep == nullptr ||
        c->io.inputs.values.size() != static_cast<size_t>(GNX_DELIVERY_INPUT_COUNT) ||
        c->io.outputs.values.size() != static_cast<size_t>(GNX_DELIVERY_OUTPUT_COUNT))
        return std::nullopt;
    // A view on the component's own data, built anew for each step; what lasts between steps lives
    // in the private state.
    return DeliveryCycle{c, p->state, c->io.inputs.values.data(), c->io.outputs.values.data(), &p->hooks};
}

namespace {

void loadDeliverySettings(DeliveryCycle& x) {
    ORVAArray rows{};
    // If this or the load fails, the state stays zeroed. Presentation 0 then selects the run
    // without mechanics.
    if (initORVAArrayOf<ChildBirthSetting>(&rows, 24, 2) != 0) return;
    if (x.hooks->loadSettings(x.component->io.sep->patientId.load(), &rows) == 0) applyDeliverySettings(&x.s, &rows);
    freeORVAArray(&rows);
}

}  // namespace

int beginGNXDeliveryRun(SEControlComponent* c) {
    std::optional<DeliveryCycle> x = deliveryCycleOf(c);
    if (!x) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    // Clears the previous run's timers and latches; it must come before the settings are loaded
    // into the same record.
    x->s = DeliveryState{};
    loadDeliverySettings(*x);
    detachSEControlComponentIOProcessing(&c->io);
    // Decided once per run; each step follows this flag and does not look at the settings again.
    privateOf(c)->mechanics = x->s.deliveryType == 0 && (x->s.presentation == 1 || x->s.presentation == 2);
    if (privateOf(c)->mechanics) {
        beginDeliveryMechanics(*x);
        limitDeliveryCommands(*x);
    } else {
        float* out = x->out;
        // Set before the labour step below, because the cervix dilation is derived from the
        // station output.
        for (int32_t k : {DO_LB_DESCENT_TIME, DO_FETAL_STATION, DO_FETAL_DESCENT, DO_FETAL_ROTATION, DO_FETAL_POSITION})
            out[k] = GNX_NOT_APPLICABLE;
        out[DO_HW_TARGET_FETAL_STATION] = out[DO_HW_TARGET_FETAL_ROTATION] = 0.0f;
        out[DO_HW_DESCENT_RATE] = out[DO_HW_ROTATION_RATE] = 0.0f;
        out[DO_HW_UPPER_STATION] = -99.0f;
        out[DO_HW_LOWER_STATION] = 99.0f;
        out[DO_BABY_RELEASED] = x->s.deliveryType == 4 || x->s.deliveryType == 5 ? 1.0f : 0.0f;
        readDeliveryInputs(*x);
        // Without this the first step would span all patient time so far: at 600000 ms, labour
        // time would jump by 600 seconds.
        x->s.lastPatientTime = x->in[DI_PATIENT_TIME];
        deliveryLabourStep(*x);
    }
    writeSEControlComponentOutputs(&c->io);
    return 0;
}

int stepGNXDeliveryRun(SEControlComponent* c) {
    std::optional<DeliveryCycle> x = deliveryCycleOf(c);
    if (!x) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    // Inputs are read once, before either path, so the whole step works on one set of values, and
    // the outputs are written only when all are final.
    readDeliveryInputs(*x);
    if (privateOf(c)->mechanics) {
        stepDeliveryMechanics(*x);
        limitDeliveryCommands(*x);
    } else {
        deliveryLabourStep(*x);
    }
    writeSEControlComponentOutputs(&c->io);
    return 0;
}

int endGNXDeliveryRun(SEControlComponent* c) {
    std::optional<DeliveryCycle> x = deliveryCycleOf(c);
    if (!x) {
        CS_ARGCHECK_TRACE(kSEGNXDeliverySource);
        return -1;
    }
    float* out = x->out;
    // Everything is zeroed first, then the items for which 0 would look like a real station, angle
    // or position get the marker instead.
    std::fill(out, out + GNX_DELIVERY_OUTPUT_COUNT, 0.0f);
    for (int32_t k : {DO_LB_DESCENT_TIME, DO_FETAL_STATION, DO_FETAL_DESCENT, DO_FETAL_ROTATION, DO_FETAL_POSITION,
                      DO_CERVIX_DILATION})
        out[k] = GNX_NOT_APPLICABLE;
    // The run ends with the release command set, so it has to follow the general reset.
    out[DO_HW_RELEASE_BABY] = 1.0f;
    return writeSEControlComponentOutputs(&c->io);
}

void runGNXDelivery(SEControlComponent* c) {
    // A failed begin leaves without the closing reset, as there is no IO to write to.
    if (beginGNXDeliveryRun(c) != 0) return;
    // The sleep comes first because begin has already written a set of commands. A cleared flag is
    // noticed after the current sleep and one more step, and only then are the outputs reset.
    while (c->threadFlag.load() == 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(kCycleUs));
        stepGNXDeliveryRun(c);
    }
    endGNXDeliveryRun(c);
}
