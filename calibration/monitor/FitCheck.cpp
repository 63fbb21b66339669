/*
 * Decides whether a fitted cubic may be used, and explains the decision in a report with the
 * residual of each point. checkCalibrationFit first rejects values that are not finite, then
 * gathers the ranges and residuals, and after that tests the number of readings, the direction of
 * the curve and the worst residual. The first failing test returns a verdict whose `accepted` is
 * still false. The functions share no state.
 */
#include "FitCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace com_kelmo::monitor::calibration {

namespace {

std::string number(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

// First derivative of the cubic that evaluateCurve computes, with the same coefficient order.
double slope(const double c[4], double x) { return c[1] + 2 * c[2] * x + 3 * c[3] * x * x; }

// Needs one residual per point in the same order. The curve's value is recovered as digital value
// minus residual, so the curve is not evaluated again.
std::string residualLines(const std::vector<FitPoint>& points, const std::vector<double>& residuals) {
    std::string text = "Residuals (reading: digital value, curve, residual):\n";
    for (size_t i = 0; i < points.size(); ++i) {
        text += "  " + number(points[i].x) + ": " + number(points[i].y) + ", " +
                number(points[i].y - residuals[i]) + ", " + number(residuals[i]) + "\n";
    }
    return text;
}

}  // namespace

// Nested form of the cubic, without powers: c = {1, 2, 3, 4} at x = 2 gives 11, then 24, then 49.
double evaluateCurve(const double c[4], double x) { return c[0] + x * (c[1] + x * (c[2] + x * c[3])); }

FitVerdict checkCalibrationFit(const std::vector<FitPoint>& points, const double c[4]) {
    FitVerdict v;
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(c[k])) {
            v.report = "The fitted curve is not a number; nothing was written.";
            return v;
        }
    }
    std::set<double> readings;
    double xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const FitPoint& p = points[i];
        // Tested before the insert, since a NaN has no place in the ordering std::set relies on.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            v.report = "A calibration point is not a number; nothing was written.";
            return v;
        }
        readings.insert(p.x);
        // The first point seeds the range; starting from the 0 above would stretch it to zero for
        // readings that are all positive.
        xLow = i == 0 ? p.x : std::min(xLow, p.x);
        xHigh = i == 0 ? p.x : std::max(xHigh, p.x);
        yLow = i == 0 ? p.y : std::min(yLow, p.y);
        yHigh = i == 0 ? p.y : std::max(yHigh, p.y);
    }
    // A digital span of 3000 allows 60 steps; a span of 400 would allow 8, so the minimum of 10
    // applies.
    v.tolerance = std::max(kMinimumResidualTolerance, kResidualShareOfSpan * (yHigh - yLow));
    for (const FitPoint& p : points) {
        v.residuals.push_back(p.y - evaluateCurve(c, p.x));
        v.worstResidual = std::max(v.worstResidual, std::fabs(v.residuals.back()));
    }
    const std::string residuals = residualLines(points, v.residuals);
    // Repeated readings count once, and an empty point list ends here with 0 readings.
    if (static_cast<int>(readings.size()) < kMinimumDistinctReadings) {
        v.report = "Only " + std::to_string(readings.size()) + " different monitor readings were entered; at least " +
                   std::to_string(kMinimumDistinctReadings) + " are needed. Nothing was written.\n" + residuals;
        return v;
    }
    // The slope is a parabola: its sign over [xLow, xHigh] is decided at the ends and its vertex.
    std::vector<double> at = {xLow, xHigh};
    // Without a cubic term the slope is linear and its ends suffice. With c1 = 2, c2 = -3, c3 = 1
    // over 0 to 2, both ends have slope 2 but the vertex at 1 has slope -1, so the curve turns
    // back.
    if (c[3] != 0.0) {
        const double vertex = -c[2] / (3 * c[3]);
        if (vertex > xLow && vertex < xHigh) at.push_back(vertex);
    }
    bool rising = false, falling = false;
    for (double x : at) {
        const double s = slope(c, x);
        rising = rising || s > 0;
        falling = falling || s < 0;
    }
    // A slope of exactly zero counts as neither direction, so a level spot alone does not refuse
    // the curve.
    if (rising && falling) {
        v.report = "The fitted curve turns back between the readings " + number(xLow) + " and " + number(xHigh) +
                   "; nothing was written.\n" + residuals;
        return v;
    }
    if (v.worstResidual > v.tolerance) {
        v.report = "The fitted curve misses a point by " + number(v.worstResidual) + " digital steps (tolerance " +
                   number(v.tolerance) + "); nothing was written.\n" + residuals;
        return v;
    }
    v.accepted = true;
    v.report = "The fitted curve meets every point: its worst residual is " + number(v.worstResidual) +
               " digital steps (tolerance " + number(v.tolerance) + ").\n" + residuals;
    return v;
}

}  // namespace com_kelmo::monitor::calibration
