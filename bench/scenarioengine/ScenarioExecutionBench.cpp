// What a running scenario costs between its waits: one evaluation of a state's transitions (a
// patient variable read through the data session, a custom variable, the STATE_TIME rounding),
// as the execution thread does at least once a second and on every new patient data.
#include "ScenarioEngineSupport.h"
#include "ScenarioTestSupport.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int32_t kPatient = 7;

void BM_EvaluateStateTransitions(benchmark::State& state) {
    scetest::RecordingGateway gateway;
    ScenarioEngine* engine = allocScenarioEngine();
    const ScenarioPatientGateway g = gateway.gateway();
    setupScenarioEngine(engine, 1 << 16, &g);
    addScenarioPatient(engine, kPatient);

    scetest::FormBuilder f;
    f.scenario(1);
    f.state("Watch", 0, 3);
    f.transition(COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "HR", 120.0f, "Watch", "");
    f.transition(COMPARE_GREATER_EQUAL, SCENARIO_NATURE_CUSTOM, "counter", 3.0f, "Watch", "");
    f.transition(COMPARE_EQUAL, SCENARIO_NATURE_CUSTOM, "STATE_TIME", 600.0f, "Watch", "");
    const ScenarioForm form = scetest::formOf(f.bytes());
    Scenario* scenario = new Scenario{};
    if (populateScenario(&engine->variableService, &form, kPatient, scenario) != 1) {
        state.SkipWithError("refused");
    } else {
        gateway.setValue("HR", 80.0f);
        scenario->stateTime = 12345.0f;
        char target[SCENARIO_NAME_SIZE];
        const ScenarioState& watch = scenario->states[0];
        for (auto _ : state) {
            int moves = 0;
            for (int32_t t = 0; t < watch.transitionCount; ++t) {
                moves += evaluateScenarioTransition(engine, scenario, &watch.transitions[t], target, kPatient);
            }
            if (moves != 0) state.SkipWithError("a transition held");
            benchmark::DoNotOptimize(moves);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * watch.transitionCount);
    }
    freeScenarioContents(scenario);
    delete scenario;
    freeScenarioEngine(engine);
}
BENCHMARK(BM_EvaluateStateTransitions);

}  // namespace
