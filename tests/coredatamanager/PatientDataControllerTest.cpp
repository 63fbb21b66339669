#include "CoreDataManagerTestSupport.h"
#include "CSLog.h"
#include "LogCapture.h"
#include "ORVAPatientDataController.h"
#include "ORVAPeriodRule.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using namespace cdmtest;

namespace {

// A plain control variable: a factor no model computes (a plain change of it stays, unlike a
// value the models compute every tick, which only an override holds).
constexpr const char* kPlainControlled = "HR_FACTOR";

// A controller on an active patient with a real physiology engine whose timer does not run:
// the tests drive the patient's exchanges and the controller's passes tick by tick, as the
// patient's threads and the agent's worker do on a running patient.
class PatientDataControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        initPhysiologyOnce();
        cdm = makeManager();
        ASSERT_NE(cdm, nullptr);
        physiology = makePhysiology();
        ASSERT_NE(physiology, nullptr);
        id = cdmCreatePatient(cdm, physiology);
        ASSERT_NE(id, INT_MAX);
        patient = cdmFindPatient(cdm, id);
        ASSERT_NE(patient, nullptr);
        ASSERT_NE(patient->timer, nullptr);
        const PdcInitRecord init{kIdBase, 12000, patient->timer, patient, &patient->dataChange, nullptr, 0};
        ASSERT_EQ(pdcInit(&pdc, &init), 0);
    }
    void TearDown() override {
        EXPECT_EQ(pdcRelease(&pdc), 0);
        if (cdm != nullptr) {
            EXPECT_EQ(cdmDestroy(cdm), 0);
        }
    }
    int32_t subscribe(const char* name, int32_t table, int32_t* period, int32_t* batch = nullptr,
                      float* value = nullptr) {
        const PdcSubscribeRequest request{nullptr, name, period, value, batch};
        return pdcSubscribeVariable(&pdc, &request, table);
    }
    // One tick of a running patient: outputs into the store, the agent's passes, inputs out.
    void tick(uint32_t t) {
        cmpExchangeValues(&patient->variables.read, patient, 0, t);
        ASSERT_GE(pdcPublishPass(&pdc, static_cast<int32_t>(t)), -1);
        pdcApplyPass(&pdc, static_cast<int32_t>(t));
        cmpExchangeValues(&patient->variables.write, patient, 1, t);
        cmpTickControlGroup(patient, t);
    }
    // A physiology variable of kind 2 whose model runs every 120 ms.
    const char* variableAt120ms() {
        for (const auto& [name, slot] : cdm->variablesByIdentifierName) {
            const CdmSubscriptionRecord* entry = cdmFindDataSubscription(cdm, name.c_str());
            if (entry != nullptr && entry->common.period == 120000 && entry->identifierKind == 2) {
                chosen = name;
                return chosen.c_str();
            }
        }
        return nullptr;
    }

    ORVACoreDataManager* cdm = nullptr;
    PatientPhysiologyRecord* physiology = nullptr;
    ORVACoreManagerPatient* patient = nullptr;
    int32_t id = INT_MAX;
    PatientDataController pdc;
    std::string chosen;
};

TEST_F(PatientDataControllerTest, PeriodsAreGrantedFromTheNativeRateAndTheGroups) {
    const char* name = variableAt120ms();
    ASSERT_NE(name, nullptr);
    const struct {
        int32_t requested;
        int32_t granted;
        int32_t mode;
    } cases[] = {
        {0, 120000, PUBLICATION_ON_CHANGE},
        {500000, 120000, PUBLICATION_PERIODIC},
        {50000000, 36000000, PUBLICATION_PERIODIC},
        {INT_MAX, 120000, PUBLICATION_KEEP_ONLY},
        {-600000, 120000, PUBLICATION_ON_CHANGE},
        {12000, 120000, PUBLICATION_PERIODIC},
        {1200000, 1200000, PUBLICATION_PERIODIC},
    };
    int32_t first = -1;
    for (const auto& c : cases) {
        int32_t period = c.requested;
        const int32_t handle = subscribe(name, PDC_TABLE_PUBLICATION, &period);
        ASSERT_GE(handle, 0) << c.requested;
        if (first < 0) first = handle;
        EXPECT_EQ(handle, first) << "a repeated subscription keeps its handle";
        EXPECT_EQ(period, c.granted) << c.requested;
        auto* record = reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(&pdc.publication, handle));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->mode, c.mode) << c.requested;
        EXPECT_EQ(record->common.period, c.granted);
        EXPECT_EQ(record->samplesPerBatch, 1);
    }
    // State variables: 120,000 µs in both tables, whatever the request.
    for (int32_t table : {PDC_TABLE_PUBLICATION, PDC_TABLE_CONTROL}) {
        int32_t period = 0;
        EXPECT_GE(subscribe("LABOR_PAUSED", table, &period), 0);
        EXPECT_EQ(period, 120000) << table;
    }
}

