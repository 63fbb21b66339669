// GNXDelivery's birth mechanics: the fetus's descent and rotation through the birth canal, the
// commands to the birthing mechanism, the release of the baby, and the complications the
// instructor requests (shoulder dystocia with its turtle sign, arrested labour).
//
// Stations are mechanism-station units (0 to 24) unless called clinical; angles are degrees in
// the mechanism's frame. Rates are per second of patient time.
#include "ORVASEGNXDeliveryCycle.h"

#include "CSLog.h"

#include <algorithm>
#include <cmath>

namespace {

// Each pass decides how far the fetus should descend and turn, writes that as target, rate, limit
// and lock outputs, and moves its own model of the fetus by the same commands.
// beginDeliveryMechanics sets the start position. After that limitDeliveryCommands trims the
// commands of the previous pass, and stepDeliveryMechanics clears the rates, runs the labour step,
// settles the release and, until a release is under way, calls labourMechanics for new commands.
// Flags in DeliveryState carry a complication from pass to pass, and the outputs are read back as
// memory too, so the order of the steps matters.
const char* const kSEGNXDeliveryMechanicsSource = "GNXDelivery";

constexpr float kMaxDescentRate = 4.0f;
constexpr float kMaxRotationRate = 35.0f;
constexpr float kMinDescentRate = 0.01f;
constexpr float kMinRotationRate = 0.05f;
constexpr float kApproachSeconds = 0.2f;
constexpr float kStationCeiling = 24.0f;
constexpr float kTractionDescentRate = 0.2f;
constexpr float kRetractionRate = -0.8000002f;
constexpr float kTurtleLow = 18.7f, kTurtleHigh = 19.7f;
// The stop at 19.2 lies inside the turtle window of 18.7 to 19.7, so a fetus held there can start
// the turtle sign.
constexpr float kDystociaStop = 19.2f, kDystociaTrigger = 18.2f;
// The held station lies just past the completion threshold on the way back, so a fetus retracting
// to 17.06 is sure to cross 17.1 and end the turtle sign.
constexpr float kTurtleComplete = 17.1f, kHeldStation = 17.06f;
constexpr float kDystociaUpper = 15.1f;
constexpr float kDescentTimeCeiling = 356400.0f;
constexpr float kRestitutionRate = 22.5f;
constexpr float kLockThreshold = 75.0f;
constexpr float kInternalBoost = 1.05f;
constexpr float kSignalLossStation = 19.5f;
constexpr float kTractionLockForce = 25.0f;
constexpr float kManoeuvreDisplayMs = 2000.0f;

float c2m(const DeliveryCycle& x, float clinical) { return clinicalToMechanismStation(x.s.presentation, clinical); }

// Ends the dystocia and asks for the release in one go. dystociaResolved stays set while the
// instructor's request does, which keeps labourMechanics from starting a second turtle sign.
void resolveDystocia(DeliveryCycle& x) {
    x.s.shoulderDystocia = false;
    x.s.dystociaResolved = true;
    deliveryEvent(x, 22, 0, -1);
    x.out[DO_HW_RELEASE_BABY] = 1.0f;
    deliveryTrace("Shoulder dystocia resolved, releasing the baby");
}

// Shrinks a rate so the remaining distance d is covered in no less than the approach time, with a
// minimum magnitude; no distance left stops it.
float approachRate(float rate, float d, float minimum) {
    // A rate of 0 would leave here as minus the minimum, so both callers skip zero rates.
    const float sign = rate > 0.0f ? 1.0f : -1.0f;
    if (d <= 0.0f) return 0.0f;
    // With 0.1 units left and a rate of 4, 0.1 / 0.2 gives 0.5, so the rate drops to 0.5.
    if (d / kApproachSeconds < std::fabs(rate)) rate = sign * d / kApproachSeconds;
    // Without the minimum the rate would shrink with the distance and the last stretch would take
    // ever longer.
    if (std::fabs(rate) < minimum) rate = sign * minimum;
    return rate;
}

// One pass of the labour mechanics (steps 1 to 14).
void labourMechanics(DeliveryCycle& x) {
    DeliveryState& s = x.s;
    float* in = x.in;
    float* out = x.out;
    // The input is per minute: 0.6 gives 0.01 units per second.
    const float r = in[DI_LB_DESCENT_RATE] / 60.0f;  // units per second
    const float alStation = c2m(x, in[DI_AL_STATION]);
    const float plus4 = c2m(x, 4.0f);

    // Clearing this re-arms the pause warning and permits the automatic release, which
    // stepDeliveryMechanics refuses while the flag is set. After the start or a pause, one pass of
    // these mechanics must therefore run first.
    s.pauseNoted = false;

    // 2. Arrested labour.
    if (in[DI_ARRESTED_LABOR] == 0.0f) {
        if (s.arrestedLabour) {
            deliveryTrace("Arrested labor resolved");
            s.arrestedLabour = false;
            deliveryEvent(x, 23, 0, -1);
        }
        // Withdrawing the request re-arms it. While the request stays set, this flag keeps an
        // arrest that was already resolved from starting again.
        s.arrestedLabourDone = false;
    } else if (!s.arrestedLabour && !s.arrestedLabourDone && alStation <= s.station && s.station < plus4) {
        s.arrestedLabour = true;
        deliveryEvent(x, 23, 1, -1);
        deliveryTrace("Arrested labor");
    }

    // 3. Turtle sign and shoulder dystocia.
    if (!s.turtleSign) {
        // The request is looked at only outside the turtle sign. If it is withdrawn during the
        // sign, the sign still runs to its end, and the dystocia that follows is cleared on the
        // next pass.
        if (in[DI_SHOULDER_DYSTOCIA] == 0.0f) {
            if (s.shoulderDystocia) {
                deliveryTrace("Instructor turned off shoulder dystocia.");
                s.shoulderDystocia = false;
                deliveryEvent(x, 22, 0, -1);
            }
            s.dystociaResolved = false;
        } else if (!s.shoulderDystocia && !s.dystociaResolved && s.station >= kTurtleLow && s.station <= kTurtleHigh) {
            deliveryTrace("Turtle sign starting");
            s.turtleSign = true;
            // Restitution comes before the retraction, because step 6 commands no descent or
            // retraction during the turtle sign until restitutionDone is set. Without a rotation
            // scheme nothing would ever set it, so it is set here at once.
            s.restitutionPending = true;
            if (s.rotationScheme == nullptr) s.restitutionDone = true;
        }
    } else if (s.restitutionDone && s.station <= kTurtleComplete) {
        deliveryTrace("Turtle sign completed");
        s.turtleSign = false;
        s.shoulderDystocia = true;
        s.dystociaResolved = false;
        deliveryEvent(x, 22, 1, -1);
        // Step 11 picks the side of the rotation lock from this angle, which stays fixed for the
        // whole dystocia.
        s.dystociaReferenceAngle = s.rotationScheme != nullptr ? s.rotationScheme->restitution : s.rotation;
    }

    // 4. Progress station.
    if (s.turtleSign || s.shoulderDystocia) {
        s.progressStation = kHeldStation;
    } else if (s.arrestedLabour) {
        s.progressStation = std::max(alStation, s.station);
    } else if (r > 0.0f) {
        if (in[DI_LABOR_PAUSED] == 0.0f) s.progressStation += s.stepSeconds * r;
    } else {
        // With no descent rate there is no schedule, so progress simply follows the fetus.
        s.progressStation = s.station;
    }

    // 5. Time to the automatic delivery.
    if (r > 0.0f) {
        // From progress 14 to a delivery station of 20 at 0.01 units per second is 600 seconds. A
        // fetus already past the station gives a negative time, which is shown as 0, and the
        // ceiling equals 99 hours.
        const float t = std::round((s.autoDeliveryStation - s.progressStation) / r);
        out[DO_LB_DESCENT_TIME] = std::max(0.0f, std::min(kDescentTimeCeiling, t));
    } else {
        out[DO_LB_DESCENT_TIME] = kDescentTimeCeiling;
    }

    // 6. Descent command: the fetus descends only during contractions (or under effective traction).
    if (!s.turtleSign) {
        if (s.arrestedLabour && s.tractionEffect > 0.0f) {
            // The target lies slightly past clinical +4 because deliveryTractionStep resolves the
            // arrest only when the station has reached +4.
            out[DO_HW_TARGET_FETAL_STATION] = plus4 + 0.04f;
            out[DO_HW_DESCENT_RATE] = kTractionDescentRate;
        } else if (s.contractionRemaining > 0.0f) {
            float target = s.progressStation;
            if (r > 0.0f) {
                // The target is where progress will stand when the contraction ends: progress 14
                // at 0.01 units per second with 40 seconds left gives 14.4. A dystocia, an arrest
                // or a paused labour adds nothing to it.
                if (!s.shoulderDystocia && !s.arrestedLabour && in[DI_LABOR_PAUSED] == 0.0f)
                    target = s.progressStation + s.contractionRemaining * r;
                if (in[DI_SHOULDER_DYSTOCIA] != 0.0f && !s.shoulderDystocia && !s.dystociaResolved && !s.turtleSign &&
                    target >= kDystociaTrigger) {
                    // A contraction that would end at 18.2 or beyond is extended to the stop, so
                    // the head reaches the turtle window instead of halting just short of it.
                    target = std::max(target, kDystociaStop);
                } else if (target >= s.autoDeliveryStation - 0.5f) {
                    // Near the end the contraction is made to carry the fetus through: with a
                    // delivery station of 20, a target of 19.6 becomes 20.5.
                    target = std::max(target, s.autoDeliveryStation + 0.5f);
                }
            }
            out[DO_HW_TARGET_FETAL_STATION] = target;
            // The fetus must cover its backlog within the contraction: 0.5 units behind with 40
            // seconds left needs 0.0125 per second, even if r is only 0.01. The branch condition
            // rules out a division by 0.
            const float wanted = std::max(r, (target - s.station) / s.contractionRemaining);
            // The rate stays positive even when the target lies behind the fetus. Step 13 then
            // finds the target already passed and leaves the station alone, so a contraction never
            // pulls the fetus back.
            out[DO_HW_DESCENT_RATE] = std::max(kMinDescentRate, std::min(0.5f, deliverySpeedFactor(x) * wanted));
        }
    } else if (s.restitutionDone) {
        out[DO_HW_TARGET_FETAL_STATION] = s.progressStation;
        out[DO_HW_DESCENT_RATE] = s.station > s.progressStation ? kRetractionRate : 0.0f;
    }

    // 7. Lower limit: the fetus waits at the arrest station or above the dystocia stop.
    if (!s.arrestedLabour && !s.arrestedLabourDone && in[DI_ARRESTED_LABOR] != 0.0f && s.station <= alStation + 1.0f) {
        // The limit is half a unit beyond the arrest station, so the fetus can cross that station,
        // which step 2 needs before it starts the arrest.
        out[DO_HW_LOWER_STATION] = alStation + 0.5f;
    } else if (!s.shoulderDystocia && !s.dystociaResolved && in[DI_SHOULDER_DYSTOCIA] != 0.0f &&
               s.station <= kTurtleHigh) {
        out[DO_HW_LOWER_STATION] = kDystociaStop;
    } else {
        out[DO_HW_LOWER_STATION] = 99.0f;
    }

    // 8. Upper limit: no more than 2 units back from the deepest station.
    if (!s.shoulderDystocia && !s.turtleSign) out[DO_HW_UPPER_STATION] = s.deepestStation - 2.0f;
    else out[DO_HW_UPPER_STATION] = in[DI_SD_RESOLUTION_TYPE] == 5.0f ? -99.0f : kDystociaUpper;

    // 9. Descent lock.
    if (in[DI_NECKT_AVERAGE] > kTractionLockForce) out[DO_HW_LOCK_DESCENT] = 4.0f;
    else if (s.turtleSign || s.contractionRemaining > 0.0f) out[DO_HW_LOCK_DESCENT] = 3.0f;
    else out[DO_HW_LOCK_DESCENT] = 1.0f;

    // 10. Rotation: internal rotation between clinical +1 and +4, then restitution.
    auto lock = [out](int32_t b) {
        out[DO_HW_LOCK_ROTATION] =
            static_cast<float>(combineRotationLock(saturatingTruncate(out[DO_HW_LOCK_ROTATION]), b));
    };
    if (s.presentation == 1 && s.rotationScheme != nullptr) {
        const RotationScheme& sc = *s.rotationScheme;
        if (!s.internalRotationDone) {
            // The scheme fixes the direction of turn. An angle that has gone past the internal
            // position is not turned back.
            const bool increasing = angleDifference(sc.internal, sc.start) >= 0.0f;
            if (s.station > c2m(x, 1.0f)) {
                const float g = angleDifference(sc.internal, s.rotation);
                // Reaching +4 ends the internal rotation whatever angle is left. It also keeps
                // plus4 - s.station above 0 for the division below.
                if (s.station >= plus4) {
                    deliveryTrace("Internal rotation completed.");
                    s.internalRotationDone = true;
                } else if (out[DO_HW_DESCENT_RATE] > 0.0f && std::fabs(g) > 1.0f &&
                           s.station < out[DO_HW_TARGET_FETAL_STATION] && (increasing ? g > 0.0f : g < 0.0f)) {
                    // The rotation left is spread over the descent left to clinical +4.
                    const float distance = std::min(plus4, out[DO_HW_TARGET_FETAL_STATION]) - s.station;
                    const float seconds = distance / out[DO_HW_DESCENT_RATE];
                    // Take +4 at 18, the station at 16, a target of 17, a descent rate of 0.1 and
                    // 45 degrees left. Half the descent falls in this command, so 22.5 degrees are
                    // spread over 10 seconds, or 2.25 per second. When the target reaches +4, the
                    // boost lets the turn finish slightly early.
                    float rate = seconds == 0.0f ? 0.0f : (g * distance / (plus4 - s.station)) / seconds;
                    if (out[DO_HW_TARGET_FETAL_STATION] >= plus4) rate *= kInternalBoost;
                    out[DO_HW_TARGET_FETAL_ROTATION] = sc.internal;
                    out[DO_HW_ROTATION_RATE] = rate;
                }
            }
            // Value 2 goes with an angle that has to grow and 1 with one that has to fall, the
            // same pairing as for the restitution.
            if (!s.internalRotationDone) lock(increasing ? 2 : 1);
        }
        // A second test rather than an else, so restitution can begin in the very pass that ends
        // the internal rotation.
        if (s.internalRotationDone) {
            const float g3 = angleDifference(sc.restitution, s.rotation);
            // Restitution starts at 18.7. The pending flag then keeps it going even if the fetus
            // slips back above that station.
            if (!s.restitutionDone && (s.restitutionPending || s.station >= kTurtleLow)) {
                if (std::fabs(g3) >= 1.0f) {
                    out[DO_HW_TARGET_FETAL_ROTATION] = sc.restitution;
                    // At this fixed rate a turn of 90 degrees takes 4 seconds.
                    out[DO_HW_ROTATION_RATE] = g3 > 0.0f ? kRestitutionRate : -kRestitutionRate;
                } else {
                    deliveryTrace("Restitution rotation completed.");
                    s.restitutionDone = true;
                    // A dystocia starting at this station has already set turtleSign in step 3 of
                    // the same pass, so the baby is not released ahead of it.
                    if (!s.turtleSign && !s.shoulderDystocia) {
                        out[DO_HW_RELEASE_BABY] = 1.0f;
                        deliveryTrace("... releasing the baby now that the restitution is done.");
                    }
                }
                s.restitutionPending = !s.restitutionDone;
            }
            if (std::fabs(g3) >= kLockThreshold) lock(g3 > 0.0f ? 2 : 1);
        }
    }

    // 11. Rotation lock during a shoulder dystocia.
    if (s.shoulderDystocia) {
        const float type = in[DI_SD_RESOLUTION_TYPE];
        const bool low = s.dystociaReferenceAngle <= 180.0f;
        // Types 4 and 5 lock the opposite side to type 3. With a reference angle of 90 they add 2
        // and type 3 adds 1; other types replace whatever step 10 had set.
        if (type == 4.0f || type == 5.0f) lock(low ? 2 : 1);
        else if (type == 3.0f) lock(low ? 1 : 2);
        else out[DO_HW_LOCK_ROTATION] = 3.0f;
    }

    // 12. Displayed station and rotation; a paused labour commands no motion.
    updateFetalStationOutputs(x);
    // Zero rates enter neither branch of step 13, so the modelled fetus stands still as well.
    if (in[DI_LABOR_PAUSED] != 0.0f) out[DO_HW_DESCENT_RATE] = out[DO_HW_ROTATION_RATE] = 0.0f;

    // 13. The fetus moves as commanded.
    const float dt = s.stepSeconds;
    const float rate = out[DO_HW_DESCENT_RATE];
    const float target = out[DO_HW_TARGET_FETAL_STATION];
    if (rate > 0.0f && s.station < target && s.station < out[DO_HW_LOWER_STATION]) {
        // The nearest bound wins: from 19.15 at 0.5 units per second, a step of 0.2 seconds would
        // give 19.25 but ends at the stop of 19.2.
        s.station = std::min({out[DO_HW_LOWER_STATION], target, s.station + dt * rate});
    } else if (rate < 0.0f && s.station > target && s.station > out[DO_HW_UPPER_STATION]) {
        s.station = std::max({out[DO_HW_UPPER_STATION], target, s.station + dt * rate});
    }
    const float turn = out[DO_HW_ROTATION_RATE];
    float d = angleDifference(out[DO_HW_TARGET_FETAL_ROTATION], s.rotation);
    if (turn > 0.0f) {
        // The sign of the rate decides the way round. Turning upwards with a difference of -170
        // becomes 190 degrees the long way, whereas -20 counts as already past the target and
        // causes no turn.
        if (d < -90.0f) d += 360.0f;
        if (d > 0.0f) s.rotation = normalizeAngle(s.rotation + std::min(dt * turn, d));
    } else if (turn < 0.0f) {
        if (d > 90.0f) d -= 360.0f;
        if (d < 0.0f) s.rotation = normalizeAngle(s.rotation + std::max(dt * turn, d));
    }
    // limitDeliveryCommands measures the remaining distance from these two inputs, so they must
    // hold the position just modelled.
    in[DI_HW_FETAL_ROTATION] = s.rotation;
    in[DI_HW_FETAL_STATION] = s.station;

    // 14.
    s.deepestStation = std::max(s.deepestStation, s.station);
}

}  // namespace

