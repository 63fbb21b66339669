/*
 * Solves a polynomial fit through the normal equations, one small matrix routine feeding the next.
 * matrix_bestfit_curve fills x, y and the table of powers, then chains transpose, multiply and
 * invert, each reading raw row pointers and allocating its own target. Allocation first frees what
 * the target held, so a target must start empty or valid and must not own the rows passed as
 * input. Temporaries are released by MatrixGuard, while the final result belongs to the caller. A
 * failing step shows its own message, and its caller adds one that names the stage.
 */
#include "BestFit.h"

#include "CalibrationMessage.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

using com_kelmo::calibration::showMessageBox;

namespace {

// Releases the temporaries of a routine on every way out.
struct MatrixGuard {
    // Not owned as objects, only their rows are freed. The matrices must be declared before the
    // guard: locals are destroyed in reverse order, so they still exist when its destructor runs.
    std::vector<FitMatrix*> matrices;
    ~MatrixGuard() {
        for (FitMatrix* m : matrices) matrix_free(m);
    }
};

}  // namespace

bool matrix_alloc(FitMatrix* m, int32_t rows, int32_t columns) {
    if (m == nullptr) return false;
    // Reads m->rows, so m must be initialised, as a default FitMatrix is. Reusing a filled matrix
    // does not leak, and a failure below leaves it empty.
    matrix_free(m);
    if (rows <= 0 || columns <= 0) return false;
    double** r = new (std::nothrow) double*[static_cast<size_t>(rows)];
    if (r == nullptr) return false;
    for (int32_t i = 0; i < rows; ++i) {
        // The trailing parentheses zero the row. matrix_invert relies on this when it writes only
        // the diagonal of its identity matrix.
        r[i] = new (std::nothrow) double[static_cast<size_t>(columns)]();
        if (r[i] == nullptr) {
            // Row i itself failed, so only rows 0 to i - 1 exist. The fields of m are still unset,
            // and nothing else could release them.
            for (int32_t j = 0; j < i; ++j) delete[] r[j];
            delete[] r;
            return false;
        }
    }
    m->rows = r;
    m->rowCount = rows;
    m->columnCount = columns;
    return true;
}

void matrix_free(FitMatrix* m) {
    if (m == nullptr || m->rows == nullptr) return;
    for (int32_t i = 0; i < m->rowCount; ++i) delete[] m->rows[i];
    delete[] m->rows;
    m->rows = nullptr;
    m->rowCount = 0;
    m->columnCount = 0;
}

// The source is read only after the result has been reallocated, so copying a matrix onto itself
// would read freed rows.
bool matrix_copy(FitMatrix* result, double* const* source, int32_t rows, int32_t columns) {
    if (!matrix_alloc(result, rows, columns)) {
        showMessageBox("ERROR: Memory allocation problem for matrix_copy");
        return false;
    }
    if (source == nullptr) {
        showMessageBox("ERROR: Memory copy problem for matrix_copy");
        matrix_free(result);
        return false;
    }
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < columns; ++j) result->rows[i][j] = source[i][j];
    }
    return true;
}

// The result has the swapped shape: a 5 x 3 source gives 3 x 5. The null test comes first, so a
// null source leaves the old result untouched.
bool matrix_transpose(FitMatrix* result, double* const* source, int32_t rows, int32_t columns) {
    if (source == nullptr || !matrix_alloc(result, columns, rows)) {
        showMessageBox("ERROR: Memory allocation problem for matrix_transpose");
        return false;
    }
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < columns; ++j) result->rows[j][i] = source[i][j];
    }
    return true;
}

bool matrix_multiply(FitMatrix* result, double* const* a, int32_t aRows, int32_t aColumns, double* const* b,
                     int32_t bRows, int32_t bColumns, int32_t* code) {
    int32_t local = 0;
    // Binding to a local lets callers pass a null code and spares every exit below a null test.
    int32_t& c = code != nullptr ? *code : local;
    c = 0;
    if (a == nullptr || aRows <= 0 || aColumns <= 0) {
        showMessageBox("Multiplication of matrices, first matrix is empty");
        c = 21;
        return false;
    }
    if (b == nullptr || bRows <= 0 || bColumns <= 0) {
        showMessageBox("Multiplication of matrices, second matrix is empty");
        c = 22;
        return false;
    }
    if (aColumns != bRows) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Multiplication of matrices: dimensions incoherence, size(A) = %d x %d, size(B)= %d x %d", aRows,
                      aColumns, bRows, bColumns);
        showMessageBox(text);
        c = 23;
        return false;
    }
    if (!matrix_alloc(result, aRows, bColumns)) {
        showMessageBox("Multiplication of matrices, cannot allocate space for the result");
        c = 24;
        return false;
    }
    // Element (j, i) is row j of a times column i of b. The sum is kept in a local and stored
    // once.
    for (int32_t j = 0; j < aRows; ++j) {
        for (int32_t i = 0; i < bColumns; ++i) {
            double sum = 0.0;
            for (int32_t k = 0; k < aColumns; ++k) sum += a[j][k] * b[k][i];
            result->rows[j][i] = sum;
        }
    }
    return true;
}