TEST_F(PatientDataControllerTest, SampledSubscriptionsAndRefusals) {
    const struct {
        int32_t period;
        int32_t batch;
        bool ok;
        int32_t grantedBatch;
        int32_t samples;
    } cases[] = {
        {-1, 1200000, true, 1200000, 100},
        {-1, 2400000, true, 1536000, 200},
        {-1, 12000, true, 0, 1},   // one sample per batch is not sampled
        {0, 1200000, false, 0, 0},
        {120000, 1200000, false, 0, 0},
        {-1, -5, false, 0, 0},
    };
    for (const auto& c : cases) {
        int32_t period = c.period;
        int32_t batch = c.batch;
        const int32_t handle = subscribe("PLETH", PDC_TABLE_PUBLICATION, &period, &batch);
        if (!c.ok) {
            EXPECT_EQ(handle, -1) << c.period << " " << c.batch;
            continue;
        }
        ASSERT_GE(handle, 0) << c.batch;
        EXPECT_EQ(period, 12000);
        EXPECT_EQ(batch, c.grantedBatch) << c.batch;
        auto* record = reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(&pdc.publication, handle));
        EXPECT_EQ(record->samplesPerBatch, c.samples) << c.batch;
        EXPECT_EQ(pdc.sampleBuffers.count(handle), c.samples >= 2 ? 1u : 0u) << c.batch;
    }
    // A signal cannot be set; an unknown name is refused with its trace.
    int32_t period = 0;
    EXPECT_EQ(subscribe("PLETH", PDC_TABLE_CONTROL, &period), -1);
    com_kelmo::setTraceFilter(0x80, 0);
    {
        LogCapture log;
        period = 0;
        EXPECT_EQ(subscribe("NO_SUCH_VARIABLE_X", PDC_TABLE_PUBLICATION, &period), -1);
        EXPECT_TRUE(log.contains("Unknown variable NO_SUCH_VARIABLE_X"));
    }
    com_kelmo::setTraceFilter(0, 0);
    period = 0;
    EXPECT_EQ(subscribe("PLETH", 2, &period), -1);
    EXPECT_EQ(subscribe(nullptr, PDC_TABLE_PUBLICATION, &period), -1);
    EXPECT_EQ(pdcSubscribeVariable(nullptr, nullptr, 0), -1);
}

TEST_F(PatientDataControllerTest, ARunningPatientPublishesChangesSamplesAndPeriodicValues) {
    setPhysiologyValue(physiology, "HR", 70.0f);
    int32_t hrPeriod = 0;
    int32_t plethPeriod = -1;
    int32_t plethBatch = 1200000;
    int32_t coPeriod = 1200000;
    const int32_t hr = subscribe("HR", PDC_TABLE_PUBLICATION, &hrPeriod);
    const int32_t pleth = subscribe("PLETH", PDC_TABLE_PUBLICATION, &plethPeriod, &plethBatch);
    const int32_t co = subscribe("CO", PDC_TABLE_PUBLICATION, &coPeriod);
    ASSERT_GE(hr, 0);
    ASSERT_GE(pleth, 0);
    ASSERT_GE(co, 0);
    EXPECT_EQ(plethBatch, 1200000);
    EXPECT_EQ(coPeriod, 1200000);
    std::vector<uint32_t> hrTicks, coTicks, recordTicks;
    std::vector<float> hrValues;
    for (uint32_t t = 1; t <= 400; ++t) {
        // Quarter steps: the pleth wave lies within 0..100 % of its scale.
        setPhysiologyValue(physiology, "PLETH", static_cast<float>(t) / 4.0f);
        if (t == 201) setPhysiologyValue(physiology, "HR", 80.0f);
        tick(t);
        for (const PublishedValue& v : pdc.changed) {
            if (v.handle == hr) {
                hrTicks.push_back(t);
                hrValues.push_back(v.value);
            }
            if (v.handle == co) coTicks.push_back(t);
            EXPECT_NE(v.handle, pleth);
        }
        EXPECT_TRUE(pdc.forced.empty());
        size_t offset = 0;
        for (int32_t length : pdc.sampleRecordLengths) {
            ASSERT_EQ(length, 420);
            SampleRecordHeader header{};
            memcpy(&header, pdc.sampleRecords.data() + offset, sizeof(header));
            EXPECT_EQ(header.handle, pleth);
            EXPECT_EQ(header.reserved, 0);
            EXPECT_EQ(header.periodUs, 12000);
            ASSERT_EQ(header.count, 100);
            float samples[100];
            memcpy(samples, pdc.sampleRecords.data() + offset + 20, sizeof(samples));
            for (int i = 0; i < 100; ++i) EXPECT_EQ(samples[i], static_cast<float>(t - 99 + i) / 4.0f) << t;
            offset += static_cast<size_t>(length);
            recordTicks.push_back(t);
        }
        EXPECT_EQ(offset, pdc.sampleRecords.size());
    }
    // HR moves once (read by the patient on tick 250, published by its 120 ms group then).
    ASSERT_FALSE(hrTicks.empty());
    EXPECT_EQ(hrValues.back(), 80.0f);
    EXPECT_EQ(hrTicks.back(), 250u);
    for (size_t i = 0; i + 1 < hrTicks.size(); ++i) EXPECT_LT(hrTicks[i], 201u);
    // CO's first value goes out with the first pass after its subscription, then with its group.
    EXPECT_EQ(coTicks, (std::vector<uint32_t>{1, 100, 200, 300, 400}));
    EXPECT_EQ(recordTicks, (std::vector<uint32_t>{100, 200, 300, 400}));
    float kept = 0.0f;
    EXPECT_EQ(pdcGetVariableValue(&pdc, "HR", &kept), 0);
    EXPECT_EQ(kept, 80.0f);
}

