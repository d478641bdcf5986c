/*
 * Exercises the pickers and window tests on small synthetic images whose peaks can be worked out
 * by hand. Pixels or blobs are set in a plain table, a picker runs, and its PeakList is turned
 * into a vector so that positions, values and order are compared in one step. Further tests
 * pre-fill masks and maps with marker values to show which cells were written, and check capacity
 * limits, scaling and blur rounding. Tables are allocated as (columns, rows) but indexed as
 * [row][column].
 */
#include "corners/peak_pickers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace scenediff {
namespace {

struct Peak {
    int x, y, value;
    bool operator==(const Peak& o) const { return x == o.x && y == o.y && value == o.value; }
};

// Copies only the first count entries, because the arrays beyond them may still hold results of an
// earlier call.
std::vector<Peak> peaksOf(const PeakList& p) {
    std::vector<Peak> out;
    for (int i = 0; i < p.count; ++i) out.push_back({p.x[i], p.y[i], p.value[i]});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Peak;
// failures then show coordinates instead of raw bytes.
void PrintTo(const Peak& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ": " << p.value << ")";
}

TEST(PeakPickers, ClosePeaksMergeAtTheirWeightedPosition) {
    struct Case {
        const char* name;
        int x1, v1, x2, v2;
        std::vector<Peak> wantPeaks, wantInRect;
    } cases[] = {
        {"equal spots 10 apart meet at the midpoint",
         21,
         200,
         31,
         200,
         {{26, 15, 200}},
         {{26, 15, 200}}},
        // (100 * 20 + 200 * 30) / 300 = 26.67, truncated; pickPeaks keeps the larger
        // value, pickPeaksInRect the survivor's own.
        {"unequal spots truncate toward zero", 20, 100, 30, 200, {{26, 15, 200}}, {{26, 15, 100}}},
        {"20 apart (squared distance 400) stay apart",
         20,
         200,
         40,
         200,
         {{20, 15, 200}, {40, 15, 200}},
         {{20, 15, 200}, {40, 15, 200}}},
        {"a spot at the threshold is no candidate",
         20,
         90,
         40,
         200,
         {{40, 15, 200}},
         {{40, 15, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteTable image = allocByteTable(60, 30);
        image[15][c.x1] = static_cast<std::uint8_t>(c.v1);
        image[15][c.x2] = static_cast<std::uint8_t>(c.v2);
        PeakList peaks;
        pickPeaks(image, 60, 30, 3, 90, peaks);
        EXPECT_EQ(peaksOf(peaks), c.wantPeaks);
        // The centres run over columns 13 to 46 and rows 8 to 21, so the spots lie inside and both
        // pickers see the same candidates. Differences in the results come from the value rule
        // alone.
        pickPeaksInRect(image, 10, 50, 5, 25, 3, 90, peaks);
        EXPECT_EQ(peaksOf(peaks), c.wantInRect);
    }
}

TEST(PeakPickers, RectangleIsShrunkByTheBorder) {
    ByteTable image = allocByteTable(60, 30);
    image[15][13] = 200;  // column 13 = left + border: inside
    image[15][46] = 200;  // column 46 = right - border: outside
    PeakList peaks;
    // With right = 49 the last centre column is 49 - 3 - 1 = 45, so the spot at 46 misses by one.
    // The two spots are 33 apart, so merging could not hide it.
    pickPeaksInRect(image, 10, 49, 5, 25, 3, 0, peaks);
    EXPECT_EQ(peaksOf(peaks), (std::vector<Peak>{{13, 15, 200}}));
}

TEST(PeakPickers, MaskedMaximumRewritesTheMask) {
    // 3x3 around (2, 2): one darker, one equal and (second case) one brighter cell.
    struct Case {
        const char* name;
        int brighterAt;  // column of a brighter cell on the row below, or -1
        bool want;
        int wantCentreMask, wantDarkMask, wantEqualMask;
    } cases[] = {
        {"no brighter cell: darker cleared, equal set to 1", -1, true, 9, 0, 1},
        {"a brighter cell below clears the centre", 3, false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> pixels(25, 50);
        pixels[5 * 2 + 2] = 100;  // centre
        pixels[5 * 1 + 1] = 100;  // equal, above left
        // This cell is visited after the row above and the left cell. The darker and equal cells
        // are therefore already rewritten when the test fails, which is why both cases expect 0
        // and 1 there.
        if (c.brighterAt >= 0) pixels[5 * 3 + static_cast<std::size_t>(c.brighterAt)] = 120;
        const RowTable image = makeRowTable(pixels.data(), 5, 5);
        // The filler 9 is a value the test never writes, so a centre still at 9 shows that winning
        // leaves its mask alone.
        ByteTable mask = allocByteTable(5, 5, nullptr, 9);
        EXPECT_EQ(isMaskedMaximum1(image, mask, 5, 2, 2), c.want);
        EXPECT_EQ(mask[2][2], c.wantCentreMask);
        EXPECT_EQ(mask[2][1], c.wantDarkMask);
        EXPECT_EQ(mask[1][1], c.wantEqualMask);
    }
}

TEST(PeakPickers, MaskedPeaksOfValueZeroMergeWithoutDividing) {
    // Zero-valued candidates (a mask over black pixels) have weight sum 0.
    std::vector<std::uint8_t> black(40 * 30, 0);
    const RowTable image = makeRowTable(black.data(), 40, 30);
    ByteTable mask = allocByteTable(40, 30);
    mask[12][10] = 255;
    mask[12][21] = 255;
    PeakList peaks;
    // Border 0 shrinks the window to the pixel itself, so both masked pixels qualify. They are 11
    // apart and meet at (10 + 21) / 2 = 15.
    pickMaskedPeaks(image, mask, 40, 30, 0, peaks);
    EXPECT_EQ(peaksOf(peaks), (std::vector<Peak>{{15, 12, 0}}));

    // A negative threshold masks the whole black frame: many zero candidates.
    ByteTable destination = allocByteTable(40, 30);
    ByteTable fullMask = allocByteTable(40, 30);
    // Bytes are at least 0 and so exceed -1, which sets the whole mask. The 34 x 24 inner pixels
    // give 816 equal candidates, below the capacity of 1000.
    blurThresholdAndPickPeaks(black.data(), destination, fullMask, 3, 3, -1, peaks);
    ASSERT_GE(peaks.count, 1);
    for (int i = 0; i < peaks.count; ++i) {
        // Midpoints of inner pixels stay among the inner pixels, so the border limits still hold
        // after merging.
        EXPECT_TRUE(peaks.x[i] >= 3 && peaks.x[i] < 37 && peaks.y[i] >= 3 && peaks.y[i] < 27);
        EXPECT_EQ(peaks.value[i], 0);
    }
}

TEST(PeakPickers, BlurPickersFindTheBlobCentre) {
    std::vector<std::uint8_t> source(50 * 40, 10);
    // The blob covers columns 28 to 32 and rows 18 to 22. One 3x3 blur leaves 250 in its middle
    // 3x3 cells and the second only at (30, 20), which makes the maximum unique.
    for (int y = 18; y <= 22; ++y)
        for (int x = 28; x <= 32; ++x) source[static_cast<std::size_t>(y * 50 + x)] = 250;
    ByteTable destination = allocByteTable(50, 40);
    PeakList peaks;
    blurAndPickPeaks(source.data(), destination, 3, 3, 100, peaks);
    EXPECT_EQ(peaks.count, 1);
    EXPECT_EQ(peaks.x[0], 30);
    EXPECT_EQ(peaks.y[0], 20);
    EXPECT_EQ(destination[20][30], 250) << "two 3x3 blurs leave the 5x5 blob's centre";

    ByteTable mask = allocByteTable(50, 40);
    blurThresholdAndPickPeaks(source.data(), destination, mask, 3, 3, 100, peaks);
    ASSERT_EQ(peaks.count, 1);
    EXPECT_EQ(peaks.x[0], 30);
    EXPECT_EQ(peaks.y[0], 20);
    EXPECT_EQ(mask[0][0], 0);
    // The winning centre keeps its 255 because the window test writes to a centre only when it
    // loses.
    EXPECT_EQ(mask[20][30], 255);
}

TEST(PeakPickers, ScaledSourceKeepsTheLowBytesAndRefusesDivisorZero) {
    // With a 1x1 kernel the blurs change nothing, so the destination shows the scaling.
    const std::int16_t values[] = {-300, 1000, 513, 7};
    std::vector<std::int16_t> source(10 * 10, 0);
    for (int i = 0; i < 4; ++i) source[static_cast<std::size_t>(i)] = values[i];
    // The filler 77 differs from the four expected bytes, so a destination left unwritten would be
    // noticed.
    ByteTable destination = allocByteTable(10, 10, nullptr, 77);
    PeakList peaks;
    scaleBlurAndPickPeaks(source.data(), 2, destination, 1, 1, 0, peaks);
    // The low bytes are 106, 244, 0 and 3.
    const int want[] = {(-150) & 0xFF, 500 & 0xFF, 256 & 0xFF, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(destination[0][i], want[i]) << i;

    scaleBlurAndPickPeaks(source.data(), 0, destination, 1, 1, 0, peaks);
    EXPECT_EQ(peaks.count, 0);
    // This byte was 244 after the first call, so reading 0 shows that the destination is cleared
    // and not just left as it was.
    EXPECT_EQ(destination[0][1], 0);
}

TEST(PeakPickers, PlateauMaximaCoverAFlatTop) {
    FloatTable table = allocFloatTable(12, 10);
    for (int r = 3; r <= 5; ++r)
        for (int c = 4; c <= 6; ++c) table[r][c] = 5.0f;
    // A lone cell away from the plateau, with only zeros around it, must be marked as well.
    table[2][9] = 1.0f;
    ByteTable map = allocByteTable(12, 10, nullptr, 7);
    markPlateauMaxima(table, map, 12, 10, 1);
    int marked = 0;
    for (int r = 1; r <= 8; ++r)
        for (int c = 1; c <= 10; ++c) {
            const bool plateau = r >= 3 && r <= 5 && c >= 4 && c <= 6;
            const bool single = r == 2 && c == 9;
            EXPECT_EQ(map[r][c], plateau || single ? 1 : 0) << c << ", " << r;
            marked += map[r][c];
        }
    // Nine plateau cells plus the single one; the sum works as a count because marks are 1.
    EXPECT_EQ(marked, 10);
    EXPECT_EQ(map[0][0], 7) << "outside rows a..height-a-1 the map is untouched";

    // The window around (5, 6) reaches row 6 and column 7 and sees the 6, while the one around (4,
    // 5) ends at row 5 and column 6 and does not.
    table[6][7] = 6.0f;  // larger, within distance 1 of the plateau corner (5, 6)
    EXPECT_FALSE(isPlateauMaximum(table, 5, 6, 1));
    EXPECT_TRUE(isPlateauMaximum(table, 4, 5, 1));
    table[4][5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(isPlateauMaximum(table, 4, 5, 1));
}

// Of two equal neighbours in a row only the right one passes, so the pair yields one maximum
// rather than two.
TEST(PeakPickers, ByteWindowTestKeepsTheTieRule) {
    ByteTable t = allocByteTable(12, 12);
    t[5][5] = 40;
    t[5][6] = 40;
    EXPECT_FALSE(isLocalMaximumByte(t, 5, 5, 3));
    EXPECT_TRUE(isLocalMaximumByte(t, 5, 6, 3));
    EXPECT_FALSE(isLocalMaximumByte(t, 5, 6, 1)) << "only radius 2 and 3";
    EXPECT_FALSE(isLocalMaximumByte(t, 1, 6, 2)) << "window outside the table";
}

TEST(PeakPickers, CandidatesStopAtTheCapacity) {
    // Isolated dots 21 pixels apart (squared distance 441: they never merge), more of
    // them than a picker holds: only the first candidates in raster order are kept.
    auto dots = [](int perRow, std::vector<Peak>& all) {
        // Leaves 5 pixels before the first dot and 4 after the last, enough for a radius of 3.
        // Eleven dots per row give a side of 220, with the last dot at 215.
        const int size = 5 + 21 * (perRow - 1) + 5;
        ByteTable img = allocByteTable(size, size);
        for (int j = 0; j < perRow; ++j)
            for (int i = 0; i < perRow; ++i) {
                img[5 + 21 * j][5 + 21 * i] = 200;
                // Rows form the outer loop, so the list is in raster order and its leading part
                // can be compared directly with the picker's output.
                all.push_back({5 + 21 * i, 5 + 21 * j, 200});
            }
        return img;
    };
    {
        SCOPED_TRACE("pickPeaks and pickPeaksInRect: 121 dots, 100 kept");
        std::vector<Peak> all;
        const ByteTable img = dots(11, all);
        const int size = img.colCount();
        // The first 100 dots are nine full rows of 11 and one dot of the tenth row.
        const std::vector<Peak> first(all.begin(), all.begin() + 100);
        PeakList peaks;
        pickPeaks(img, size, size, 3, 100, peaks);
        EXPECT_EQ(peaks.count, 100);
        EXPECT_EQ(peaksOf(peaks), first);
        pickPeaksInRect(img, 0, size, 0, size, 3, 100, peaks);
        EXPECT_EQ(peaks.count, 100);
        EXPECT_EQ(peaksOf(peaks), first);
    }
    {
        SCOPED_TRACE("pickMaskedPeaks: 1156 dots, 1000 kept");
        std::vector<Peak> all;
        ByteTable img = dots(34, all);
        const int size = img.colCount();
        const RowTable rows = makeRowTable(img.block(), size, size);
        ByteTable mask = allocByteTable(size, size);
        // Only the dots are masked, so background pixels cannot use up the capacity.
        for (const Peak& p : all) mask[p.y][p.x] = 255;
        PeakList peaks;
        pickMaskedPeaks(rows, mask, size, size, 3, peaks);
        EXPECT_EQ(peaks.count, 1000);
        EXPECT_EQ(peaksOf(peaks), std::vector<Peak>(all.begin(), all.begin() + 1000));
    }
}

TEST(PeakPickers, EvenBoxAreasRoundTheExactMeanToEven) {
    // A 2 x 1 box: each value is the mean of a pixel and its left neighbour (the
    // border replicated), rounded to nearest with halves to even, twice. For the row
    // 0 1 4 7 8 8 13 20 20 21 30 31 the first blur gives (0+0)/2 = 0, 0.5 -> 0,
    // 2.5 -> 2, 5.5 -> 6, 7.5 -> 8, 8, 10.5 -> 10, 16.5 -> 16, 20, 20.5 -> 20,
    // 25.5 -> 26, 30.5 -> 30, and the second 0 0 1 4 7 8 9 13 18 20 23 28.
    const int row[12] = {0, 1, 4, 7, 8, 8, 13, 20, 20, 21, 30, 31};
    const int want[12] = {0, 0, 1, 4, 7, 8, 9, 13, 18, 20, 23, 28};
    std::vector<std::uint8_t> source(12 * 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) source[static_cast<std::size_t>(y * 12 + x)] = row[x];
    ByteTable destination = allocByteTable(12, 8);
    PeakList peaks;
    // No byte exceeds 255, so no peaks arise and the test looks only at the blurred bytes. The
    // rows are identical and the kernel is one pixel high, so one expected row serves for all
    // eight.
    blurAndPickPeaks(source.data(), destination, 2, 1, 255, peaks);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(destination[y][x], want[x]) << x << ", " << y;
}

}  // namespace
}  // namespace scenediff
