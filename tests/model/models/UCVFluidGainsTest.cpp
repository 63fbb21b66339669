// Gains and losses of a fluid given over a duration while others of it are under way, on the whole
// standard adult with every model of its wiring: each runs to its end at its own constant rate, so
// the balance is their sum; the number under way is bounded; a snapshot keeps them.
#include "CirculationTestSupport.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "Models.h"
#include "PatientPhysiology.h"
#include "PatientSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace com_kelmo::model;

namespace ucv_fluid_gains_test {

namespace {

constexpr int kTicksPerSecond = 83;  // 12 ms ticks (83.3 a second)

class WholePatientGains : public ::testing::Test {
protected:
    void SetUp() override {
        circulationtest::initLibraryOnce();
        setUcvBeatSourceFunctions(nullptr);
        catalog = *getPhysiologyModelCatalog();
        setModelCatalog(&catalog);  // what administerFluid and the snapshots reach the circulation through
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        setPatientOwnerId(patient, 0x10007);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        ucv = static_cast<UCVModel*>(engine->findModel(13));
        ASSERT_NE(ucv, nullptr);
        runSeconds(12.0f);
    }
    void TearDown() override {
        destroyPatient(patient);
        setModelCatalog(nullptr);
    }
    void runSeconds(float s) {
        for (int i = 0; i < static_cast<int>(s * 1000.0f / 12.0f); ++i) tick();
    }
    // One tick, noting the vital signs that came nearest their domains' edges.
    void tick() {
        engine->runTick();
        for (int32_t v : kVitals) {
            const IdentifierRange* r = getIdentifierRange(v);
            const float x = loadPatientValue(patient->exchange.value[v]);
            const float span = r->domainMax - r->domainMin;
            if (!(x > r->domainMin + 0.01f * span && x < r->domainMax - 0.01f * span)) {
                atAnEdge.push_back(std::to_string(v) + "=" + std::to_string(x));
            }
        }
    }
    float balance() const { return ucv->totalBloodVolume() - ucv->getInitialBloodVolume(); }
    // The gains the patient's own identifier table names as fluids that give.
    static std::vector<int32_t> gainFluids() {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i)
            if (isFluid(i) && !isFluidLoss(i)) out.push_back(i);
        return out;
    }
    // The losses the patient's own identifier table names as fluids.
    static std::vector<int32_t> lossFluids() {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < PATIENT_VALUE_COUNT; ++i)
            if (isFluid(i) && isFluidLoss(i)) out.push_back(i);
        return out;
    }
    static constexpr int32_t kVitals[] = {idx::MAP, idx::SBP, idx::DBP, idx::CVP, idx::SPAP, idx::DPAP, idx::HR, idx::CO};

    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    UCVModel* ucv = nullptr;
    std::vector<std::string> atAnEdge;
};

