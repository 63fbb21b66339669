// Control components on an attached engine: the IO framework, the component array, the module
// table and its compilation, the pass-through controls and the counter's usage rows.
#include "CSLog.h"
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "ORVASEControlComponentEntrance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace setest;

namespace {

// One call of the input callback. The index counts the component's inputs from 0 in the order they
// were added, so with HR added first, index 0 means HR.
struct Call {
    int32_t index;
    int32_t sepId;
    float value;
};
// Shared by the tests of this file, so a test clears it before the part it measures. It has no
// lock: when the array thread is the one calling record, read it after that thread was stopped.
std::vector<Call> g_calls;
int record(SEControlComponentIO*, int32_t index, int32_t sepId, float value) {
    g_calls.push_back({index, sepId, value});
    return 0;
}

// A component of no product: two inputs, two outputs, recording its input changes.
struct TestComponent {
    // Allocated here and not deleted by this struct. A component added to the engine's array is
    // freed by the array at detach; one the array refused stays with the test, which must call
    // freeSEControlComponent.
    SEControlComponent* c = new SEControlComponent;
    TestComponent(EngineFixture& f, const char* name) {
        initSEControlComponent(c);
        std::strncpy(c->displayName, name, sizeof c->displayName - 1);
        c->engine = f.engine;
        // The counts of 2 are no upper limit: the first test goes on to fill the inputs up to
        // SE_COMPONENT_MAX_INPUTS. The name is passed as the component's own buffer, so it has to
        // be copied in before this line.
        const SEControlComponentDescriptor d{c->displayName, 2, 2, record, nullptr, f.sep, c};
        initSEControlComponentIO(&c->io, &d);
        // Captures nothing and reaches the IO sets through its argument. A TestComponent is
        // destroyed before the fixture declared ahead of it, so a hook that used the TestComponent
        // could run after it is gone.
        c->release = [](SEControlComponent* x) { return releaseSEControlComponentIO(&x->io); };
    }
};

float item(EngineFixture& f, const char* name, int32_t* flag = nullptr) { return f.item(name, flag); }

}  // namespace

