// The respiratory loop of a standard patient on a model engine: breathing drive, neuromuscular
// block, breathing pattern, muscle pressure, lung mechanics, gas exchange, blood gases, agent
// uptake and eye signs, linked as the standard wiring links them. The circulation is held at a
// resting adult's flows and volumes, written by the harness into the exchange block where the
// circulation model would publish them.
#pragma once

#include "BaseModel.h"
#include "DAGModel.h"
#include "DRGModel.h"
#include "IdentifierIndex.h"
#include "LogCapture.h"
#include "LCWMModel.h"
#include "ModelCatalog.h"
#include "ModelEngine.h"
#include "ModelTestSupport.h"
#include "NEUROLOGYModel.h"
#include "PDCBModel.h"
#include "PDNMBModel.h"
#include "PGEModel.h"
#include "PatientPhysiology.h"
#include "RRMPGModel.h"
#include "RRWPCModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gasloop {

using namespace com_kelmo::model;

// Uses each name both as the input of model `uid` and as the variable it reads, so it fits only
// links whose two ends are named alike; differing names go through the externals table below.
// `list` picks the phase that reads the value: 0 for phase A, 1 for phase B.
inline void link(ModelEngine* e, int32_t uid, std::initializer_list<const char*> names, int list) {
    for (const char* name : names) e->connectModelData(uid, name, 0, name, list);
}

