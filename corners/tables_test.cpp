/*
 * Exercises the table allocators and their free functions. A shared helper checks shape, row-major
 * layout and fill value of each table it is given. The tests then cover caller-owned blocks,
 * independence between planes, release, and counts that are negative or too large.
 */
#include "corners/tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace scenediff {
namespace {

// Every table is one row-major block: row r starts r * cols elements after row 0.
template <typename T>
void expectContiguous(const Table<T>& t, int cols, int rows, T fill) {
    // A failed ASSERT returns from this helper only, before the loops index a table of the wrong
    // shape; the calling test goes on.
    ASSERT_EQ(t.colCount(), cols);
    ASSERT_EQ(t.rowCount(), rows);
    for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(t[r], t.block() + static_cast<std::ptrdiff_t>(r) * cols);
        for (int c = 0; c < cols; ++c) EXPECT_EQ(t[r][c], fill);
    }
}

TEST(Tables, TwoDimensionalMembersAreFilledAndContiguous) {
    expectContiguous(allocFloatTable(5, 3), 5, 3, 0.0f);
    expectContiguous(allocByteTableFilled(4, 6, 200), 4, 6, std::uint8_t{200});
    expectContiguous(allocByteTableZero(4, 6), 4, 6, std::uint8_t{0});
    // The words start non-zero, so reading 0 afterwards proves that the allocator cleared the
    // caller's block.
    std::vector<std::uint32_t> block(12, 0xDEADBEEF);
    WordTable words = allocWordTable(4, 3, block.data());
    expectContiguous(words, 4, 3, 0u);
    EXPECT_EQ(words.block(), block.data()) << "laid over the caller's block, which is zeroed";
    freeTable(words);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(block[0], 0u) << "the caller's block outlives the table";
}

TEST(Tables, PlanesAndVolumesHoldIndependentTables) {
    Planes<std::uint8_t> planes = allocBytePlanesFilled(3, 5, 4, 9);
    ASSERT_EQ(planes.size(), 3u);
    for (const auto& p : planes) expectContiguous(p, 5, 4, std::uint8_t{9});
    // A write to the middle plane would show up in plane 0 or 2 if planes shared storage.
    planes[1][2][3] = 1;
    EXPECT_EQ(planes[0][2][3], 9);
    EXPECT_EQ(planes[2][2][3], 9);
    freePlanes(planes, 3);
    EXPECT_TRUE(planes.empty());

    Volumes<float> volumes = allocFloatVolumes(2, 3, 4, 5);
    ASSERT_EQ(volumes.size(), 2u);
    for (const auto& v : volumes) {
        ASSERT_EQ(v.size(), 3u);
        for (const auto& p : v) expectContiguous(p, 4, 5, 0.0f);
    }
    freeVolumes(volumes, 2, 3);
    EXPECT_TRUE(volumes.empty());

    // A negative plane count gives no planes, while two planes of 0 x 0 still count as two.
    EXPECT_TRUE(allocIntPlanes(-1, 4, 4).empty());
    EXPECT_EQ(allocShortPlanes(2, 0, 0).size(), 2u);
    Planes<std::int32_t> ints = allocIntPlanes(2, 3, 3);
    freePlanes(ints, 7);  // a count beyond the planes present is clipped
    EXPECT_TRUE(ints.empty());
}

}  // namespace
}  // namespace scenediff