TEST(ControlComponentFramework, InputsOutputsAndTheirWriters) {
    EngineFixture f;
    ASSERT_EQ(f.attach(), 0);
    TestComponent t(f, "Test Control");
    ASSERT_GE(addSEControlComponent(f.engine, &t.c->io), 0);

    // An output of kind 48 starts at 0 in the set and in the patient.
    f.write("HW_FLUSH", 5.0f);
    // Adding returns the new number of inputs, 1 and then 2, while the callback, the forced query
    // and the output writer count positions from 0.
    EXPECT_EQ(addSEControlComponentInputByAlias(t.c, "HR"), 1);
    EXPECT_EQ(addSEControlComponentInputByAlias(t.c, "MAP"), 2);
    EXPECT_EQ(addSEControlComponentOutputByAlias(t.c, "HW_FLUSH"), 1);
    EXPECT_EQ(addSEControlComponentOutputByAlias(t.c, "HW_PATSPEED"), 2);
    EXPECT_EQ(getSEControlComponentOutputValues(&t.c->io)[0], 0.0f);
    // The 5 written before the output was added gives this check its meaning: the 0 comes from
    // adding the output, not from an item that was 0 anyway.
    EXPECT_EQ(item(f, "HW_FLUSH"), 0.0f);
    // A new input holds 0 although HR is 72 in the patient. The first pass compares 72 with that
    // 0, which is why it reports HR without a new delivery.
    EXPECT_EQ(getSEControlComponentInputValues(&t.c->io)[0], 0.0f);

    // The first pass reports every input that is not 0; an unchanged one never again, even
    // when the core service rewrote it.
    g_calls.clear();
    f.write("MAP", 0.0f, SEP_ORIGIN_CORE);
    EXPECT_EQ(processSEControlComponentInputs(&t.c->io), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].index, 0);
    EXPECT_EQ(g_calls[0].sepId, f.sepIdOf("HR"));
    EXPECT_EQ(g_calls[0].value, 72.0f);
    // The forced mark has to reach the set even though the unchanged value brings no callback, so
    // a control that cares about forcing must ask for it.
    f.deliver(7, 72.0f, true);  // forced, same value
    EXPECT_EQ(processSEControlComponentInputs(&t.c->io), 0);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_TRUE(isSEControlComponentInputForced(&t.c->io, 0));
    EXPECT_FALSE(isSEControlComponentInputForced(&t.c->io, 1));
    EXPECT_FALSE(isSEControlComponentInputForced(&t.c->io, 2));
    EXPECT_FALSE(isSEControlComponentInputForced(&t.c->io, -1));
    f.deliver(9, 81.0f);
    EXPECT_EQ(processSEControlComponentInputs(&t.c->io), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].index, 1);
    EXPECT_EQ(g_calls[1].value, 81.0f);

    // Output writer: the same value writes nothing; another output's SEPID is refused.
    int32_t flag = -1;
    const int32_t flushId = f.sepIdOf("HW_FLUSH");
    // Puts the item's flag back to 0 and leaves its value at 0. A real write raises the flag to 1,
    // as the write of 3 below does, so a flag still at 0 shows that the setter wrote nothing.
    setSEPatientItemValue(f.sep, flushId, 0.0f, 0, 0);
    // SEP_NO_PATIENT lets the position alone pick the output. A real id must belong to the
    // position given, which the next refusal breaks by pairing position 0 with the id of
    // HW_PATSPEED.
    EXPECT_EQ(setSEControlComponentOutput(&t.c->io, 0, SEP_NO_PATIENT, 0.0f), 0);
    item(f, "HW_FLUSH", &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(setSEControlComponentOutput(&t.c->io, 0, f.sepIdOf("HW_PATSPEED"), 3.0f), -1);
    EXPECT_EQ(setSEControlComponentOutput(&t.c->io, 2, SEP_NO_PATIENT, 3.0f), -1);
    EXPECT_EQ(setSEControlComponentOutput(&t.c->io, 0, flushId, 3.0f), 0);
    EXPECT_EQ(item(f, "HW_FLUSH", &flag), 3.0f);
    EXPECT_EQ(flag, 1);

    // With two outputs a range is accepted when neither number is negative and first plus count is
    // at most 2. So count 2 from 0 passes, as does the empty range at 2, while count 2 from 1
    // would end at 3 and fails. In the last row 0x7FFFFFFF plus 1 does not fit in int32_t, so a
    // bounds check that simply adds the two would overflow.
    const struct {
        int32_t count, first, expected;
    } ranges[] = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {2, 1, -1}, {3, 0, -1}, {-1, 0, -1}, {1, -1, -1}, {1, 0x7FFFFFFF, -1}};
    for (const auto& r : ranges)
        EXPECT_EQ(writeSEControlComponentOutputRange(&t.c->io, r.count, r.first), r.expected) << r.count << " " << r.first;
    EXPECT_EQ(clearSEControlComponentOutputs(&t.c->io), 0);
    EXPECT_EQ(item(f, "HW_FLUSH"), 0.0f);
    EXPECT_EQ(item(f, "HW_PATSPEED"), 0.0f);

    // Names the tables do not know; a 129th input.
    LogCapture log;
    EXPECT_EQ(addSEControlComponentInputByAlias(t.c, "NO_SUCH_ALIAS"), -1);
    EXPECT_EQ(addSEControlComponentOutputByAlias(t.c, "NO_SUCH_ALIAS"), -1);
    EXPECT_EQ(addSEControlComponentInOut("NO_SUCH_NAME", t.c, 0), -1);
    // HR is a known name, so this refusal comes from the last argument, 2. The failed adds leave
    // the set at two inputs, on which the loop below relies.
    EXPECT_EQ(addSEControlComponentInOut("HR", t.c, 2), -1);
    EXPECT_EQ(log.count("PANIC: addSEControlComponentInputByAlias, Alias [NO_SUCH_ALIAS] does not exist"), 1);
    EXPECT_EQ(log.count("PANIC: addSEControlComponentOutputByAlias, Alias [NO_SUCH_ALIAS] does not exist"), 1);
    EXPECT_EQ(log.count("PANIC: addSEControlComponentInOut, Name [NO_SUCH_NAME] does not exist"), 1);
    // The same SEPID may be added repeatedly. Two inputs are there already, so i = 2 returns 3 and
    // the last round returns SE_COMPONENT_MAX_INPUTS; one more is refused and the size stays as it
    // is.
    for (int32_t i = 2; i < SE_COMPONENT_MAX_INPUTS; ++i)
        ASSERT_EQ(addSEControlComponentIOItem(&t.c->io, f.sepIdOf("HR"), 1.0f, 0), i + 1);
    EXPECT_EQ(addSEControlComponentIOItem(&t.c->io, f.sepIdOf("HR"), 1.0f, 0), -1);
    EXPECT_EQ(t.c->io.inputs.values.size(), size_t(SE_COMPONENT_MAX_INPUTS));

    // Two components of one display name cannot both be in the array.
    TestComponent twin(f, "Test Control");
    // The refusal leaves twin with the test, which has to free it itself; the detach frees just
    // what the array holds.
    EXPECT_EQ(addSEControlComponentToArray(&f.engine->componentArray, &twin.c->io), -1);
    freeSEControlComponent(twin.c);
    // The array frees the first at detach.
}