// A periodic subscription's first value goes out with the next pass after it, whatever its
// group (a subscriber of a 72 s period would otherwise wait up to 72 s), once; then the group's
// own phase follows. Subscriptions of the other modes, and one given back before the pass, owe
// nothing. Every group period of the rule, subscribed on a tick that is no multiple of a group's.
TEST_F(PatientDataControllerTest, APeriodicSubscriptionsFirstValueGoesWithTheNextPassThenItsGroupFollows) {
    constexpr int32_t kStart = 6007;  // the pass after it, 6008, is due for no group above 12 ms
    const auto published = [this](int32_t handle) {
        int n = 0;
        for (const PublishedValue& v : pdc.changed) n += v.handle == handle ? 1 : 0;
        for (const PublishedValue& v : pdc.forced) n += v.handle == handle ? 1 : 0;
        return n;
    };
    for (const int32_t asked : kORVAPeriodGroups) {
        SCOPED_TRACE(asked);
        int32_t period = asked;
        const int32_t h = subscribe("HR", PDC_TABLE_PUBLICATION, &period);
        ASSERT_GE(h, 0);
        const int32_t divisor = period / 12000;
        int32_t next = 0;
        ASSERT_TRUE(pdcNextDueTick(&pdc, kStart, &next));
        EXPECT_EQ(next, kStart + 1);
        ASSERT_EQ(pdcPublishPass(&pdc, kStart + 1), 0);
        EXPECT_EQ(published(h), 1);
        // Owed once: the next pass comes when the group falls due.
        ASSERT_TRUE(pdcNextDueTick(&pdc, kStart + 1, &next));
        EXPECT_EQ(next, ((kStart + 1) / divisor + 1) * divisor);
        if (next > kStart + 2) {
            ASSERT_EQ(pdcPublishPass(&pdc, kStart + 2), 0);
            EXPECT_EQ(published(h), 0);
        }
        ASSERT_EQ(pdcPublishPass(&pdc, next), 0);
        EXPECT_EQ(published(h), 1);
        ASSERT_EQ(pdcUnsubscribeVariable(&pdc, h, PDC_TABLE_PUBLICATION), 0);
    }
    const struct {
        const char* what;
        int32_t period;
        int32_t batch;
        bool givenBack;
    } owingNothing[] = {
        {"on change", 0, 0, false},
        {"kept only", INT_MAX, 0, false},
        {"sampled", -1, 1200000, false},
        {"periodic, given back before the pass", 1200000, 0, true},
    };
    for (const auto& c : owingNothing) {
        SCOPED_TRACE(c.what);
        int32_t period = c.period;
        int32_t batch = c.batch;
        const int32_t h = subscribe("HR", PDC_TABLE_PUBLICATION, &period, &batch);
        ASSERT_GE(h, 0);
        if (c.givenBack) {
            ASSERT_EQ(pdcUnsubscribeVariable(&pdc, h, PDC_TABLE_PUBLICATION), 0);
        }
        int32_t next = 0;
        if (pdcNextDueTick(&pdc, kStart, &next)) {
            EXPECT_GT(next, kStart + 1);
        }
        ASSERT_EQ(pdcPublishPass(&pdc, kStart + 1), 0);
        EXPECT_EQ(published(h), 0);
        if (!c.givenBack) {
            ASSERT_EQ(pdcUnsubscribeVariable(&pdc, h, PDC_TABLE_PUBLICATION), 0);
        }
    }
}