// 2, 4 and 6 gains of one fluid given within a second, each over its own duration: at every
// second the balance is what each has given by then at its own constant rate, and at the end
// their sum (within 1 %). A new gain used to take the place of the one under way (what that one
// had not yet given was never given). No vital sign comes near a domain's edge on the way. Rows:
// every fluid that gives, and one row mixing them.
TEST_F(WholePatientGains, GainsGivenWithinASecondGiveTheirSum) {
    struct Gain {
        int32_t fluid;
        float volume;
        float durationS;
        int atTick;  // after the first
    };
    std::vector<std::pair<std::string, std::vector<Gain>>> rows;
    const std::vector<int32_t> fluids = gainFluids();
    ASSERT_EQ(fluids.size(), 4u);
    for (int n : {2, 4, 6}) {
        for (size_t f = 0; f <= fluids.size(); ++f) {
            std::vector<Gain> gains;
            for (int i = 0; i < n; ++i) {
                const int32_t fluid = f < fluids.size() ? fluids[f] : fluids[i % fluids.size()];
                gains.push_back({fluid, 400.0f, 10.0f + 4.0f * i, i * (kTicksPerSecond - 1) / n});
            }
            rows.emplace_back(std::to_string(n) + " gains of " +
                                  (f < fluids.size() ? std::to_string(fluids[f]) : std::string("every fluid")),
                              gains);
        }
    }
    for (const auto& [name, gains] : rows) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        const float before = balance();
        int ticks = 0;
        // Given by tick `t`, each gain at its own rate from its own start.
        auto givenBy = [&](int t) {
            double sum = 0.0;
            for (const Gain& g : gains) {
                const double ran = std::max(0, t - g.atTick) * 0.012;
                sum += g.volume * std::min(1.0, ran / g.durationS);
            }
            return sum;
        };
        float longest = 0.0f;
        for (const Gain& g : gains) longest = std::max(longest, g.durationS);
        const int end = static_cast<int>(longest / 0.012f) + 5000;  // every one ended, and a minute
        for (; ticks < end; ++ticks) {
            for (const Gain& g : gains) {
                if (g.atTick == ticks) {
                    ASSERT_EQ(administerFluid(patient, g.fluid, g.volume, g.durationS * 1000.0f), 0);
                }
            }
            tick();
            if ((ticks + 1) % kTicksPerSecond == 0) {
                const double want = givenBy(ticks + 1);
                ASSERT_NEAR(balance() - before, want, 0.01 * want + 1.0) << "after " << (ticks + 1) * 0.012 << " s";
            }
        }
        const double sum = givenBy(end);
        ASSERT_EQ(sum, 400.0 * gains.size());
        EXPECT_NEAR(balance() - before, sum, 0.01 * sum) << "at the end";
        EXPECT_NEAR(loadPatientValue(patient->exchange.value[idx::ACCU_FLUID_BALANCE]) - before, sum, 0.01 * sum + 1.0);
        EXPECT_TRUE(atAnEdge.empty()) << atAnEdge.front() << " and " << atAnEdge.size() - 1 << " more";
        EXPECT_EQ(ucv->stateData.DURCRYSTALI.value + ucv->stateData.DURCOLI.value + ucv->stateData.DURPRBCI.value +
                      ucv->stateData.DURWBI.value,
                  0.0f)
            << "a gain still runs";
    }
}

// At most MAX_FLUIDS_UNDER_WAY gains run at once: one more is refused on its path with its
// cause (one WARNING naming the patient and the fluid) and gives nothing, of every fluid; a gain
// at once still goes in beside them, and once they have ended a new gain is taken again.
TEST_F(WholePatientGains, AGainPastTheMostUnderWayIsRefusedWithItsCause) {
    const std::vector<int32_t> fluids = gainFluids();
    const float before = balance();
    for (int i = 0; i < MAX_FLUIDS_UNDER_WAY; ++i) {
        std::string refusal;
        ASSERT_EQ(administerFluid(patient, fluids[i % fluids.size()], 10.0f, 60000.0f, &refusal), 0) << i << refusal;
        if (i % 5 == 4) tick();
    }
    LogCapture log;
    for (int32_t fluid : fluids) {
        SCOPED_TRACE(fluid);
        std::string refusal;
        EXPECT_EQ(administerFluid(patient, fluid, 10.0f, 60000.0f, &refusal), -1);
        EXPECT_NE(refusal.find(std::to_string(MAX_FLUIDS_UNDER_WAY) + " gains and losses are under way"), std::string::npos)
            << refusal;
        const DataIdentifier* row = getPatientIdentifier(patient->type, fluid);
        ASSERT_NE(row, nullptr);
        const std::string name = row->binding != nullptr ? row->binding->name : row->name;
        EXPECT_EQ(log.count("Refused value of " + name + " (fluids): " + refusal + "; patient 0x00010007"), 1)
            << "no WARNING named the fluid, the cause and the patient";
    }
    ASSERT_EQ(administerFluid(patient, fluids[0], 25.0f, 0.0f), 0) << "a gain at once waits for nothing";
    runSeconds(61.0f);
    const float given = MAX_FLUIDS_UNDER_WAY * 10.0f + 25.0f;
    EXPECT_NEAR(balance() - before, given, 0.01f * given);
    EXPECT_EQ(administerFluid(patient, fluids[1], 10.0f, 60000.0f), 0) << "the ended gains still count";
}

