// Fuzz target of corner detection and per-level extraction: byte images of any size
// up to 200x200 (odd sizes and sizes below the detection margins included), row
// tables and corner maps that are shorter or longer than the detector expects, and
// any thresholds, so both detector modes run. Besides the sanitizers it checks what
// the matcher downstream relies on: corners inside the margins in raster order,
// nothing written outside the examined part of the map, and lists that agree with
// their own index plane and patches.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "align/corner_matching.h"
#include "corners/corner_detector.h"
#include "corners/corner_extraction.h"
#include "corners/corner_list.h"
#include "corners/tables.h"
#include "numeric/table.h"
#include "tests/fuzz_check.h"

namespace {

using namespace scenediff;

constexpr int MaxSide = 200;
constexpr std::uint8_t Untouched = 0xAB;  // map bytes the detector must not write

// Pixels of one image: rows of `stride` bytes (stride >= width), tiled from the
// fuzzer's pixel bytes so that short inputs still give textured images.
struct Image {
    std::vector<std::uint8_t> pixels;
    RowTable rows;
};

Image makeImage(int width, int rowCount, int pad, const std::vector<std::uint8_t>& pool,
                std::size_t offset) {
    Image img;
    const int stride = std::max(width + pad, 1);
    img.pixels.resize(static_cast<std::size_t>(stride) *
                      static_cast<std::size_t>(std::max(rowCount, 1)));
    for (std::size_t k = 0; k < img.pixels.size(); ++k)
        img.pixels[k] = pool.empty() ? 0 : pool[(offset + k) % pool.size()];
    img.rows = makeRowTable(img.pixels.data(), stride, rowCount);
    return img;
}

// A row count near `rows`: exact most of the time, else shorter (refused) or longer.
int rowCountNear(FuzzedDataProvider& in, int rows) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 1:
            return in.ConsumeIntegralInRange(0, rows);
        case 2:
            return rows + in.ConsumeIntegralInRange(1, 3);
        default:
            return rows;
    }
}

int anyThreshold(FuzzedDataProvider& in) {
    // Mostly the range real images give; sometimes any int, for the extreme paths.
    return in.ConsumeBool() ? in.ConsumeIntegralInRange(-100, 70000) : in.ConsumeIntegral<int>();
}

void checkDetection(const CornerDetector& det, const ByteTable& map, const CornerCoords& xs,
                    const CornerCoords& ys, bool refused, int mapCols, int mapRows) {
    const int w = det.width(), h = det.height();
    const int count = det.cornerCount();
    FUZZ_CHECK(count >= 0);
    if (refused) FUZZ_CHECK(count == 0);
    const int stored = std::min(count, MaxCorners);
    for (int i = 0; i < stored; ++i) {
        const int x = xs[static_cast<std::size_t>(i)], y = ys[static_cast<std::size_t>(i)];
        // Candidates lie 4 pixels inside, so the matcher's 5x5 patches fit.
        FUZZ_CHECK(x >= 4 && x <= w - 5 && y >= 4 && y <= h - 5);
        FUZZ_CHECK(map[y][x] == 1);
        if (i > 0) {
            const int px = xs[static_cast<std::size_t>(i - 1)],
                      py = ys[static_cast<std::size_t>(i - 1)];
            FUZZ_CHECK(y > py || (y == py && x > px));
        }
    }
    // Only rows and columns 3..size-4 are examined; codes stay inside that range.
    for (int y = 0; y < mapRows; ++y)
        for (int x = 0; x < mapCols; ++x) {
            const bool examined = !refused && y >= 3 && y <= h - 4 && x >= 3 && x <= w - 4;
            if (examined)
                FUZZ_CHECK(map[y][x] <= 9);
            else
                FUZZ_CHECK(map[y][x] == Untouched);
        }
}

