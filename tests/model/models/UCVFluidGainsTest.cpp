// Gains of a fluid given over a duration while others of it are under way, on the whole standard
// adult with every model of its wiring: each runs to its end at its own constant rate, so the
// balance is their sum; the number under way is bounded; a snapshot keeps them.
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

// At most MAX_FLUID_GAINS_UNDER_WAY gains run at once: one more is refused on its path with its
// cause (one WARNING naming the patient and the fluid) and gives nothing, of every fluid; a gain
// at once still goes in beside them, and once they have ended a new gain is taken again.
TEST_F(WholePatientGains, AGainPastTheMostUnderWayIsRefusedWithItsCause) {
    const std::vector<int32_t> fluids = gainFluids();
    const float before = balance();
    for (int i = 0; i < MAX_FLUID_GAINS_UNDER_WAY; ++i) {
        std::string refusal;
        ASSERT_EQ(administerFluid(patient, fluids[i % fluids.size()], 10.0f, 60000.0f, &refusal), 0) << i << refusal;
        if (i % 5 == 4) tick();
    }
    LogCapture log;
    for (int32_t fluid : fluids) {
        SCOPED_TRACE(fluid);
        std::string refusal;
        EXPECT_EQ(administerFluid(patient, fluid, 10.0f, 60000.0f, &refusal), -1);
        EXPECT_NE(refusal.find(std::to_string(MAX_FLUID_GAINS_UNDER_WAY) + " gains are under way"), std::string::npos)
            << refusal;
        const DataIdentifier* row = getPatientIdentifier(patient->type, fluid);
        ASSERT_NE(row, nullptr);
        const std::string name = row->binding != nullptr ? row->binding->name : row->name;
        EXPECT_EQ(log.count("Refused value of " + name + " (fluids): " + refusal + "; patient 0x00010007"), 1)
            << "no WARNING named the fluid, the cause and the patient";
    }
    ASSERT_EQ(administerFluid(patient, fluids[0], 25.0f, 0.0f), 0) << "a gain at once waits for nothing";
    runSeconds(61.0f);
    const float given = MAX_FLUID_GAINS_UNDER_WAY * 10.0f + 25.0f;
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

}  // namespace

}  // namespace ucv_fluid_gains_test