// Turns the measured traction into the effect that lets labourMechanics move an arrested fetus,
// and ends the arrest at clinical +4. It must see the arrest flag still set, as any other state
// clears the effect.
void deliveryTractionStep(DeliveryCycle& x) {
    DeliveryState& s = x.s;
    const float* in = x.in;
    if (!s.arrestedLabour) {
        s.tractionEffect = 0.0f;
        return;
    }
    if (s.contractionRemaining > 0.0f && in[DI_AL_TRACTION_EFF] != 0.0f) {
        // Enough traction sets the effect to 1. When the pull weakens it fades by the elapsed
        // seconds, so a lapse of under a second during a contraction does not stop the descent.
        s.tractionEffect = in[DI_NECKT_AVERAGE] >= in[DI_AL_TRACTION_VALUE]
                               ? 1.0f
                               : std::max(0.0f, s.tractionEffect - s.stepSeconds);
    } else {
        s.tractionEffect = 0.0f;
    }
    if (mechanismToClinicalStation(s.presentation, s.station) >= 4.0f) {
        x.out[DO_TRACTION_MANEUVER] = 1.0f;
        s.manoeuvreDisplayTimer = kManoeuvreDisplayMs;
        deliveryEvent(x, 21, saturatingTruncate(in[DI_NECKT_AVERAGE]), saturatingTruncate(in[DI_AL_TRACTION_VALUE]));
        s.arrestedLabour = false;
        // The request may still be set, and this flag stops step 2 from arresting the labour
        // again.
        s.arrestedLabourDone = true;
        deliveryEvent(x, 23, 0, -1);
        x.out[DO_HW_RELEASE_BABY] = 1.0f;
        deliveryTrace("AL is resolved, automatically releasing the baby from the grip");
    }
}

