// The check a monitor calibration passes before its curve is written to the simulator: enough
// distinct monitor readings, a curve that runs one way over the readings, and a fit close to
// every point it was made from.
#pragma once

#include "BestFit.h"

#include <string>
#include <vector>

namespace com_kelmo::monitor::calibration {

// At least this many different monitor readings: a cubic through fewer is not determined.
constexpr int kMinimumDistinctReadings = 4;
// The largest distance allowed between a point's digital value and the curve's value at its
// reading: 2 % of the digital span of the points, and never less than 10.
constexpr double kResidualShareOfSpan = 0.02;
constexpr double kMinimumResidualTolerance = 10.0;

struct FitVerdict {
    bool accepted = false;
    std::vector<double> residuals;  // digital value minus the curve's value, one per point
    double worstResidual = 0.0;     // the largest absolute residual
    double tolerance = 0.0;
    std::string report;             // why it was refused or that it fits, with its numbers and the residuals
};

// c[0..3]: the coefficients c0 + c1 x + c2 x^2 + c3 x^3 (x the monitor reading).
double evaluateCurve(const double c[4], double x);

// Refused (with the reason in `report`) when fewer than kMinimumDistinctReadings different
// readings were taken, when a value or coefficient is not finite, when the curve turns back
// between the lowest and the highest reading, or when the worst residual exceeds the tolerance.
FitVerdict checkCalibrationFit(const std::vector<FitPoint>& points, const double c[4]);

}  // namespace com_kelmo::monitor::calibration