// A snapshot taken while gains run keeps what each still has to give: restored, the balance is
// the snapshot's and goes on to the whole sum. One taken before any gain restores a patient with
// none under way (the gains given after it end with the restore).
TEST_F(WholePatientGains, ARestoredSnapshotKeepsTheGainsUnderWay) {
    const float before = balance();
    PatientSnapshot* empty = createPatientSnapshot(patient);
    ASSERT_NE(empty, nullptr);
    const float volumes[] = {600.0f, 500.0f, 400.0f};
    for (float v : volumes) {
        ASSERT_EQ(administerFluid(patient, idx::COLLOIDS, v, 20000.0f), 0);
        tick();
    }
    runSeconds(5.0f);
    PatientSnapshot* midway = createPatientSnapshot(patient);
    ASSERT_NE(midway, nullptr);
    ASSERT_GT(midway->values[idx::DURCOLI], 0.0f) << "the snapshot did not see the gain running";
    const float atSnapshot = balance();
    EXPECT_GT(atSnapshot - before, 300.0f);
    EXPECT_LT(atSnapshot - before, 600.0f);
    runSeconds(40.0f);
    const float sum = 1500.0f;
    EXPECT_NEAR(balance() - before, sum, 0.01f * sum) << "before any restore";

    ASSERT_EQ(restorePatientSnapshot(patient, midway), 0);
    tick();
    EXPECT_NEAR(balance(), atSnapshot, 0.02f * (atSnapshot - before)) << "restored";
    runSeconds(40.0f);
    EXPECT_NEAR(balance() - before, sum, 0.01f * sum) << "the restored patient did not give the rest";

    // Back to before any gain while the same gains run again: nothing of them goes on.
    const float again = balance();
    for (float v : volumes) {
        ASSERT_EQ(administerFluid(patient, idx::COLLOIDS, v, 20000.0f), 0);
        tick();
    }
    runSeconds(2.0f);
    ASSERT_GT(balance() - again, 50.0f);
    ASSERT_EQ(restorePatientSnapshot(patient, empty), 0);
    runSeconds(40.0f);
    EXPECT_NEAR(balance(), before, 2.0f) << "gains given after the snapshot went on after its restore";
    freePatientSnapshot(midway);
    freePatientSnapshot(empty);
}

// The same body losing: losses given while others run take their sum.
class WholePatientLosses : public WholePatientGains {};

