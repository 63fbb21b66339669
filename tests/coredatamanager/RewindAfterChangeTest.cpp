// A rewind or a reset asked for right after an instructor's change (a set, an override, a
// reset-var after a set, a ramp's steps): the change is in the value store when the instructor is
// answered, and reaches the physiology with the write exchange of the patient's next tick. That
// exchange may run while the rewind is under way, after the snapshot went back into the
// physiology; the restored patient must still hold the bookmark's values, in the physiology and
// in the store.
//
// The exchange is put where a loaded machine may put the patient's tick: the test holds the value
// store's index (which the rewind takes to put the bookmark's own values back, once the snapshot
// is restored), waits until the physiology's clock went back to the bookmark's, runs the write
// exchange, and lets the rewind finish. The rows are the variables a rewind puts back that an
// instructor may set: one input of each model of the standard wiring, and one mannequin variable
// of each class of the variable table.
#include "CoreDataManagerTestSupport.h"
#include "DataIdentifier.h"
#include "ModelEngine.h"
#include "ModelWiring.h"
#include "ORVACSServiceAgent.h"
#include "ORVACoreDataPatientOps.h"
#include "ORVACoreService.h"
#include "ORVAPatientBookmarks.h"
#include "ORVAPatientControlQueue.h"
#include "ORVAPatientDataController.h"
#include "ORVAPatientDataServiceAgent.h"
#include "PatientSnapshot.h"
#include "PhysiologyRanges.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rewind_after_change_test {

using namespace cdmtest;
namespace model = com_kelmo::model;