// Installed as the catalog's wiring hook in SetUp. The uids given here (3, 4, 7 and so on) are
// repeated as bare numbers in the externals table, in the link calls and in SetUp's findModel
// calls, so renumbering a model means changing all of them together.
inline void wireRespiratoryLoop(ModelEngine* e, int32_t) {
    // In each spec the second number names one of the execution groups set up at the end of this
    // function, and the first is the number of sub-steps per run.
    e->registerModel(MODEL_DRG, 3, ModelExecutionSpec{1, 1});
    e->registerModel(MODEL_DAG, 4, ModelExecutionSpec{1, 1});
    e->registerModel(MODEL_PDCB, 7, ModelExecutionSpec{1, 3});
    e->registerModel(MODEL_PDNMB, 8, ModelExecutionSpec{1, 3});
    e->registerModel(MODEL_RRWPC, 10, ModelExecutionSpec{1, 3});
    e->registerModel(MODEL_RRMPG, 11, ModelExecutionSpec{1, 1});
    e->registerModel(MODEL_LCWM, 12, ModelExecutionSpec{1, 1});
    e->registerModel(MODEL_PGE, 15, ModelExecutionSpec{1, 1});
    e->registerModel(MODEL_NEUROLOGY, 17, ModelExecutionSpec{1, 2});

    // One row per connection to the patient's exchange block, for names that may differ on the two
    // sides, such as DVO2 and CONSO2. The `input` column also holds outputs: FN and VTN of model
    // 10 and PAO2 and ETCO2 of model 15 are read from outputData by the tests. EveryLinkResolves
    // fails if a name here logs an unresolved connection.
    const struct {
        int32_t uid;
        const char* input;
        const char* external;
    } externals[] = {
        {3, "PHSHIFT", "PHSHIFT"}, {3, "RQ", "RQ"}, {3, "DVO2", "CONSO2"}, {3, "CO2PF", "CO2_PRODUCTION_FACTOR"},
        {3, "PVPCO2SHIFT", "VENOUS_CO2_SHIFT"}, {3, "TA", "ART_TEMP"}, {3, "SPO2PROBE", "SPO2_PROBE"},
        {3, "SAO2", "SAO2"},
        {4, "PEEP", "PEEP"}, {4, "SF", "SF"}, {4, "PTOTAL", "PTOTAL"},
        {7, "FRESPGAIN", "RESP_GAIN_FACTOR"}, {7, "CO2SP", "CO2_SETPOINT"}, {7, "O2SP", "O2_SETPOINT"},
        {8, "BLOCKADE", "BLOCKADE"},
        {10, "FRR", "RR_FACTOR"}, {10, "FVT", "VT_FACTOR"}, {10, "FVTRR", "VTRR_FACTOR"}, {10, "ITOE", "ItoE_RATIO"},
        {10, "FN", "RR"}, {10, "VTN", "vt"}, {10, "PEA", "PEA"},
        {12, "PM", "PM"}, {12, "PEEP", "PEEP"}, {12, "LCWMTYPE", "LCWMTYPE"}, {12, "FRC", "FRC"},
        {15, "FIO2", "FIO2"}, {15, "FETCO2", "PetCO2_PaCO2_FACTOR"}, {15, "FIN2O", "FIN2O"}, {15, "FIISO", "FIISO"},
        {15, "FISEVO", "FISEVO"}, {15, "FIENFL", "FIENFL"}, {15, "FIHALO", "FIHALO"}, {15, "PINO2", "PINO2"},
        {15, "PINCO2", "PINCO2"}, {15, "PINN2", "PINN2"}, {15, "PINN2O", "PINN2O"}, {15, "PINISO", "PINISO"},
        {15, "PINSEVO", "PINSEVO"}, {15, "PINENFL", "PINENFL"}, {15, "PINHALO", "PINHALO"},
        {15, "PAO2_H", "GASAN_O2"}, {15, "PACO2_H", "GASAN_CO2"}, {15, "PAN2_H", "GASAN_N2"},
        {15, "PAN2O_H", "GASAN_N2O"}, {15, "PAISO_H", "GASAN_ISO"}, {15, "PASEVO_H", "GASAN_SEVO"},
        {15, "PAENFL_H", "GASAN_ENF"}, {15, "PAHALO_H", "GASAN_HALO"}, {15, "PGETYPE", "PGE_TYPE"},
        {15, "PEEP", "PEEP"}, {15, "SF", "SF"}, {15, "PTOTAL", "PTOTAL"}, {15, "TA", "ART_TEMP"},
        {15, "PAO2", "ppO2lung"}, {15, "PACO2", "ppCO2lung"}, {15, "PAN2", "ppN2lung"}, {15, "PAN2O", "ppN2Olung"},
        {15, "PAISO", "ppISOlung"}, {15, "PASEVO", "ppSEVlung"}, {15, "PAENFL", "ppENFlung"},
        {15, "PAHALO", "ppHALlung"}, {15, "ETCO2", "ETCO2"},
        {17, "PUPILDIAMODEL", "LEFT_PUPIL_DIAMETER_MODE"}, {17, "PUPILDIAMODER", "RIGHT_PUPIL_DIAMETER_MODE"},
    };
    for (const auto& x : externals) e->connectExternalData(x.uid, x.input, x.external, 0);

    // Blood gases and agents: phase A from the pulse wave, phase B from the circulation, the
    // agent model's patient values and the gas exchange.
    link(e, 3, {"PLETH"}, 0);
    // The flows and volumes in this list have no producing model in this loop; their values are
    // the ones setCirculation stores. PAO2, PACO2 and PAN2 come back from model 15, which in turn
    // reads pH and the venous pressures of model 3 in its phase A, and that closes the loop
    // between blood and lungs.
    link(e, 3, {"PEEP", "SF", "PTOTAL", "FAP", "FVR", "FM", "FF", "FAPOUT", "FVROUT", "FMOUT", "FFOUT", "VAP", "VVR",
                "VM", "VF", "VVP", "SBP", "HGB", "PAO2", "PACO2", "PAN2"},
         1);
    link(e, 4, {"FAP", "FVR", "FM", "FF", "FAPOUT", "FVROUT", "FMOUT", "FFOUT", "VAP", "VVR", "VM", "VF", "VVP", "PAN2O",
                "PAISO", "PASEVO", "PAENFL", "PAHALO"},
         1);
    // Breathing.
    link(e, 7, {"PAPO2", "PAPCO2", "BASELINE_DVE", "BASELINE_VTOVRF", "POTENCY_RESP_DVE"}, 0);
    link(e, 8, {"BASELINE_STHD"}, 0);
    // From here the breathing chain runs from pattern (10) to muscle pressure (11) to lung
    // mechanics (12), whose flows and volumes reach gas exchange (15) in phase B.
    link(e, 10, {"RHYTHM", "VTF", "DVE", "TidalVolOverFreq"}, 0);
    link(e, 11, {"TIN", "TEN", "PMUSN", "RRCLK"}, 0);
    link(e, 12, {"PMUS"}, 0);
    // Gas exchange: phase A from the blood, agents, circulation and pattern; phase B from the
    // lung mechanics.
    link(e, 15, {"PH", "PVPO2", "PVPCO2", "PVPN2", "PVPN2O", "PVPISOFLURANE", "PVPSEVOFLURANE", "PVPENFLURANE",
                 "PVPHALOTHANE", "PAAATOTAL", "FLLUNG", "FRLUNG", "FLUNG", "HGB", "TIN", "TEN", "RRCLK", "VTN"},
         0);
    link(e, 15, {"FAL", "FAR", "VAL", "VAR"}, 1);
    link(e, 17, {"FN", "VTN", "SAO2", "BLOCKADE"}, 1);
    e->connectModelInput(17, "MORPHINEC", new DrugDataAccessor(e->getPatient(), "morphine", 3), 0);

    // Periods are in milliseconds. Group 1 sets the 12 ms tick that run() and average() assume
    // when they divide by 0.012, and group 2 comes round once in ten such ticks. Group 3 has no
    // fixed period but follows RRATE.
    e->registerExecutionGroup(new FixedExecutionGroup(1, 12));
    e->registerExecutionGroup(new FixedExecutionGroup(2, 120));
    e->addVariableExecutionGroup(3, 10, "RRATE");
}

