#include "ScenarioRecords.h"
#include "ScenarioTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(ScenarioRecords, ReferencesPackKindStateObjectAndChild) {
    EXPECT_EQ(makeScenarioRef(SCENARIO_KIND_STATE, 3, 0, 0), 0x08030000u);
    EXPECT_EQ(makeScenarioRef(SCENARIO_KIND_MEDICAL, 1, 2, 0), 0x0A010200u);
    EXPECT_EQ(makeScenarioRef(SCENARIO_KIND_STATEMENT, 255, 255, 255), 0x06FFFFFFu);
    constexpr uint32_t ref = makeScenarioRef(SCENARIO_KIND_TRANSITION, 4, 9, 0);
    EXPECT_EQ(scenarioRefKind(ref), 7u);
    EXPECT_EQ(scenarioRefState(ref), 4u);
    EXPECT_EQ(scenarioRefObject(ref), 9u);
    EXPECT_EQ(scenarioRefChild(ref), 0u);
    // A number beyond 8 bits never spills into the kind.
    EXPECT_EQ(scenarioRefKind(makeScenarioRef(SCENARIO_KIND_STATE, 256, 0, 0)), 8u);
    // (open counter << 8) | the core-service id shifted left 16.
    EXPECT_EQ(makeScenarioReference(2, 5 << 16), 0x00050200);
}

TEST(ScenarioRecords, StatusCodeFollowsTheFlagsInOrder) {
    struct Case {
        int32_t completed, started, paused, currentState, idle, expected;
    };
    const Case cases[] = {
        {1, 1, 0, 3, 0, SCENARIO_STATUS_ENDED},    // completed wins even while started
        {2, 0, 0, 0, 0, SCENARIO_STATUS_OTHER},    // any other non-zero completed
        {0, 0, 0, 0, 0, SCENARIO_STATUS_OPENED},   // opened, never started
        {0, 1, 0, 0, 0, SCENARIO_STATUS_RUNNING},
        {0, 1, 0, 2, 1, SCENARIO_STATUS_RUNNING},  // out of work (idle) still reports running
        {0, 1, 1, 2, 0, SCENARIO_STATUS_PAUSED},
        {0, 0, 0, 2, 0, SCENARIO_STATUS_OTHER},    // stopped after moving on
        {0, 1, 2, 0, 0, SCENARIO_STATUS_OTHER},
    };
    for (const Case& c : cases) {
        scetest::OwnedScenario sc;
        sc->completed = c.completed;
        sc->started = c.started;
        sc->ScenarioHasPaused = c.paused;
        sc->currentState = c.currentState;
        sc->idle = c.idle;
        EXPECT_EQ(scenarioStatusCode(sc.get()), c.expected)
            << c.completed << " " << c.started << " " << c.paused << " " << c.currentState;
    }
    EXPECT_EQ(scenarioStatusCode(nullptr), SCENARIO_STATUS_OTHER);
}