TEST(ControlComponentFramework, TheArrayThreadProcessesEveryTick) {
    EngineFixture f(0, true);
    ASSERT_EQ(f.attach(), 0);
    // The attach started the array thread. A component is set up while the array is stopped, as
    // the attach's compile does: its sets are the array thread's once it runs.
    ASSERT_EQ(stopSEControlComponentArray(&f.engine->componentArray), 0);
    TestComponent t(f, "Ticking Control");
    ASSERT_GE(addSEControlComponent(f.engine, &t.c->io), 0);
    g_calls.clear();
    ASSERT_EQ(addSEControlComponentInputByAlias(t.c, "HR"), 1);
    ASSERT_EQ(startSEControlComponentArray(&f.engine->componentArray), 0);
    // The set belongs to the array thread while it runs: read it under the array's lock.
    auto input = [&] {
        // Taken anew for each read and released on return. Held over the whole wait, the lock
        // would keep the array thread from making the very pass that is waited for.
        std::lock_guard<std::recursive_mutex> guard(f.engine->componentArray.lock);
        return getSEControlComponentInputValues(&t.c->io)[0];
    };
    // Waits at most 1000 rounds of 5 ms, about 5 s plus overhead, and ends as soon as the value is
    // in. Running out of rounds is reported by the check after the loop.
    for (int i = 0; i < 1000 && input() != 72.0f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(input(), 72.0f);
    EXPECT_EQ(stopSEControlComponentArray(&f.engine->componentArray), 0);
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0].value, 72.0f);
}

TEST(ControlComponentModules, TableListAndUnknownIds) {
    // A null name marks an id that must not be found. 256 is one above the known 255, so the
    // lookup has to match an id exactly and not by the range it falls in.
    const struct {
        int32_t id;
        const char* name;
    } rows[] = {{255, "ORVAman Simulation Engine"},
                {511, "Dorvic Simulation Engine"},
                {767, "GNX Simulation Engine"},
                {1023, "QUD Simulation Engine"},
                {1279, "Selvi Simulation Engine"},
                {0, nullptr},
                {256, nullptr}};
    for (const auto& r : rows) {
        const SEModuleRow* row = findSEModule(r.id);
        if (r.name == nullptr) {
            EXPECT_EQ(row, nullptr) << r.id;
        } else {
            ASSERT_NE(row, nullptr) << r.id;
            EXPECT_STREQ(row->name, r.name);
        }
    }
    std::vector<SEModuleEntry> list;
    ASSERT_EQ(initSEModuleList(&list), 0);
    const SEModuleEntry unknown{0, {}};
    const SEModuleEntry known{1023, {}};
    EXPECT_EQ(addSEModule(&list, &unknown), -1);
    EXPECT_EQ(addSEModule(&list, &known), 0);
    EXPECT_EQ(addSEModule(&list, &known), 0);  // listed twice is allowed
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(compileSEModules(&list, nullptr), -1);
    std::vector<SEModuleEntry> empty;
    EngineFixture f;
    LogCapture log;
    EXPECT_EQ(compileSEModules(&empty, f.engine), 0);
    EXPECT_TRUE(log.lines().empty());
}

