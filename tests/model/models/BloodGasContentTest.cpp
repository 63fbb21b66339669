/*
 * Pins down the numeric results of the gas content functions: oxygen saturation, the contents
 * built on it for O2, CO2, N2 and the anaesthetic agents, their slopes against pressure, and two
 * respiratory input helpers. The cases build on one another: saturation is checked against points
 * and against the formula written out again, oxygen content against saturation, and the by-gas
 * lookup against oxygen content. A shared constant record supplies the blood values; a case that
 * needs another total pressure changes its own copy. Where a result should follow the very same
 * arithmetic, the comparison is exact, otherwise it allows rounding.
 */
#include "BloodGasContent.h"

#include "CSLog.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace com_kelmo::model;

namespace {

// The expected values below are worked out for this record: 760 divides the N2 and agent contents,
// and 40, 37, 7.4 and 15 reappear as the arguments of drgOxygenContent. Changing a field means
// recomputing them.
const GasContentRecord kNormal{760.0f, 37.0f, 15.0f, 7.4f, 0.0f, 40.0f};

TEST(OxygenSaturation, FollowsTheDissociationCurve) {
    EXPECT_EQ(drgOxygenSaturation(0.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f), 0.0f);
    EXPECT_EQ(drgOxygenSaturation(100.0f, 0.0f, 37.0f, 7.4f, 40.0f, 7.4f), 0.0f);
    EXPECT_EQ(drgOxygenSaturation(-5.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f), 0.0f);
    // With no shift, 600 gives 23400 / (600 * 360150) = 0.000108, so the saturation is about
    // 99.989.
    const float high = drgOxygenSaturation(600.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f);
    EXPECT_LT(high, 100.0f);
    EXPECT_GT(high, 99.9f);
    // At 1e6 the added term is about 2e-14 and vanishes in a float sum with 1, so exactly 100 must
    // be allowed here.
    EXPECT_LE(drgOxygenSaturation(1e6f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f), 100.0f);
    // Standard points of the adult curve: P50 about 27 mmHg, 75 % at 40, 97 % at 100.
    EXPECT_NEAR(drgOxygenSaturation(26.8f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f), 50.0f, 1.5f);
    // Worked through: 40 * (1600 + 150) = 70000, 23400 / 70000 = 0.334, and 100 / 1.334 is about
    // 74.9.
    EXPECT_NEAR(drgOxygenSaturation(40.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f), 75.0f, 1.5f);
    EXPECT_NEAR(drgOxygenSaturation(100.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f), 97.5f, 1.0f);
    float last = 0.0f;
    // Steps of a fifth put more points at low pressure, where the curve is steep; equal neighbours
    // are accepted because rounding can flatten the top.
    for (float p = 1.0f; p < 700.0f; p *= 1.2f) {
        const float s = drgOxygenSaturation(p, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f);
        EXPECT_GE(s, last) << p;
        last = s;
    }
}

TEST(OxygenSaturation, ShiftsRightWithCO2AcidAndHeat) {
    const float base = drgOxygenSaturation(40.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f);
    // Each shift scales the pressure before the curve is read. CO2 at 60 gives a factor of about
    // 0.95, so 40 reads as 37.8; pH 7.2 gives 10^-0.08, or 33.3; 40 degrees gives 10^-0.072, or
    // 33.9.
    EXPECT_LT(drgOxygenSaturation(40.0f, 60.0f, 37.0f, 7.4f, 40.0f, 7.4f), base);
    EXPECT_LT(drgOxygenSaturation(40.0f, 40.0f, 37.0f, 7.2f, 40.0f, 7.4f), base);
    EXPECT_LT(drgOxygenSaturation(40.0f, 40.0f, 40.0f, 7.4f, 40.0f, 7.4f), base);
    EXPECT_GT(drgOxygenSaturation(40.0f, 40.0f, 34.0f, 7.4f, 40.0f, 7.4f), base);
    // The references move the curve: the venous curve is referred to 46 mmHg and pH 7.52.
    EXPECT_EQ(drgOxygenSaturation(40.0f, 46.0f, 37.0f, 7.52f, 46.0f, 7.52f), base);
}

// The curve's shift is kept between calls with the same CO2, temperature, pH and references:
// a sequence in which each call changes exactly one of them (and back) must give, bit for bit,
// what the formula gives for that call alone.
TEST(OxygenSaturation, EachArgumentOfTheCurveShiftCountsOnEveryCall) {
    struct Call {
        float po2, pco2, temperature, pH, refPCO2, refPH;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The normal call is repeated after the NaN row and after the negative zero row, so a shift
    // left behind by either would show up in the next result.
    const Call calls[] = {
        {40.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f},   {40.5f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f},
        {39.5f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f},   {40.0f, 41.0f, 37.0f, 7.4f, 40.0f, 7.4f},
        {40.0f, 41.0f, 38.5f, 7.4f, 40.0f, 7.4f},   {40.0f, 41.0f, 38.5f, 7.3f, 40.0f, 7.4f},
        {40.0f, 41.0f, 38.5f, 7.3f, 46.0f, 7.4f},   {40.0f, 41.0f, 38.5f, 7.3f, 46.0f, 7.52f},
        {40.0f, 41.0f, 38.5f, 7.3f, 40.0f, 7.52f},  {40.0f, 41.0f, 37.0f, 7.3f, 40.0f, 7.52f},
        {40.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f},   {40.0f, 40.0f, 37.0f, nan, 40.0f, 7.4f},
        {40.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f},   {40.0f, -0.0f, 37.0f, 7.4f, 40.0f, 7.4f},
        {40.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f},
    };
    for (const Call& c : calls) {
        float expected = 0.0f;
        // Negative zero is not above 0, so that row expects a saturation of 0 and never takes the
        // logarithm.
        if (c.pco2 > 0.0f) {
            // The pH and temperature differences are taken in float and then widened, and the
            // power is narrowed before the product. Regrouping this can change the last bits and
            // break the exact comparison below.
            const double e =
                (std::log(static_cast<double>(c.refPCO2)) - std::log(static_cast<double>(c.pco2))) * 0.06 +
                static_cast<double>(c.pH - c.refPH) * 0.4 + static_cast<double>(37.0f - c.temperature) * 0.024;
            const float x = c.po2 * static_cast<float>(std::pow(10.0, e));
            if (!(x <= 0.0f)) {  // a NaN goes on through the curve
                expected = 100.0f / (23400.0f / (x * (x * x + 150.0f)) + 1.0f);
                // Both comparisons are false for a NaN, so it passes the limits unchanged.
                if (expected < 0.0f) expected = 0.0f;
                if (expected > 100.0f) expected = 100.0f;
            }
        }
        const float got = drgOxygenSaturation(c.po2, c.pco2, c.temperature, c.pH, c.refPCO2, c.refPH);
        // A NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.pH;
        } else {
            EXPECT_EQ(got, expected) << c.po2 << " " << c.pco2 << " " << c.temperature << " " << c.pH << " "
                                     << c.refPCO2 << " " << c.refPH;
        }
    }
}

TEST(OxygenContent, BoundPlusDissolvedWithTheCO2ShiftHeldTo30To50) {
    const float s = drgOxygenSaturation(100.0f, 40.0f, 37.0f, 7.4f, 40.0f, 7.4f);
    EXPECT_FLOAT_EQ(drgOxygenContent(100.0f, 40.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f),
                    s / 100.0f * (15.0f * 0.0134f) + 100.0f * 0.000031f);
    // CO2 below 30 must act exactly as 30 and above 50 exactly as 50, while 45 and 50 must still
    // differ, which shows that the range between is not flattened.
    EXPECT_EQ(drgOxygenContent(40.0f, 20.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f),
              drgOxygenContent(40.0f, 30.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f));
    EXPECT_EQ(drgOxygenContent(40.0f, 80.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f),
              drgOxygenContent(40.0f, 50.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f));
    EXPECT_NE(drgOxygenContent(40.0f, 45.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f),
              drgOxygenContent(40.0f, 50.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f));
    EXPECT_EQ(drgOxygenContent(-10.0f, 40.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f), 0.0f);  // never negative
    // A healthy adult's arterial blood carries about 0.2 ml O2 per ml.
    EXPECT_NEAR(drgOxygenContent(100.0f, 40.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f), 0.199f, 0.003f);
}

TEST(GasContent, ContentsByGasAndCompartment) {
    struct Case {
        int32_t gas;
        int32_t compartment;
        float pressure;
        float expected;
    };
    // CO2 is linear with an offset, 0.264 + 0.23 = 0.494 at 40, and the non-zero compartments take
    // 0.77 of it. N2 has no offset: 570 gives 0.01125, and only compartment 3 multiplies it by
    // 5.7. O2 in compartment 1 is 0.
    const Case cases[] = {
        {GAS_CO2, 0, 0.0f, 0.23f},
        {GAS_CO2, 1, 0.0f, 0.1771f},
        {GAS_CO2, 0, 40.0f, 0.0066f * 40.0f + 0.23f},
        {GAS_CO2, 3, 40.0f, (0.0066f * 40.0f + 0.23f) * 0.77f},
        {GAS_N2, 0, 570.0f, 570.0f * 0.015f / 760.0f},
        {GAS_N2, 2, 570.0f, 570.0f * 0.015f / 760.0f},
        {GAS_N2, 3, 570.0f, 570.0f * 0.015f / 760.0f * 5.7f},
        {3, 3, 570.0f, 570.0f * 0.015f / 760.0f * 5.7f},  // 3 reads as N2
        {GAS_O2, 1, 100.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a call that reports success without writing its result is caught.
        float out = -1.0f;
        EXPECT_EQ(drgGasContent(c.gas, c.compartment, c.pressure, &kNormal, &out), 0);
        EXPECT_FLOAT_EQ(out, c.expected) << c.gas << "/" << c.compartment;
    }
    float out = -1.0f;
    EXPECT_EQ(drgGasContent(GAS_O2, 0, 100.0f, &kNormal, &out), 0);
    EXPECT_EQ(out, drgOxygenContent(100.0f, 40.0f, 37.0f, 7.4f, 15.0f, 40.0f, 7.4f));
    // Tissue O2 and CO2 need no record.
    EXPECT_EQ(drgGasContent(GAS_O2, 2, 100.0f, nullptr, &out), 0);
    EXPECT_EQ(out, 0.0f);
    EXPECT_EQ(drgGasContent(GAS_CO2, 0, 10.0f, nullptr, &out), 0);
}

TEST(GasContent, SlopesAreTheDerivatives) {
    float k = 0.0f;
    // The offset of 0.23 drops out of the derivative, leaving the factor on pressure alone.
    EXPECT_EQ(drgGasContentSlope(GAS_CO2, 0, 40.0f, &kNormal, &k), 0);
    EXPECT_FLOAT_EQ(k, 0.0066f);
    EXPECT_EQ(drgGasContentSlope(GAS_CO2, 2, 40.0f, &kNormal, &k), 0);
    EXPECT_FLOAT_EQ(k, 0.77f * 0.0066f);
    EXPECT_EQ(drgGasContentSlope(GAS_N2, 3, 570.0f, &kNormal, &k), 0);
    EXPECT_FLOAT_EQ(k, 0.015f / 760.0f * 5.7f);
    EXPECT_EQ(drgGasContentSlope(GAS_O2, 1, 40.0f, &kNormal, &k), 0);
    EXPECT_EQ(k, 0.0f);
    // O2: the central difference over 1 mmHg on the steep part of the curve...
    EXPECT_EQ(drgGasContentSlope(GAS_O2, 0, 40.0f, &kNormal, &k), 0);
    float lo = 0.0f;
    float hi = 0.0f;
    // The two pressures lie exactly 1 mmHg apart, so the difference is already the slope and needs
    // no division.
    drgGasContent(GAS_O2, 0, 39.5f, &kNormal, &lo);
    drgGasContent(GAS_O2, 0, 40.5f, &kNormal, &hi);
    EXPECT_FLOAT_EQ(k, hi - lo);
    EXPECT_GT(k, 0.001f);
    // ...and the dissolved O2 where the curve is flat.
    EXPECT_EQ(drgGasContentSlope(GAS_O2, 0, 5000.0f, &kNormal, &k), 0);
    // The content here is about 0.356, where neighbouring floats are 3e-8 apart. A plain
    // difference would be too coarse to match 0.000031 this closely, so the slope must come from
    // the dissolved factor itself.
    EXPECT_FLOAT_EQ(k, 0.000031f);
}

TEST(GasContent, RefusedArguments) {
    LogCapture capture;
    // The filter outlives this test and is put back before the counts. Keep the checks in between
    // as EXPECT, since a failing ASSERT would return before the reset.
    com_kelmo::setTraceFilter(0x80, 0);
    float out = 5.0f;
    EXPECT_EQ(drgGasContent(4, 0, 10.0f, &kNormal, &out), -1);
    EXPECT_EQ(out, 0.0f);  // cleared before the refusal
    EXPECT_EQ(drgGasContent(GAS_O2, 0, 10.0f, &kNormal, nullptr), -1);
    EXPECT_EQ(drgGasContent(GAS_O2, 0, 10.0f, nullptr, &out), -1);
    EXPECT_EQ(drgGasContent(GAS_N2, 0, 10.0f, nullptr, &out), -1);
    out = 5.0f;
    EXPECT_EQ(drgGasContentSlope(4, 0, 10.0f, &kNormal, &out), -1);
    EXPECT_EQ(out, 5.0f);  // untouched
    EXPECT_EQ(drgGasContentSlope(GAS_N2, 0, 10.0f, nullptr, &out), -1);
    EXPECT_EQ(drgGasContentSlope(GAS_CO2, 0, 10.0f, &kNormal, nullptr), -1);
    EXPECT_EQ(dagAgentContent(0, 0, 10.0f, nullptr, &out), -1);
    EXPECT_EQ(dagAgentContent(0, 0, 10.0f, &kNormal, nullptr), -1);
    EXPECT_EQ(dagAgentContent(5, 0, 10.0f, &kNormal, &out), -1);
    EXPECT_EQ(dagAgentContent(0, 4, 10.0f, &kNormal, &out), -1);
    com_kelmo::setTraceFilter(0, 0);
    EXPECT_EQ(capture.count("Invalid or null argument/variable"), 9);  // a gas above 3 is refused silently
    // Three content calls and two slope calls are logged, plus four agent calls, which makes the
    // nine above. The counts must follow when a refused call is added or removed.
    EXPECT_EQ(capture.count("drg"), 5);
    EXPECT_EQ(capture.count("dag"), 4);
}

TEST(AgentContent, SolubilityTimesPartitionOverTotalPressure) {
    const float solubility[5] = {0.47f, 1.5f, 0.68f, 1.9f, 2.3f};
    // Rows are agents and columns are compartments 1 to 3, hence the t - 1 below; compartment 0
    // has no factor. Agent 1 in compartment 3 gives 7.6 * 63 * 1.5 / 760 = 0.945.
    const float partition[5][3] = {{1.0f, 1.2f, 2.3f},
                                   {1.94f, 1.5f, 63.0f},
                                   {1.74f, 3.13f, 47.5f},
                                   {1.8f, 1.7f, 36.0f},
                                   {2.8f, 3.5f, 60.0f}};
    for (int32_t a = 0; a < 5; ++a) {
        float c = 0.0f;
        EXPECT_EQ(dagAgentContent(a, 0, 7.6f, &kNormal, &c), 0);
        EXPECT_FLOAT_EQ(c, 7.6f * solubility[a] / 760.0f) << a;
        for (int32_t t = 1; t <= 3; ++t) {
            EXPECT_EQ(dagAgentContent(a, t, 7.6f, &kNormal, &c), 0);
            EXPECT_FLOAT_EQ(c, 7.6f * partition[a][t - 1] * solubility[a] / 760.0f) << a << "/" << t;
        }
    }
}

TEST(GasContent, AZeroOrMissingTotalPressureReadsAsOneAtmosphere) {
    // Used as a divisor, these would give an infinite, negative, NaN or zero content; each must
    // give the same result as 760.
    for (float total : {0.0f, -10.0f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()}) {
        GasContentRecord r = kNormal;
        r.totalPressure = total;
        float c = 0.0f;
        float k = 0.0f;
        ASSERT_EQ(drgGasContent(GAS_N2, 0, 570.0f, &r, &c), 0);
        EXPECT_FLOAT_EQ(c, 570.0f * 0.015f / 760.0f) << total;
        ASSERT_EQ(drgGasContentSlope(GAS_N2, 3, 570.0f, &r, &k), 0);
        EXPECT_TRUE(std::isfinite(k)) << total;
        ASSERT_EQ(dagAgentContent(1, 0, 7.6f, &r, &c), 0);
        EXPECT_FLOAT_EQ(c, 7.6f * 1.5f / 760.0f) << total;
    }
}

TEST(RespiratoryInputs, PeepAndShuntFraction) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(clampRespiratoryPeep(30.0f), 25.0f);
    EXPECT_EQ(clampRespiratoryPeep(-1.0f), 0.0f);
    EXPECT_EQ(clampRespiratoryPeep(7.5f), 7.5f);
    EXPECT_EQ(clampRespiratoryPeep(nan), 0.0f);
    // Infinity is treated like NaN and gives 0, not the upper limit of 25.
    EXPECT_EQ(clampRespiratoryPeep(std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_FLOAT_EQ(effectiveShuntFraction(0.01f, 0.0f), 0.02f);
    EXPECT_FLOAT_EQ(effectiveShuntFraction(0.1f, 25.0f), 0.02f);
    // These cases fit a fall of 0.01 per unit of PEEP with a floor of 0.02: 0.3 - 0.25 = 0.05 and
    // 0.15 - 0.05 = 0.1, while 0.1 - 0.25 is negative and ends at the floor, as a NaN fraction
    // does.
    EXPECT_FLOAT_EQ(effectiveShuntFraction(0.3f, 25.0f), 0.05f);
    EXPECT_FLOAT_EQ(effectiveShuntFraction(0.15f, 5.0f), 0.1f);
    EXPECT_FLOAT_EQ(effectiveShuntFraction(nan, 0.0f), 0.02f);
}

}  // namespace
