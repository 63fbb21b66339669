// Parsing a serialized scenario (a scenario's load or open) and validating and converting one
// scenario event, as the log engine and the core data manager do for every event.
#include "ScenarioEventConversion.h"
#include "ScenarioForm.h"
#include "ScenarioProtocol.h"
#include "ScenarioTestSupport.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Ignores its arguments and returns 0. It fills both callbacks of the service in
// BM_PopulateScenario, so the timing holds no real variable binding.
int bindNothing(void*, const char*, int32_t) { return 0; }

// `states` states of four events (one a medical condition with three commands) and two
// transitions each.
scetest::FormBuilder scenarioOf(int states) {
    scetest::FormBuilder f;
    f.scenario(static_cast<uint32_t>(states));
    for (int s = 0; s < states; ++s) {
        // Wraps round: with 20 states, state 19 leads to "State 0"; with one state, (0 + 1) % 1 =
        // 0 leads back to itself.
        const std::string next = "State " + std::to_string((s + 1) % states);
        // The counts go in ahead of the content and must match it: 4 is the three statements and
        // the medical tag below, 2 the transitions.
        f.state("State " + std::to_string(s), 4, 2);
        f.tag(SCENARIO_KIND_STATEMENT).set("HR", 80.0f + s);
        f.tag(SCENARIO_KIND_STATEMENT).onset("SBP", 100.0f, 30.0f);
        f.tag(SCENARIO_KIND_STATEMENT).increment("counter");
        // The 3 claims the next three tags as this condition's commands, which is why they are
        // left out of the state's count of 4.
        f.tag(SCENARIO_KIND_MEDICAL).text("Hypoxia").valueInt(s).word(3);
        f.tag(SCENARIO_KIND_STATEMENT).set("SAO2", 85.0f, SCENARIO_MODE_OVERRIDE);
        f.tag(SCENARIO_KIND_STATEMENT).set("RR", 30.0f);
        f.tag(SCENARIO_KIND_STATEMENT).drug(OPERATOR_BOLUS, "Adrenaline", 0, 1.0f);
        f.transition(COMPARE_GREATER, SCENARIO_NATURE_PATIENT, "HR", 120.0f, next, "");
        f.transition(COMPARE_GREATER_EQUAL, SCENARIO_NATURE_CUSTOM, "counter", 3.0f, next, "State 0");
    }
    return f;
}

void BM_PopulateScenario(benchmark::State& state) {
    scetest::FormBuilder f = scenarioOf(static_cast<int>(state.range(0)));
    ScenarioForm form = scetest::formOf(f.bytes());
    ScenarioVariableService service{nullptr, bindNothing, bindNothing};
    for (auto _ : state) {
        Scenario* scenario = new Scenario{};
        // The result must equal the number of states built. SkipWithError doesn't leave the loop
        // body, so the scenario is still freed below.
        if (populateScenario(&service, &form, 1, scenario) != state.range(0)) state.SkipWithError("refused");
        freeScenarioContents(scenario);
        delete scenario;
    }
    // Scales by the form's size, so the throughput of 1, 20 and 200 states can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_PopulateScenario)->Arg(1)->Arg(20)->Arg(200);

void BM_CustomVariableEvent(benchmark::State& state) {
    // Header, then {reference, count 4} and four {value, name[32]} entries, big-endian.
    std::vector<uint8_t> message{4, 127, 0, 12, 0, 0, 0, 0};
    auto word = [&](uint32_t v) {
        // Most significant byte first: 0x102 is appended as 00 00 01 02.
        for (int i = 3; i >= 0; --i) message.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    word(0x102);
    // Must equal the number of entries the loop below appends; the message then has 8 + 8 + 4 * 36
    // = 160 bytes.
    word(4);
    for (int i = 0; i < 4; ++i) {
        // 1.5 as the bits of an IEEE 754 float.
        word(0x3FC00000);
        std::string name = "custom" + std::to_string(i);
        // Pads the name with NULs to its fixed width: "custom0" is 7 characters and 25 NULs.
        name.resize(32, '\0');
        message.insert(message.end(), name.begin(), name.end());
    }
    std::vector<uint8_t> work(message.size());
    ORVAArray entries{};
    initORVAArrayOf<SceCustomVariableEntry>(&entries, 8, 8);
    for (auto _ : state) {
        // The validator gets a writable buffer, so each iteration starts from a fresh copy of the
        // message; the copy is part of the measured time.
        std::memcpy(work.data(), message.data(), message.size());
        ORVADataXBarMessage m{nullptr, work.data(), static_cast<int32_t>(work.size())};
        if (validateSceCustomVariableEvent(nullptr, &m, 0) < 0) state.SkipWithError("refused");
        // The array is shared by all iterations, so it is emptied before each decode and released
        // once after the loop.
        entries.clear(&entries);
        SceCustomVariableRecord record{0, 0, &entries};
        if (decodeSceEvent12(&m, &record) != 0) state.SkipWithError("not converted");
        benchmark::DoNotOptimize(record.scenarioRef);
    }
    freeORVAArray(&entries);
}
BENCHMARK(BM_CustomVariableEvent);

}  // namespace
