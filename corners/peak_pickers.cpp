/*
 * Finds bright local maxima in grey images and thins them into a short list of peaks. A picker
 * scans its region in raster order, collects candidates in a fixed-size array, and one shared
 * merge step then joins close candidates and fills the caller's PeakList. The byte pickers use a
 * window test that only reads, while the masked picker rewrites its mask during the scan, so
 * earlier tests decide which later pixels are still considered. The blur variants first smooth
 * into the caller's destination table with OpenCV and then run one of these pickers on the result.
 */
#include "corners/peak_pickers.h"

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "corners/window_halves.h"

namespace scenediff {
namespace {

// Serves as both edge margin and window radius. It has to stay 2 or 3, because isLocalMaximumByte
// rejects other radii and the pickers built on pickPeaks would then find nothing.
constexpr int PickerBorder = 3;

// Candidate arrays of one picker call; every alive flag is set up front.
template <int Capacity>
struct Candidates {
    std::array<int, Capacity> xt{}, yt{}, valt{};
    std::array<bool, Capacity> alive;
    int n = 0;

    Candidates() { alive.fill(true); }
    bool full() const { return n >= Capacity; }
    void add(int x, int y, int v) {
        // Once the array is full, further candidates are dropped, so the first ones in scan order
        // win.
        if (full()) return;
        xt[static_cast<std::size_t>(n)] = x;
        yt[static_cast<std::size_t>(n)] = y;
        valt[static_cast<std::size_t>(n)] = v;
        ++n;
    }
};

// Each alive candidate absorbs every later alive one closer than 20 pixels; later
// candidates are compared with the survivor's updated position.
template <int Capacity>
void mergeAndOutput(Candidates<Capacity>& k, bool keepLargerValue, PeakList& peaks) {
    for (int i = 0; i < k.n; ++i) {
        const auto si = static_cast<std::size_t>(i);
        if (!k.alive[si]) continue;
        for (int j = i + 1; j < k.n; ++j) {
            const auto sj = static_cast<std::size_t>(j);
            if (!k.alive[sj]) continue;
            const int dx = k.xt[si] - k.xt[sj];
            const int dy = k.yt[si] - k.yt[sj];
            // The limit is strict: an offset of (12, 16) gives 144 + 256 = 400 and stays separate.
            // A candidate passed over here is not tried again after the survivor moves, so two
            // output peaks can end up closer than 20 pixels.
            if (dx * dx + dy * dy >= PeakMergeDistance2) continue;
            k.alive[sj] = false;
            const int vi = k.valt[si], vj = k.valt[sj];
            const int sum = vi + vj;
            if (sum != 0) {
                // The weight is the survivor's current value, not a running sum, so the result
                // depends on merge order: equal values at x 0, 10 and 18 give 5 and then 11.
                k.xt[si] = (vi * k.xt[si] + vj * k.xt[sj]) / sum;
                k.yt[si] = (vi * k.yt[si] + vj * k.yt[sj]) / sum;
            } else {
                // Two zero weights: equal weights, so the midpoint.
                k.xt[si] = (k.xt[si] + k.xt[sj]) / 2;
                k.yt[si] = (k.yt[si] + k.yt[sj]) / 2;
            }
            // Values 100 at x 20 and 200 at x 30 meet at x 26 either way, but the survivor leaves
            // with 200 here and with 100 otherwise. That value is also its weight in the next
            // merge.
            if (keepLargerValue) k.valt[si] = std::max(vi, vj);
        }
    }
    peaks.count = 0;
    for (int i = 0; i < k.n; ++i) {
        const auto si = static_cast<std::size_t>(i);
        if (!k.alive[si]) continue;
        // Needs no bounds check, since PeakList has room for MaskedPeakCapacity entries, the
        // larger of the two candidate capacities.
        const auto o = static_cast<std::size_t>(peaks.count++);
        peaks.x[o] = k.xt[si];
        peaks.y[o] = k.yt[si];
        peaks.value[o] = k.valt[si];
    }
}

// Candidates of pickPeaks and pickPeaksInRect over rows y0..y1 and columns x0..x1
// (clipped to the table), in raster order.
void collectBytePeaks(const ByteTable& image, int x0, int x1, int y0, int y1, int border,
                      int threshold, Candidates<PeakCapacity>& k) {
    y0 = std::max(y0, 0);
    x0 = std::max(x0, 0);
    y1 = std::min(y1, image.rowCount() - 1);
    x1 = std::min(x1, image.colCount() - 1);
    // Both loops test full(), so the scan ends at the candidate that fills the array instead of
    // walking the rest of the image.
    for (int y = y0; y <= y1 && !k.full(); ++y)
        for (int x = x0; x <= x1 && !k.full(); ++x)
            if (image[y][x] > threshold && isLocalMaximumByte(image, y, x, border))
                k.add(x, y, image[y][x]);
}

// OpenCV's normalised box smoothing with a replicated border. For an even kernel
// area the 8-bit path rounds halves differently from the float sum scaled once, so
// that case goes through an unnormalised float sum.
void boxBlur(const cv::Mat& src, cv::Mat& dst, int kw, int kh) {
    const cv::Size k(kw, kh);
    // A sum divided by an odd area never lands exactly on a half, so the rounding rule for ties
    // cannot matter on this path.
    if ((kw * kh) % 2 == 1) {
        cv::blur(src, dst, k, cv::Point(-1, -1), cv::BORDER_REPLICATE);
        return;
    }
    cv::Mat sum;
    // The default anchor is the kernel centre, which for a width of 2 makes the window a pixel and
    // its left neighbour. Pixels 0 and 1 sum to 1, and scaling by 1/2 gives 0.5, which rounds to
    // the even 0.
    cv::boxFilter(src, sum, CV_32F, k, cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    // The destination already has this size and type, so OpenCV writes into the caller's block
    // rather than allocating a new one. The separate sum matrix also lets src and dst be the same
    // image.
    sum.convertTo(dst, CV_8U, 1.0 / (kw * kh));
}

// Headers over the caller's blocks (source may be the destination's own block); they
// own nothing. OpenCV's filters accept a source that is their destination.
bool blurTwice(const std::uint8_t* source, ByteTable& destination, int kw, int kh) {
    // Runs before any matrix header is built; the false result tells the pickers to return with
    // their peak list still empty.
    if (destination.block() == nullptr || kw < 1 || kh < 1) return false;
    cv::Mat dst(destination.rowCount(), destination.colCount(), CV_8UC1, destination.block());
    // The size comes from the destination, so the source must hold at least rows x columns bytes
    // with no padding between rows. The cast is needed because cv::Mat has no constructor for
    // const data.
    const cv::Mat src(destination.rowCount(), destination.colCount(), CV_8UC1,
                      const_cast<std::uint8_t*>(source));
    boxBlur(src, dst, kw, kh);
    boxBlur(dst, dst, kw, kh);
    return true;
}

}  // namespace

// Checks the bounds before handing over, so the window comparison only sees windows that lie
// wholly inside the table. With radius 3 and 12 columns, c may run from 3 to 8.
bool isLocalMaximumByte(const ByteTable& table, int r, int c, int radius) {
    if (radius != 2 && radius != 3) return false;
    if (r < radius || c < radius || r + radius >= table.rowCount() ||
        c + radius >= table.colCount())
        return false;
    return window_halves::isWindowMaximum(table, r, c, radius);
}

bool isPlateauMaximum(const FloatTable& table, int r, int c, int a) {
    if (a < 0 || r < a || c < a || r + a >= table.rowCount() || c + a >= table.colCount())
        return false;
    const float centre = table[r][c];
    // Written as a negated comparison so that a NaN centre is rejected too. A NaN neighbour does
    // not reject the centre, since comparing it as larger is false.
    if (!(centre > 0.0f)) return false;
    for (int i = r - a; i <= r + a; ++i)
        for (int j = c - a; j <= c + a; ++j)
            if (table[i][j] > centre) return false;
    return true;
}

void markPlateauMaxima(const FloatTable& table, ByteTable& map, int width, int height, int a) {
    if (a < 0) return;
    // Taking the smallest of the three sizes keeps both the reads and the map writes in range.
    // With 10 rows and a = 1, rows 1 to 8 are written.
    const int h = std::min({height, table.rowCount(), map.rowCount()});
    const int w = std::min({width, table.colCount(), map.colCount()});
    for (int r = a; r <= h - a - 1; ++r)
        for (int c = a; c <= w - a - 1; ++c) map[r][c] = isPlateauMaximum(table, r, c, a) ? 1 : 0;
}

bool isMaskedMaximum(const RowTable& image, ByteTable& mask, int width, int r, int c, int b) {
    const int h = std::min(image.height(), mask.rowCount());
    const int w = std::min(width, mask.colCount());
    if (b < 0 || r < b || c < b || r + b >= h || c + b >= w) return false;
    if (mask[r][c] == 0) return false;
    const int centre = image[r][c];
    // Returns false when (i, j) is brighter; otherwise suppresses or keeps the cell.
    auto visit = [&](int i, int j) {
        const int v = image[i][j];
        if (centre > v) {
            mask[i][j] = 0;
        } else if (centre == v) {
            mask[i][j] = 1;
        } else {
            mask[r][c] = 0;
            return false;
        }
        return true;
    };
    // The four loops cover the window without its centre, so a centre that wins keeps the mask
    // value it came with.
    for (int i = r - b; i < r; ++i)
        for (int j = c - b; j <= c + b; ++j)
            if (!visit(i, j)) return false;
    for (int j = c - b; j < c; ++j)
        if (!visit(r, j)) return false;
    for (int j = c + 1; j <= c + b; ++j)
        if (!visit(r, j)) return false;
    for (int i = r + 1; i <= r + b; ++i)
        for (int j = c - b; j <= c + b; ++j)
            if (!visit(i, j)) return false;
    return true;
}

bool isMaskedMaximum1(const RowTable& image, ByteTable& mask, int width, int r, int c) {
    return isMaskedMaximum(image, mask, width, r, c, 1);
}

void pickPeaks(const ByteTable& image, int width, int height, int border, int threshold,
               PeakList& peaks) {
    Candidates<PeakCapacity> k;
    // The border is passed on as the window radius as well, so a border other than 2 or 3 yields
    // no peaks.
    collectBytePeaks(image, border, width - border - 1, border, height - border - 1, border,
                     threshold, k);
    mergeAndOutput(k, true, peaks);
}

void pickPeaksInRect(const ByteTable& image, int left, int right, int top, int bottom, int border,
                     int threshold, PeakList& peaks) {
    Candidates<PeakCapacity> k;
    // For columns 10 to 49 and border 3 the centres run from 13 to 46, so their windows reach
    // exactly 10 and 49 and never look outside the rectangle.
    collectBytePeaks(image, left + border, right - border - 1, top + border, bottom - border - 1,
                     border, threshold, k);
    mergeAndOutput(k, false, peaks);
}

void pickMaskedPeaks(const RowTable& image, ByteTable& mask, int width, int height, int border,
                     PeakList& peaks) {
    Candidates<MaskedPeakCapacity> k;
    const int h = std::min({height, image.height(), mask.rowCount()});
    const int w = std::min(width, mask.colCount());
    const int lo = std::max(border, 0);
    // Raster order matters here: a winning pixel clears the mask of darker cells below and to its
    // right, and the scan then skips them.
    for (int y = lo; y <= h - border - 1 && !k.full(); ++y)
        for (int x = lo; x <= w - border - 1 && !k.full(); ++x)
            if (mask[y][x] != 0 && isMaskedMaximum(image, mask, width, y, x, border))
                k.add(x, y, image[y][x]);
    mergeAndOutput(k, false, peaks);
}

void blurAndPickPeaks(const std::uint8_t* source, ByteTable& destination, int kw, int kh,
                      int threshold, PeakList& peaks) {
    // Cleared first so that an early return leaves an empty list instead of the previous call's
    // peaks.
    peaks.count = 0;
    if (source == nullptr || !blurTwice(source, destination, kw, kh)) return;
    pickPeaks(destination, destination.colCount(), destination.rowCount(), PickerBorder, threshold,
              peaks);
}

void scaleBlurAndPickPeaks(const std::int16_t* source, std::uint16_t divisor,
                           ByteTable& destination, int kw, int kh, int threshold, PeakList& peaks) {
    peaks.count = 0;
    std::uint8_t* dst = destination.block();
    if (source == nullptr || dst == nullptr) return;
    const std::size_t n = static_cast<std::size_t>(destination.rowCount()) *
                          static_cast<std::size_t>(destination.colCount());
    if (divisor == 0) {
        std::fill(dst, dst + n, std::uint8_t{0});
        return;
    }
    // Dividing -300 by 2 gives -150, stored as 106, and 1000 by 2 gives 500, stored as 244. This
    // precedes the kernel check in blurTwice, so a kernel side below 1 leaves the scaled,
    // unblurred bytes behind.
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = static_cast<std::uint8_t>(static_cast<int>(source[i]) / static_cast<int>(divisor));
    // Both blurs work in place on the scaled bytes.
    if (!blurTwice(dst, destination, kw, kh)) return;
    pickPeaks(destination, destination.colCount(), destination.rowCount(), PickerBorder, threshold,
              peaks);
}

void blurThresholdAndPickPeaks(const std::uint8_t* source, ByteTable& destination, ByteTable& mask,
                               int kw, int kh, int threshold, PeakList& peaks) {
    peaks.count = 0;
    // Tested before anything is written, so a size mismatch leaves both tables untouched.
    if (mask.rowCount() != destination.rowCount() || mask.colCount() != destination.colCount())
        return;
    if (source == nullptr || !blurTwice(source, destination, kw, kh)) return;
    for (int r = 0; r < destination.rowCount(); ++r)
        for (int c = 0; c < destination.colCount(); ++c)
            mask[r][c] = destination[r][c] > threshold ? 255 : 0;
    const RowTable image =
        makeRowTable(destination.block(), destination.colCount(), destination.rowCount());
    // The picker rewrites the mask, so on return it can hold 0 and 1 where the threshold step had
    // set 255.
    pickMaskedPeaks(image, mask, destination.colCount(), destination.rowCount(), PickerBorder,
                    peaks);
}

}  // namespace scenediff
