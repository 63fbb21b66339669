// The least-squares fit and its matrix routines.
#include "BestFit.h"

#include "CalibrationMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace com_kelmo::calibration;

namespace {

// Collects messages for as long as it lives and then restores the previous sink. The sink captures
// this, so a recorder has to stay where it was constructed.
struct MessageRecorder {
    std::vector<std::string> texts;
    MessageSink old;
    MessageRecorder() {
        old = setMessageSink([this](const std::string& t, const std::string&, MessageIcon) { texts.push_back(t); });
    }
    ~MessageRecorder() { setMessageSink(old); }
};

// The fit takes an array of pointers, which point into storage. Growing storage, or copying the
// object, would leave pointers that do not refer to the object's own points.
struct Points {
    std::vector<FitPoint> storage;
    std::vector<const FitPoint*> pointers;
    explicit Points(std::vector<FitPoint> p) : storage(std::move(p)) {
        for (const FitPoint& q : storage) pointers.push_back(&q);
    }
};

// The points lie on y = 2 + 3x. Four points determine a cubic exactly, so the square and cubic
// terms must vanish. Row k of the result holds the coefficient of x to the power k.
TEST(BestFit, StraightLineFitsExactly) {
    Points pts({{0, 2}, {1, 5}, {2, 8}, {3, 11}});
    FitMatrix c;
    ASSERT_EQ(matrix_bestfit_curve(&c, pts.pointers.data(), 4, 3), 0);
    ASSERT_EQ(c.rowCount, 4);
    EXPECT_NEAR(c.rows[0][0], 2.0, 1e-6);
    EXPECT_NEAR(c.rows[1][0], 3.0, 1e-6);
    EXPECT_NEAR(c.rows[2][0], 0.0, 1e-6);
    EXPECT_NEAR(c.rows[3][0], 0.0, 1e-6);
    // The caller owns the matrix that the fit allocated and has to free it.
    matrix_free(&c);
}

// Eight readings of an arterial-pressure calibration (mmHg shown, digital value set), against a
// cubic solved independently here with Cramer's rule on the normal equations.
TEST(BestFit, BloodPressureSetMatchesAnIndependentSolve) {
    Points pts({{0, 3700}, {25, 3510}, {50, 3320}, {80, 3100}, {110, 2860}, {140, 2640}, {170, 2395}, {200, 2150}});
    FitMatrix c;
    ASSERT_EQ(matrix_bestfit_curve(&c, pts.pointers.data(), 8, 3), 0);

    // s[k] sums x^k and t[k] sums y times x^k over the readings; here s[0] = 8, s[1] = 775 and
    // t[0] = 23675. Seven power sums are needed because the matrix below uses s[i + j] up to 3 + 3
    // = 6.
    long double s[7] = {}, t[4] = {};
    for (const FitPoint& p : pts.storage) {
        long double xp = 1;
        for (int k = 0; k < 7; ++k) {
            s[k] += xp;
            if (k < 4) t[k] += xp * p.y;
            xp *= p.x;
        }
    }
    // Expansion along row 0: each minor leaves out that row and one column, and the signs
    // alternate from plus.
    auto det4 = [](long double m[4][4]) {
        auto det3 = [](long double a[3][3]) {
            return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                   a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        };
        long double d = 0;
        for (int col = 0; col < 4; ++col) {
            long double minor[3][3];
            for (int i = 1; i < 4; ++i) {
                int cc = 0;
                for (int j = 0; j < 4; ++j) {
                    // cc advances only for kept columns, so with col = 1 the columns 0, 2 and 3
                    // land in 0, 1 and 2.
                    if (j == col) continue;
                    minor[i - 1][cc++] = m[i][j];
                }
            }
            d += ((col % 2) ? -1 : 1) * m[0][col] * det3(minor);
        }
        return d;
    };
    long double n[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) n[i][j] = s[i + j];
    const long double d = det4(n);
    // Cramer's rule: coefficient k is the determinant with column k replaced by t, divided by that
    // of the unchanged matrix.
    for (int k = 0; k < 4; ++k) {
        long double m[4][4];
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) m[i][j] = j == k ? t[i] : n[i][j];
        const double expected = static_cast<double>(det4(m) / d);
        // The tolerance is relative for large coefficients and absolute below 1: for a value of
        // 3700 it is 0.0037, for a tiny cubic term 1e-6.
        EXPECT_NEAR(c.rows[k][0], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << "c" << k;
    }
    // The fitted curve passes near the readings (within 15 digital units).
    for (const FitPoint& p : pts.storage) {
        // Evaluated by Horner's scheme; at x = 0 it leaves the constant term alone, which must lie
        // within 15 of 3700.
        const double y = c.rows[0][0] + p.x * (c.rows[1][0] + p.x * (c.rows[2][0] + p.x * c.rows[3][0]));
        EXPECT_NEAR(y, p.y, 15.0);
    }
    matrix_free(&c);
}

// With x = 0 in all four points, every power sum but s[0] = 4 is zero, so the normal matrix has no
// inverse. The inversion reports first, then the fit adds its own message.
TEST(BestFit, SingularSetGives170WithItsMessages) {
    MessageRecorder rec;
    Points pts({{0, 1}, {0, 2}, {0, 3}, {0, 4}});
    FitMatrix c;
    EXPECT_EQ(matrix_bestfit_curve(&c, pts.pointers.data(), 4, 3), 170);
    ASSERT_EQ(rec.texts.size(), 2u);
    EXPECT_EQ(rec.texts[0], "ERROR: SINGULAR MATRIX - 2");
    EXPECT_EQ(rec.texts[1],
              "Cannot invert the Matrix obtained as multiplication of the first n-order matrix for poly calculation by "
              "its transpose in matrix_bestfit_curve");
    matrix_free(&c);
}

TEST(BestFit, MatrixRoutineErrors) {
    MessageRecorder rec;
    FitMatrix a, b, r;
    ASSERT_TRUE(matrix_alloc(&a, 2, 3));
    ASSERT_TRUE(matrix_alloc(&b, 2, 3));
    // Preset to a value that none of the checks expects, so a code that was not written shows up.
    int32_t code = -1;
    EXPECT_FALSE(matrix_invert(&r, a.rows, 2, 3, &code));
    EXPECT_EQ(code, 12);
    EXPECT_EQ(rec.texts.back(), "Matrix_invert ERROR: non-square, size = 2 x 3");
    // A has 3 columns but B has 2 rows, so the product is undefined.
    EXPECT_FALSE(matrix_multiply(&r, a.rows, 2, 3, b.rows, 2, 3, &code));
    EXPECT_EQ(code, 23);
    EXPECT_EQ(rec.texts.back(), "Multiplication of matrices: dimensions incoherence, size(A) = 2 x 3, size(B)= 2 x 3");
    // The sizes 0 x 0 and 2 x 3 do not match either, yet the code is 21: a null operand is
    // reported ahead of the size check.
    EXPECT_FALSE(matrix_multiply(&r, nullptr, 0, 0, b.rows, 2, 3, &code));
    EXPECT_EQ(code, 21);
    EXPECT_FALSE(matrix_multiply(&r, a.rows, 2, 3, nullptr, 0, 0, &code));
    EXPECT_EQ(code, 22);
    EXPECT_FALSE(matrix_invert(&r, nullptr, 0, 0, &code));
    EXPECT_EQ(code, 11);
    matrix_free(&a);
    matrix_free(&b);
    matrix_free(&r);
}

// The determinant is 52 - 49 + 6 = 9, so an inverse exists.
TEST(BestFit, InverseOfAKnownMatrix) {
    FitMatrix a, r;
    ASSERT_TRUE(matrix_alloc(&a, 3, 3));
    const double v[3][3] = {{4, 7, 2}, {3, 6, 1}, {2, 5, 3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a.rows[i][j] = v[i][j];
    int32_t code = -1;
    ASSERT_TRUE(matrix_invert(&r, a.rows, 3, 3, &code));
    EXPECT_EQ(code, 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            // The product is formed with v, not with a.rows, so the check holds even if the
            // inversion works on its input in place.
            for (int k = 0; k < 3; ++k) sum += v[i][k] * r.rows[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
        }
    }
    matrix_free(&a);
    matrix_free(&r);
}

}  // namespace
