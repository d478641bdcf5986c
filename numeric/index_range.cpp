/*
 * Gives arrays a lower index chosen by the caller, with each block coming zeroed from calloc. The
 * allocators size their ranges with extent and go through allocRows, which checks the size and
 * returns a pointer already shifted so that plain indexing works. Matrices and the tensor add
 * pointer tables built by the same routine, while submatrix and convert_matrix build only a table
 * over elements that exist already. Nothing records a block's real start, so the release routines
 * recompute it from the lower bound, which must equal the one used to allocate. Failed requests
 * end in numericError, so no allocator returns null.
 */
#include "numeric/index_range.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace scenediff {

void numericError(const char* message) {
    std::fprintf(stderr, "Corvane run-time error...\n");
    std::fprintf(stderr, "%s\n", message);
    std::fprintf(stderr, "...now exiting to system...\n");
    // std::exit does not return, and the allocators rely on that: they carry on after a failed
    // check without unwinding or testing again.
    std::exit(1);
}

namespace {

// Spare elements before the first element: at least one, and at least `low`, so that
// index 0 of the first row lies inside the block.
long long spareBefore(long long low) {
    return std::max(1LL, low);
}

// `rows` rows of `stride` elements indexed from `low`, zeroed. Returns the pointer
// that addresses index 0 of the first row; row r adds r * stride to it. The tail
// keeps index 0 of the last row inside the block when the range lies below 0.
template <typename T>
T* allocRows(long long rows, long long stride, long long low, const char* failure) {
    const long long before = spareBefore(low);
    const long long after = std::max(0LL, -low - stride);
    // The limit counts elements and is halved, so the byte size passed to calloc stays well within
    // range. Dividing by stride before rows * stride is formed keeps that product from
    // overflowing.
    const long long limit = PTRDIFF_MAX / static_cast<long long>(sizeof(T)) / 2;
    if (rows < 1 || stride < 0 || (stride > 0 && rows > limit / stride) ||
        rows * stride > limit - before - after)
        numericError(failure);
    const long long count = before + rows * stride + after;
    T* block = static_cast<T*>(std::calloc(static_cast<std::size_t>(count), sizeof(T)));
    if (block == nullptr) numericError(failure);
    // For 5..9, before is 5 and the result is block itself, so index 5 is block[5]. For -7..-3,
    // before is 1, after is 2 and count is 8; the result is block + 8, one past the end, so index
    // -7 is block[1] and index 0 may be formed but not read.
    return block + (before - low);
}

// Undoes the shift of allocRows: for low = -7 it steps back 8 elements, for low = 5 none. Another
// low would hand free an address that calloc never returned.
template <typename T>
void freeRows(T* base, long long low) {
    if (base != nullptr) std::free(base + (low - spareBefore(low)));
}

// Widening before the subtraction keeps extreme int bounds from overflowing. A reversed range such
// as 3..2 counts as 0 elements.
long long extent(int low, int high) {
    return std::max(0LL, static_cast<long long>(high) - low + 1);
}

template <typename T>
T* rangeVector(int low, int high, const char* failure) {
    return allocRows<T>(1, extent(low, high), low, failure);
}

template <typename T>
T** rangeMatrix(int rlow, int rhigh, int clow, int chigh) {
    const long long nrow = extent(rlow, rhigh);
    const long long ncol = extent(clow, chigh);
    // Without a row there is no row rlow to hold the element block.
    if (nrow < 1) numericError("allocation failure 1 in matrix()");
    T** m = allocRows<T*>(1, nrow, rlow, "allocation failure 1 in matrix()");
    m[rlow] = allocRows<T>(nrow, ncol, clow, "allocation failure 2 in matrix()");
    // Only row rlow owns the element block; the later rows are offsets into it. The long long
    // counter lets the loop end even when rhigh is the largest int.
    for (long long r = rlow + 1LL; r <= rhigh; ++r) m[r] = m[r - 1] + ncol;
    return m;
}

template <typename T>
void freeRangeMatrix(T** m, int rlow, int clow) {
    if (m == nullptr) return;
    // The element block goes first because its address is stored in the row table.
    freeRows(m[rlow], clow);
    freeRows(m, rlow);
}

// p + offset elements, by integer address arithmetic (see the header).
float* shifted(float* p, long long offset) {
    // A negative offset wraps in unsigned arithmetic and still lands right: an offset of -1 ends
    // up subtracting sizeof(float) bytes.
    const std::uintptr_t address =
        reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(offset) * sizeof(float);
    return reinterpret_cast<float*>(address);
}

}  // namespace

