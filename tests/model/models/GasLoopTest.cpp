// The respiratory loop with a resting circulation: blood gases, end-tidal CO2 and the gas
// balances of a healthy adult, and how they answer to oxygen, ventilation, CO2 production and
// inhaled agents.
#include "GasLoopTestSupport.h"

#include <cstdio>

namespace gasloop {
namespace {

constexpr float kO2Consumption = 250.0f / 60.0f;  // ml/s, the default DVO2
constexpr float kCO2Production = 0.8f * kO2Consumption;

TEST_F(GasLoop, EveryLinkResolves) {
    EXPECT_EQ(capture.count("Unable to resolve"), 0);
    EXPECT_EQ(capture.count("Attempt to connect"), 0);
    EXPECT_EQ(capture.count("Unable to initialize"), 0);
}

TEST_F(GasLoop, RestingAdultHasNormalBloodGasesAndBalancedGasExchange) {
    run(300.0f);
    const Averages a = average(60.0f);
    EXPECT_TRUE(finite);
    EXPECT_GE(a.PaO2, 80.0);
    EXPECT_LE(a.PaO2, 110.0);
    EXPECT_GE(a.PaCO2, 35.0);
    EXPECT_LE(a.PaCO2, 45.0);
    EXPECT_GE(a.pH, 7.35);
    EXPECT_LE(a.pH, 7.45);
    EXPECT_GE(a.SaO2, 95.0);
    EXPECT_GE(a.ETCO2, 35.0);
    EXPECT_LE(a.ETCO2, 45.0);
    EXPECT_GE(a.PaCO2 - a.ETCO2, 0.0);
    EXPECT_LE(a.PaCO2 - a.ETCO2, 5.0);
    // The alveolar-arterial O2 gradient of a 2 % shunt: a few mmHg.
    EXPECT_GT(a.PAO2 - a.PaO2, 0.0);
    EXPECT_LT(a.PAO2 - a.PaO2, 20.0);
    // Mass balance: the lungs take up what the tissues consume and what the blood carries.
    EXPECT_NEAR(a.o2Uptake, a.deliveryGap, 0.05 * a.deliveryGap);
    EXPECT_NEAR(a.o2Uptake, kO2Consumption, 0.05 * kO2Consumption);
    EXPECT_NEAR(a.co2Release, kCO2Production, 0.05 * kCO2Production);
    // The capnograph counts the breaths the pattern makes.
    EXPECT_NEAR(a.RRPM, a.FN, 0.5);
    EXPECT_EQ(eyes->outputData.EYESBML.value, 1);
    EXPECT_EQ(eyes->outputData.EYESBMR.value, 1);
    RecordProperty("PaO2", std::to_string(a.PaO2));
    RecordProperty("PaCO2", std::to_string(a.PaCO2));
    RecordProperty("ETCO2", std::to_string(a.ETCO2));
}

TEST_F(GasLoop, ArterialOxygenRisesWithTheInspiredFraction) {
    run(120.0f);
    double last = 0.0;
    for (float fio2 : {21.0f, 30.0f, 50.0f, 100.0f}) {
        set(idx::FIO2, fio2);
        run(120.0f);
        const Averages a = average(30.0f);
        EXPECT_GT(a.PaO2, last + 30.0) << fio2;
        EXPECT_GE(a.SaO2, 95.0) << fio2;
        EXPECT_NEAR(a.PaCO2, 40.0, 3.0) << fio2;  // O2 leaves the CO2 alone
        last = a.PaO2;
    }
    EXPECT_GT(last, 500.0);  // pure O2: PAO2 = 760 - 47 - PACO2 - N2 left in the lung
    EXPECT_TRUE(finite);
}

TEST_F(GasLoop, CarbonDioxideEliminationFollowsVentilation) {
    run(300.0f);
    const Averages rest = average(60.0f);
    // Deeper breaths: more alveolar ventilation washes out more CO2 and PaCO2 falls.
    set(idx::FVT, 1.5f);
    const Averages deep = average(30.0f);
    EXPECT_GT(deep.alveolarVentilation, rest.alveolarVentilation * 1.2);
    EXPECT_GT(deep.co2Release, rest.co2Release * 1.1);
    EXPECT_LT(deep.PaCO2, rest.PaCO2 - 0.5);
    set(idx::FVT, 1.0f);
    run(300.0f);
    // More CO2 production: PaCO2 rises, the drive raises ventilation, and the lungs release more.
    set(idx::CO2PF, 1.5f);
    run(600.0f);
    const Averages high = average(60.0f);
    EXPECT_GT(high.PaCO2, rest.PaCO2 + 0.5);
    EXPECT_GT(high.alveolarVentilation, rest.alveolarVentilation * 1.2);
    EXPECT_GT(high.co2Release, rest.co2Release * 1.25);
    EXPECT_LT(high.co2Release, 1.5 * kCO2Production * 1.05);
    EXPECT_NEAR(high.PaCO2 - high.ETCO2, rest.PaCO2 - rest.ETCO2, 2.0);
    EXPECT_TRUE(finite);
}

TEST_F(GasLoop, InhaledAgentsAreTakenUpInTheOrderOfTheirSolubility) {
    set(idx::FIN2O, 10.0f);
    set(idx::FIISOFLURANE, 1.0f);
    set(idx::FISEVOFLURANE, 1.0f);
    set(idx::FIENFLURANE, 1.0f);
    set(idx::FIHALOTHANE, 1.0f);
    run(600.0f);
    const auto& in = lungs->inputData;
    const auto& o = lungs->outputData;
    const float ratio[5] = {o.PAN2O.value / in.PINN2O.value, o.PASEVO.value / in.PINSEVO.value,
                            o.PAISO.value / in.PINISO.value, o.PAENFL.value / in.PINENFL.value,
                            o.PAHALO.value / in.PINHALO.value};
    const char* names[5] = {"N2O", "sevoflurane", "isoflurane", "enflurane", "halothane"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_GT(ratio[k], 0.0f) << names[k];
        EXPECT_LT(ratio[k], 1.0f) << names[k];
        if (k > 0) {
            EXPECT_GT(ratio[k - 1], ratio[k]) << names[k - 1] << " vs " << names[k];
        }
    }
    EXPECT_FLOAT_EQ(in.PINN2O.value, 76.0f);  // 10 % of 760 mmHg
    // The blood follows the lungs, the venous blood lags the arterial blood.
    const auto& b = agents->outputData;
    EXPECT_GT(b.PAPISOFLURANE.value, b.PVPISOFLURANE.value);
    EXPECT_GT(b.PVPISOFLURANE.value, 0.0f);
    EXPECT_NEAR(b.PAAATOTAL.value, o.PAN2O.value + o.PAISO.value + o.PASEVO.value + o.PAENFL.value + o.PAHALO.value,
                0.01f);
    // N2 makes room for the agents.
    EXPECT_LT(o.PAN2.value, 569.0f - 50.0f);
    EXPECT_TRUE(finite);
}

TEST_F(GasLoop, HypoxicGasStopsTheBlinkingAndOxygenRestoresIt) {
    run(60.0f);
    set(idx::FIO2, 3.0f);
    run(120.0f);
    EXPECT_LT(blood->outputData.SAO2.value, 75.0f);
    EXPECT_EQ(eyes->outputData.EYESBML.value, 0);
    EXPECT_EQ(eyes->outputData.EYESBMR.value, 0);
    // Back on air; the hyperventilation of the hypoxia settles first.
    set(idx::FIO2, 21.0f);
    run(180.0f);
    EXPECT_GT(blood->outputData.SAO2.value, 95.0f);
    EXPECT_EQ(eyes->outputData.EYESBML.value, 1);
    EXPECT_TRUE(finite);
}

TEST_F(GasLoop, ApnoeaAndAnOutOfRangeOxygenFractionStayFinite) {
    run(60.0f);
    set(idx::FIO2, 150.0f);  // replaced by the model default
    set(idx::FRESPGAIN, 0.0f);
    set(idx::FVT, 0.0f);  // no tidal volume
    run(300.0f);
    EXPECT_FLOAT_EQ(lungs->inputData.FIO2.value, 21.0f);
    EXPECT_GT(blood->outputData.PAPCO2.value, 50.0f);  // CO2 accumulates without ventilation
    EXPECT_LT(blood->outputData.SAO2.value, 90.0f);
    EXPECT_EQ(eyes->outputData.EYESBML.value, 0);
    EXPECT_TRUE(finite);
}

}  // namespace
}  // namespace gasloop