// Attaches twice to show that the components are built anew each time and that a detach leaves
// none behind. The log capture spans both attaches, so the count of the compile line goes from 1
// to 2.
TEST(ControlComponentModules, ORVAmanCompilesAtEveryAttach) {
    EngineFixture f(0, false, 255);
    f.patient.acceptAll = true;
    LogCapture log;
    ASSERT_EQ(f.attach(), 0);
    EXPECT_EQ(log.count("ORVAman Simulation Engine control component is being compiled"), 1);
    // Every kind of the module exists: it compiles without a failure.
    EXPECT_EQ(log.count("Module compilation failed: ORVAman Simulation Engine"), 0);
    SEControlComponentArray* array = &f.engine->componentArray;
    // The sums spell out repeated groups: Pulse has 9 + 7 * 6 = 51 inputs and 6 + 7 * 4 = 34
    // outputs. The rows stand in slot order, because the loop below checks each id against a slot
    // number running from 0; a kind added to the module in between needs its row at the same place
    // here.
    const struct {
        const char* name;
        int32_t code;
        size_t inputs, outputs;
    } kinds[] = {{"Counter Active Controls", 1281, 13, 0},
                 {"ORVAman Airway Control", 1, 5, 5},
                 {"ORVAman Bleeding Control", 2, 12, 17},
                 {"ORVAman/GNX ECG Control", 3, 4, 4},
                 {"ORVAman Eye Control", 5, 10, 6},
                 {"ORVAman/GNX Lung & Chestwall Control", 6, 11, 10},
                 {"ORVAman Needle & Chesttube Control", 7, 10, 8},
                 {"ORVAman Pulse Control", 8, 9 + 7 * 6, 6 + 7 * 4},
                 {"ORVAman/GNX Sound Control", 9, 2 + 12 * 2, 2 + 12 * 2},
                 {"ORVAman System Monitor Control", 10, 8, 8},
                 {"ORVAman Event Notification", 4, 14 + 2 + 13, 0}};
    // One more than the eleven rows above. Those take slots 0 to 10, so the component without a
    // row comes after them.
    EXPECT_EQ(countSEControlComponents(array), 12);
    int32_t slot = 0;
    for (const auto& k : kinds) {
        SEControlComponent* c = findSEControlComponent(array, k.name);
        ASSERT_NE(c, nullptr) << k.name;
        EXPECT_EQ(c->kind.code, k.code);
        EXPECT_STREQ(c->kind.name, k.name);
        EXPECT_EQ(c->id, slot++) << "added in module order";
        EXPECT_EQ(c->io.inputs.sepIds.size(), k.inputs) << k.name;
        EXPECT_EQ(c->io.outputs.sepIds.size(), k.outputs) << k.name;
    }
    ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    EXPECT_EQ(countSEControlComponents(array), 0);
    ASSERT_EQ(f.attach(), 0);
    EXPECT_EQ(log.count("ORVAman Simulation Engine control component is being compiled"), 2);
    EXPECT_EQ(countSEControlComponents(array), 12);
    EXPECT_EQ(findSEControlComponent(array, "ORVAman System Monitor Control")->id, 9);
}