namespace {

int quietStep(void*, ORVACoreDataManager*, int32_t, const CdmChainRecord*) { return 0; }

enum class Path { Set, Override, SetThenResetVar, Ramp };

const char* pathName(Path path) {
    switch (path) {
    case Path::Set: return "set";
    case Path::Override: return "override";
    case Path::SetThenResetVar: return "set, then reset-var";
    default: return "ramp";
    }
}

struct Row {
    std::string name;
    std::string kind;  // the model it is an input of, or the mannequin variable's class
    int32_t handle;
    int32_t code;  // in the physiology; -1 for a value the store alone keeps
};

// A value within the variable's range (and the patient type's limits) far from `now`.
float anotherValue(const std::string& name, float now) {
    model::VariableRange r{};
    if (!model::findVariableRange(name.c_str(), &r)) return now;
    float a = r.min, b = r.max;
    if (!r.whole) {
        a = r.min + 0.37f * (r.max - r.min);
        b = r.min + 0.63f * (r.max - r.min);
    }
    const int32_t index = model::findIdentifierIndex(name.c_str());
    if (index >= 0) {
        a = model::clampIdentifierValue(0, index, a);
        b = model::clampIdentifierValue(0, index, b);
    }
    return std::fabs(a - now) >= std::fabs(b - now) ? a : b;
}

class RewindAfterChange : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        services = CdmPatientOpsServices{nullptr, quietStep, nullptr, nullptr, nullptr};
        ASSERT_EQ(cdmSetPatientOpsServices(cdm, &services), 0);
        initCSRequestHeader(&header, 7, nullptr);
        physiology = model::createPatientWithDefaults(0);
        ASSERT_NE(physiology, nullptr);
        ASSERT_EQ(model::createModelEngine(physiology, nullptr), 0);
        physiology->engine->initializeAllModels();
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        model::setPatientOwnerId(physiology, id);
        cdmSetPatientState(cdm, id, PATIENT_STATE_RUNNING);
        patient = cdmFindPatient(cdm, id);
        ASSERT_NE(patient, nullptr);
        ASSERT_EQ(cmpStartControlGroup(patient), 0);
        const PdcInitRecord init{kIdBase, 12000, patient->timer, patient, &patient->dataChange, nullptr,
                                 PDSA_KIND_APPLICATION};
        ASSERT_EQ(pdcInit(&pdc, &init), 0);
        int32_t period = 12000;
        ASSERT_EQ(cmpSubscribeVariable(patient, "PATIENT_TIME", 0, &period), 0);
    }
    void TearDown() override {
        EXPECT_EQ(pdcRelease(&pdc), 0);
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    // The models' ticks and the read exchange only: nothing the store holds reaches the physiology.
    void run(int ticks) {
        for (int k = 0; k < ticks; ++k) {
            physiology->engine->runTick();
            cmpExchangeValues(&patient->variables.read, patient, 0, ++tick);
        }
    }
    // The physiology's value of a variable with a code there.
    float physiologyOf(const Row& row) {
        float v = NAN;
        EXPECT_EQ(model::readPatientValue(physiology, static_cast<uint32_t>(row.code), &v), 0) << row.name;
        return v;
    }
    float valueNow(const std::string& name) {
        const CdmSubscriptionRecord* entry = cdmFindDataSubscription(cdm, name.c_str());
        if (entry != nullptr && entry->code >= 0) return physiologyOf(Row{name, {}, -1, entry->code});
        return storeValue(patient, name.c_str());
    }
    // A variable an instructor may set plainly (not computed, not held, not a clock) to a value
    // other than its own, and that a rewind puts back from the bookmark unless `replayedOnly` is
    // false: its control handle, or -1.
    int32_t usable(const std::string& name, std::set<std::string>* taken, bool replayedOnly = true,
                   PatientDataController* on = nullptr) {
        PatientDataController* controller = on != nullptr ? on : &pdc;
        model::VariableRange r{};
        if (taken->count(name) != 0 || !model::findVariableRange(name.c_str(), &r) || r.clock) return -1;
        if (cmpSetIsComputed(patient, name.c_str()) || cmpSetIsHeld(patient, name.c_str())) return -1;
        int32_t period = 0;
        const PdcSubscribeRequest request{nullptr, name.c_str(), &period, nullptr, nullptr};
        const int32_t handle = pdcSubscribeVariable(controller, &request, PDC_TABLE_CONTROL);
        if (handle < 0) return -1;
        const CoreServiceIdentifierRecord* row = cmpFindIdentifierRow(patient, name.c_str());
        const float now = valueNow(name);
        const bool replayed = row != nullptr && row->bookmarkFlag == 1 && cmpBookmarkReplays(patient, name.c_str());
        if (row == nullptr || (replayedOnly && !replayed) || anotherValue(name, now) == now ||
            !cmpPlausibleValue(patient, name.c_str(), anotherValue(name, now), "instructor")) {
            pdcUnsubscribeVariable(controller, handle, PDC_TABLE_CONTROL);
            return -1;
        }
        taken->insert(name);
        return handle;
    }
    // From the program's own lists: an input of each model of the standard wiring fed from an
    // instructor's identifier, and a variable of each class of the mannequin's variable table.
    std::vector<Row> rows() {
        std::vector<Row> out;
        std::set<std::string> taken;
        std::set<int32_t> models;
        for (const model::WiringLink& link : model::getWiringLinks()) {
            if (link.maternalFetalOnly || link.source != model::MODEL_NONE || models.count(link.model) != 0) continue;
            const int32_t handle = usable(link.name, &taken);
            if (handle < 0) continue;
            models.insert(link.model);
            out.push_back({link.name, std::string("input of ") + model::getModelTypeName(link.model), handle,
                           codeOf(link.name)});
        }
        std::set<int> classes;
        for (const model::VariableRangeRow& row : model::variableRangeRows()) {
            if (classes.count(static_cast<int>(row.what)) != 0) continue;
            const int32_t handle = usable(row.name, &taken);
            if (handle < 0) continue;
            classes.insert(static_cast<int>(row.what));
            out.push_back({row.name, std::string("mannequin ") + model::variableClassName(row.what), handle,
                           codeOf(row.name)});
        }
        return out;
    }
    int32_t codeOf(const char* name) {
        const CdmSubscriptionRecord* entry = cdmFindDataSubscription(cdm, name);
        return entry != nullptr && entry->code >= 0 ? entry->code : -1;
    }
    // The change of `row` to `value` by `path`, as the instructor's request leaves it: in the store,
    // not yet in the physiology. False when the path does not apply to the variable.
    bool change(const Row& row, Path path, float value) {
        switch (path) {
        case Path::Set:
        case Path::SetThenResetVar:
            // As pdcControlVariables does for an instructor: the change is in the store before the
            // instructor is answered.
            EXPECT_EQ(pdcApplyVariable(&pdc, row.handle, VARIABLE_CONTROL_CHANGE, value), 0);
            pdcApplyPendingOf(&pdc, row.handle);
            if (path == Path::SetThenResetVar) {
                EXPECT_EQ(pdcApplyVariable(&pdc, row.handle, VARIABLE_CONTROL_RESET, value), 0);
                pdcApplyPendingOf(&pdc, row.handle);
            }
            return true;
        case Path::Override:
            EXPECT_EQ(pdcApplyVariable(&pdc, row.handle, VARIABLE_CONTROL_OVERRIDE, value), 0);
            pdcApplyPendingOf(&pdc, row.handle);
            return true;
        case Path::Ramp: {
            model::VariableRange r{};
            if (!model::findVariableRange(row.name.c_str(), &r) || r.whole || !r.ramps) return false;
            const int32_t index = cmpFindVariableIndex(patient, row.name.c_str());
            const RampWrite write{VARIABLE_CONTROL_CHANGE, 0};
            // 300 ms: over by the ticks below, whatever its kind (a linear ramp steps, a jump
            // writes its target at the end); its last step waits for the tick's write exchange.
            const int32_t now = cmpPatientClockTick(patient);
            EXPECT_GE(now, 0);
            cmpTickControlGroup(patient, static_cast<uint32_t>(now));
            if (cmpStartRamp(patient, index, value, 300, &write) != 0) return false;
            cmpTickControlGroup(patient, static_cast<uint32_t>(now + 50));
            return true;
        }
        }
        return false;
    }

    CdmPatientOpsServices services{};
    ORVACoreDataManager* cdm = nullptr;
    CSRequestHeader header{};
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    int32_t id = INT_MAX;
    PatientDataController pdc;
    uint32_t tick = 0;
};

