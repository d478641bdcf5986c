#pragma once
// Window tests for other element types and three peak pickers that find bright local
// maxima of a (smoothed) grey image and merge peaks closer than 20 pixels. None of
// them is on the frame-pair path. Positions are (x = column, y = row), raster order.

#include <array>
#include <cstdint>

#include "corners/tables.h"
#include "numeric/table.h"

namespace scenediff {

constexpr int PeakCapacity = 100;         // candidates of pickPeaks, pickPeaksInRect
constexpr int MaskedPeakCapacity = 1000;  // candidates of pickMaskedPeaks
constexpr int PeakMergeDistance2 = 400;   // peaks merge when squared distance < 400

// Output of the pickers: entries 0..count-1 are the surviving peaks, in the order of
// their first candidate. `value` is the grey value each survivor carries.
struct PeakList {
    std::array<int, MaskedPeakCapacity> x{};
    std::array<int, MaskedPeakCapacity> y{};
    std::array<int, MaskedPeakCapacity> value{};
    int count = 0;
};

// The detector's window test (radius 2 or 3) on bytes; the centre must be nonzero.
// False for any other radius or a window that leaves the table.
bool isLocalMaximumByte(const ByteTable& table, int r, int c, int radius);

// True when the centre is > 0 and no cell of the (2a+1) x (2a+1) square is larger
// (equal cells allowed, so every pixel of a flat plateau passes). NaN never passes.
bool isPlateauMaximum(const FloatTable& table, int r, int c, int a);
// map[r][c] = isPlateauMaximum for rows a..height-a-1, columns a..width-a-1 (clipped
// to both tables); other map bytes are left alone.
void markPlateauMaxima(const FloatTable& table, ByteTable& map, int width, int height, int a);

// Visits the window of radius b around (r, c) (rows above, left cells, right cells,
// rows below) and rewrites the mask as it goes: cells darker than the centre get 0,
// equal ones 1; a brighter cell clears the centre's mask and gives false. False at
// once when the centre's mask is 0 or the window leaves the image, mask or width.
bool isMaskedMaximum(const RowTable& image, ByteTable& mask, int width, int r, int c, int b);
bool isMaskedMaximum1(const RowTable& image, ByteTable& mask, int width, int r, int c);

// Candidates: rows and columns border..size-border-1 with value > threshold that are
// isLocalMaximumByte at radius `border`, at most PeakCapacity in raster order. Close
// candidates merge into the earlier one at their value-weighted position (integer
// division toward zero), which keeps the larger value.
void pickPeaks(const ByteTable& image, int width, int height, int border, int threshold,
               PeakList& peaks);
// The same inside columns left..right-1, rows top..bottom-1 shrunk by border on every
// side; a survivor keeps its own value.
void pickPeaksInRect(const ByteTable& image, int left, int right, int top, int bottom, int border,
                     int threshold, PeakList& peaks);
// Candidates: mask nonzero and isMaskedMaximum at radius border, at most
// MaskedPeakCapacity; merge as pickPeaksInRect. Two merging candidates of value 0
// (zero weight sum) merge at their midpoint. The mask is rewritten by the tests.
void pickMaskedPeaks(const RowTable& image, ByteTable& mask, int width, int height, int border,
                     PeakList& peaks);

// Box-blurs `source` (width x height bytes, the destination's size) into
// `destination`, blurs that again in place (kw x kh kernel, replicated border), then
// pickPeaks with border 3. A kernel side below 1 finds nothing.
void blurAndPickPeaks(const std::uint8_t* source, ByteTable& destination, int kw, int kh,
                      int threshold, PeakList& peaks);
// destination byte i = low 8 bits of source[i] / divisor (integer division toward
// zero), two blurs in place, then pickPeaks with border 3. A divisor of 0 gives a
// zero destination and no peaks.
void scaleBlurAndPickPeaks(const std::int16_t* source, std::uint16_t divisor,
                           ByteTable& destination, int kw, int kh, int threshold, PeakList& peaks);
// The two blurs of blurAndPickPeaks, then mask = 255 where the blurred value exceeds
// threshold, else 0, then pickMaskedPeaks with border 3 (mask the destination's size).
void blurThresholdAndPickPeaks(const std::uint8_t* source, ByteTable& destination, ByteTable& mask,
                               int kw, int kh, int threshold, PeakList& peaks);

}  // namespace scenediff