TEST(PassThroughControls, AirwayCopiesChangedInputs) {
    EngineFixture f(0, false, 255);
    f.patient.acceptAll = true;
    ASSERT_EQ(f.attach(), 0);
    SEControlComponent* airway = findSEControlComponent(&f.engine->componentArray, "ORVAman Airway Control");
    ASSERT_NE(airway, nullptr);
    const char* pairs[5][2] = {{"TONGUE", "HW_TONGUE"},
                               {"LARYN", "HW_LARYN"},
                               {"BRONCHOCCL", "HW_BRONCHOCCL"},
                               {"BRONCHOCCR", "HW_BRONCHOCCR"},
                               {"PHAROCC", "HW_PHAROCC"}};
    for (int k = 0; k < 5; ++k) {
        const SEDataItem* in = findSEDataItemByAlias(pairs[k][0]);
        const SEDataItem* out = findSEDataItemByAlias(pairs[k][1]);
        ASSERT_TRUE(in != nullptr && out != nullptr) << pairs[k][0];
        // The values 1 to 5 all differ, so one copied to the wrong output shows up. None is 0,
        // because an input that stays at its starting 0 is not reported as a change.
        f.write(in->binding->name, float(k + 1), SEP_ORIGIN_CORE);
    }
    runSEControlComponentArrayPass(&f.engine->componentArray);
    for (int k = 0; k < 5; ++k) {
        const SEDataItem* out = findSEDataItemByAlias(pairs[k][1]);
        int32_t flag = -1;
        EXPECT_EQ(f.item(out->binding->name, &flag), float(k + 1)) << pairs[k][1];
        EXPECT_EQ(flag, 1);
        // Clears the flag and keeps the value, so that a write in the second pass would show as a
        // flag of 1.
        setSEPatientItemValue(f.sep, f.sepIdOf(out->binding->name), float(k + 1), 0, -2);
    }
    // The same values again: nothing is written.
    runSEControlComponentArrayPass(&f.engine->componentArray);
    for (int k = 0; k < 5; ++k) {
        int32_t flag = -1;
        f.item(findSEDataItemByAlias(pairs[k][1])->binding->name, &flag);
        EXPECT_EQ(flag, 0) << pairs[k][1];
    }
}

