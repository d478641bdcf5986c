#pragma once
// The detector's row kernels for AVX2 (and the same built with AVX-512), chosen at run
// time: the full-resolution response of a row of pixels and the radius-3 maxima of
// the rows of the response table.
// They give exactly what the scalar forms give; only the instruction set differs.
// Internal to the corner code: no bounds checks, the callers keep every read inside.

#include <cstdint>
#include <vector>

#include "corners/tables.h"
#include "numeric/table.h"

namespace scenediff {
namespace detector_simd {

// Whether this CPU runs the AVX2 kernels, and the AVX-512 build of the same kernels
// (F, BW, VL, DQ).
bool avx2Supported();
bool avx512Supported();

// Which build of the kernels runs; both give the same results.
enum class Kernel { Avx2, Avx512 };

// Responses of row r, columns c0..c1, into out[c0..c1], for 0 <= T < 65535: the
// radius-1 response with its interpixel refinement, confirmed at radius 2, as the
// scalar pixel response forms it. Reads rows r-2..r+2 and columns c0-2..c1+2. The
// columns are taken sixteen at a time (thirty-two at a time on 512-bit vectors in the
// AVX-512 build, sixteen where the range is shorter); a range shorter than sixteen is
// left alone. Returns the first column not written (c0 when nothing was, c1 + 1
// otherwise).
int responseRow(Kernel kernel, const RowTable& image, int r, int c0, int c1, int T,
                std::int32_t* out);

// The radius-3 maxima of the rows of a band, found from the maxima of three and five
// cells of each row, kept for the last eight rows added, so that a band can be
// scanned while its responses are being written. Columns x0..x1, x1 - x0 >= 7.
class BandMaxima {
  public:
    BandMaxima(Kernel kernel, int x0, int x1, int width);
    // Row y of the table is final: keeps its segment maxima (reads columns x0-4..x1+4).
    void addRow(const IntTable& t, int y);
    // Appends y * width + x for each maximum of row y, in ascending column order;
    // rows y-3..y+3 must have been added (and no row after y + 4).
    void findMaxima(const IntTable& t, int y, std::vector<std::int32_t>& maxima);

  private:
    // Ring row k holds columns lo_..lo_+span_-1; the returned pointer is indexed by
    // column. The ring starts with pad_ = max(lo_, 0) spare elements, so that the
    // pointer never lies before the ring's storage.
    std::int32_t* ringRow(int k) {
        return ring_ + pad_ + static_cast<std::ptrdiff_t>(k) * span_ - lo_;
    }
    std::int32_t* m3(int y) { return ringRow(y & 7); }
    std::int32_t* m5(int y) { return ringRow(8 + (y & 7)); }

    Kernel kernel_;
    int x0_, x1_, width_, lo_, span_, pad_;
    // 8 rows of three-cell maxima, then 8 of five-cell: this thread's scratch, reused
    // from band to band (a band holds one at a time); every row is written before it
    // is read.
    std::int32_t* ring_;
};

// Appends y * width + x for every radius-3 local maximum of rows y0..y1, columns
// x0..x1, in raster order, as BandMaxima finds them. Reads rows y0-3..y1+3 and columns
// x0-3..x1+3. Returns false, having done nothing, for fewer than eight columns.
bool maximaBand(Kernel kernel, const IntTable& responses, int y0, int y1, int x0, int x1,
                int width, std::vector<std::int32_t>& maxima);

}  // namespace detector_simd
}  // namespace scenediff