TEST_F(PatientDataControllerTest, AFullBatchOf128SamplesIsDelivered) {
    int32_t period = -1;
    int32_t batch = 2400000;
    const int32_t h = subscribe("PLETH", PDC_TABLE_PUBLICATION, &period, &batch);
    ASSERT_GE(h, 0);
    ASSERT_EQ(batch, 1536000);
    std::vector<uint32_t> delivered;
    for (uint32_t t = 1; t <= 260; ++t) {
        tick(t);
        for (int32_t length : pdc.sampleRecordLengths) {
            EXPECT_EQ(length, 532);
            delivered.push_back(t);
        }
    }
    EXPECT_EQ(delivered, (std::vector<uint32_t>{128, 256}));
    // A batch in progress is not taken.
    ASSERT_EQ(pdcAppendSample(&pdc, h, 1.0f), 0);
    uint8_t room[PDC_SAMPLE_RECORD_MAX_BYTES];
    EXPECT_EQ(pdcTakeSampleRecord(&pdc, h, 12000, room, sizeof(room)), -1);  // batch not complete
}

TEST_F(PatientDataControllerTest, OnChangeUsesTheThresholdAndTheChangeFlag) {
    cmpAddVariable(patient, "CO");
    const int32_t index = cmpFindVariableIndex(patient, "CO");
    const float zero = 0.0f;
    ASSERT_EQ(cmpStoreValues(patient, 1, &index, &zero, -1), 0);
    int32_t period = -12000;
    const int32_t h = subscribe("CO", PDC_TABLE_PUBLICATION, &period);
    ASSERT_GE(h, 0);
    const int32_t dueTick = period / 12000;
    uint32_t t = 0;
    auto pass = [&](float value, int32_t flagMode) {
        if (flagMode == 2) {
            cmpOverrideValues(patient, 1, &index, &value, 0);
        } else {
            cmpStoreValues(patient, 1, &index, &value, flagMode == 1 ? 0 : -1);
        }
        t += static_cast<uint32_t>(dueTick);
        EXPECT_EQ(pdcPublishPass(&pdc, static_cast<int32_t>(t)), 0);
    };
    pass(0.0f, -1);  // settles the flag word
    pass(0.0f, -1);  // unchanged, last value 0
    EXPECT_TRUE(pdc.changed.empty());
    pass(5.0f, -1);  // any non-zero value after 0
    ASSERT_EQ(pdc.changed.size(), 1u);
    EXPECT_EQ(pdc.changed[0].handle, h);
    pass(5.004f, -1);  // below the relative threshold: the flag decides
    EXPECT_TRUE(pdc.changed.empty());
    pass(5.5f, -1);  // above it
    ASSERT_EQ(pdc.changed.size(), 1u);
    EXPECT_EQ(pdc.changed[0].value, 5.5f);
    pass(5.5f, 2);  // same value, forced: into the forced list
    ASSERT_EQ(pdc.forced.size(), 1u);
    EXPECT_EQ(pdc.forced[0].handle, h);
    EXPECT_TRUE(pdc.changed.empty());
    pass(5.5f, 2);  // same value, same flag: nothing
    EXPECT_TRUE(pdc.forced.empty());
    EXPECT_TRUE(pdc.changed.empty());
}