// The values go into the patient before the attach and the test runs no pass of its own, so what
// it checks comes from the control's set-up. HW_BATTERY 87 is carried over to BATTERY, while
// SPO2PROBE becomes 1 although HW_SPO2PROBE is 0.
TEST(PassThroughControls, SystemMonitorStartsFromItsInputsWithTheProbeOn) {
    EngineFixture f(0, false, 255);
    f.patient.acceptAll = true;
    f.write("HW_SPO2PROBE", 0.0f);
    f.write("HW_BATTERY", 87.0f);
    ASSERT_EQ(f.attach(), 0);
    SEControlComponent* monitor = findSEControlComponent(&f.engine->componentArray, "ORVAman System Monitor Control");
    ASSERT_NE(monitor, nullptr);
    const char* outs[] = {"BATTERY", "POWERSTATE", "DEFIB", "PACING", "SPO2PROBE"};
    const float expected[] = {87.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    for (int k = 0; k < 5; ++k) {
        const SEDataItem* out = findSEDataItemByAlias(outs[k]);
        ASSERT_NE(out, nullptr) << outs[k];
        EXPECT_EQ(f.item(out->binding->name), expected[k]) << outs[k];
        EXPECT_EQ(getSEControlComponentOutputValues(&monitor->io)[k], expected[k]) << outs[k];
    }
}

// ECG and GNX pair by name as the others do: a refused input or output leaves only its own pair
// out, with one WARNING, the set-up still succeeds and every later input reaches its own output
// (by position, the pairs after the refused one would land one output off).
TEST(PassThroughControls, ECGAndGNXLeaveOutOnlyTheRefusedPair) {
    struct Case {
        const char* name;
        int32_t module;
        const char* component;
        const char* refused;  // alias refused by the patient
        const char* warning;
        size_t inputs, outputs;
        std::vector<std::pair<const char*, const char*>> later;  // pairs that must still work
    };
    // The sizes show what a refusal removes. Without the input SBP both ends of the pair go: the
    // full 99 inputs and 100 outputs become 98 and 99. Without the output BATTERY the inputs stay
    // at 99 and the outputs fall to 99. ECG loses one of 4 on each side.
    const Case cases[] = {
        {"ECG input", 255, "ORVAman/GNX ECG Control", "ECGLA", "ECGLA -> HW_ECGLA left out: its input ECGLA was refused",
         3, 3, {{"ECGRA", "HW_ECGRA"}, {"ECGC", "HW_ECGC"}, {"ECGLL", "HW_ECGLL"}}},
        {"GNX input", 767, "GNX Controls", "SBP", "SBP -> HW_SBP left out: its input SBP was refused", 98, 99,
         {{"PULEN_CAROTID", "HW_PULEN_CAROTID"}, {"HW_BATTERY_B", "BATTERY_B"}, {"PULSE_INTENSITY", "HW_PULSE_INTENSITY"}}},
        {"GNX output", 767, "GNX Controls", "BATTERY", "HW_BATTERY_A -> BATTERY left out: its output BATTERY was refused",
         99, 99, {{"HW_BATTERY_B", "BATTERY_B"}, {"HW_SYSTEM_SHUTDOWN", "SYSTEM_SHUTDOWN"}, {"PULSE_INTENSITY", "HW_PULSE_INTENSITY"}}},
    };
    auto bound = [](const char* alias) {
        const SEDataItem* row = findSEDataItemByAlias(alias);
        return row == nullptr || row->binding == nullptr ? std::string() : std::string(row->binding->name);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EngineFixture f(0, false, k.module);
        f.patient.acceptAll = true;
        ASSERT_FALSE(bound(k.refused).empty());
        // Has to be set before the attach, because the module is compiled and its inputs and
        // outputs are added during it.
        f.patient.refused.push_back(bound(k.refused));
        LogCapture log;
        ASSERT_EQ(f.attach(), 0);
        EXPECT_EQ(log.count(k.warning), 1);
        // The old set-up's ERROR for these two (other components of the module log their own).
        EXPECT_EQ(log.count("for ECGControl: "), 0);
        EXPECT_EQ(log.count("for GNXControl: "), 0);
        SEControlComponent* c = findSEControlComponent(&f.engine->componentArray, k.component);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->io.inputs.sepIds.size(), k.inputs);
        EXPECT_EQ(c->io.outputs.sepIds.size(), k.outputs);
        // Each pair gets its own value, 2, 3 and 4, so a value that lands one output off cannot
        // match.
        float v = 2.0f;
        for (const auto& [in, out] : k.later) {
            SCOPED_TRACE(in);
            ASSERT_FALSE(bound(in).empty());
            ASSERT_FALSE(bound(out).empty());
            ASSERT_EQ(f.write(bound(in).c_str(), v, SEP_ORIGIN_CORE), 0);
            processSEControlComponentInputs(&c->io);
            EXPECT_EQ(f.item(bound(out).c_str()), v);
            v += 1.0f;
        }
    }
}

TEST(PassThroughControls, GNXExchangesAndClearsItsOutputsAtRelease) {
    EngineFixture f(0, false, 767);
    f.patient.acceptAll = true;
    LogCapture log;
    ASSERT_EQ(f.attach(), 0);
    EXPECT_EQ(log.count("GNX Simulation Engine control component is being compiled"), 1);
    SEControlComponent* gnx = findSEControlComponent(&f.engine->componentArray, "GNX Controls");
    ASSERT_NE(gnx, nullptr);
    EXPECT_EQ(gnx->kind.code, 513);
    ASSERT_EQ(gnx->io.inputs.sepIds.size(), 99u);
    ASSERT_EQ(gnx->io.outputs.sepIds.size(), 100u);
    auto bound = [](const char* alias) { return std::string(findSEDataItemByAlias(alias)->binding->name); };
    EXPECT_EQ(f.item(bound("HW_SNDID_HR_FETAL").c_str()), 1.0f);
    const char* pairs[][2] = {{"SNDVOL_SPEECHVOICE", "HW_SNDVOL_THROAT"},
                              {"HW_BATTERY_A", "BATTERY"},
                              {"HW_SYSTEM_SHUTDOWN", "SYSTEM_SHUTDOWN"},
                              {"PULSE_INTENSITY", "HW_PULSE_INTENSITY"}};
    float v = 3.0f;
    for (auto& p : pairs) {
        f.write(bound(p[0]).c_str(), v, SEP_ORIGIN_CORE);
        runSEControlComponentArrayPass(&f.engine->componentArray);
        EXPECT_EQ(f.item(bound(p[1]).c_str()), v) << p[0];
        v += 1.0f;
    }
    // The three outputs checked below held 1, 3 and 4 until here, so their 0 comes from the
    // release. The patient's items can still be read after the detach.
    ASSERT_EQ(detachORVASimulationEnginePatient(f.engine), 0);
    EXPECT_EQ(f.item(bound("HW_SNDID_HR_FETAL").c_str()), 0.0f);
    EXPECT_EQ(f.item(bound("HW_SNDVOL_THROAT").c_str()), 0.0f);
    EXPECT_EQ(f.item(bound("BATTERY").c_str()), 0.0f);
}