// 2, 4 and 6 losses of one fluid given within a second, each over its own duration: by the end
// the balance is minus their sum (within 1 %), and on the way it never falls below what each has
// taken by then at its own rate (a loss is taken as fast as the veins refill, never faster). A new
// loss used to take the place of the one under way (what that one had not yet taken was never
// taken: two 500 ml losses took about 540). No vital sign comes near a domain's edge. Rows: every
// fluid that takes, and one row mixing them.
TEST_F(WholePatientLosses, LossesGivenWithinASecondTakeTheirSum) {
    struct Loss {
        int32_t fluid;
        float volume;
        float durationS;
        int atTick;  // after the first
    };
    std::vector<std::pair<std::string, std::vector<Loss>>> rows;
    const std::vector<int32_t> fluids = lossFluids();
    ASSERT_EQ(fluids.size(), 2u);
    for (int n : {2, 4, 6}) {
        for (size_t f = 0; f <= fluids.size(); ++f) {
            std::vector<Loss> losses;
            for (int i = 0; i < n; ++i) {
                const int32_t fluid = f < fluids.size() ? fluids[f] : fluids[i % fluids.size()];
                // 6 x 250 ml: 1500 of the about 2040 a resting standard adult may lose.
                losses.push_back({fluid, 250.0f, 10.0f + 4.0f * i, i * (kTicksPerSecond - 1) / n});
            }
            rows.emplace_back(std::to_string(n) + " losses of " +
                                  (f < fluids.size() ? std::to_string(fluids[f]) : std::string("every fluid")),
                              losses);
        }
    }
    for (const auto& [name, losses] : rows) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        const float before = balance();
        auto takenBy = [&](int t) {
            double sum = 0.0;
            for (const Loss& l : losses) {
                const double ran = std::max(0, t - l.atTick) * 0.012;
                sum += l.volume * std::min(1.0, ran / l.durationS);
            }
            return sum;
        };
        float longest = 0.0f;
        for (const Loss& l : losses) longest = std::max(longest, l.durationS);
        const int end = static_cast<int>(longest / 0.012f) + 5000;  // every one ended, and a minute
        for (int ticks = 0; ticks < end; ++ticks) {
            for (const Loss& l : losses) {
                if (l.atTick == ticks) {
                    std::string refusal;
                    ASSERT_EQ(administerFluid(patient, l.fluid, l.volume, l.durationS * 1000.0f, &refusal), 0) << refusal;
                }
            }
            tick();
            if ((ticks + 1) % kTicksPerSecond == 0) {
                const double want = takenBy(ticks + 1);
                ASSERT_GE(balance() - before, -want - 0.01 * want - 1.0) << "after " << (ticks + 1) * 0.012 << " s";
            }
        }
        const double sum = takenBy(end);
        ASSERT_EQ(sum, 250.0 * losses.size());
        EXPECT_NEAR(balance() - before, -sum, 0.01 * sum) << "at the end";
        EXPECT_NEAR(loadPatientValue(patient->exchange.value[idx::ACCU_FLUID_BALANCE]) - before, -sum, 0.01 * sum + 1.0);
        EXPECT_TRUE(atAnEdge.empty()) << atAnEdge.front() << " and " << atAnEdge.size() - 1 << " more";
        EXPECT_EQ(ucv->fluidsUnderWay(), 0) << "a loss still runs";
    }
}

// What a new loss may take counts every loss under way, of its own fluid too (in the states, in
// the list and at once): losses that fit together are taken whole; one past what is left is
// refused whole with its cause, and the body never loses more than it holds above its floor. A
// new loss used to take the place of the one of its fluid, whose rest then did not count.
TEST_F(WholePatientLosses, WhatALossMayTakeCountsEveryLossUnderWay) {
    const std::vector<int32_t> fluids = lossFluids();
    const float before = balance();
    const float capacity = ucv->lossCapacity();
    ASSERT_GT(capacity, 1500.0f);
    const float part = std::floor(0.3f * capacity);
    for (int i = 0; i < 3; ++i) {
        std::string refusal;
        ASSERT_EQ(administerFluid(patient, fluids[0], part, 60000.0f + 5000.0f * i, &refusal), 0) << i << refusal;
        tick();
    }
    EXPECT_LT(ucv->lossCapacity(), capacity - 3.0f * part + 0.01f * capacity) << "the losses under way were not counted";
    LogCapture log;
    for (int32_t fluid : fluids) {
        SCOPED_TRACE(fluid);
        for (float duration : {0.0f, 30000.0f}) {
            std::string refusal;
            EXPECT_EQ(administerFluid(patient, fluid, part, duration, &refusal), -1);
            EXPECT_NE(refusal.find("is more than the circulation can lose now"), std::string::npos) << refusal;
        }
    }
    EXPECT_EQ(log.count("(fluids): a loss of "), 4);
    const float last = std::floor(0.05f * capacity);
    const float left = ucv->lossCapacity();
    ASSERT_EQ(administerFluid(patient, fluids[1], last, 0.0f), 0) << "a loss within what is left is taken";
    EXPECT_NEAR(ucv->lossCapacity(), left - last, 1.0f) << "the loss at once was not counted";
    runSeconds(140.0f);
    const float taken = before - balance();
    EXPECT_LE(taken, capacity + 1.0f) << "the body lost more than it can";
    EXPECT_GE(taken, 3.0f * part + last - 0.01f * capacity);
    EXPECT_TRUE(atAnEdge.empty()) << atAnEdge.front() << " and " << atAnEdge.size() - 1 << " more";
}