void fuzzDetector(FuzzedDataProvider& in, int width, int height,
                  const std::vector<std::uint8_t>& pool) {
    const int rowCount = rowCountNear(in, height);
    const int pad = in.ConsumeIntegralInRange(0, 3);
    int mapCols = width, mapRows = height;
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        mapCols = std::max(0, width + in.ConsumeIntegralInRange(-2, 2));
        mapRows = std::max(0, height + in.ConsumeIntegralInRange(-2, 2));
    }
    DetectionThresholds thr = {anyThreshold(in), anyThreshold(in)};
    if (in.ConsumeBool()) thr[0] = std::min(thr[0], 0);  // keep both modes frequent

    const Image img = makeImage(width, rowCount, pad, pool, 0);
    CornerDetector det(width, height);
    ByteTable map = allocByteTable(mapCols, mapRows, nullptr, Untouched);
    static CornerCoords xs, ys;
    det.detect(img.rows, map, xs, ys, thr);
    const bool refused = rowCount < height || mapRows < height || mapCols < width;
    checkDetection(det, map, xs, ys, refused, mapCols, mapRows);

    // The public single-cell operations with their own guards, at any position
    // (columns kept short of the right edge: a row table does not know its width).
    const int r = in.ConsumeIntegralInRange(-3, height + 3);
    const int c = in.ConsumeIntegralInRange(-3, std::max(-3, width - 3));
    if (c <= width - 3) {
        const int T = anyThreshold(in);
        (void)CornerDetector::pixelResponse(img.rows, r, c, T, in.ConsumeBool());
        (void)CornerDetector::radius2Response(img.rows, r, c, T);
    }
    const int radius = in.ConsumeIntegralInRange(-1, 4);
    (void)isLocalMaximum(det.responses(), r, c, radius);
    (void)CornerDetector::blockResponse(det.blockSums(), r / 4, c / 4, anyThreshold(in));
    if (!refused) {
        // Any clip size and radius: nothing may be written outside the tables.
        int count = 0;
        suppressNonMaxima(det.responses(), map, xs, ys, count,
                          in.ConsumeIntegralInRange(-5, width + 5),
                          in.ConsumeIntegralInRange(-5, height + 5), radius);
        FUZZ_CHECK(count >= 0);
    }
}

// A filled list must be what the matcher's fast search accepts: records in raster
// order, each at its own index on the plane, patches copied from the level.
void checkList(const CornerList& list, const CornerExtractor& ex, int width, int height) {
    FUZZ_CHECK(list.width == width && list.height == height);
    FUZZ_CHECK(list.count >= 0 && list.count <= MaxCorners);
    FUZZ_CHECK(list.indexPlane.colCount() == width && list.indexPlane.rowCount() == height);
    const RowTable& level = ex.levelImage();
    for (int i = 0; i < list.count; ++i) {
        const CornerRecord& c = list.corners[static_cast<std::size_t>(i)];
        FUZZ_CHECK(c.x >= 2 && c.x + 2 < width && c.y >= 2 && c.y + 2 < height);
        FUZZ_CHECK(list.indexPlane[c.y][c.x] == i + 1);
        FUZZ_CHECK(c.matchIndex == -1 && c.reverseMatchIndex == -1);
        int sum = 0;
        for (int k = 0; k < 25; ++k) {
            const int p = level[c.y + k / 5 - 2][c.x + k % 5 - 2];
            FUZZ_CHECK(c.patch[k] == p);
            sum += p;
        }
        FUZZ_CHECK(c.patchSum == sum);
    }
    if (width > 0 && height > 0) FUZZ_CHECK(CornerSearchIndex(list).usable());
}

bool sameList(const CornerList& a, const CornerList& b) {
    if (a.count != b.count || a.width != b.width || a.height != b.height) return false;
    for (int i = 0; i < a.count; ++i) {
        const CornerRecord& p = a.corners[static_cast<std::size_t>(i)];
        const CornerRecord& q = b.corners[static_cast<std::size_t>(i)];
        if (p.x != q.x || p.y != q.y || p.patchSum != q.patchSum ||
            !std::equal(p.patch, p.patch + 25, q.patch))
            return false;
    }
    const std::int16_t* pa = a.indexPlane.block();
    const std::int16_t* pb = b.indexPlane.block();
    const std::size_t cells =
        static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height);
    return cells == 0 || std::equal(pa, pa + cells, pb);
}

struct Lists {
    CornerList level[3];
};

