#pragma once
// Alternative corner measures beside the detector: plain minimum-intensity-change
// measures at radius 1, 2 and 3, radius-1 responses on int tables, a row/column-only
// interpixel response, and index-of-extreme helpers. Responses are sums of squared
// differences to the centre (grey levels squared); 0 means rejected. None of them is
// on the frame-pair path. Every measure returns 0 when its reach would leave the
// table (its rows, or its columns 0..width-1 when the RowTable knows its width).

#include <cstdint>

#include "corners/tables.h"
#include "numeric/table.h"

namespace scenediff {

// min(row + column group, diagonal group) of the radius-1 line responses, each group
// rejecting at <= T; the block-sum response applied to grey values.
int minChangeR1(const RowTable& image, int r, int c, int T);
// The same over the six radius-2 lines in three groups, without interpixel step.
int minChangeR2(const RowTable& image, int r, int c, int T);
// The same over the eight lines through the 16 pixels at distance 3, in four groups.
int minChangeR3(const RowTable& image, int r, int c, int T);

// The detector's radius-1 response (both forms) on an int table, without the radius-2
// confirmation. Differences, squares and pair terms are held in single precision
// (exact for grey-level data; rounded for large table values), quotients in double.
int tableResponse(const IntTable& table, int r, int c, int T, bool closedForm);
// Integer radius-1 response with one interpixel step between the row and column
// lines; closedForm gives 0. Exact for differences up to 2^14 between cells (larger
// ones are clamped there, so nothing overflows).
int tableResponseInt(const IntTable& table, int r, int c, int T, bool closedForm);
// Radius-1 response of a grey image with one interpixel step between the row and
// column lines, in single precision; closedForm selects the detector's closed form
// (without confirmation).
int pixelResponseHV(const RowTable& image, int r, int c, int T, bool closedForm);

// Index of the first smallest (largest) of a[0..n-1]: a later element replaces the
// current one only when strictly smaller (larger), so a NaN never replaces one. With
// n <= 0 nothing is read and index is -1.
void indexOfMin(const std::uint8_t* a, int n, int& index);
void indexOfMin(const float* a, int n, int& index);
void indexOfMin(const double* a, int n, int& index);
void indexOfMin(const std::int32_t* a, int n, int& index);
void indexOfMax(const std::uint8_t* a, int n, int& index);
void indexOfMax(const float* a, int n, int& index);
void indexOfMax(const double* a, int n, int& index);
void indexOfMax(const std::int32_t* a, int n, int& index);

}  // namespace scenediff