// At most MAX_FLUIDS_UNDER_WAY gains and losses run at once, together: with as many losses
// running, one more loss (and one more gain) is refused on its path with its cause and takes
// nothing; a loss at once is still taken, and once they have ended a loss is taken again.
TEST_F(WholePatientLosses, ALossPastTheMostUnderWayIsRefusedWithItsCause) {
    const std::vector<int32_t> fluids = lossFluids();
    const float before = balance();
    for (int i = 0; i < MAX_FLUIDS_UNDER_WAY; ++i) {
        std::string refusal;
        ASSERT_EQ(administerFluid(patient, fluids[i % fluids.size()], 10.0f, 60000.0f, &refusal), 0) << i << refusal;
        if (i % 5 == 4) tick();
    }
    EXPECT_EQ(ucv->fluidsUnderWay(), MAX_FLUIDS_UNDER_WAY);
    LogCapture log;
    std::vector<int32_t> more = fluids;
    more.push_back(gainFluids().front());
    for (int32_t fluid : more) {
        SCOPED_TRACE(fluid);
        std::string refusal;
        EXPECT_EQ(administerFluid(patient, fluid, 10.0f, 60000.0f, &refusal), -1);
        EXPECT_NE(refusal.find(std::to_string(MAX_FLUIDS_UNDER_WAY) + " gains and losses are under way"), std::string::npos)
            << refusal;
        EXPECT_NE(refusal.find(isFluidLoss(fluid) ? "a loss of 10 ml" : "a gain of 10 ml"), std::string::npos) << refusal;
        const DataIdentifier* row = getPatientIdentifier(patient->type, fluid);
        ASSERT_NE(row, nullptr);
        const std::string name = row->binding != nullptr ? row->binding->name : row->name;
        EXPECT_EQ(log.count("Refused value of " + name + " (fluids): " + refusal + "; patient 0x00010007"), 1)
            << "no WARNING named the fluid, the cause and the patient";
    }
    ASSERT_EQ(administerFluid(patient, fluids[0], 25.0f, 0.0f), 0) << "a loss at once waits for nothing";
    runSeconds(65.0f);
    const float taken = MAX_FLUIDS_UNDER_WAY * 10.0f + 25.0f;
    EXPECT_NEAR(balance() - before, -taken, 0.01f * taken);
    EXPECT_EQ(administerFluid(patient, fluids[1], 10.0f, 60000.0f), 0) << "the ended losses still count";
}

// A loss of 0 ml ends every loss of its fluid under way (in the states and in the list); the
// other fluid's loss goes on.
TEST_F(WholePatientLosses, ALossOfNothingEndsEveryLossOfItsFluid) {
    const std::vector<int32_t> fluids = lossFluids();
    const float before = balance();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(administerFluid(patient, fluids[0], 300.0f, 30000.0f), 0);
        tick();
    }
    ASSERT_EQ(administerFluid(patient, fluids[1], 200.0f, 20000.0f), 0);
    runSeconds(5.0f);
    ASSERT_EQ(administerFluid(patient, fluids[0], 0.0f, 0.0f), 0);
    EXPECT_EQ(ucv->fluidsUnderWay(), 1) << "a loss of the ended fluid still runs";
    const float atEnd = before - balance();
    runSeconds(60.0f);
    // About 5/30 of 900 of the first fluid was taken; the other's 200 whole.
    const float taken = before - balance();
    EXPECT_NEAR(taken, atEnd + 200.0f * 15.0f / 20.0f, 15.0f);
    EXPECT_LT(taken, 200.0f + 0.25f * 900.0f) << "the ended losses went on";
}