// Reports each manoeuvre once, when its input rises, by comparing it with the output that kept the
// previous value. Both are recorded whatever the resolution type, but only the matching one ends
// the dystocia.
void deliveryDystociaManoeuvres(DeliveryCycle& x) {
    if (!x.s.shoulderDystocia) return;
    const float* in = x.in;
    float* out = x.out;
    const float type = in[DI_SD_RESOLUTION_TYPE];
    if (in[DI_HW_MANEUVER_SUPRAPUBIC] != 0.0f && out[DO_SUPRAPUBIC_MANEUVER] == 0.0f) {
        deliveryTrace("Suprapubic pressure applied");
        deliveryUsage(x, "SUPRAPUBIC_PRESSURE");
        deliveryEvent(x, 14, -1, -1);
        if (type == 2.0f) resolveDystocia(x);
    }
    out[DO_SUPRAPUBIC_MANEUVER] = in[DI_HW_MANEUVER_SUPRAPUBIC];
    if (in[DI_HW_MANEUVER_MCR] != 0.0f && out[DO_MCROBERT_MANEUVER] == 0.0f) {
        deliveryTrace("Mc Robert manoeuver detected");
        deliveryUsage(x, "MCROBERT_MANOEUVER");
        deliveryEvent(x, 16, -1, 1);
        if (type == 1.0f) resolveDystocia(x);
    }
    out[DO_MCROBERT_MANEUVER] = in[DI_HW_MANEUVER_MCR];
}