bool matrix_invert(FitMatrix* result, double* const* a, int32_t rows, int32_t columns, int32_t* code) {
    int32_t local = 0;
    int32_t& c = code != nullptr ? *code : local;
    c = 0;
    if (a == nullptr || rows <= 0 || columns <= 0) {
        showMessageBox("ERROR: No matrix for matrix_invert");
        c = 11;
        return false;
    }
    if (rows != columns) {
        char text[128];
        std::snprintf(text, sizeof text, "Matrix_invert ERROR: non-square, size = %d x %d", rows, columns);
        showMessageBox(text);
        c = 12;
        return false;
    }
    const int32_t n = rows;
    if (!matrix_alloc(result, n, n)) {
        showMessageBox("ERROR: Memory allocation problem for matrix_invert (result matrix)");
        c = 13;
        return false;
    }
    // The result starts as the identity and receives every row operation applied to the working
    // copy. Once the copy is reduced, these same operations have turned the identity into the
    // inverse.
    for (int32_t i = 0; i < n; ++i) result->rows[i][i] = 1.0;

    FitMatrix work;
    MatrixGuard guard;
    guard.matrices.push_back(&work);
    // The elimination overwrites its input, so it works on a copy and the caller's matrix stays
    // intact.
    if (!matrix_copy(&work, a, n, n)) {
        showMessageBox("Allocation error for temporary matrix in matrix_invert");
        c = 14;
        return false;
    }
    std::vector<int32_t> used, pivotRow, pivotColumn;
    // The vectors throw when memory runs out, unlike matrix_alloc; catching it here keeps failures
    // reported by code.
    try {
        used.assign(static_cast<size_t>(n), 0);
        pivotRow.assign(static_cast<size_t>(n), 0);
        pivotColumn.assign(static_cast<size_t>(n), 0);
    } catch (const std::bad_alloc&) {
        showMessageBox("Allocation error for temporary variables in matrix_invert");
        c = 15;
        return false;
    }
    double** w = work.rows;
    double** r = result->rows;
    for (int32_t pass = 0; pass < n; ++pass) {
        double largest = 0.0;
        int32_t pr = 0, pc = 0;
        bool found = false;
        for (int32_t i = 0; i < n; ++i) {
            // One array marks both rows and columns, because each pivot is swapped onto the
            // diagonal and so uses up the row and column of the same index.
            if (used[static_cast<size_t>(i)] == 1) continue;
            for (int32_t j = 0; j < n; ++j) {
                const int32_t u = used[static_cast<size_t>(j)];
                if (u == 0) {
                    // The later candidate wins on equal magnitude, and the first one over 0.
                    if (std::fabs(w[i][j]) >= largest) {
                        largest = std::fabs(w[i][j]);
                        pr = i;
                        pc = j;
                        found = true;
                    }
                } else if (u > 1) {
                    // A count above 1 means an earlier pass found no candidate and fell back to
                    // column 0. Only NaN entries do that, since any other magnitude passes the >=
                    // test against 0.
                    showMessageBox("ERROR: Singular Matrix - 1");
                    c = 16;
                    return false;
                }
            }
        }
        (void)found;
        ++used[static_cast<size_t>(pc)];
        if (pr != pc) {
            // Swapping row pointers moves the pivot to (pc, pc) without copying values. The result
            // must swap the same rows or the two sides would no longer correspond.
            std::swap(w[pr], w[pc]);
            std::swap(r[pr], r[pc]);
        }
        pivotRow[static_cast<size_t>(pass)] = pr;
        pivotColumn[static_cast<size_t>(pass)] = pc;
        // The pivot is the largest magnitude left, so an exact zero means that all remaining
        // candidates are zero. The test also guards the division below.
        if (w[pc][pc] == 0.0) {
            showMessageBox("ERROR: SINGULAR MATRIX - 2");
            c = 17;
            return false;
        }
        const double p = 1.0 / w[pc][pc];
        w[pc][pc] = 1.0;
        for (int32_t j = 0; j < n; ++j) {
            if (j != pc) w[pc][j] *= p;
            r[pc][j] *= p;
        }
        for (int32_t i = 0; i < n; ++i) {
            if (i == pc) continue;
            // Saved before the entry is cleared, since the loop needs the original factor for the
            // whole row. Columns already used as pivots are not read for later pivots or factors,
            // so what remains in them does not affect the result.
            const double f = w[i][pc];
            w[i][pc] = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                w[i][j] -= w[pc][j] * f;
                r[i][j] -= r[pc][j] * f;
            }
        }
    }
    return true;
}