void fuzzExtraction(FuzzedDataProvider& in, int width, int height,
                    const std::vector<std::uint8_t>& pool) {
    const int sizes[3][2] = {{width, height}, {width / 2, height / 2}, {width / 4, height / 4}};
    Image levels[3];
    for (int l = 0; l < 3; ++l)
        levels[l] =
            makeImage(sizes[l][0], rowCountNear(in, sizes[l][1]), in.ConsumeIntegralInRange(0, 3),
                      pool, static_cast<std::size_t>(l) * 7919);
    Image mark =
        makeImage(width, rowCountNear(in, height), in.ConsumeIntegralInRange(0, 3), pool, 0);
    const bool reuse = in.ConsumeBool();

    static auto fresh = std::make_unique<Lists>();
    CornerLevelExtractors extractors;
    extractCornerLevels(levels[0].rows, levels[1].rows, levels[2].rows, mark.rows, width, height,
                        fresh->level[0], fresh->level[1], fresh->level[2], extractors);
    for (int l = 0; l < 3; ++l)
        checkList(fresh->level[l], *extractors.levels[static_cast<std::size_t>(l)], sizes[l][0],
                  sizes[l][1]);
    if (!reuse) return;

    // Kept extractors, after a run on other pixels, give the lists of fresh ones.
    static auto kept = std::make_unique<Lists>();
    Image other[3];
    for (int l = 0; l < 3; ++l) {
        other[l] =
            makeImage(sizes[l][0], sizes[l][1], 0, pool, 104729 + static_cast<std::size_t>(l));
        for (std::uint8_t& p : other[l].pixels) p = static_cast<std::uint8_t>(255 - p);
    }
    extractCornerLevels(other[0].rows, other[1].rows, other[2].rows, mark.rows, width, height,
                        kept->level[0], kept->level[1], kept->level[2], extractors);
    extractCornerLevels(levels[0].rows, levels[1].rows, levels[2].rows, mark.rows, width, height,
                        kept->level[0], kept->level[1], kept->level[2], extractors);
    for (int l = 0; l < 3; ++l) FUZZ_CHECK(sameList(fresh->level[l], kept->level[l]));

    // So do stored-only extractions (their detections go band by band and may stop
    // early), also after one on other pixels, whose responses then lie below a stop.
    static auto stored = std::make_unique<Lists>();
    CornerLevelExtractors storing;
    extractCornerLevels(other[0].rows, other[1].rows, other[2].rows, mark.rows, width, height,
                        stored->level[0], stored->level[1], stored->level[2], storing, true);
    extractCornerLevels(levels[0].rows, levels[1].rows, levels[2].rows, mark.rows, width, height,
                        stored->level[0], stored->level[1], stored->level[2], storing, true);
    for (int l = 0; l < 3; ++l) FUZZ_CHECK(sameList(fresh->level[l], stored->level[l]));

    // An extraction of some levels alone, into the kept lists (full from the run
    // before): those levels as fresh, the others emptied.
    const unsigned wanted = in.ConsumeIntegralInRange(0u, AllCornerLevels);
    extractCornerLevels(levels[0].rows, levels[1].rows, levels[2].rows, mark.rows, width, height,
                        kept->level[0], kept->level[1], kept->level[2], extractors, false, wanted);
    for (int l = 0; l < 3; ++l) {
        const CornerList& k = kept->level[l];
        if ((wanted >> l & 1u) != 0)
            FUZZ_CHECK(sameList(fresh->level[l], k));
        else
            FUZZ_CHECK(k.count == 0 && k.width == 0 && k.height == 0 &&
                       k.indexPlane.rowCount() == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The detector's refusal notice goes to standard error; keep fuzz runs readable.
    fuzz::initOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool detectorOnly = in.ConsumeBool();
    const int width = in.ConsumeIntegralInRange(0, MaxSide);
    const int height = in.ConsumeIntegralInRange(0, MaxSide);
    // The parameters are taken from the front; the rest of the input is the pixels.
    std::vector<std::uint8_t> params = in.ConsumeBytes<std::uint8_t>(48);
    const std::vector<std::uint8_t> pool = in.ConsumeRemainingBytes<std::uint8_t>();
    FuzzedDataProvider pin(params.data(), params.size());
    if (detectorOnly)
        fuzzDetector(pin, width, height, pool);
    else
        fuzzExtraction(pin, width, height, pool);
    return 0;
}
