// Fluids, bleeding and the ventricular assist device of the circulation model.
#include "CirculationTestSupport.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "Models.h"
#include "PatientPhysiology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace com_kelmo::model;

namespace {

class UCVFluidsTest : public ::testing::Test {
protected:
    void SetUp() override {
        circulationtest::initLibraryOnce();
        circulationtest::installBeatFunctions();
        ucv.initialize();
    }
    UCVModel ucv{13, ModelExecutionSpec{24, 1}};
};

TEST_F(UCVFluidsTest, AdministrationRunsItsVolumeOverItsDuration) {
    struct Case {
        const char* name;
        float volume, durationMs;
        float rate, subSteps;
    };
    const Case cases[] = {
        {"500 ml over 1 s", 500.0f, 1000.0f, 500.0f, 2000.0f},  // 0.25 ml per sub-step
        {"all at once: beside what runs, in the next sub-step", 500.0f, 0.0f, 0.0f, 0.0f},
        {"nothing ends a running one", 0.0f, 300.0f, 0.0f, 600.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ucv.administerFluid(UCV_FLUID_CRYSTALLOID, c.volume, c.durationMs), 0);
        EXPECT_FLOAT_EQ(ucv.stateData.VOLCRYSTALI.value, c.rate);
        EXPECT_FLOAT_EQ(ucv.stateData.DURCRYSTALI.value, c.subSteps);
        const float before = ucv.totalBloodVolume();
        for (int i = 0; i < static_cast<int>(c.subSteps) + 50; ++i) {
            ucv.runPhaseA();
            ucv.runPhaseB();
        }
        EXPECT_NEAR(ucv.totalBloodVolume() - before, c.volume, 0.5f);
        EXPECT_EQ(ucv.stateData.DURCRYSTALI.value, 0.0f);
        EXPECT_EQ(ucv.stateData.VOLCRYSTALI.value, 0.0f);
    }
}

TEST_F(UCVFluidsTest, EachKindChangesVolumeAndPlasmaByItsShare) {
    struct Case {
        int32_t kind;
        float sign;         // gain +1, loss -1
        float plasmaShare;  // -1: the blood's own plasma share (1 - HCT/100)
    };
    const Case cases[] = {
        {UCV_FLUID_CRYSTALLOID, 1, 1},   {UCV_FLUID_COLLOID, 1, 1},      {UCV_FLUID_BLOOD_LOSS, -1, -1},
        {UCV_FLUID_FLUID_LOSS, -1, 1},   {UCV_FLUID_PACKED_CELLS, 1, 0.3f}, {UCV_FLUID_WHOLE_BLOOD, 1, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        UCVModel m{13, ModelExecutionSpec{24, 1}};
        m.initialize();
        const float volume = m.totalBloodVolume();
        const float plasma = m.stateData.VPLASMA.value;
        const float hct = m.stateData.HCT_S.value;
        ASSERT_EQ(m.administerFluid(c.kind, 200.0f, 120.0f), 0);
        for (int i = 0; i < 20; ++i) circulationtest::runTick(m);
        EXPECT_NEAR(m.totalBloodVolume() - volume, c.sign * 200.0f, 0.5f);
        const float share = c.plasmaShare < 0 ? 1.0f - hct / 100.0f : c.plasmaShare;
        EXPECT_NEAR(m.stateData.VPLASMA.value - plasma, c.sign * share * 200.0f, 1.0f);
        EXPECT_EQ(m.outputData.ACCU_FLUID_BALANCE.value, static_cast<int>(c.sign * 200.0f));
        if (c.kind == UCV_FLUID_BLOOD_LOSS) {
            EXPECT_NEAR(m.stateData.HCT_S.value, hct, 0.1f);
        }
        if (c.kind == UCV_FLUID_FLUID_LOSS) {
            EXPECT_GT(m.stateData.HCT_S.value, hct + 1.0f);
        }
        if (c.kind == UCV_FLUID_CRYSTALLOID) {
            EXPECT_LT(m.stateData.HCT_S.value, hct - 1.0f);
        }
    }
}

// A compartment past its volume's domain (20 l) keeps the edge and the excess goes back to the
// compartment that fed it, on up the stream while that one is full too: no blood is lost or
// made (the domain check of the model's states used to drop the excess).
TEST_F(UCVFluidsTest, AVolumePastItsDomainGoesBackUpstreamAndTheBloodVolumeIsKept) {
    const float edge = getIdentifierRange(idx::VITHV)->domainMax;
    ASSERT_EQ(edge, 20000.0f);
    struct Case {
        const char* name;
        float vithv, vra, vlv;  // set before the step
        float wantVithv, wantVra, wantVlv, vethvGain, vlaGain;
    } cases[] = {
        {"intrathoracic veins 500 over", edge + 500.0f, 77.5f, 160.0f, edge, 77.5f, 160.0f, 500.0f, 0.0f},
        {"right atrium over, its feed full", edge - 100.0f, edge + 300.0f, 160.0f, edge, edge, 160.0f, 200.0f, 0.0f},
        {"left ventricle over", 1461.6f, 77.5f, edge + 40.0f, 1461.6f, 77.5f, edge, 0.0f, 40.0f},
        {"all within: nothing moves", 1461.6f, 77.5f, 160.0f, 1461.6f, 77.5f, 160.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UCVStateData st;
        st.VITHV.value = c.vithv;
        st.VRA.value = c.vra;
        st.VLV.value = c.vlv;
        const float vethv = st.VETHV.value, vla = st.VLA.value;
        auto total = [&] {
            return st.VLA.value + st.VLV.value + st.VRA.value + st.VRV.value + st.VITHA.value + st.VETHA.value +
                   st.VITHV.value + st.VETHV.value + st.VPA.value + st.VPV.value + st.VLLUNG.value + st.VRLUNG.value +
                   st.VSHUNT.value + st.VVR_S.value + st.VM_S.value + st.VF_S.value;
        };
        const float before = total();
        ucvKeepVolumesWithinTheirDomains(&st);
        EXPECT_EQ(st.VITHV.value, c.wantVithv);
        EXPECT_EQ(st.VRA.value, c.wantVra);
        EXPECT_EQ(st.VLV.value, c.wantVlv);
        EXPECT_FLOAT_EQ(st.VETHV.value - vethv, c.vethvGain);
        EXPECT_FLOAT_EQ(st.VLA.value - vla, c.vlaGain);
        EXPECT_FLOAT_EQ(total(), before);
    }
}

// The same through the circulation's own step (no engine here to clamp its states), for every
// compartment of the circulation: one pushed past its domain is brought back to its edge by the
// model as it integrates, and its excess stays in the body (passed upstream). Each is pushed as
// far again as its domain (one step of its own outflow cannot bring it back from there), and
// nothing else moves a compartment down to its edge: a row fails when the keeping of its own
// compartment is missing, whatever the others do.
TEST_F(UCVFluidsTest, TheModelsStepBringsAVolumePastItsDomainBackWithinIt) {
    struct Case {
        const char* name;
        ModelVariable<float> UCVStateData::*volume;
        int32_t index;
    } cases[] = {
        {"left atrium", &UCVStateData::VLA, idx::VLA},
        {"left ventricle", &UCVStateData::VLV, idx::VLV},
        {"intrathoracic arteries", &UCVStateData::VITHA, idx::VITHA},
        {"extrathoracic arteries", &UCVStateData::VETHA, idx::VETHA},
        {"vessel-rich group", &UCVStateData::VVR_S, idx::VVR_S},
        {"muscle group", &UCVStateData::VM_S, idx::VM_S},
        {"fat group", &UCVStateData::VF_S, idx::VF_S},
        {"extrathoracic veins", &UCVStateData::VETHV, idx::VETHV},
        {"intrathoracic veins", &UCVStateData::VITHV, idx::VITHV},
        {"right atrium", &UCVStateData::VRA, idx::VRA},
        {"right ventricle", &UCVStateData::VRV, idx::VRV},
        {"pulmonary arteries", &UCVStateData::VPA, idx::VPA},
        {"left lung", &UCVStateData::VLLUNG, idx::VLLUNG},
        {"right lung", &UCVStateData::VRLUNG, idx::VRLUNG},
        {"shunt", &UCVStateData::VSHUNT, idx::VSHUNT},
        {"pulmonary veins", &UCVStateData::VPV, idx::VPV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IdentifierRange* domain = getIdentifierRange(c.index);
        ASSERT_NE(domain, nullptr);
        const float edge = domain->domainMax;
        ASSERT_TRUE(std::isfinite(edge) && edge > 0.0f) << edge;
        UCVModel m{13, ModelExecutionSpec{24, 1}};
        m.initialize();
        float& volume = (m.stateData.*c.volume).value;
        const float over = edge;
        volume = edge + over;
        const float before = m.totalBloodVolume();
        m.runPhaseA();
        m.runPhaseB();
        // Kept at the edge, not merely somewhere below it: its own outflow alone leaves it far over.
        EXPECT_EQ(volume, edge);
        // The excess is kept in the body, not dropped (the step's floors of the compartments its
        // outflows empty may add blood at such volumes; none is lost).
        EXPECT_GE(m.totalBloodVolume(), before - 1.0f) << "past the edge by " << over << " ml";
    }
}

// What one administration may give or take: a volume out of its bounds, or a loss beyond what the
// circulation can lose now (the blood above 60 % of its first volume, less the losses still to be
// taken), is refused before anything runs, with one WARNING naming the fluid and the patient; a
// loss within it is taken whole and the fluid balance says what was lost.
TEST_F(UCVFluidsTest, AnAdministrationBeyondWhatABodyCanTakeIsRefusedAndTheBalanceStaysTrue) {
    EXPECT_EQ(ucv.administerFluid(UCV_FLUID_BLOOD_LOSS, 0.6f * ucv.totalBloodVolume(), 1000.0f),
              UCV_FLUID_LOSS_BEYOND_CAPACITY);
    EXPECT_EQ(ucv.stateData.DURBL.value, 0.0f);
    const float capacity = ucv.lossCapacity();
    EXPECT_NEAR(capacity, 0.4f * ucv.totalBloodVolume(), 1.0f);
    ASSERT_EQ(ucv.administerFluid(UCV_FLUID_FLUID_LOSS, 0.6f * capacity, 60000.0f), 0);
    // The running loss counts: a second as large does not fit any more.
    EXPECT_EQ(ucv.administerFluid(UCV_FLUID_BLOOD_LOSS, 0.6f * capacity, 1000.0f), UCV_FLUID_LOSS_BEYOND_CAPACITY);
    EXPECT_NEAR(ucv.lossCapacity(), 0.4f * capacity, 1.0f);

    PatientPhysiology* patient = createPatientWithDefaults(0);
    ASSERT_NE(patient, nullptr);
    setPatientOwnerId(patient, 0x10007);
    LogCapture log;
    struct Case {
        int32_t fluid;
        float volume;
        const char* said;  // "" when the volume passes the check
    } cases[] = {
        {idx::CRYSTALLOIDS, 1.0e30f, "Refused value of user_cryi (fluids): volume 1e+30 ml is outside what one administration may give (0..5000 ml); patient 0x00010007"},
        {idx::COLLOIDS, 100000.0f, "Refused value of user_coli (fluids): volume 100000 ml"},
        {idx::PRBCI, -1.0f, "Refused value of user_prbci (fluids): volume -1 ml"},
        {idx::BL, 5000.5f, "Refused value of user_vethv (fluids): volume 5000.5 ml is outside what one administration may take"},
        {idx::FLUIDLOSS, std::nanf(""), "Refused value of user_fl (fluids): not a finite volume"},
        {idx::WBI, 5000.0f, ""},
        {idx::BL, 0.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EQ(checkFluidVolume(patient, c.fluid, c.volume, 0.0f), c.said[0] == '\0' ? 0 : -1);
        if (c.said[0] != '\0') {
            EXPECT_EQ(log.count(c.said), 1);
        }
    }
    // A patient without a circulation model refuses every administration.
    EXPECT_EQ(administerFluid(patient, idx::WBI, 100.0f, 0.0f), -1);
    destroyPatient(patient);
}

TEST_F(UCVFluidsTest, ContinuousRatesAddAndSubtract) {
    const float volume = ucv.totalBloodVolume();
    ucv.inputData.CRYSTALI.value = 10.0f;
    ucv.inputData.WBI.value = 5.0f;
    ucv.inputData.BL.value = 3.0f;
    ucv.inputData.UBL.value = 2.0f;
    for (int i = 0; i < 250; ++i) circulationtest::runTick(ucv);  // 3 s
    EXPECT_NEAR(ucv.totalBloodVolume() - volume, (10.0f + 5.0f - 3.0f - 2.0f) * 3.0f, 0.5f);
}

TEST_F(UCVFluidsTest, RefusedAdministrationsChangeNothing) {
    LogCapture log;
    EXPECT_EQ(ucv.administerFluid(1053, 100.0f, 10.0f), -1);
    EXPECT_TRUE(log.contains("Fluid loss type 1053, vol 100, duration 10"));
    EXPECT_EQ(ucv.administerFluid(UCV_FLUID_COLLOID, -1.0f, 10.0f), -1);
    EXPECT_EQ(ucv.administerFluid(UCV_FLUID_COLLOID, 10.0f, -5.0f), -1);
    EXPECT_EQ(ucv.stateData.VOLCOLI.value, 0.0f);
    EXPECT_EQ(ucv.stateData.DURCOLI.value, 0.0f);
    // No duration longer than the longest a command carries (2147483647 ms, 2^31 as a float): the
    // next float above it, one whose count the state's domain would cut, the absurd and the
    // infinite. The longest itself is taken.
    const float longest = 2147483647.0f;
    for (float duration : {std::nextafter(longest, 1.0e30f), 6.0e14f, 1.0e30f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(duration);
        EXPECT_EQ(ucv.administerFluid(UCV_FLUID_COLLOID, 10.0f, duration), -1);
        EXPECT_EQ(ucv.administerFluid(UCV_FLUID_FLUID_LOSS, 10.0f, duration), -1);
        EXPECT_EQ(ucv.stateData.VOLCOLI.value, 0.0f);
        EXPECT_EQ(ucv.stateData.DURCOLI.value, 0.0f);
        EXPECT_EQ(ucv.stateData.DURFL.value, 0.0f);
    }
    EXPECT_EQ(ucv.administerFluid(UCV_FLUID_COLLOID, 10.0f, longest), 0);
    EXPECT_EQ(ucv.stateData.DURCOLI.value, 4294967296.0f);
}

TEST_F(UCVFluidsTest, PlasmaNeverGoesBelowZero) {
    ucv.stateData.VPLASMA.value = 1.0f;
    ASSERT_EQ(ucv.administerFluid(UCV_FLUID_FLUID_LOSS, 100.0f, 100.0f), 0);
    for (int i = 0; i < 20; ++i) circulationtest::runTick(ucv);
    EXPECT_EQ(ucv.stateData.VPLASMA.value, 0.0f);
    EXPECT_EQ(ucv.stateData.HCT_S.value, 100.0f);
}

TEST_F(UCVFluidsTest, EntryChecksTheSlotAndWaitsForTheTickToEnd) {
    EXPECT_EQ(ucvAdministerFluid(nullptr, UCV_FLUID_CRYSTALLOID, 10.0f, 0.0f), -1);
    PDCCModel other{6, ModelExecutionSpec{1, 4}};
    ModelSlot foreign{};
    foreign.type = MODEL_PDCC;
    foreign.model = &other;
    EXPECT_EQ(ucvAdministerFluid(&foreign, UCV_FLUID_CRYSTALLOID, 10.0f, 0.0f), -1);

    PatientPhysiology* patient = createPatientWithDefaults(0);
    ASSERT_NE(patient, nullptr);
    ModelSlot slot{};
    slot.type = MODEL_UCV;
    slot.model = &ucv;
    slot.patient = patient;
    // A tick in progress holds the patient mutex: the entry waits for it.
    ASSERT_NE(patient->mutex->lock(), 2);
    std::atomic<int> result{1};
    std::thread giver([&] { result = ucvAdministerFluid(&slot, UCV_FLUID_CRYSTALLOID, 250.0f, 500.0f); });
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    EXPECT_EQ(ucv.stateData.DURCRYSTALI.value, 0.0f);  // not written while the tick holds the lock
    patient->mutex->unlock();
    giver.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FLOAT_EQ(ucv.stateData.VOLCRYSTALI.value, 500.0f);
    EXPECT_FLOAT_EQ(ucv.stateData.DURCRYSTALI.value, 1000.0f);
    destroyPatient(patient);
}

TEST_F(UCVFluidsTest, AssistDeviceFollowsItsPumpCurve) {
    ucv.inputData.VAD_TYPE.value = 1;
    ucv.inputData.VAD_RPM.value = 9000;
    ucv.runPhaseA();
    const float h = ucv.pITHA - ucv.pLV;
    const float expected =
        std::min((std::min(0.55f * h + (0.00393f * 9000 - 40.38f), 0.00543f * 9000 - 68.2f) - h) / 3.798f, 166.66667f);
    EXPECT_FLOAT_EQ(ucv.outputData.FVAD.value, expected);
    EXPECT_NE(ucv.outputData.FVAD.value, 0.0f);  // against the resting head it runs backward
    ucv.runPhaseB();
    // Suction loses VAD_SUCTIONDROP of the flow; without a pump model there is none.
    ucv.inputData.VAD_SUCTION.value = true;
    ucv.runPhaseA();
    const float h2 = ucv.pITHA - ucv.pLV;
    const float full =
        std::min((std::min(0.55f * h2 + (0.00393f * 9000 - 40.38f), 0.00543f * 9000 - 68.2f) - h2) / 3.798f, 166.66667f);
    EXPECT_FLOAT_EQ(ucv.outputData.FVAD.value, full * 0.6f);
    ucv.runPhaseB();
    ucv.inputData.VAD_TYPE.value = 4;
    ucv.runPhaseA();
    EXPECT_EQ(ucv.outputData.FVAD.value, 0.0f);
}

TEST_F(UCVFluidsTest, AssistDeviceMovesBloodOnlyAtItsOutflowPositions) {
    for (int position : {4, 8, 1}) {
        SCOPED_TRACE(position);
        UCVModel m{13, ModelExecutionSpec{24, 1}};
        m.initialize();
        m.inputData.VAD_TYPE.value = 1;
        m.inputData.VAD_RPM.value = 9000;
        m.inputData.VAD_POSITION.value = position;
        m.runPhaseA();
        const float vlv = m.stateData.VLV.value;
        const float q = position == 4 ? m.outputData.FVAD.value : position == 8 ? 0.6f * m.outputData.FVAD.value : 0.0f;
        const float expected = vlv + (m.fMitral - m.fAortic - q) * 0.0005f;
        m.runPhaseB();
        EXPECT_FLOAT_EQ(m.stateData.VLV.value, expected);
    }
}

TEST_F(UCVFluidsTest, LowBloodVolumeWarningNeedsASmallVentricleForSeconds) {
    ucv.stateData.VLV.value = 20.0f;
    ucv.inputData.VBEATTIME.value = -1.0f;
    ucv.inputData.VAD_TYPE.value = 0;  // also without a pump
    int subSteps = 0;
    while (!ucv.outputData.VAD_LOWBLOODVOL.value && subSteps < 40000) {
        ucv.stateData.VLV.value = 20.0f;  // held small
        ucv.runPhaseA();
        ucv.runPhaseB();
        ++subSteps;
    }
    // 140 -> 84 with weight 0.0002 per sub-step towards 20: ln(120/64) / 0.0002 ~ 3143 sub-steps.
    EXPECT_NEAR(subSteps, 3143, 5);
}

// The whole standard adult with every model of its wiring: a loss the check accepts is the loss
// the body takes (the fluid balance reaches minus the accepted total once the loss has run its
// time), and one beyond what the compartments' floors let go is refused, a loss still running
// counted against the next.
class WholePatientLoss : public ::testing::Test {
protected:
    void SetUp() override {
        circulationtest::initLibraryOnce();
        setUcvBeatSourceFunctions(nullptr);
        catalog = *getPhysiologyModelCatalog();
        setModelCatalog(&catalog);  // what administerFluid reaches the circulation through
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        ucv = static_cast<UCVModel*>(engine->findModel(13));
        ASSERT_NE(ucv, nullptr);
    }
    void TearDown() override {
        destroyPatient(patient);
        setModelCatalog(nullptr);
        setUcvBeatSourceFunctions(nullptr);
    }
    void runMinutes(float minutes) {
        for (int i = 0; i < static_cast<int>(minutes * 5000.0f); ++i) engine->runTick();  // 12 ms ticks
    }
    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    UCVModel* ucv = nullptr;
};

TEST_F(WholePatientLoss, AnAcceptedLossIsTakenInFullAndALargerOneIsRefused) {
    constexpr float kCapacity = -1.0f;       // the capacity the model grants at the start
    constexpr float kCapacityPlus1 = -2.0f;  // one ml more than it
    constexpr float kDuration = 60000.0f;    // each loss over a minute
    struct Case {
        const char* name;
        int32_t fluid;
        float first;
        int32_t secondFluid;  // 0: one command only
        float second;
        bool firstAccepted, secondAccepted;
        float durationMs = kDuration;
    };
    const Case cases[] = {
        {"500 ml of blood", idx::BL, 500.0f, 0, 0.0f, true, false},
        {"1000 ml of blood at once", idx::BL, 1000.0f, 0, 0.0f, true, false, 0.0f},
        {"2000 ml of blood at once", idx::BL, 2000.0f, 0, 0.0f, true, false, 0.0f},
        {"2500 ml of blood at once: past what the heart still fills with", idx::BL, 2500.0f, 0, 0.0f, false, false, 0.0f},
        {"the capacity at once", idx::BL, kCapacity, 0, 0.0f, true, false, 0.0f},
        {"1000 ml of fluid", idx::FLUIDLOSS, 1000.0f, 0, 0.0f, true, false},
        {"2000 ml of blood (an adult may lose 40 % of its blood)", idx::BL, 2000.0f, 0, 0.0f, true, false},
        {"the capacity itself", idx::BL, kCapacity, 0, 0.0f, true, false},
        {"the capacity and 1 ml", idx::BL, kCapacityPlus1, 0, 0.0f, false, false},
        {"1500 of blood, then 1000 of fluid: over", idx::BL, 1500.0f, idx::FLUIDLOSS, 1000.0f, true, false},
        {"1000 of blood, then 1000 of fluid", idx::BL, 1000.0f, idx::FLUIDLOSS, 1000.0f, true, true},
        // A second loss of one kind runs beside the first (it used to take its place): both count.
        {"1000 of fluid, then 2000 of fluid beside it: over", idx::FLUIDLOSS, 1000.0f, idx::FLUIDLOSS, 2000.0f, true,
         false},
        {"1000 of fluid, then 900 of fluid beside it", idx::FLUIDLOSS, 1000.0f, idx::FLUIDLOSS, 900.0f, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        runMinutes(0.2f);
        const float capacity = ucv->lossCapacity();
        ASSERT_GE(capacity, 2000.0f);
        EXPECT_LT(capacity, 2500.0f);  // the over rows need it
        const float first = c.first == kCapacity ? capacity : c.first == kCapacityPlus1 ? capacity + 1.0f : c.first;
        const int before = ucv->outputData.ACCU_FLUID_BALANCE.value;
        float taken = 0.0f;
        // What was taken is what the model accepted (a wrong answer is reported and the rest of
        // the row judged on what it did).
        const int firstResult = administerFluid(patient, c.fluid, first, c.durationMs);
        EXPECT_EQ(firstResult, c.firstAccepted ? 0 : -1);
        if (firstResult == 0) taken += first;
        if (c.secondFluid != 0) {
            const int secondResult = administerFluid(patient, c.secondFluid, c.second, c.durationMs);
            EXPECT_EQ(secondResult, c.secondAccepted ? 0 : -1);
            if (secondResult == 0) taken += c.second;
        }
        // Each loss runs a minute; two more let the circulation settle.
        runMinutes(3.0f);
        EXPECT_NEAR(ucv->outputData.ACCU_FLUID_BALANCE.value - before, -taken, 5.0f);
        EXPECT_NEAR(ucv->stateData.ADJUSTVL.value * 0.0005f, 0.0f, 0.01f);  // nothing left to take
        EXPECT_NEAR(ucv->lossCapacity(), std::max(0.0f, capacity - taken), 0.02f * capacity);
        // The heart still fills: a circulation that collapsed reads the intrathoracic pressure
        // (MAP and CVP about -1 mmHg) and stays there.
        EXPECT_GT(ucv->outputData.MAP.value, 20.0f);
        EXPECT_GT(loadPatientValue(patient->exchange.value[idx::HR]), 31.0f);
    }
}

// Every duration the service accepts (up to a whole session: 86,400 s of patient time) runs to its
// end in the whole patient and gives its whole volume at its constant rate: the balance is the
// volume given (within 1 %, a tenth of a millilitre for the slowest) at the end and, at half time,
// half of it. A resting patient's blood volume does not move by itself.
// Only a fluid is given as one: every other identifier the patient carries is refused as no
// fluid, with that cause, and nothing of the circulation moves; each fluid is taken. The rows are
// the patient's whole identifier table.
TEST_F(WholePatientLoss, OnlyAFluidIsGivenAndEveryOtherIdentifierIsRefusedAsNone) {
    auto nameOf = [this](int32_t index) -> std::string {
        const DataIdentifier* row = getPatientIdentifier(patient->type, index);
        if (row == nullptr) return {};
        return row->binding != nullptr ? row->binding->name : row->name;
    };
    setPatientOwnerId(patient, 0x10007);
    std::vector<std::string> fluids;
    int32_t refusedRows = 0;
    for (int32_t index = 0; index < PATIENT_VALUE_COUNT; ++index) {
        const std::string name = nameOf(index);
        if (name.empty()) continue;
        SCOPED_TRACE(name);
        const float volumeBefore = ucv->totalBloodVolume();
        std::string refusal;
        LogCapture log;
        const int r = administerFluid(patient, index, 100.0f, 1000.0f, &refusal);
        if (isFluid(index)) {
            fluids.push_back(name);
            EXPECT_EQ(r, 0) << refusal;
            continue;
        }
        ++refusedRows;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(refusal.rfind("not a fluid (the fluids are ", 0), 0u) << refusal;
        EXPECT_TRUE(log.contains("Refused value of " + name + " (fluids): not a fluid")) << "no WARNING said it";
        EXPECT_EQ(ucv->totalBloodVolume(), volumeBefore);
    }
    // The fluids the instructor tool names in its refusal, in the order the refusal lists them.
    EXPECT_EQ(fluids, (std::vector<std::string>{"user_cryi", "user_coli", "user_vethv", "user_fl", "user_prbci",
                                                "user_wbi"}));
    EXPECT_GT(refusedRows, 600);
    // Each fluid taken runs its administration.
    for (const auto* d : {&ucv->stateData.DURCRYSTALI, &ucv->stateData.DURCOLI, &ucv->stateData.DURBL,
                          &ucv->stateData.DURFL, &ucv->stateData.DURPRBCI, &ucv->stateData.DURWBI})
        EXPECT_GT(d->value, 0.0f);
}

TEST_F(WholePatientLoss, EveryAcceptedDurationGivesItsWholeVolumeAtItsRate) {
    struct Case {
        int32_t fluid;
        float volume;  // ml; negative: a loss
        double durationMs;
    };
    const Case cases[] = {
        {idx::CRYSTALLOIDS, 0.0f, 3600000.0},     // nothing given: the balance stays
        {idx::CRYSTALLOIDS, 10.0f, 3600000.0},    // 10 ml an hour
        {idx::COLLOIDS, 1000.0f, 1000.0},         {idx::PRBCI, 1000.0f, 60000.0},
        {idx::BL, -1000.0f, 500000.0},            {idx::FLUIDLOSS, -1000.0f, 3600000.0},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The longest a session runs (a day of patient time, about a minute here, ten under the
        // sanitizers): the release build runs it, the sanitizer builds the rows above.
        {idx::CRYSTALLOIDS, 1000.0f, 86400000.0},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.volume) + " ml over " + std::to_string(c.durationMs) + " ms");
        TearDown();
        SetUp();
        runMinutes(0.2f);
        const double before = ucv->totalBloodVolume();
        const double plasmaBefore = ucv->stateData.VPLASMA.value;
        if (c.volume != 0.0f) {
            ASSERT_EQ(administerFluid(patient, c.fluid, std::fabs(c.volume), c.durationMs), 0);
        }
        const double tolerance = std::max(0.01 * std::fabs(c.volume), 0.05);
        const long ticks = std::lround(c.durationMs / 12.0);
        for (long i = 0; i < ticks / 2; ++i) engine->runTick();
        EXPECT_NEAR(ucv->totalBloodVolume() - before, c.volume * 0.5, tolerance) << "at half time";
        for (long i = ticks / 2; i < ticks + 5000; ++i) engine->runTick();  // to the end and a minute
        EXPECT_NEAR(ucv->totalBloodVolume() - before, c.volume, tolerance) << "at the end";
        if (c.fluid == idx::CRYSTALLOIDS || c.fluid == idx::COLLOIDS || c.fluid == idx::FLUIDLOSS) {  // all plasma
            EXPECT_NEAR(ucv->stateData.VPLASMA.value - plasmaBefore, c.volume, tolerance);
        }
        EXPECT_EQ(ucv->stateData.DURCRYSTALI.value + ucv->stateData.DURCOLI.value + ucv->stateData.DURPRBCI.value +
                      ucv->stateData.DURBL.value + ucv->stateData.DURFL.value,
                  0.0f)
            << "an administration still runs";
        EXPECT_GT(ucv->outputData.MAP.value, 20.0f);
        EXPECT_LT(ucv->outputData.MAP.value, 0.9f * getIdentifierRange(idx::MAP)->domainMax);
    }
}

// The longest duration the model accepts (2147483647 ms, the largest the wire carries: 24.9 days
// of patient time, 179 million ticks) cannot be run whole here, so it is judged where it could go
// wrong: over its first five minutes, five minutes from its middle and its last five minutes,
// the count of sub-steps left put where a restored patient's state would put it. In each, every
// tick counts 24 sub-steps off exactly (the float count shows the exact count at each tick), the
// rate stays what gives the whole volume over the whole duration, and what reached the plasma
// (which only the fluids move) is the rate times the sub-steps run; at the end the last tick runs
// only the sub-steps left, then the administration stops. A gain and a loss.
TEST_F(WholePatientLoss, TheLongestDurationRunsExactlyAtItsStartItsMiddleAndItsEnd) {
    constexpr double kDt = 0.0005;                // s per sub-step
    constexpr int kSubSteps = 24;                 // per 12 ms tick
    constexpr int kWindowTicks = 25000;           // five minutes
    constexpr float kLongestMs = 2147483647.0f;   // as the model receives it (2^31)
    using Member = ModelVariable<float> UCVModel::StateData::*;
    struct Case {
        const char* what;
        int32_t fluid;
        float volume;
        double sign;  // +1 a gain, -1 a loss
        Member rate;
        Member remaining;
    };
    const Case cases[] = {
        {"a gain", idx::CRYSTALLOIDS, 3000.0f, 1.0, &UCVModel::StateData::VOLCRYSTALI, &UCVModel::StateData::DURCRYSTALI},
        {"a loss", idx::FLUIDLOSS, 1500.0f, -1.0, &UCVModel::StateData::VOLFL, &UCVModel::StateData::DURFL},
    };
    const double steps = std::ceil(static_cast<double>(kLongestMs) / 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        runMinutes(0.2f);
        ASSERT_EQ(administerFluid(patient, c.fluid, c.volume, kLongestMs), 0);
        ModelVariable<float>& rate = ucv->stateData.*c.rate;
        ModelVariable<float>& remaining = ucv->stateData.*c.remaining;
        const double rateGiven = rate.value;
        EXPECT_EQ(static_cast<double>(remaining.value), steps);
        EXPECT_NEAR(rateGiven * steps * kDt, c.volume, 1.0e-6 * c.volume) << "the rate does not give the volume over the duration";
        const struct {
            const char* when;
            double left;  // sub-steps left at the window's start; 0: as the administration left them
        } windows[] = {
            {"start", 0.0},
            {"middle", 2147483648.0},  // half of 2^32, as a float state holds it
            {"end", kSubSteps * kWindowTicks / 2.0 + 7.0},  // ends 7 sub-steps into a tick
        };
        for (const auto& w : windows) {
            SCOPED_TRACE(w.when);
            if (w.left > 0.0) remaining.value = static_cast<float>(w.left);
            const double left0 = remaining.value;
            const double plasma0 = ucv->stateData.VPLASMA.value;
            for (int k = 1; k <= kWindowTicks; ++k) {
                engine->runTick();
                const double want = std::max(0.0, left0 - static_cast<double>(kSubSteps) * k);
                if (remaining.value != static_cast<float>(want)) {
                    ADD_FAILURE() << "after tick " << k << " " << remaining.value << " sub-steps left, not " << want;
                    break;
                }
                if (rate.value != (want > 0.0 ? static_cast<float>(rateGiven) : 0.0f)) {
                    ADD_FAILURE() << "after tick " << k << " the rate is " << rate.value << ", not " << rateGiven;
                    break;
                }
            }
            const double ran = std::min(left0, static_cast<double>(kSubSteps) * kWindowTicks);
            const double given = rateGiven * kDt * ran;
            EXPECT_GT(given, 0.1);
            EXPECT_NEAR(c.sign * (ucv->stateData.VPLASMA.value - plasma0), given, 0.01 * given)
                << "over " << ran << " sub-steps";
        }
        EXPECT_EQ(remaining.value, 0.0f) << "the administration did not stop at its end";
        EXPECT_EQ(rate.value, 0.0f);
        // Nothing more once it has stopped.
        const float plasma = ucv->stateData.VPLASMA.value;
        runMinutes(0.2f);
        EXPECT_NEAR(ucv->stateData.VPLASMA.value, plasma, 0.01f);
    }
}

}  // namespace


namespace fluidduration {

using circulationtest::CirculationHarness;

// Every duration the model accepts (0..2147483647 ms; the service takes up to a session) runs to its end at the constant
// rate: the count of sub-steps is exact up to twice 2147483647 and no domain cuts it, and a slow
// rate (5 l over 24.8 days: a hundredth of a millilitre a second) reaches the veins whole. A
// whole-patient run that long would take days: up to an hour of patient time is run here and the
// longest administration is judged on its first hour (given so far = volume x time / duration).
TEST(UCVFluidDuration, AnAdministrationOfAnyAcceptedDurationGivesItsVolumeAtItsConstantRate) {
    circulationtest::initLibraryOnce();
    struct Case {
        double durationMs;
        float volume;
        float runSeconds;  // patient time run
    };
    const Case cases[] = {
        {1000.0, 1000.0f, 2.0f},
        {60000.0, 1000.0f, 61.0f},
        {500000.0, 1000.0f, 501.0f},
        {3600000.0, 1000.0f, 3601.0f},
        {2147483647.0, 5000.0f, 3600.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.durationMs);
        const double steps = std::ceil(c.durationMs / 0.5);
        ASSERT_GE(getIdentifierRange(idx::DURCRYSTALI)->domainMax, steps) << "the domain cuts the count";
        CirculationHarness h;
        h.run(5.0f);
        const float before = h.ucv.totalBloodVolume();
        const float plasmaBefore = h.ucv.stateData.VPLASMA.value;
        ASSERT_EQ(h.ucv.administerFluid(UCV_FLUID_CRYSTALLOID, c.volume, static_cast<float>(c.durationMs)), 0);
        EXPECT_NEAR(h.ucv.stateData.VOLCRYSTALI.value * steps * 0.0005, c.volume, 1e-5 * c.volume)
            << "the rate does not give the volume over the whole duration";
        const long ticks = std::lround(c.runSeconds / 0.012f);
        for (long i = 0; i < ticks; ++i) h.tick();
        const double ran = static_cast<double>(ticks) * 24.0;
        const double expected = ran >= steps ? c.volume : c.volume * ran / steps;
        // The plasma is moved by the fluids alone: it shows what was given to the last hundredth.
        EXPECT_NEAR(h.ucv.stateData.VPLASMA.value - plasmaBefore, expected, 0.01 * expected);
        // The blood volume also carries the rounding of sixteen compartments over millions of
        // sub-steps (about a millilitre an hour either way).
        EXPECT_NEAR(h.ucv.totalBloodVolume() - before, expected, 0.01 * expected + 2.0);
        const float left = h.ucv.stateData.DURCRYSTALI.value;
        EXPECT_EQ(left, static_cast<float>(std::max(0.0, steps - ran)));
        if (ran >= steps) {
            EXPECT_EQ(h.ucv.stateData.VOLCRYSTALI.value, 0.0f);
        }
    }
}

// Gains given together, or one after another while the circulation still spreads the last, give
// exactly their sum up to what the circulation holds (twice its first blood volume); a gain past
// it is refused whole and gives nothing. No flow or pressure leaves its domain on the way.
TEST(UCVFluidDuration, GainsTogetherGiveTheirSumAndNoneTakesTheBodyPastWhatItHolds) {
    circulationtest::initLibraryOnce();
    struct Case {
        int gains;
        float volume;
        int accepted;
    };
    const Case cases[] = {{2, 1000.0f, 2}, {4, 1000.0f, 4}, {6, 800.0f, 6}, {6, 5000.0f, 1}, {3, 2000.0f, 2},
                          {6, 300.0f, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gains) + " x " + std::to_string(c.volume));
        CirculationHarness h;
        h.run(5.0f);
        const float first = h.ucv.getInitialBloodVolume();
        const float before = h.ucv.totalBloodVolume();
        int accepted = 0;
        const int32_t kinds[] = {UCV_FLUID_COLLOID, UCV_FLUID_CRYSTALLOID, UCV_FLUID_WHOLE_BLOOD};
        for (int i = 0; i < c.gains; ++i) {
            const int r = h.ucv.administerFluid(kinds[i % 3], c.volume, 0.0f);
            if (r == 0) ++accepted;
            else EXPECT_EQ(r, UCV_FLUID_GAIN_BEYOND_CAPACITY);
            // The last case gives all of them between two ticks, two of each kind.
            if (c.volume != 300.0f) h.run(0.12f);
        }
        EXPECT_EQ(accepted, c.accepted);
        float highestMap = 0.0f;
        for (int s = 0; s < 60; ++s) {
            h.run(1.0f);
            highestMap = std::max(highestMap, h.ucv.outputData.MAP.value);
        }
        EXPECT_NEAR(h.ucv.totalBloodVolume() - before, accepted * c.volume, 0.01f * accepted * c.volume);
        EXPECT_LE(h.ucv.totalBloodVolume(), 2.0f * first + 1.0f);
        EXPECT_LT(highestMap, 0.9f * getIdentifierRange(idx::MAP)->domainMax);
        EXPECT_LT(h.ucv.stateData.VETHV.value, getIdentifierRange(idx::VETHV)->domainMax);
    }
}

}  // namespace fluidduration