// A resting adult's circulation, as the circulation model publishes it: 5 l/min.
struct Circulation {
    float cardiacOutput = 83.3f;  // ml/s
};

// Gives each test its own patient and engine. A test changes conditions with set(), moves time on
// with run() or average(), and checks `finite` once at the end, because both loops keep it up to
// date.
class GasLoop : public ::testing::Test {
protected:
    void SetUp() override {
        modeltest::initLibraryOnce();
        // Every model type that wireRespiratoryLoop registers needs its creator here, and the
        // catalog must be complete before buildModels uses it.
        catalog.create[MODEL_DRG] = createDRGModel;
        catalog.create[MODEL_DAG] = createDAGModel;
        catalog.create[MODEL_PGE] = createPGEModel;
        catalog.create[MODEL_NEUROLOGY] = createNEUROLOGYModel;
        catalog.create[MODEL_RRWPC] = createRRWPCModel;
        catalog.create[MODEL_RRMPG] = createRRMPGModel;
        catalog.create[MODEL_LCWM] = createLCWMModel;
        catalog.create[MODEL_PDNMB] = createPDNMBModel;
        catalog.create[MODEL_PDCB] = createPDCBModel;
        catalog.wireModels = wireRespiratoryLoop;
        catalog.lcwmSetType = lcwmSetType;
        catalog.pgeSetType = pgeSetType;
        patient = createPatientWithDefaults(0);
        ASSERT_NE(patient, nullptr);
        // Stored before the models are built and initialised, so that the first tick already finds
        // a circulation and set points.
        setCirculation(1.0f);
        set(idx::CO2SP, 40.0f);
        set(idx::O2SP, 100.0f);
        engine = new ModelEngine(patient, &catalog);
        patient->engine = engine;  // released with the patient
        engine->buildModels();
        engine->initializeAllModels();
        // static_cast does not check the type. A uid that belongs to another model would pass the
        // null checks below and still give a wrong pointer, so these numbers must match the
        // registrations.
        blood = static_cast<DRGModel*>(engine->findModel(3));
        agents = static_cast<DAGModel*>(engine->findModel(4));
        lungs = static_cast<PGEModel*>(engine->findModel(15));
        eyes = static_cast<NEUROLOGYModel*>(engine->findModel(17));
        pattern = static_cast<RRWPCModel*>(engine->findModel(10));
        ASSERT_NE(blood, nullptr);
        ASSERT_NE(agents, nullptr);
        ASSERT_NE(lungs, nullptr);
        ASSERT_NE(eyes, nullptr);
        ASSERT_NE(pattern, nullptr);
    }
    // The engine goes with the patient, so deleting it here as well would free it twice.
    void TearDown() override { destroyPatient(patient); }