TEST_F(PatientDataControllerTest, ChangesOverridesAndResetsReachThePatientOnTheirGroupsTick) {
    int32_t period = 120000;
    const int32_t h = subscribe(kPlainControlled, PDC_TABLE_CONTROL, &period);
    ASSERT_GE(h, 0);
    ASSERT_EQ(period, 120000);
    const int32_t index = cmpFindVariableIndex(patient, kPlainControlled);
    com_kelmo::setTraceFilter(0x01, 0);
    LogCapture log;
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_CHANGE, 4.0f), 0);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_CHANGE, 5.5f), 0);
    EXPECT_TRUE(log.contains("Parameter:   CHANGE for variable 'HR_FACTOR'. New value: 5.5"));
    for (uint32_t t = 1; t < 10; ++t) pdcApplyPass(&pdc, static_cast<int32_t>(t));
    EXPECT_NE(storeValue(patient, kPlainControlled), 5.5f);
    EXPECT_EQ(pdcApplyPass(&pdc, 10), 0);
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, kPlainControlled, &a), 5.5f);  // only the later request is written
    EXPECT_EQ(a.flag, 1);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_OVERRIDE, 7.0f), 0);
    EXPECT_TRUE(log.contains("Parameter: OVERRIDE for variable 'HR_FACTOR'. New value: 7"));
    pdcApplyPass(&pdc, 20);
    EXPECT_EQ(storeValue(patient, kPlainControlled, &a), 7.0f);
    EXPECT_EQ(a.flag, 2);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_RESET, 0.0f), 0);
    EXPECT_TRUE(log.contains("Parameter:    RESET for variable 'HR_FACTOR'."));
    pdcApplyPass(&pdc, 30);
    EXPECT_EQ(storeValue(patient, kPlainControlled, &a), 7.0f);  // the current value, released
    EXPECT_EQ(a.flag, 0);  // unpinned: the next read takes the model's own value again
    com_kelmo::setTraceFilter(0, 0);
    // Nothing left pending: a later due tick writes nothing.
    const float other = 9.0f;
    cmpStoreValues(patient, 1, &index, &other, -1);
    pdcApplyPass(&pdc, 40);
    EXPECT_EQ(storeValue(patient, kPlainControlled), 9.0f);
    // Refusals: unknown handle, negative handle, values that are not finite.
    EXPECT_EQ(pdcApplyVariable(&pdc, h + 100, VARIABLE_CONTROL_CHANGE, 1.0f), -1);
    EXPECT_EQ(pdcApplyVariable(&pdc, -1, VARIABLE_CONTROL_CHANGE, 1.0f), -1);
    EXPECT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_CHANGE, std::numeric_limits<float>::quiet_NaN()), -1);
    EXPECT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_OVERRIDE, std::numeric_limits<float>::infinity()), -1);
    pdcApplyPass(&pdc, 50);
    EXPECT_EQ(storeValue(patient, kPlainControlled), 9.0f);
}

// A change taken but not yet due is written when its agent stops (pdcApplyPending), once, and
// a pending override and reset keep their meaning; with nothing pending nothing is written.
TEST_F(PatientDataControllerTest, PendingChangesAreWrittenAtOnceWhenAskedAndOnlyOnce) {
    int32_t period = 120000;
    const int32_t h = subscribe(kPlainControlled, PDC_TABLE_CONTROL, &period);
    ASSERT_GE(h, 0);
    const int32_t index = cmpFindVariableIndex(patient, kPlainControlled);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_CHANGE, 6.5f), 0);
    EXPECT_NE(storeValue(patient, kPlainControlled), 6.5f);  // queued: its group is not due yet
    EXPECT_EQ(pdcApplyPending(&pdc), 0);
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, kPlainControlled, &a), 6.5f);
    EXPECT_EQ(a.flag, 1);
    // Written once: a value stored afterwards is not overwritten by a later pass or flush.
    const float other = 2.0f;
    cmpStoreValues(patient, 1, &index, &other, -1);
    pdcApplyPending(&pdc);
    pdcApplyPass(&pdc, 10);
    EXPECT_EQ(storeValue(patient, kPlainControlled), 2.0f);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_OVERRIDE, 8.0f), 0);
    pdcApplyPending(&pdc);
    EXPECT_EQ(storeValue(patient, kPlainControlled, &a), 8.0f);
    EXPECT_EQ(a.flag, 2);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_RESET, 0.0f), 0);
    pdcApplyPending(&pdc);
    storeValue(patient, kPlainControlled, &a);
    EXPECT_EQ(a.flag, 0);
}

// The same party asking for a control handle it holds (as an instructor's tool does right after
// its change) gets the same handle back and keeps the change it queued on it: a CHANGE, an
// OVERRIDE and a RESET each still reach the patient, whether the handle stays in its update group
// (the same period asked) or moves (0 asks for the model's own rate).
TEST_F(PatientDataControllerTest, AControlHandleAskedForAgainKeepsItsPendingChange) {
    struct Case {
        int32_t mode;
        float value;
        int32_t periodAskedAgain;
        float stored;
        int32_t flag;
    };
    const Case cases[] = {{VARIABLE_CONTROL_CHANGE, 6.5f, 120000, 6.5f, 1},
                          {VARIABLE_CONTROL_OVERRIDE, 8.0f, 0, 8.0f, 2},
                          {VARIABLE_CONTROL_RESET, 0.0f, 120000, 8.0f, 0}};
    int32_t period = 120000;
    const int32_t h = subscribe(kPlainControlled, PDC_TABLE_CONTROL, &period);
    ASSERT_GE(h, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(pdcApplyVariable(&pdc, h, c.mode, c.value), 0);
        int32_t again = c.periodAskedAgain;
        EXPECT_EQ(subscribe(kPlainControlled, PDC_TABLE_CONTROL, &again), h);
        // Queued, not yet due: the patient has not seen it.
        PatientDataAttributes a{};
        const float before = storeValue(patient, kPlainControlled, &a);
        EXPECT_FALSE(before == c.stored && a.flag == c.flag);
        EXPECT_EQ(pdcApplyPending(&pdc), 0);
        EXPECT_EQ(storeValue(patient, kPlainControlled, &a), c.stored);
        EXPECT_EQ(a.flag, c.flag);
    }
}

