// The delivery thread's cycle: what the labour step (ORVASEGNXDelivery.cpp) and the birth
// mechanics (ORVASEGNXDeliveryMechanics.cpp) share. Everything here runs on the delivery thread
// (or a test in its place) only; the state is private to it.
#pragma once

#include "ORVASEGNXDelivery.h"

#include <optional>
#include <string>

struct GNXDeliveryPrivate {
    DeliveryState state{};
    GNXDeliveryHooks hooks{};
    bool mechanics = false;  // the cycle chosen at the start of the run
};

// One cycle's view of the component: its state, input and output values (49 and 41) and hooks.
struct DeliveryCycle {
    SEControlComponent* component;
    DeliveryState& s;
    float* in;
    float* out;
    const GNXDeliveryHooks* hooks;
};
// The view, or nothing when the component has no state or its arrays are not complete.
std::optional<DeliveryCycle> deliveryCycleOf(SEControlComponent* component);

void deliveryTrace(const std::string& text);
void deliveryEvent(DeliveryCycle& x, int32_t code, int32_t value, int32_t val);
void deliveryUsage(DeliveryCycle& x, const char* item);
bool isPostpartum(const DeliveryCycle& x);
float cervixDilationFromStation(const DeliveryCycle& x);
void updateFetalStationOutputs(DeliveryCycle& x);
float deliverySpeedFactor(const DeliveryCycle& x);
// Reads the inputs from the SE patient; values that are not finite read as 0.
void readDeliveryInputs(DeliveryCycle& x);
void deliveryLabourStep(DeliveryCycle& x);

// Birth mechanics.
void deliveryTractionStep(DeliveryCycle& x);       // step 11 of the labour step
void deliveryDystociaManoeuvres(DeliveryCycle& x);  // step 12 of the labour step
void beginDeliveryMechanics(DeliveryCycle& x);     // the cycle's start (reads the inputs once)
void limitDeliveryCommands(DeliveryCycle& x);      // the cycle's first step, before the write
void stepDeliveryMechanics(DeliveryCycle& x);      // after the sleep and the input read