TEST_F(RewindAfterChange, AChangeAnsweredBeforeTheRewindNeverLandsAfterIt) {
    const std::vector<Row> table = rows();
    // Both kinds are there, and more than a few of each.
    size_t inputs = 0;
    for (const Row& row : table) inputs += row.kind.rfind("input of ", 0) == 0 ? 1 : 0;
    ASSERT_GE(inputs, 5u);
    ASSERT_GE(table.size() - inputs, 5u);

    run(20);
    const int32_t bookmark = cdmBookmarkPatient(cdm, &header, id, "before the changes");
    ASSERT_NE(bookmark, INT_MAX);
    // The patient's start, which a reset goes back to, taken at the same moment.
    model::PatientSnapshot* start = model::createPatientSnapshot(physiology);
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(cmpSetPatientZero(patient, start), 0);
    const Row clock{"PATIENT_TIME", "clock", -1, codeOf("PATIENT_TIME")};
    ASSERT_GE(clock.code, 0);
    const float markedTime = physiologyOf(clock);
    std::vector<float> marked;
    for (const Row& row : table) marked.push_back(valueNow(row.name));

    int checked = 0;
    for (const bool reset : {false, true})
    for (Path path : {Path::Set, Path::Override, Path::SetThenResetVar, Path::Ramp}) {
        for (size_t i = 0; i < table.size(); ++i) {
            const Row& row = table[i];
            SCOPED_TRACE(row.name + " (" + row.kind + "), " + pathName(path) + (reset ? ", reset" : ", rewind"));
            run(50);  // 600 ms of patient time after the bookmark
            const float value = anotherValue(row.name, marked[i]);
            if (!change(row, path, value)) continue;
            ++checked;
            // The precondition the test is about: the change waits in the store for the exchange.
            PatientDataAttributes pending{0, -1};
            const float stored = storeValue(patient, row.name.c_str(), &pending);
            ASSERT_NE(stored, marked[i]);
            if (row.code >= 0) {
                ASSERT_NE(pending.flag, model::CHANGE_NONE) << "no change pending; stored " << stored;
                ASSERT_EQ(physiologyOf(row), marked[i]) << "the change reached the physiology before the rewind";
            }

            std::atomic<bool> finished{false};
            int result = -2;
            std::unique_lock index(patient->variables.indexMutex);
            std::thread rewind([&] {
                result = reset ? cdmResetPatient(cdm, &header, id, 0) : cdmRewindPatient(cdm, &header, id, bookmark);
                finished.store(true);
            });
            // The snapshot is back once the physiology's clock reads the bookmark's again.
            bool restored = false;
            for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 !restored && std::chrono::steady_clock::now() < deadline;) {
                restored = physiologyOf(clock) < markedTime + 300.0f;
                if (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The patient's tick falls due now: its write exchange passes what the store holds.
            const bool midway = restored && !finished.load();
            cmpPassPendingChanges(patient);
            index.unlock();
            rewind.join();
            ASSERT_TRUE(restored) << "the rewind did not restore the clock";
            ASSERT_TRUE(midway) << "the rewind did not wait at the store's index after the restore";
            ASSERT_EQ(result, 0);
            // The next ticks' exchanges.
            cmpPassPendingChanges(patient);
            cmpPassPendingChanges(patient);
            if (row.code >= 0) {
                EXPECT_EQ(physiologyOf(row), marked[i])
                    << "the physiology holds the change of " << value << " made before the rewind";
            }
            EXPECT_EQ(storeValue(patient, row.name.c_str()), marked[i]);
        }
    }
    EXPECT_GT(checked, static_cast<int>(6 * table.size()));
}

// After a rewind the value store holds what the restored physiology holds, for every variable an
// instructor may set and the physiology keeps (those a rewind does not replay from the bookmark's
// own list among them): a later reset-var writes the store's value back, a ramp starts from it.
TEST_F(RewindAfterChange, TheStoreReadsTheRestoredPhysiologyForEveryVariableSet) {
    std::vector<Row> table;
    std::set<std::string> taken;
    auto add = [&](const std::string& name) {
        const int32_t handle = usable(name, &taken, false);
        if (handle >= 0 && codeOf(name.c_str()) >= 0) table.push_back({name, {}, handle, codeOf(name.c_str())});
    };
    for (const model::WiringLink& link : model::getWiringLinks())
        if (!link.maternalFetalOnly && link.source == model::MODEL_NONE) add(link.name);
    for (const model::VariableRangeRow& row : model::variableRangeRows()) add(row.name);
    ASSERT_GE(table.size(), 20u);

    run(20);
    const int32_t bookmark = cdmBookmarkPatient(cdm, &header, id, "before the changes");
    ASSERT_NE(bookmark, INT_MAX);
    run(50);
    std::vector<float> given(table.size(), NAN);
    for (size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        const float value = anotherValue(row.name, physiologyOf(row));
        if (pdcApplyVariable(&pdc, row.handle, VARIABLE_CONTROL_CHANGE, value) != 0) continue;
        pdcApplyPendingOf(&pdc, row.handle);
        given[i] = value;
    }
    EXPECT_GE(std::count_if(given.begin(), given.end(), [](float v) { return !std::isnan(v); }),
              static_cast<long>(table.size()) / 2);
    // The tick's write exchange passes them on; the models have not run since.
    cmpPassPendingChanges(patient);
    std::vector<float> held(table.size(), NAN);
    int hardwareTaken = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (std::isnan(given[i]) || !model::isHardwareDrivenIdentifier(table[i].code & 0xFFFF)) continue;
        held[i] = physiologyOf(table[i]);
        hardwareTaken += held[i] == given[i] ? 1 : 0;
    }
    EXPECT_GE(hardwareTaken, 3);
    ASSERT_EQ(cdmRewindPatient(cdm, &header, id, bookmark), 0);
    for (size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        if (std::isnan(given[i])) continue;
        PatientDataAttributes attributes{0, -1};
        const float stored = storeValue(patient, row.name.c_str(), &attributes);
        // What the mannequin's hardware drives goes through a rewind as it was last written, taken
        // by the models or not.
        if (!std::isnan(held[i])) {
            EXPECT_EQ(physiologyOf(row), held[i]) << row.name;
        }
        if (attributes.flag != model::CHANGE_NONE) continue;  // a change the next exchange passes on
        EXPECT_EQ(stored, physiologyOf(row)) << row.name;
    }
}