// A party that gives its control handle back (code 21, as a peer core service does when the last
// controller of its mirror left) before the change it queued on the handle is due: the change was
// taken and announced, so it reaches the patient then, whichever form gives the handle back.
TEST_F(PatientDataControllerTest, AControlHandleGivenBackWritesItsPendingChange) {
    struct Case {
        int32_t mode;
        float value;
        bool listForm;  // pdcUnsubscribeControlled rather than pdcUnsubscribeVariable
        float stored;
        int32_t flag;
    };
    const Case cases[] = {{VARIABLE_CONTROL_CHANGE, 6.5f, true, 6.5f, 1},
                          {VARIABLE_CONTROL_OVERRIDE, 8.0f, false, 8.0f, 2},
                          {VARIABLE_CONTROL_RESET, 0.0f, true, 8.0f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        int32_t period = 120000;
        const int32_t h = subscribe(kPlainControlled, PDC_TABLE_CONTROL, &period);
        ASSERT_GE(h, 0);
        ASSERT_EQ(pdcApplyVariable(&pdc, h, c.mode, c.value), 0);
        PatientDataAttributes a{};
        const float before = storeValue(patient, kPlainControlled, &a);
        EXPECT_FALSE(before == c.stored && a.flag == c.flag) << "queued, not yet due: the patient has not seen it";
        if (c.listForm) {
            ORVAArray handles{};
            initORVAArrayOf<int32_t>(&handles, 1, 1);
            handles.insert(&handles, -1, &h);
            EXPECT_EQ(pdcUnsubscribeControlled(&pdc, id, &handles), 0);
            freeORVAArray(&handles);
        } else {
            EXPECT_EQ(pdcUnsubscribeVariable(&pdc, h, PDC_TABLE_CONTROL), 0);
        }
        char name[32] = {};
        EXPECT_NE(pdcGetControlVariableName(&pdc, h, name), 0) << "the handle is gone";
        EXPECT_EQ(storeValue(patient, kPlainControlled, &a), c.stored);
        EXPECT_EQ(a.flag, c.flag);
    }
}

// The control of a patient mirrored from another core service is written at once (period 0): a
// change queued on a handle of such a controller that is asked for again with period 0 moves to
// a group that is never due, so it is written then rather than left until the agent stops.
TEST_F(PatientDataControllerTest, AMirrorsControlHandleMovedToPeriodZeroWritesItsPendingChange) {
    PatientDataController mirror{};
    const PdcInitRecord init{kIdBase + 0x10000, 12000, patient->timer, patient, &patient->dataChange, nullptr,
                             PDC_AGENT_KIND_CORE_SERVICE};
    ASSERT_EQ(pdcInit(&mirror, &init), 0);
    int32_t period = 120000;
    const PdcSubscribeRequest first{nullptr, kPlainControlled, &period, nullptr, nullptr};
    const int32_t h = pdcSubscribeVariable(&mirror, &first, PDC_TABLE_CONTROL);
    ASSERT_GE(h, 0);
    ASSERT_EQ(period, 120000);
    ASSERT_EQ(pdcApplyVariable(&mirror, h, VARIABLE_CONTROL_CHANGE, 5.75f), 0);
    EXPECT_NE(storeValue(patient, kPlainControlled), 5.75f) << "queued, not yet due";
    int32_t again = 0;
    const PdcSubscribeRequest second{nullptr, kPlainControlled, &again, nullptr, nullptr};
    EXPECT_EQ(pdcSubscribeVariable(&mirror, &second, PDC_TABLE_CONTROL), h);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(storeValue(patient, kPlainControlled), 5.75f);
    EXPECT_EQ(pdcRelease(&mirror), 0);
}

TEST_F(PatientDataControllerTest, AnOpenedPatientTakesChangesAtOnceAsBaseline) {
    ASSERT_EQ(cmpSetState(patient, PATIENT_STATE_OPENED), 0);
    int32_t period = 120000;
    const int32_t h = subscribe("CO", PDC_TABLE_CONTROL, &period);
    ASSERT_GE(h, 0);
    com_kelmo::setTraceFilter(0x01, 0);
    LogCapture log;
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_OVERRIDE, 3.25f), 0);
    com_kelmo::setTraceFilter(0, 0);
    EXPECT_TRUE(log.contains("Baseline : OVERRIDE for variable 'CO'. New value: 3.25"));
    PatientDataAttributes a{};
    EXPECT_EQ(storeValue(patient, "CO", &a), 3.25f);
    EXPECT_EQ(a.flag, 2);
    EXPECT_EQ(physiologyValue(physiology, "CO"), 3.25f);
}

