// Least-squares polynomial fit of the monitor calibration: c = (M^T M)^-1 M^T y with M the
// matrix of powers of x, on small dense matrices. Every failure shows a message box and is
// reported by a numeric code; `matrix_bestfit_curve` combines the code of the routine that
// failed (21-24 multiplication, 110-170 inversion x 10, x 100 and x 1000 for the later products).
#pragma once

#include <cstdint>

struct FitMatrix {
    double** rows = nullptr;  // owned: `rowCount` arrays of `columnCount` doubles
    int32_t rowCount = 0;
    int32_t columnCount = 0;
};

struct FitPoint {
    double x;  // the value read on the monitor
    double y;  // the digital value
};

// Allocation of rows x columns (values zero). False when either count is not positive or memory
// cannot be had; the matrix is then empty.
bool matrix_alloc(FitMatrix* m, int32_t rows, int32_t columns);
// Frees the rows; the matrix is empty afterwards.
void matrix_free(FitMatrix* m);
bool matrix_copy(FitMatrix* result, double* const* source, int32_t rows, int32_t columns);
bool matrix_transpose(FitMatrix* result, double* const* source, int32_t rows, int32_t columns);
bool matrix_multiply(FitMatrix* result, double* const* a, int32_t aRows, int32_t aColumns, double* const* b,
                     int32_t bRows, int32_t bColumns, int32_t* code);
// Gauss-Jordan elimination with full pivoting. Codes 11 (no matrix), 12 (not square), 13-15
// (memory), 16 and 17 (singular).
bool matrix_invert(FitMatrix* result, double* const* a, int32_t rows, int32_t columns, int32_t* code);
// Fits `count` points with a polynomial of `degree`; result: the (degree + 1) x 1 column of
// c0..cn. 0 on success, else the code. Points or a degree that cannot make a matrix give 1.
int32_t matrix_bestfit_curve(FitMatrix* result, const FitPoint* const* points, int32_t count, int32_t degree);