// Who is answered once the change is in the store (so that a rewind, a bookmark or a save asked
// for next finds it): an instructor's application, and a peer core service passing on its own
// instructors' changes of a patient of ours. An engine's changes keep their group's pass.
TEST_F(RewindAfterChange, AnInstructorsChangeIsInTheStoreWhenItIsAnsweredWhicheverWayItCame) {
    ORVACoreService cs;
    cs.coreDataManager = cdm;
    CSServiceAgent owner;
    owner.coreService = &cs;
    const struct {
        int32_t kind;
        bool atOnce;
        const char* label;
    } kinds[] = {{PDSA_KIND_APPLICATION, true, "an instructor's application"},
                 {PDSA_KIND_CORE_SERVICE, true, "a peer core service, for its instructors"},
                 {PDSA_KIND_GATEWAY, false, "an engine's gateway"}};
    int slot = 3;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.label);
        PatientDataServiceAgent agent;
        const PatientDataServiceAgentInitArgs init{kIdBase, slot++, k.kind, patient->slot, id, patient, 0, 0, 0,
                                                   0,       0,      0,      &owner};
        ASSERT_EQ(initPatientDataServiceAgent(&agent, &init), 0);  // its worker is not started
        agent.coreService = &cs;  // a gateway's own link to its core service
        PatientDataController* controller = getPatientDataServiceAgentController(&agent);
        std::set<std::string> taken;
        std::vector<Row> table;
        for (const model::WiringLink& link : model::getWiringLinks()) {
            if (link.maternalFetalOnly || link.source != model::MODEL_NONE) continue;
            const int32_t handle = usable(link.name, &taken, false, controller);
            if (handle >= 0) table.push_back({link.name, {}, handle, codeOf(link.name)});
        }
        ASSERT_GE(table.size(), 10u);
        ORVAArray list{};
        ASSERT_EQ(initORVAArrayOf<VariableChange>(&list, static_cast<int32_t>(table.size()), 0), 0);
        std::vector<float> given;
        for (const Row& row : table) {
            given.push_back(anotherValue(row.name, storeValue(patient, row.name.c_str())));
            const VariableChange change{row.handle, given.back()};
            list.insert(&list, -1, &change);
        }
        EXPECT_EQ(pdcControlVariables(controller, &header, id, VARIABLE_CONTROL_CHANGE, &list),
                  static_cast<int32_t>(table.size()));
        freeORVAArray(&list);
        for (size_t i = 0; i < table.size(); ++i) {
            const float stored = storeValue(patient, table[i].name.c_str());
            EXPECT_EQ(stored == given[i], k.atOnce) << table[i].name << " stored " << stored << ", given " << given[i];
        }
        // What waits for the worker is applied before the next kind changes the same variables.
        pdcApplyPending(controller);
        EXPECT_EQ(releasePatientDataServiceAgent(&agent), 0);
    }
}

}  // namespace

}  // namespace rewind_after_change_test