// Both tables grant by the one period rule (at least the variable's own rate, at least 12 ms, at
// most 72 s, rounded down to a group period), through the list operations the protocols call: the
// period in each result is the one granted. A control handle is not capped below the rule's
// maximum, and nothing is logged for a period the rule brings in.
TEST_F(PatientDataControllerTest, EveryPeriodIsGrantedByTheOneRuleInBothTables) {
    const char* name = variableAt120ms();
    ASSERT_NE(name, nullptr);
    const struct {
        int32_t requested;
        int32_t published;   // granted in the publication table
        int32_t controlled;  // granted in the control table
    } cases[] = {
        {0, 120000, 120000},                 // on change / the variable's own rate
        {1, 120000, 120000},                 // below its rate
        {-5, 120000, 120000},                // on change looked at every 5 us / nonsense
        {-600000, 120000, 120000},           // on change looked at every 600 ms
        {INT_MIN, 72000000, 120000},         // on change looked at every INT_MAX us / nonsense
        {500000, 120000, 120000},            // rounded down
        {1200000, 1200000, 1200000},         // a group period
        {5000000, 1200000, 1200000},         // 5 s: rounded down
        {6000000, 6000000, 6000000},
        {50000000, 36000000, 36000000},
        {72000000, 72000000, 72000000},      // the maximum
        {100000000, 72000000, 72000000},     // past it
        {2147483000, 72000000, 72000000},    // the instructor tool's longest
        {INT_MAX, 120000, 72000000},         // keep only / past the maximum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        ORVAArray published{}, publishedResults{}, controlled{}, controlledResults{};
        initORVAArrayOf<PublishedSubscribeItem>(&published, 1, 1);
        initORVAArrayOf<PublishedSubscribeResult>(&publishedResults, 1, 1);
        initORVAArrayOf<ControlSubscribeItem>(&controlled, 1, 1);
        initORVAArrayOf<ControlSubscribeResult>(&controlledResults, 1, 1);
        PublishedSubscribeItem p{c.requested, 0, {}};
        ControlSubscribeItem k{c.requested, {}};
        std::strncpy(p.name, name, sizeof(p.name) - 1);
        std::strncpy(k.name, name, sizeof(k.name) - 1);
        published.insert(&published, -1, &p);
        controlled.insert(&controlled, -1, &k);
        LogCapture log;
        ASSERT_EQ(pdcSubscribePublished(&pdc, id, &published, &publishedResults), 1);
        ASSERT_EQ(pdcSubscribeControlled(&pdc, id, &controlled, &controlledResults), 1);
        ASSERT_EQ(publishedResults.count, 1);
        ASSERT_EQ(controlledResults.count, 1);
        const auto* pr = static_cast<const PublishedSubscribeResult*>(publishedResults.data);
        const auto* cr = static_cast<const ControlSubscribeResult*>(controlledResults.data);
        EXPECT_EQ(pr->period, c.published);
        EXPECT_EQ(cr->period, c.controlled);
        // The handle sits in the group of the period it was told.
        for (auto [table, handle, granted] :
             {std::tuple{&pdc.publication, pr->handle, c.published}, std::tuple{&pdc.control, cr->handle, c.controlled}}) {
            auto* record = reinterpret_cast<PdcSubscriptionRecord*>(getSubscriptionRecord(table, handle));
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->common.period, granted);
            ASSERT_NE(findUpdateGroupByPeriod(table, granted), nullptr);
        }
        EXPECT_EQ(log.count("WARNING"), 0) << "a period the rule brings in is no refusal";
        freeORVAArray(&published);
        freeORVAArray(&publishedResults);
        freeORVAArray(&controlled);
        freeORVAArray(&controlledResults);
    }
}