// Drives the counting functions directly, with no engine and no real clock. The first input is the
// patient time in ms and the last argument of a step is the clock in ms. The state s carries over
// from step to step, so the blocks on s depend on their order.
TEST(CounterControl, UsageRowsByCycle) {
    float in[13] = {};
    SECounterState s;
    in[0] = 1000.0f;
    in[11] = 1.0f;  // convulsions present at the start: not counted
    beginSECounter(&s, in, 0);

    // Paused (patient time still): nothing, and the slice is not counted later.
    EXPECT_TRUE(stepSECounter(&s, in, 2000).empty());
    // A left chest tube for one minute of 2 s cycles: 30 duration rows, one count row.
    int durations = 0, counts = 0;
    float minutes = 0.0f;
    in[6] = 1.0f;
    for (int cycle = 1; cycle <= 30; ++cycle) {
        in[0] += 2000.0f;
        // The clock runs from 4000 to 62000 here, since 2000 went to the paused step. Each row is
        // 2 s in minutes, 2 / 60; had the paused slice been kept, the first row would be 4 / 60.
        // The count row comes with the tube's appearance and not again while it stays.
        for (const SEUsageRow& r : stepSECounter(&s, in, 2000 + 2000 * cycle)) {
            if (r.item == "CHESTTUBEL") {
                ++durations;
                minutes += r.value;
                EXPECT_EQ(r.category, "INTERVENTION");
                EXPECT_NEAR(r.value, 2.0f / 60.0f, 1e-6);
            }
            if (r.item == "CHESTTUBEL_COUNT") ++counts;
            EXPECT_NE(r.item, "CONVULSIONS_COUNT");
        }
    }
    EXPECT_EQ(durations, 30);
    EXPECT_EQ(counts, 1);
    EXPECT_NEAR(minutes, 1.0f, 1e-4);

    // Convulsions going off while seizures come on: still the same convulsion.
    in[11] = 0.0f;
    in[12] = 1.0f;
    // The patient time has to move on, or the step counts as paused and returns no rows at all.
    in[0] += 2000.0f;
    std::vector<SEUsageRow> rows = stepSECounter(&s, in, 100000);
    bool convulsions = false;
    for (const SEUsageRow& r : rows) {
        EXPECT_NE(r.item, "CONVULSIONS_COUNT");
        convulsions |= r.item == "CONVULSIONS";
    }
    EXPECT_TRUE(convulsions);

    // Bleeding: duration rows only, in table order.
    SECounterState b;
    float bleed[13] = {};
    // Starts with every source off, so all three go on in the first step. The size of 3 thus also
    // proves that bleeding gives no count rows, unlike the chest tube.
    beginSECounter(&b, bleed, 0);
    bleed[0] = 2000.0f;
    bleed[1] = bleed[2] = bleed[3] = 1.0f;
    rows = stepSECounter(&b, bleed, 2000);
    ASSERT_EQ(rows.size(), 3u);
    const char* items[] = {"CH1", "CH2", "UBLM"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[size_t(i)].category, "BLEEDING");
        EXPECT_EQ(rows[size_t(i)].item, items[i]);
    }
}