    void set(int32_t index, float v) { storePatientValue(patient->exchange.value[index], v); }

    // Scales the resting flows (5 l/min) by f; the volumes stay.
    void setCirculation(float f) {
        // The tissue flows add up to the arterial flow, 62.5 + 15.8 + 5.0 = 83.3 ml/s, and the two
        // lungs halve it to 41.65 each. Outflow equals inflow for each tissue, which is what lets
        // the volumes stay constant. Keep these sums when changing a number, or the O2 balance in
        // the tests no longer closes.
        const struct {
            int32_t index;
            float value;
        } rest[] = {
            {idx::FAP, 83.3f},       {idx::FVR, 62.5f},       {idx::FM, 15.8f},     {idx::FF, 5.0f},
            {idx::FAPOUT, 0.0f},     {idx::FVROUT, 62.5f},    {idx::FMOUT, 15.8f},  {idx::FFOUT, 5.0f},
            {idx::FLUNG, 83.3f},     {idx::FLLUNG, 41.65f},   {idx::FRLUNG, 41.65f},
        };
        for (const auto& r : rest) set(r.index, r.value * f);
        set(idx::VAP, 1501.0f);
        set(idx::VVR, 204.0633f);
        set(idx::VM, 51.0463f);
        set(idx::VF, 16.3615f);
        set(idx::VVP, 3269.0f);
        set(idx::SBP, 120.0f);
        set(idx::HGB, 14.93f);
    }

    void run(float seconds) {
        // Rounds to the nearest tick: 60 s gives 5000. Plain truncation could lose a tick, since
        // 0.012f is not exact.
        const int n = static_cast<int>(seconds / 0.012f + 0.5f);
        for (int i = 0; i < n; ++i) {
            engine->runTick();
            // Once `finite` is false the scan is skipped, so a bad value is reported once and not
            // again on every later tick.
            finite = finite && allFinite();
        }
    }

    // Looks at the outputs and states of all models, so a bad value is caught even in one that no
    // test reads. It stops at the first and names the model and variable.
    bool allFinite() const {
        for (BaseModel* m : engine->getModels()) {
            for (ModelDataGroup* g : {m->getOutputData(), m->getStateData()}) {
                if (g == nullptr) continue;
                std::vector<ModelData*> vars;
                g->listData(&vars);
                for (ModelData* v : vars) {
                    float x = 0.0f;
                    v->getAsFloat(&x);
                    if (!std::isfinite(x)) {
                        ADD_FAILURE() << m->getName() << "." << v->getName() << " = " << x;
                        return false;
                    }
                }
            }
        }
        return true;
    }