void beginDeliveryMechanics(DeliveryCycle& x) {
    DeliveryState& s = x.s;
    float* out = x.out;
    std::fill(out, out + GNX_DELIVERY_OUTPUT_COUNT, 0.0f);
    const float s0 = std::max(0.0f, c2m(x, s.initialStation));
    // All three start equal, so the backward limit is measured from the true start. A start above
    // the scale is raised to 0.
    s.progressStation = s.station = s.deepestStation = s0;
    out[DO_HW_TARGET_FETAL_STATION] = s0;
    s.rotation = initialFetalAngle(&s);
    out[DO_HW_TARGET_FETAL_ROTATION] = s.rotation;
    for (int32_t k : {DO_LB_DESCENT_TIME, DO_FETAL_STATION, DO_FETAL_DESCENT, DO_FETAL_ROTATION, DO_FETAL_POSITION})
        out[k] = GNX_NOT_APPLICABLE;
    // Blocks an automatic release until labourMechanics has run once.
    s.pauseNoted = true;
    s.autoDeliveryStation = automaticDeliveryStation(&s);
    readDeliveryInputs(x);
    // Must follow the input read, so that elapsed time is counted from the start of this run.
    s.lastPatientTime = x.in[DI_PATIENT_TIME];
}

// Keeps the commands within the limits and slows them near the target. It works on the outputs of
// the previous pass and must run before stepDeliveryMechanics clears them.
void limitDeliveryCommands(DeliveryCycle& x) {
    const float* in = x.in;
    float* out = x.out;
    float& rate = out[DO_HW_DESCENT_RATE];
    if (rate != 0.0f) {
        float& target = out[DO_HW_TARGET_FETAL_STATION];
        // The upper limit is applied last and so wins if the two limits conflict.
        target = std::max(out[DO_HW_UPPER_STATION], std::min({target, out[DO_HW_LOWER_STATION], kStationCeiling}));
        rate = std::max(-kMaxDescentRate, std::min(kMaxDescentRate, rate));
        // Distance is counted in the direction of motion. A fetus already past its target gives a
        // negative value, and approachRate then stops it.
        const float d = rate > 0.0f ? target - in[DI_HW_FETAL_STATION] : in[DI_HW_FETAL_STATION] - target;
        rate = approachRate(rate, d, kMinDescentRate);
    }
    float& turn = out[DO_HW_ROTATION_RATE];
    if (turn != 0.0f) {
        turn = std::max(-kMaxRotationRate, std::min(kMaxRotationRate, turn));
        const float d = std::fabs(angleDifference(out[DO_HW_TARGET_FETAL_ROTATION], in[DI_HW_FETAL_ROTATION]));
        turn = approachRate(turn, d, kMinRotationRate);
    }
}