// A snapshot taken while losses run keeps what each still has to take: restored, the balance is
// the snapshot's and goes on to minus the whole sum. One taken before any loss restores a patient
// with none under way.
TEST_F(WholePatientLosses, ARestoredSnapshotKeepsTheLossesUnderWay) {
    const std::vector<int32_t> fluids = lossFluids();
    const float before = balance();
    PatientSnapshot* empty = createPatientSnapshot(patient);
    ASSERT_NE(empty, nullptr);
    const float volumes[] = {400.0f, 300.0f, 200.0f};
    for (float v : volumes) {
        ASSERT_EQ(administerFluid(patient, fluids[0], v, 20000.0f), 0);
        tick();
    }
    runSeconds(5.0f);
    PatientSnapshot* midway = createPatientSnapshot(patient);
    ASSERT_NE(midway, nullptr);
    ASSERT_EQ(midway->fluids.count, 2) << "the snapshot did not keep the losses beside the states";
    const float atSnapshot = balance();
    EXPECT_LT(atSnapshot - before, -150.0f);
    EXPECT_GT(atSnapshot - before, -400.0f);
    runSeconds(40.0f);
    const float sum = 900.0f;
    EXPECT_NEAR(balance() - before, -sum, 0.01f * sum) << "before any restore";

    ASSERT_EQ(restorePatientSnapshot(patient, midway), 0);
    tick();
    EXPECT_NEAR(balance(), atSnapshot, 0.02f * (before - atSnapshot)) << "restored";
    runSeconds(40.0f);
    EXPECT_NEAR(balance() - before, -sum, 0.01f * sum) << "the restored patient did not take the rest";

    const float again = balance();
    for (float v : volumes) {
        ASSERT_EQ(administerFluid(patient, fluids[0], v, 20000.0f), 0);
        tick();
    }
    runSeconds(2.0f);
    ASSERT_LT(balance() - again, -30.0f);
    ASSERT_EQ(restorePatientSnapshot(patient, empty), 0);
    runSeconds(40.0f);
    EXPECT_NEAR(balance(), before, 2.0f) << "losses given after the snapshot went on after its restore";
    EXPECT_EQ(ucv->fluidsUnderWay(), 0);
    freePatientSnapshot(midway);
    freePatientSnapshot(empty);
}

// Fluids given over a duration while the patient is opened and not yet started (its models not
// yet initialised from its values): the first start keeps them, and each gives or takes its whole
// volume. The start used to load the states from the patient's values, which never held them, so
// the first of each fluid was lost; a fluid given at once arrived. Rows: every fluid of the
// patient's own table, each over 2 s beside one at once.
TEST(FluidsBeforeTheFirstStart, AreGivenWholeOnceThePatientStarts) {
    circulationtest::initLibraryOnce();
    setUcvBeatSourceFunctions(nullptr);
    ModelCatalog catalog = *getPhysiologyModelCatalog();
    setModelCatalog(&catalog);
    for (int32_t fluid = 0; fluid < PATIENT_VALUE_COUNT; ++fluid) {
        if (!isFluid(fluid)) continue;
        SCOPED_TRACE("fluid " + std::to_string(fluid));
        PatientPhysiology* patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        setPatientOwnerId(patient, 0x10007);
        auto* engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        const float sign = isFluidLoss(fluid) ? -1.0f : 1.0f;
        ASSERT_EQ(administerFluid(patient, fluid, 300.0f, 2000.0f), 0);
        ASSERT_EQ(administerFluid(patient, fluid, 100.0f, 0.0f), 0);
        engine->initializeAllModels();  // the first start
        auto* ucv = static_cast<UCVModel*>(engine->findModel(13));
        ASSERT_NE(ucv, nullptr);
        for (int i = 0; i < 10 * 1000 / 12; ++i) engine->runTick();
        EXPECT_NEAR(ucv->totalBloodVolume() - ucv->getInitialBloodVolume(), sign * 400.0f, 4.0f)
            << "what was given before the start is not what the patient got";
        destroyPatient(patient);
    }
    setModelCatalog(nullptr);
}

}  // namespace

}  // namespace ucv_fluid_gains_test
