// The scenario engine's way to its patients inside the running core service: the engine's data
// sessions are sessions of the "Scenario Engine" gateway (kind 16), its subscriptions,
// publications, value changes and drugs go through the core service's gateway calls, and its
// reads look at the session's engine agent.
#pragma once
#include "ScenarioEngine.h"

// The gateway over `coreService` (its context). The core service must outlive the engine.
ScenarioPatientGateway scenarioCoreServiceGateway(ORVACoreService* coreService);

// The list forms of the core service's gateway calls, as the core data manager reads them.
// Subscription request {period us, batch duration us, name}; result {id, period, batch, value,
// name}.
struct ScenarioSubscribeItem {
    int32_t periodUs;
    int32_t batchDurationUs;
    char name[SCENARIO_VARIABLE_SIZE];
};
struct ScenarioSubscribeResult {
    int32_t id;
    int32_t periodUs;
    int32_t batchDurationUs;
    float value;
    char name[SCENARIO_VARIABLE_SIZE];
};
// Publication request {period, name}; result {id, period, value, name}.
struct ScenarioPublishItem {
    int32_t periodUs;
    char name[SCENARIO_VARIABLE_SIZE];
};
struct ScenarioPublishResult {
    int32_t id;
    int32_t periodUs;
    float value;
    char name[SCENARIO_VARIABLE_SIZE];
};
// One change {id, value} (SET forms) or {id, value, duration ms} (ONSET forms).
struct ScenarioChangeItem {
    int32_t id;
    float value;
};
struct ScenarioOnsetItem {
    int32_t id;
    float value;
    int32_t durationMs;
};
// The drug request: kind 0 (one drug), route 0 bolus, 1 infusion, 2 infusion by weight, 3 bolus
// by weight, the dose and the drug's name.
struct ScenarioDrugRequest {
    int32_t kind;
    int32_t route;
    float dose;
    const char* name;
};