    // Time averages over `seconds`.
    struct Averages {
        double PaO2 = 0, PaCO2 = 0, pH = 0, SaO2 = 0, ETCO2 = 0, PAO2 = 0, PACO2 = 0, RRPM = 0, FN = 0, VT = 0;
        double o2Uptake = 0;    // ml/s, into the blood at the lungs
        double co2Release = 0;  // ml/s, out of the blood at the lungs
        double deliveryGap = 0; // FAP x (CaO2 - CvO2), ml/s
        double alveolarVentilation = 0;  // FN x (VTN - VD) / 60, ml/s
    };
    // Advances the simulation while it samples, so the window counts as model time: called
    // straight after set(), it measures the transient too. `seconds` must cover at least one tick,
    // because the sums are divided by n.
    Averages average(float seconds) {
        Averages a;
        const int n = static_cast<int>(seconds / 0.012f + 0.5f);
        GasContentRecord r{};
        for (int i = 0; i < n; ++i) {
            engine->runTick();
            finite = finite && allFinite();
            const auto& b = blood->outputData;
            const auto& l = lungs->outputData;
            a.PaO2 += b.PAPO2.value;
            a.PaCO2 += b.PAPCO2.value;
            a.pH += b.PH.value;
            a.SaO2 += b.SAO2.value;
            a.ETCO2 += l.ETCO2.value;
            a.PAO2 += l.PAO2.value;
            a.PACO2 += l.PACO2.value;
            a.RRPM += l.RRPM.value;
            a.FN += pattern->outputData.FN.value;
            a.VT += pattern->outputData.VTN.value;
            a.o2Uptake += lungs->uptake[0][GAS_O2] + lungs->uptake[1][GAS_O2];
            // Uptake is positive into the blood, so CO2 leaving it is negative; subtracting turns
            // the release into a positive number.
            a.co2Release -= lungs->uptake[0][GAS_CO2] + lungs->uptake[1][GAS_CO2];
            r = GasContentRecord{760.0f, 37.0f, blood->inputData.HGB.value, b.PH.value, 0.0f, b.PAPCO2.value};
            float ca = 0.0f;
            float cv = 0.0f;
            drgGasContent(GAS_O2, COMPARTMENT_BLOOD, b.PAPO2.value, &r, &ca);
            // Only PCO2 changes for the venous content; the arterial pH stays in the record for
            // both calls.
            r.PCO2 = b.PVPCO2.value;
            drgGasContent(GAS_O2, COMPARTMENT_BLOOD, b.PVPO2.value, &r, &cv);
            // Flow times content difference: at 83.3 ml/s, a difference of 0.05 ml O2 per ml blood
            // gives about 4.17 ml/s, the resting consumption of 250 ml/min.
            a.deliveryGap += blood->inputData.FAP.value * (ca - cv);
            // With 12 breaths/min, a tidal volume of 500 ml and 150 ml dead space this adds 12 x
            // 350 / 60 = 70 ml/s. It turns negative when the tidal volume is below the dead space.
            a.alveolarVentilation +=
                pattern->outputData.FN.value * (pattern->outputData.VTN.value - lungs->parameterData.VD.value) / 60.0;
        }
        // A field added to Averages must be listed here too, or it is returned as a sum instead of
        // a mean.
        for (double* v : {&a.PaO2, &a.PaCO2, &a.pH, &a.SaO2, &a.ETCO2, &a.PAO2, &a.PACO2, &a.RRPM, &a.FN, &a.VT,
                          &a.o2Uptake, &a.co2Release, &a.deliveryGap, &a.alveolarVentilation}) {
            *v /= n;
        }
        return a;
    }

    LogCapture capture;  // from before the wiring, so its log lines are seen
    // The engine is given this object's address, so it has to live as long as the engine does; as
    // a member it outlasts TearDown.
    ModelCatalog catalog{};
    PatientPhysiology* patient = nullptr;
    ModelEngine* engine = nullptr;
    // Borrowed from the engine by findModel; nothing in the fixture deletes them, and they must
    // not be used after TearDown.
    DRGModel* blood = nullptr;
    DAGModel* agents = nullptr;
    PGEModel* lungs = nullptr;
    NEUROLOGYModel* eyes = nullptr;
    RRWPCModel* pattern = nullptr;
    bool finite = true;
};

}  // namespace gasloop