TEST_F(PatientDataControllerTest, ListFormsLookupsAndUnsubscribing) {
    ORVAArray items{}, results{}, wrong{}, handles{};
    initORVAArrayOf<PublishedSubscribeItem>(&items, 4, 4);
    initORVAArrayOf<PublishedSubscribeResult>(&results, 4, 4);
    initORVAArrayOf<ControlSubscribeResult>(&wrong, 4, 4);
    initORVAArrayOf<int32_t>(&handles, 4, 4);
    PublishedSubscribeItem bad{0, 0, "NO_SUCH_VARIABLE_Y"};
    items.insert(&items, -1, &bad);
    EXPECT_EQ(pdcSubscribePublished(&pdc, id, &items, &results), -1);
    EXPECT_EQ(results.count, 0);
    PublishedSubscribeItem pleth{-1, 1200000, "PLETH"};
    PublishedSubscribeItem hr{0, 0, "HR"};
    items.insert(&items, -1, &pleth);
    items.insert(&items, -1, &hr);
    EXPECT_EQ(pdcSubscribePublished(&pdc, id + 1, &items, &results), -1);
    EXPECT_EQ(pdcSubscribePublished(&pdc, id, &items, &wrong), -1);
    ASSERT_EQ(pdcSubscribePublished(&pdc, id, &items, &results), 2);
    ASSERT_EQ(results.count, 2);
    const auto* r = static_cast<const PublishedSubscribeResult*>(results.data);
    EXPECT_STREQ(r[0].name, "PLETH");
    EXPECT_EQ(r[0].batchDuration, 1200000);
    EXPECT_EQ(r[0].period, 12000);
    EXPECT_STREQ(r[1].name, "HR");
    int32_t found = -1;
    EXPECT_EQ(pdcFindVariableId(&pdc, "HR", &found), 0);
    EXPECT_EQ(found, r[1].handle);
    char name[32];
    EXPECT_EQ(pdcGetVariableName(&pdc, r[0].handle, name), 0);
    EXPECT_STREQ(name, "PLETH");
    EXPECT_EQ(pdcFindSubscribedVariable(&pdc, "HR", &found), -1);  // not in the control table

    ORVAArray controlItems{};
    initORVAArrayOf<ControlSubscribeItem>(&controlItems, 2, 2);
    ControlSubscribeItem signal{0, "PLETH"};
    controlItems.insert(&controlItems, -1, &signal);
    EXPECT_EQ(pdcSubscribeControlled(&pdc, id, &controlItems, nullptr), 0);

    handles.insert(&handles, -1, &r[0].handle);
    EXPECT_EQ(pdcUnsubscribePublished(&pdc, id, &handles), 0);
    EXPECT_EQ(pdc.sampleBuffers.size(), 0u);
    EXPECT_EQ(pdcFindVariableId(&pdc, "PLETH", &found), -1);
    EXPECT_EQ(pdcUnsubscribePublished(&pdc, id, &handles), -1);  // gone already
    freeORVAArray(&items);
    freeORVAArray(&results);
    freeORVAArray(&wrong);
    freeORVAArray(&handles);
    freeORVAArray(&controlItems);
}

TEST_F(PatientDataControllerTest, RampsAreListedByControlHandleAndAChangeStopsThem) {
    int32_t period = 120000;
    const int32_t h = subscribe("HR", PDC_TABLE_CONTROL, &period);
    ASSERT_GE(h, 0);
    const int32_t hrIndex = cmpFindVariableIndex(patient, "HR");
    cmpAddVariable(patient, "CO");
    const int32_t coIndex = cmpFindVariableIndex(patient, "CO");
    cmpAddRampEntry(patient, hrIndex, RAMP_LINEAR);
    cmpAddRampEntry(patient, coIndex, RAMP_LINEAR);
    const RampWrite change{1, 0};
    ASSERT_EQ(cmpStartRamp(patient, hrIndex, 100.0f, 1000, &change), 0);
    ASSERT_EQ(cmpStartRamp(patient, coIndex, 8.0f, 1000, &change), 0);
    ORVAArray list{};
    initORVAArrayOf<PdcRampListEntry>(&list, 4, 4);
    ASSERT_EQ(pdcListRamps(&pdc, &list), 1);  // CO has no control subscription
    const auto* e = static_cast<const PdcRampListEntry*>(list.data);
    int32_t listed = -1;
    memcpy(&listed, e->name, sizeof(listed));
    EXPECT_EQ(listed, h);
    EXPECT_EQ(e->target, 100.0f);
    EXPECT_EQ(e->durationMs, 1000);
    list.clear(&list);
    ASSERT_EQ(pdcApplyVariable(&pdc, h, VARIABLE_CONTROL_CHANGE, 60.0f), 0);
    EXPECT_EQ(pdcListRamps(&pdc, &list), 0);
    freeORVAArray(&list);
}

}  // namespace