void stepDeliveryMechanics(DeliveryCycle& x) {
    DeliveryState& s = x.s;
    float* in = x.in;
    float* out = x.out;

    // 3. Breech deliveries have neither complication.
    if (s.presentation != 1) in[DI_SHOULDER_DYSTOCIA] = in[DI_ARRESTED_LABOR] = 0.0f;

    // 4. Manoeuvre display time (ms), counted while the labour runs.
    if (s.manoeuvreDisplayTimer > 0.0f && !s.paused) {
        // Each pass takes off 100, so a display time of 2000 lasts 20 passes.
        s.manoeuvreDisplayTimer -= 100.0f;
        if (s.manoeuvreDisplayTimer <= 0.0f) {
            out[DO_SHOULDER_ROTATION_MANEUVER] = out[DO_TRACTION_MANEUVER] = 0.0f;
            s.manoeuvreDisplayTimer = 0.0f;
        }
    }

    // 5. Commands start from rest each cycle.
    out[DO_HW_DESCENT_RATE] = out[DO_HW_ROTATION_RATE] = 0.0f;
    out[DO_HW_LOCK_DESCENT] = out[DO_HW_LOCK_ROTATION] = 0.0f;
    // Both values lie outside the 0 to 24 scale and so mean no limit. The targets are not reset,
    // but with zero rates they move nothing.
    out[DO_HW_UPPER_STATION] = -99.0f;
    out[DO_HW_LOWER_STATION] = 99.0f;

    // 6.
    deliveryLabourStep(x);

    // 7.
    if (s.paused) {
        // Leaving here skips the release and the mechanics while the rates are already 0. The flag
        // limits the warning to one for each pause.
        if (!s.pauseNoted) {
            s.pauseNoted = true;
            CSLOG(com_kelmo::CSLOG_WARNING, kSEGNXDeliveryMechanicsSource) << "Delivery control: SCE is paused...";
        }
        return;
    }

    // 7.1 Extraction of the posterior arm ends a shoulder dystocia.
    if (s.shoulderDystocia && in[DI_EXTRACT_POSTERIOR_ARM] != 0.0f && out[DO_BABY_RELEASED] == 0.0f &&
        out[DO_HW_RELEASE_BABY] == 0.0f) {
        deliveryTrace("Extraction of posterior arm detected");
        out[DO_EXTRACT_POST_ARM_MANEUVER] = 1.0f;
        deliveryEvent(x, 25, -1, -1);
        // This sets the release output, so 7.2 is passed over and 7.3 handles the release in the
        // same pass.
        resolveDystocia(x);
    }

    // 7.2 Manual release.
    if (in[DI_MANUAL_RELEASE_BABY] != 0.0f && out[DO_BABY_RELEASED] == 0.0f && out[DO_HW_RELEASE_BABY] == 0.0f) {
        out[DO_HW_RELEASE_BABY] = 1.0f;
        // Only chooses the event reported once the baby is free, 26 instead of 24.
        s.manualRelease = true;
    }

    // 7.3 Release: asked of the mechanism, complete once it no longer grips the baby.
    if (out[DO_BABY_RELEASED] == 0.0f) {
        const bool rotated = s.rotationScheme == nullptr || s.restitutionDone || s.presentation != 1;
        const bool deep = s.autoDeliveryStation <= in[DI_HW_FETAL_STATION] || in[DI_HW_STATION_LIMIT] == 2.0f ||
                          s.autoDeliveryStation <= s.station;
        // Both the schedule and the fetus must have reached the delivery station. A fetus pushed
        // ahead of its progress station is not released automatically.
        const bool automatic =
            !s.pauseNoted && !s.shoulderDystocia && rotated && s.autoDeliveryStation <= s.progressStation && deep;
        if (out[DO_HW_RELEASE_BABY] != 0.0f || automatic) {
            updateFetalStationOutputs(x);
            if (out[DO_HW_RELEASE_BABY] == 0.0f) deliveryTrace("Automatic delivery the baby reaching requested station");
            if (in[DI_HW_BABY_GRIPPED] == 0.0f) {
                deliveryTrace("Baby is released");
                out[DO_HW_RELEASE_BABY] = 0.0f;
                out[DO_BABY_RELEASED] = 1.0f;
                deliveryUsage(x, "DELIVERY");
                deliveryEvent(x, s.manualRelease ? 26 : 24, -1, -1);
            } else {
                // The request stays set, which brings the next pass back into this block until the
                // grip is gone. DO_BABY_RELEASED then closes the block for good.
                out[DO_HW_RELEASE_BABY] = 1.0f;
            }
        }
    }

    // 7.4
    const bool delivered = in[DI_BABY_DELIVERED] != 0.0f || in[DI_PATIENT_IN_POSTPARTUM] != 0.0f;
    if (delivered) {
        for (int32_t k : {DO_FETAL_STATION, DO_FETAL_DESCENT, DO_FETAL_ROTATION, DO_FETAL_POSITION})
            out[k] = GNX_NOT_APPLICABLE;
    }

    // 7.5 Fetal heart signal.
    const bool lost = delivered || s.station > kSignalLossStation || out[DO_BABY_RELEASED] != 0.0f;
    if (lost != (out[DO_FHR_HW_PROBE_SIGNAL_LOST] != 0.0f)) deliveryTrace("Losing FHR signal");
    out[DO_FHR_HW_PROBE_SIGNAL_LOST] = lost ? 100.0f : 0.0f;

    // 7.6
    if (out[DO_HW_RELEASE_BABY] == 0.0f && out[DO_BABY_RELEASED] == 0.0f && !delivered) labourMechanics(x);
    else out[DO_LB_DESCENT_TIME] = 0.0f;
}
