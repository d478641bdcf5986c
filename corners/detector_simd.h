#pragma once
// The detector's row kernels for AVX2, chosen at run time: the full-resolution
// response of a row of pixels and the radius-3 maxima of a row of the response table.
// They give exactly what the scalar forms give; only the instruction set differs.
// Internal to the corner code: no bounds checks, the callers keep every read inside.

#include <cstdint>
#include <vector>

#include "corners/tables.h"
#include "numeric/table.h"

namespace scenediff {
namespace detector_simd {

// Whether this CPU runs the AVX2 kernels.
bool avx2Supported();

// Responses of row r, columns c0..c1, into out[c0..c1], for 0 <= T < 65535: the
// radius-1 response with its interpixel refinement, confirmed at radius 2, as the
// scalar pixel response forms it. Reads rows r-2..r+2 and columns c0-2..c1+2. The
// columns are taken sixteen at a time; a range shorter than sixteen is left alone.
// Returns the first column not written (c0 when nothing was, c1 + 1 otherwise).
int responseRowAvx2(const RowTable& image, int r, int c0, int c1, int T, std::int32_t* out);

// Appends y * width + x for every radius-3 local maximum of row y, columns x0..x1,
// in ascending column order, the window test decided as the scalar test decides it.
// Reads rows y-3..y+3 and columns x0-3..x1+3. Eight columns at a time; returns the
// first column not examined (the caller tests the rest).
int maximaRowAvx2(const IntTable& responses, int y, int x0, int x1, int width,
                  std::vector<std::int32_t>& maxima);

// Appends y * width + x for every radius-3 local maximum of rows y0..y1, columns
// x0..x1, in raster order, as maximaRowAvx2 finds them, from the maxima of row
// segments (computed once per row of the band). Reads rows y0-3..y1+3 and columns
// x0-3..x1+3. Returns false, having done nothing, for fewer than eight columns.
bool maximaBandAvx2(const IntTable& responses, int y0, int y1, int x0, int x1, int width,
                    std::vector<std::int32_t>& maxima);

}  // namespace detector_simd
}  // namespace scenediff
