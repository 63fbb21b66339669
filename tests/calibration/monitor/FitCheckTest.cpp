// The check of a monitor calibration's curve before anything is written.
#include "BestFit.h"
#include "FitCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace com_kelmo::monitor::calibration;

namespace {

// Fits the points with the program's own least squares, as the calibration does.
bool fit(const std::vector<FitPoint>& points, double c[4]) {
    std::vector<const FitPoint*> pointers;
    for (const FitPoint& p : points) pointers.push_back(&p);
    FitMatrix m;
    const int32_t code = matrix_bestfit_curve(&m, pointers.data(), static_cast<int32_t>(points.size()), 3);
    if (code != 0) return false;
    for (int k = 0; k < 4; ++k) c[k] = m.rows[k][0];
    matrix_free(&m);
    return true;
}

// The arterial defaults: zero at 3700, 200 mmHg at 2150, general steps on the line between.
std::vector<FitPoint> arterialPoints(const std::vector<double>& generalReadings) {
    std::vector<FitPoint> points = {{0, 3700}, {200, 2150}};
    const int n = static_cast<int>(generalReadings.size()) + 2;
    for (int k = 1; k <= static_cast<int>(generalReadings.size()); ++k) {
        points.push_back({generalReadings[static_cast<size_t>(k - 1)], 3700 - k * (3700.0 - 2150.0) / (n - 1)});
    }
    return points;
}

TEST(FitCheck, CurvesAreAcceptedOnlyWhenTheyDescribeThePoints) {
    struct Case {
        const char* name;
        std::vector<FitPoint> points;
        bool accepted;
        const char* reason;  // a part of the report
    };
    const Case cases[] = {
        {"readings on the line", arterialPoints({200.0 / 7, 400.0 / 7, 600.0 / 7, 800.0 / 7, 1000.0 / 7, 1200.0 / 7}),
         true, "meets every point: its worst residual is 0.0 digital steps (tolerance 31.0)"},
        {"readings a little off the line", arterialPoints({30, 56, 86, 114, 143, 171}), true,
         "meets every point: its worst residual is"},
        {"general steps 0,0,0,100,200,200", arterialPoints({0, 0, 0, 100, 200, 200}), false,
         "Only 3 different monitor readings"},
        {"a reading far off", arterialPoints({29, 57, 150, 114, 143, 171}), false, "misses a point by"},
        {"a curve that turns back", {{0, 0}, {10, 1000}, {20, 1500}, {30, 1000}, {40, 0}}, false, "turns back"},
        {"a reading that is not a number",
         {{0, 0}, {1, 1}, {2, 2}, {3, std::numeric_limits<double>::quiet_NaN()}}, false, "not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double coefficients[4] = {};
        if (!fit(c.points, coefficients)) {
            // A fit that cannot be made is refused before this check; only refusals get here.
            EXPECT_FALSE(c.accepted);
            continue;
        }
        const FitVerdict v = checkCalibrationFit(c.points, coefficients);
        EXPECT_EQ(v.accepted, c.accepted) << v.report;
        EXPECT_NE(v.report.find(c.reason), std::string::npos) << v.report;
        if (!v.residuals.empty()) {
            // Accepted or refused, the report lists every point with its residual.
            EXPECT_NE(v.report.find("Residuals (reading: digital value, curve, residual):\n"), std::string::npos)
                << v.report;
            EXPECT_EQ(static_cast<size_t>(std::count(v.report.begin(), v.report.end(), '\n')),
                      c.points.size() + 2) << v.report;
            ASSERT_EQ(v.residuals.size(), c.points.size());
            // Each residual is the point's distance from the curve, and the worst is the largest.
            double worst = 0;
            for (size_t i = 0; i < c.points.size(); ++i) {
                EXPECT_NEAR(v.residuals[i], c.points[i].y - evaluateCurve(coefficients, c.points[i].x), 1e-6);
                worst = std::max(worst, std::fabs(v.residuals[i]));
            }
            EXPECT_DOUBLE_EQ(v.worstResidual, worst);
            if (c.accepted) {
                EXPECT_LE(v.worstResidual, v.tolerance);
            }
        }
    }
}

TEST(FitCheck, TheToleranceFollowsTheDigitalSpanAndHasAFloor) {
    const double flat[4] = {100, 0, 0, 0};
    // Span 1550: tolerance 31. A point 40 off is refused, one 20 off accepted.
    const std::vector<FitPoint> wide = {{0, 100}, {1, 100}, {2, 100}, {3, 1650}};
    EXPECT_DOUBLE_EQ(checkCalibrationFit(wide, flat).tolerance, 31.0);
    const std::vector<FitPoint> narrow = {{0, 100}, {1, 105}, {2, 95}, {3, 100}};
    const FitVerdict v = checkCalibrationFit(narrow, flat);
    EXPECT_DOUBLE_EQ(v.tolerance, kMinimumResidualTolerance);
    EXPECT_TRUE(v.accepted) << v.report;
    const double infinite[4] = {std::numeric_limits<double>::infinity(), 0, 0, 0};
    EXPECT_FALSE(checkCalibrationFit(narrow, infinite).accepted);
}

}  // namespace