float* vector(int low, int high) {
    return rangeVector<float>(low, high, "allocation failure in vector()");
}
// The upper bound is unnamed because the block's start depends on low alone; the other release
// routines ignore theirs too.
void freeVector(float* v, int low, int) {
    freeRows(v, low);
}
int* ivector(int low, int high) {
    return rangeVector<int>(low, high, "allocation failure in ivector()");
}
void freeIvector(int* v, int low, int) {
    freeRows(v, low);
}
unsigned char* cvector(int low, int high) {
    return rangeVector<unsigned char>(low, high, "allocation failure in cvector()");
}
void freeCvector(unsigned char* v, int low, int) {
    freeRows(v, low);
}
std::int32_t* lvector(int low, int high) {
    return rangeVector<std::int32_t>(low, high, "allocation failure in lvector()");
}
void freeLvector(std::int32_t* v, int low, int) {
    freeRows(v, low);
}
double* dvector(int low, int high) {
    return rangeVector<double>(low, high, "allocation failure in dvector()");
}
void freeDvector(double* v, int low, int) {
    freeRows(v, low);
}

float** matrix(int rlow, int rhigh, int clow, int chigh) {
    return rangeMatrix<float>(rlow, rhigh, clow, chigh);
}
void freeMatrix(float** m, int rlow, int, int clow, int) {
    freeRangeMatrix(m, rlow, clow);
}
double** matrixOfDoubles(int rlow, int rhigh, int clow, int chigh) {
    return rangeMatrix<double>(rlow, rhigh, clow, chigh);
}
void freeMatrixOfDoubles(double** m, int rlow, int, int clow, int) {
    freeRangeMatrix(m, rlow, clow);
}
int** matrixOfInts(int rlow, int rhigh, int clow, int chigh) {
    return rangeMatrix<int>(rlow, rhigh, clow, chigh);
}
void freeMatrixOfInts(int** m, int rlow, int, int clow, int) {
    freeRangeMatrix(m, rlow, clow);
}

float** submatrix(float** a, int oldrlow, int oldrhigh, int oldclow, int newrlow, int newclow) {
    const long long nrow = extent(oldrlow, oldrhigh);
    float** m = allocRows<float*>(1, nrow, newrlow, "allocation failure in submatrix()");
    // Makes m[newrlow + k][newclow] the same element as a[oldrlow + k][oldclow]. With oldclow 2
    // and newclow 0, each row pointer moves forward by 2.
    const long long shift = static_cast<long long>(oldclow) - newclow;
    for (long long k = 0; k < nrow; ++k) m[newrlow + k] = shifted(a[oldrlow + k], shift);
    return m;
}
void freeSubmatrix(float** b, int rlow, int, int, int) {
    freeRows(b, rlow);
}

float** convert_matrix(float* a, int rlow, int rhigh, int clow, int chigh) {
    const long long nrow = extent(rlow, rhigh);
    const long long ncol = extent(clow, chigh);
    float** m = allocRows<float*>(1, nrow, rlow, "allocation failure in convert_matrix()");
    // Subtracting clow makes column clow the first element of its row. For a 2 x 3 block indexed
    // from 1, row 2 gets a + 3 - 1, so m[2][1] is a[3].
    for (long long k = 0; k < nrow; ++k) m[rlow + k] = shifted(a, k * ncol - clow);
    return m;
}
void freeConvertMatrix(float** b, int rlow, int, int, int) {
    freeRows(b, rlow);
}

float*** f3tensor(int rlow, int rhigh, int clow, int chigh, int dlow, int dhigh) {
    const long long nrow = extent(rlow, rhigh);
    const long long ncol = extent(clow, chigh);
    const long long ndep = extent(dlow, dhigh);
    // Row rlow and column clow must exist to hold the lower blocks.
    if (nrow < 1) numericError("allocation failure 1 in f3tensor()");
    if (ncol < 1) numericError("allocation failure 2 in f3tensor()");
    float*** t = allocRows<float**>(1, nrow, rlow, "allocation failure 1 in f3tensor()");
    t[rlow] = allocRows<float*>(nrow, ncol, clow, "allocation failure 2 in f3tensor()");
    if (nrow > 0 && ncol > PTRDIFF_MAX / nrow) numericError("allocation failure 3 in f3tensor()");
    // Every (row, column) pair counts as one row of ndep elements, so a single block holds the
    // whole tensor.
    t[rlow][clow] = allocRows<float>(nrow * ncol, ndep, dlow, "allocation failure 3 in f3tensor()");
    for (long long c = clow + 1LL; c <= chigh; ++c) t[rlow][c] = t[rlow][c - 1] + ndep;
    for (long long r = rlow + 1LL; r <= rhigh; ++r) {
        // t[r] must be set before t[r][clow] is written, since that slot is reached through it.
        // With 3 columns of depth 4, each row's elements start 12 after those of the row before.
        t[r] = t[r - 1] + ncol;
        t[r][clow] = t[r - 1][clow] + ncol * ndep;
        for (long long c = clow + 1LL; c <= chigh; ++c) t[r][c] = t[r][c - 1] + ndep;
    }
    return t;
}

void freeF3tensor(float*** t, int rlow, int, int clow, int, int dlow, int) {
    if (t == nullptr) return;
    // Released from the innermost level outwards, as each block's address is read from the table
    // above it.
    freeRows(t[rlow][clow], dlow);
    freeRows(t[rlow], clow);
    freeRows(t, rlow);
}

}  // namespace scenediff