TEST(ScenarioRecords, CapacitiesFollowTheBlockRules) {
    EXPECT_EQ(scenarioLoadCapacity(0, SCENARIO_STATE_BLOCK), 16);
    EXPECT_EQ(scenarioLoadCapacity(15, SCENARIO_STATE_BLOCK), 16);
    EXPECT_EQ(scenarioLoadCapacity(16, SCENARIO_STATE_BLOCK), 32);
    EXPECT_EQ(scenarioLoadCapacity(33, SCENARIO_EVENT_BLOCK), 64);
    EXPECT_EQ(scenarioLoadCapacity(-1, SCENARIO_EVENT_BLOCK), -1);

    // Events of a state: loaded with 33 (capacity 64); deleting the 33rd shrinks to exactly 32,
    // deleting the 32nd keeps 32; adding at 31 keeps it, adding at 32 grows by one block.
    void* events = std::calloc(64, sizeof(ScenarioEvent));
    int32_t capacity = 64;
    ASSERT_EQ(shrinkScenarioArray(&events, &capacity, 32, SCENARIO_EVENT_BLOCK, sizeof(ScenarioEvent)), 0);
    EXPECT_EQ(capacity, 32);
    ASSERT_EQ(shrinkScenarioArray(&events, &capacity, 31, SCENARIO_EVENT_BLOCK, sizeof(ScenarioEvent)), 0);
    EXPECT_EQ(capacity, 32);
    ASSERT_EQ(growScenarioArray(&events, &capacity, 31, SCENARIO_EVENT_BLOCK, sizeof(ScenarioEvent)), 0);
    EXPECT_EQ(capacity, 32);
    ASSERT_EQ(growScenarioArray(&events, &capacity, 32, SCENARIO_EVENT_BLOCK, sizeof(ScenarioEvent)), 0);
    EXPECT_EQ(capacity, 64);
    // The new block is zero-filled.
    const auto* grown = static_cast<const ScenarioEvent*>(events);
    EXPECT_EQ(grown[63].ref, 0u);
    EXPECT_EQ(grown[63].children, nullptr);
    std::free(events);

    // An empty array grows from nothing; a freshly loaded one (count 16, capacity 32) needs no
    // new block for its 17th element.
    void* states = nullptr;
    capacity = 0;
    ASSERT_EQ(growScenarioArray(&states, &capacity, 0, SCENARIO_STATE_BLOCK, sizeof(ScenarioState)), 0);
    EXPECT_EQ(capacity, 16);
    std::free(states);
    states = std::calloc(32, sizeof(ScenarioState));
    capacity = 32;
    ASSERT_EQ(growScenarioArray(&states, &capacity, 16, SCENARIO_STATE_BLOCK, sizeof(ScenarioState)), 0);
    EXPECT_EQ(capacity, 32);
    std::free(states);
    EXPECT_EQ(growScenarioArray(nullptr, &capacity, 0, 16, 8), -1);
}

TEST(ScenarioRecords, FreeingReleasesEveryArrayAndNothingForAChildlessEvent) {
    ScenarioEvent plain{};
    plain.statement.op = OPERATOR_SET;
    freeScenarioEvent(&plain);  // no children: nothing released, nothing touched
    EXPECT_EQ(plain.statement.op, OPERATOR_SET);

    // A hand-built scenario with a medical-condition event; ASan reports any leak or double free.
    auto* sc = new Scenario{};
    ASSERT_EQ(initORVARecursiveMutex(&sc->mFlagExecuteMutex), 0);
    ASSERT_EQ(initORVAEvent(&sc->wakeEvent), 0);
    sc->stateCapacity = 16;
    sc->states = static_cast<ScenarioState*>(std::calloc(16, sizeof(ScenarioState)));
    clearScenarioStateCounts(sc);
    ScenarioState& state = sc->states[0];
    state.eventCapacity = 32;
    state.events = static_cast<ScenarioEvent*>(std::calloc(32, sizeof(ScenarioEvent)));
    state.eventExecuted = static_cast<int32_t*>(std::calloc(32, sizeof(int32_t)));
    state.transitionCapacity = 16;
    state.transitions = static_cast<ScenarioTransition*>(std::calloc(16, sizeof(ScenarioTransition)));
    ScenarioEvent& medical = state.events[3];
    medical.childCount = 2;
    medical.children = static_cast<ScenarioEvent*>(std::calloc(2, sizeof(ScenarioEvent)));
    medical.childExecuted = static_cast<int32_t*>(std::calloc(2, sizeof(int32_t)));
    sc->customCount = 1;
    sc->customVariables = static_cast<ScenarioCustomVariable*>(std::calloc(1, sizeof(ScenarioCustomVariable)));
    sc->stateCount = 1;

    freeScenarioContents(sc);
    EXPECT_EQ(sc->states, nullptr);
    EXPECT_EQ(sc->customVariables, nullptr);
    EXPECT_EQ(sc->mFlagExecuteMutex, nullptr);
    freeScenarioContents(sc);  // a second release finds nothing to free
    delete sc;
}

TEST(ScenarioRecords, FieldHelpersStopAtTheFieldEnd) {
    char a[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no terminator
    char b[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    char c[8] = "abc";
    EXPECT_EQ(scenarioFieldLength(a, sizeof a), 8u);
    EXPECT_EQ(scenarioFieldLength(c, sizeof c), 3u);
    EXPECT_TRUE(scenarioFieldEquals(a, b, sizeof a));
    EXPECT_FALSE(scenarioFieldEquals(a, c, sizeof a));
    EXPECT_FALSE(scenarioFieldEquals(nullptr, c, sizeof c));
}