int32_t matrix_bestfit_curve(FitMatrix* result, const FitPoint* const* points, int32_t count, int32_t degree) {
    // The tests run before the allocation, so bad arguments leave the result as it was. After it,
    // a failure leaves a column of zeros in the result, because the coefficients are written only
    // at the end.
    if (result == nullptr || points == nullptr || count <= 0 || degree < 0 || degree >= 64 ||
        !matrix_alloc(result, degree + 1, 1)) {
        showMessageBox("Allocation error for result in matrix_bestfit_curve");
        return 1;
    }
    FitMatrix x, y, m, t, p, q, rr, coefficients;
    MatrixGuard guard;
    guard.matrices = {&x, &y, &m, &t, &p, &q, &rr, &coefficients};
    if (!matrix_alloc(&x, count, 1)) {
        showMessageBox("Allocation error for temporary x vector in matrix_bestfit_curve");
        return 2;
    }
    if (!matrix_alloc(&y, count, 1)) {
        showMessageBox("Allocation error for temporary y vector in matrix_bestfit_curve");
        return 3;
    }
    for (int32_t j = 0; j < count; ++j) {
        // A null point shares code 2 with a failed allocation of x.
        if (points[j] == nullptr) {
            showMessageBox("Allocation error for temporary x vector in matrix_bestfit_curve");
            return 2;
        }
        x.rows[j][0] = points[j]->x;
        y.rows[j][0] = points[j]->y;
    }
    if (!matrix_alloc(&m, count, degree + 1)) {
        showMessageBox("Allocation error for the first n-order matrix for poly calculation in matrix_bestfit_curve");
        return 4;
    }
    for (int32_t j = 0; j < count; ++j) {
        m.rows[j][0] = 1.0;
        // Each power comes from the previous one: x = 3 with degree 2 gives the row 1, 3, 9.
        for (int32_t k = 1; k <= degree; ++k) m.rows[j][k] = m.rows[j][k - 1] * x.rows[j][0];
    }
    if (!matrix_transpose(&t, m.rows, m.rowCount, m.columnCount)) {
        showMessageBox(
            "Allocation error for the transpose of first n-order matrix for poly calculation in matrix_bestfit_curve");
        return 5;
    }
    int32_t code = 0;
    if (!matrix_multiply(&p, t.rows, t.rowCount, t.columnCount, m.rows, m.rowCount, m.columnCount, &code)) {
        showMessageBox("Matrix multiplication error multiplying the first n-order matrix for poly calculation by its "
                       "transpose in matrix_bestfit_curve");
        return code;
    }
    // The points need at least degree + 1 distinct x values. Two points at x = 1 with degree 1
    // give {{2, 2}, {2, 2}}; after the first pivot the other diagonal entry is 2 - 1 * 2 = 0, so
    // code 17 comes back as 170.
    if (!matrix_invert(&q, p.rows, p.rowCount, p.columnCount, &code)) {
        showMessageBox("Cannot invert the Matrix obtained as multiplication of the first n-order matrix for poly "
                       "calculation by its transpose in matrix_bestfit_curve");
        return code * 10;
    }
    if (!matrix_multiply(&rr, q.rows, q.rowCount, q.columnCount, t.rows, t.rowCount, t.columnCount, &code)) {
        showMessageBox("Matrix multiplication error multiplying the inverse of the product by the transpose of the "
                       "data in matrix_bestfit_curve");
        return code * 100;
    }
    // For (0, 1), (1, 3), (2, 5) and degree 1, rr has the rows 5/6, 2/6, -1/6 and -1/2, 0, 1/2.
    // Multiplied by y they give c0 = 1 and c1 = 2, the line y = 1 + 2x.
    if (!matrix_multiply(&coefficients, rr.rows, rr.rowCount, rr.columnCount, y.rows, y.rowCount, y.columnCount,
                         &code)) {
        showMessageBox("Matrix multiplication error multiplying the final calculation by the Y matrix to obtain the "
                       "coeficients in matrix_bestfit_curve");
        return code * 1000;
    }
    for (int32_t k = 0; k <= degree; ++k) result->rows[k][0] = coefficients.rows[k][0];
    return 0;
}
