#pragma once
// Arrays addressed from a caller-chosen lower index (typically 1), and the error
// routine that ends the process when one cannot be allocated.
//
// Layout: a vector low..high is one block with one spare element before element low,
// so element low is the block's second element; a matrix is a row-pointer table laid
// out by the vector rule over one contiguous row-major block that again starts with
// one spare element, row r + 1 beginning one row length after row r. For low = 1 that
// is exactly a block of high - low + 2 elements. For any other low the block is padded
// (more spare elements before low when low > 1, a tail when the range lies below 0) so
// that the pointer handed out, which addresses index 0, still points into the block:
// every pointer the utilities form is valid. Elements start zeroed. Each release
// routine takes the pointer and the same bounds and frees exactly the blocks made.
// The names live in namespace scenediff and never meet std::vector.

#include <cstdint>

namespace scenediff {

// Writes "Corvane run-time error...", the message and "...now exiting to system..."
// as three lines to standard error and ends the process with exit status 1.
[[noreturn]] void numericError(const char* message);

float* vector(int low, int high);
void freeVector(float* v, int low, int high);
int* ivector(int low, int high);
void freeIvector(int* v, int low, int high);
unsigned char* cvector(int low, int high);
void freeCvector(unsigned char* v, int low, int high);
// Elements are 32-bit integers on every platform.
std::int32_t* lvector(int low, int high);
void freeLvector(std::int32_t* v, int low, int high);
double* dvector(int low, int high);
void freeDvector(double* v, int low, int high);

// Matrices rlow..rhigh x clow..chigh; at least one row (no rows is an allocation
// failure), columns may be empty.
float** matrix(int rlow, int rhigh, int clow, int chigh);
void freeMatrix(float** m, int rlow, int rhigh, int clow, int chigh);
double** matrixOfDoubles(int rlow, int rhigh, int clow, int chigh);
void freeMatrixOfDoubles(double** m, int rlow, int rhigh, int clow, int chigh);
int** matrixOfInts(int rlow, int rhigh, int clow, int chigh);
void freeMatrixOfInts(int** m, int rlow, int rhigh, int clow, int chigh);

// A new row table over rows oldrlow..oldrhigh of a, renumbered from newrlow, with
// column newclow addressing old column oldclow. Shares a's elements; release it with
// freeSubmatrix(result, newrlow, ...) before or after a, which it never frees.
// The shifted row pointers may lie outside a's block, as may convert_matrix's below;
// they are formed by integer address arithmetic (the flat address model of the
// supported GCC/Clang targets), not by pointer arithmetic outside an object.
float** submatrix(float** a, int oldrlow, int oldrhigh, int oldclow, int newrlow, int newclow);
void freeSubmatrix(float** b, int rlow, int rhigh, int clow, int chigh);
// A row table over the caller's contiguous row-major block, element (rlow, clow) being
// the block's first element. Only the row table is released; the block stays the caller's.
float** convert_matrix(float* a, int rlow, int rhigh, int clow, int chigh);
void freeConvertMatrix(float** b, int rlow, int rhigh, int clow, int chigh);

// Three-dimensional array t[r][c][d]: a row table, a table of (row, column) pointers
// and one element block, each laid out by the vector rule; at least one row and one column.
float*** f3tensor(int rlow, int rhigh, int clow, int chigh, int dlow, int dhigh);
void freeF3tensor(float*** t, int rlow, int rhigh, int clow, int chigh, int dlow, int dhigh);

}  // namespace scenediff
